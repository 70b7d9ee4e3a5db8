#include "engine/message_throttle.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/utf8.h"
#include "engine/worker_router.h"
#include "json/plain_run.h"

namespace brivane {

namespace {

using std::chrono::milliseconds;

std::optional<uint64_t> unsigned_field(const nlohmann::json& data, std::string_view name) {
  if (!data.is_object()) return std::nullopt;
  auto it = data.find(name);
  if (it == data.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0)
    return static_cast<uint64_t>(it->get<int64_t>());
  return std::nullopt;
}

bool reached(const std::optional<uint64_t>& done, const std::optional<uint64_t>& total) {
  return done && total && *total != 0 && *done >= *total;
}

}  // namespace

WorkerMessageFacts worker_message_facts(const WorkerEnvelope& envelope) {
  const nlohmann::json& data = envelope.data;
  WorkerMessageFacts facts;
  facts.type = envelope.type;
  ThrottleFields& f = facts.data;
  f.job_id = read_text_field(data, "job_id");
  f.phase = read_text_field(data, "phase");
  f.has_preview = !read_text_field(data, "jpeg_base64").empty();
  f.completed_tiles = unsigned_field(data, "completed_tiles");
  f.total_tiles = unsigned_field(data, "total_tiles");
  f.frames_processed = unsigned_field(data, "frames_processed");
  f.total_frames = unsigned_field(data, "total_frames");
  f.completed_frames = unsigned_field(data, "completed_frames");
  return facts;
}

namespace {

// One pass over a line in the shape the engine writes: an object with a plain `type` text,
// keys without escapes and nesting well within the reader's limit. It decides only the lines it
// accepts, which are exactly valid envelopes; anything else (an error, an escaped key or job
// id, the array form, deep nesting, a number near the range limits) is left to the reader,
// whose answer counts. Most lines are dropped by the throttle after this pass alone.
class QuickScan {
 public:
  explicit QuickScan(std::string_view line)
      : begin_(line.data()), p_(line.data()), end_(line.data() + line.size()) {}

  bool run(WorkerMessageFacts& facts, std::string_view& event_data) {
    clear_keeping_room(facts.data);
    space();
    if (!at('{')) return false;
    ++p_;
    space();
    bool has_type = false;
    bool has_data = false;
    for (;;) {
      std::string_view name;
      if (!key(name) || !colon(false)) return false;
      if (name == "type") {
        if (has_type || !at('"')) return false;
        has_type = true;
        const char* start = ++p_;
        bool escaped = false;
        if (!string_body(escaped) || escaped) return false;
        facts.type.assign(start, static_cast<std::size_t>(p_ - 1 - start));
      } else if (name == "data") {
        if (has_data) return false;
        has_data = true;
        const char* start = p_;
        event_form_ = true;
        if (!(at('{') ? data_object(facts.data) : value(1))) return false;
        event_data = event_form_ ? std::string_view(start, static_cast<std::size_t>(p_ - start))
                                 : std::string_view();
      } else if (!value(1)) {
        return false;
      }
      space();
      if (at(',')) {
        ++p_;
        space();
        continue;
      }
      if (!at('}')) return false;
      ++p_;
      break;
    }
    space();
    if (p_ != end_ || !has_type) return false;
    if (!has_data) event_data = "null";
    return true;
  }

 private:
  // Far inside the reader's limit of nesting, so that both agree on every line passed here.
  static constexpr int kMaxDepth = 64;

  // Every fact back to its absent value, the texts keeping their room for the next line's.
  static void clear_keeping_room(ThrottleFields& f) {
    f.job_id.clear();
    f.phase.clear();
    f.has_preview = false;
    f.completed_tiles.reset();
    f.total_tiles.reset();
    f.frames_processed.reset();
    f.total_frames.reset();
    f.completed_frames.reset();
  }

  static bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  bool at(char c) const { return p_ < end_ && *p_ == c; }
  bool space() {
    // Compact lines have none: one comparison rules out every other byte that may follow.
    if (p_ == end_ || static_cast<unsigned char>(*p_) > ' ') return false;
    const char* start = p_;
    while (p_ < end_ && is_space(*p_)) ++p_;
    return p_ != start;
  }
  // White space inside the data: valid, but not in the event's form.
  void data_space() {
    if (space()) event_form_ = false;
  }
  bool colon(bool in_data) {
    in_data ? data_space() : (void)space();
    if (!at(':')) return false;
    ++p_;
    in_data ? data_space() : (void)space();
    return true;
  }

  // A key at '"' without escapes or non-ASCII bytes.
  bool key(std::string_view& out) {
    if (!at('"')) return false;
    const std::size_t start = static_cast<std::size_t>(++p_ - begin_);
    const std::size_t size = static_cast<std::size_t>(end_ - begin_);
    const std::size_t end = json::plain_run_end(begin_, start, size);
    if (end >= size || begin_[end] != '"') return false;
    out = std::string_view(begin_ + start, end - start);
    p_ = begin_ + end + 1;
    return true;
  }

  // After the opening quotation mark; stops after the closing one.
  bool string_body(bool& escaped) {
    const std::size_t size = static_cast<std::size_t>(end_ - begin_);
    for (;;) {
      p_ = begin_ + json::plain_run_end(begin_, static_cast<std::size_t>(p_ - begin_), size);
      if (p_ >= end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        escaped = true;
        if (!escape()) return false;
        continue;
      }
      if (c < 0x20) return false;
      const Utf8Sequence seq = utf8_sequence(reinterpret_cast<const unsigned char*>(p_),
                                             static_cast<std::size_t>(end_ - p_));
      if (!seq.valid) return false;
      p_ += seq.length;
    }
  }

  bool hex4(unsigned& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = *p_++;
      unsigned h;
      if (c >= '0' && c <= '9') {
        h = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        h = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        h = static_cast<unsigned>(c - 'A' + 10);
      } else {
        return false;
      }
      out = out << 4 | h;
    }
    return true;
  }

  // At the reverse solidus. The writer escapes only the quotation mark, the reverse solidus and
  // control characters, the five common ones by letter: "\/" and every "\u" are valid but
  // written otherwise.
  bool escape() {
    if (++p_ >= end_) return false;
    switch (*p_++) {
      case '"':
      case '\\':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        return true;
      case '/':
        event_form_ = false;
        return true;
      case 'u': {
        event_form_ = false;
        unsigned unit;
        if (!hex4(unit) || (unit >= 0xdc00 && unit <= 0xdfff)) return false;
        if (unit < 0xd800 || unit > 0xdbff) return true;
        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
        p_ += 2;
        unsigned low;
        return hex4(low) && low >= 0xdc00 && low <= 0xdfff;
      }
      default:
        return false;
    }
  }

  bool literal(const char* word, std::size_t size) {
    if (static_cast<std::size_t>(end_ - p_) < size || std::memcmp(p_, word, size) != 0)
      return false;
    p_ += size;
    return true;
  }

  // At '-' or a digit. `count`, when given, is set when the number is an integer without sign,
  // fraction or exponent that fits 64 bits, as the reader's Unsigned kind; only a member the
  // throttle reads gives one, so other numbers are checked and not converted.
  bool number(std::optional<uint64_t>* count) {
    if (count) count->reset();
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    const char* int_start = p_;
    if (at('0')) {
      ++p_;
    } else if (p_ < end_ && is_digit(*p_)) {
      while (p_ < end_ && is_digit(*p_)) ++p_;
    } else {
      return false;
    }
    const auto int_digits = static_cast<std::size_t>(p_ - int_start);
    const char* fraction = nullptr;
    if (at('.')) {
      fraction = ++p_;
      while (p_ < end_ && is_digit(*p_)) ++p_;
      if (p_ == fraction) return false;
    }
    const char* fraction_end = p_;
    bool exponent = false;
    if (at('e') || at('E')) {
      ++p_;
      if (at('+') || at('-')) ++p_;
      const char* digits = p_;
      while (p_ < end_ && is_digit(*p_)) ++p_;
      // A short exponent on a short number is far from 10^308 either way.
      if (p_ == digits || p_ - digits > 2) return false;
      exponent = true;
    }
    if (p_ - start > 40) return false;
    if (exponent) {
      event_form_ = false;
    } else if (fraction) {
      if (!float_in_event_form(int_start, int_digits, fraction, fraction_end)) event_form_ = false;
    } else if (negative) {
      // "-0" is the float -0.0, and below -2^63 the reader reads a float.
      constexpr std::string_view kMin = "9223372036854775808";
      if (*int_start == '0' || int_digits > kMin.size() ||
          (int_digits == kMin.size() && std::string_view(int_start, int_digits) > kMin))
        event_form_ = false;
    } else {
      // Up to 19 digits always fit 64 bits; from 20 on the reader may read a float.
      constexpr std::string_view kMax = "18446744073709551615";
      if (int_digits > kMax.size() ||
          (int_digits == kMax.size() && std::string_view(int_start, int_digits) > kMax)) {
        event_form_ = false;
        return true;
      }
      if (!count) return true;
      uint64_t value = 0;
      for (const char* d = int_start; d < p_; ++d)
        value = value * 10 + static_cast<uint64_t>(*d - '0');
      *count = value;
    }
    return true;
  }

  // Whether the writer writes this number (a fraction, no exponent) back as it stands. At most
  // 15 significant digits: such a decimal is the shortest that reads back to its double, so the
  // writer's digits are the line's; the layouts are the writer's plain ones ("D.0", "D.DD" and
  // "0.000DD" with at most four zeros after the point, below 10^16).
  static bool float_in_event_form(const char* int_start, std::size_t int_digits,
                                  const char* fraction, const char* fraction_end) {
    const auto fraction_digits = static_cast<std::size_t>(fraction_end - fraction);
    const bool whole = fraction_digits == 1 && *fraction == '0';
    if (*int_start == '0') {
      if (whole) return true;  // 0.0
      if (fraction_end[-1] == '0') return false;
      std::size_t zeros = 0;
      while (fraction[zeros] == '0') ++zeros;
      return zeros <= 4 && fraction_digits - zeros <= 15;
    }
    if (int_digits > 16) return false;
    if (whole) {
      std::size_t significant = int_digits;
      while (significant > 1 && int_start[significant - 1] == '0') --significant;
      return significant <= 15;
    }
    return fraction_end[-1] != '0' && int_digits + fraction_digits <= 15;
  }

  // Any value inside a container `depth` deep.
  bool value(int depth) {
    if (p_ >= end_) return false;
    switch (*p_) {
      case '"': {
        ++p_;
        bool escaped = false;
        return string_body(escaped);
      }
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case 't':
        return literal("true", 4);
      case 'f':
        return literal("false", 5);
      case 'n':
        return literal("null", 4);
      default: {
        if (*p_ != '-' && !is_digit(*p_)) return false;
        return number(nullptr);
      }
    }
  }

  // After a member or an element: true at the separator (consumed), false at the closing
  // bracket (consumed); `ok` false for anything else.
  bool more(char close, bool& ok) {
    data_space();
    if (at(',')) {
      ++p_;
      data_space();
      return true;
    }
    ok = at(close);
    if (ok) ++p_;
    return false;
  }

  bool array(int depth) {
    if (depth > kMaxDepth) return false;
    ++p_;
    data_space();
    if (at(']')) {
      ++p_;
      return true;
    }
    bool ok = true;
    do {
      if (!value(depth)) return false;
    } while (more(']', ok));
    return ok;
  }

  // Members in ascending byte order of their keys, each once, as the writer writes an object.
  void member_order(std::string_view& previous, std::string_view name) {
    if (previous.data() && !ascending(previous, name)) event_form_ = false;
    previous = name;
  }
  // Keys are short and mostly differ early: a byte loop beats a call to compare them.
  static bool ascending(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    }
    return a.size() < b.size();
  }

  bool object(int depth) {
    if (depth > kMaxDepth) return false;
    ++p_;
    data_space();
    if (at('}')) {
      ++p_;
      return true;
    }
    std::string_view previous;
    bool ok = true;
    do {
      std::string_view name;
      if (!key(name) || !colon(true)) return false;
      member_order(previous, name);
      if (!value(depth)) return false;
    } while (more('}', ok));
    return ok;
  }

  // A text member the throttle reads: a text without escapes, or any other value (empty).
  bool text_member(std::string& out) {
    if (!at('"')) {
      out.clear();
      return value(2);
    }
    const char* start = ++p_;
    bool escaped = false;
    if (!string_body(escaped) || escaped) return false;
    out.assign(start, static_cast<std::size_t>(p_ - 1 - start));
    return true;
  }

  bool count_member(std::optional<uint64_t>& out) {
    if (p_ < end_ && (*p_ == '-' || is_digit(*p_))) return number(&out);
    out.reset();
    return value(2);
  }

  // The data object, two deep, with the members the throttle reads.
  bool data_object(ThrottleFields& out) {
    ++p_;
    data_space();
    if (at('}')) {
      ++p_;
      return true;
    }
    std::string_view previous;
    bool ok = true;
    do {
      std::string_view name;
      if (!key(name) || !colon(true)) return false;
      member_order(previous, name);
      bool read = true;
      if (name == "job_id") {
        read = text_member(out.job_id);
      } else if (name == "phase") {
        read = text_member(out.phase);
      } else if (name == "jpeg_base64") {
        const char* start = p_;
        const bool text = at('"');
        read = value(2);
        // A text that is not empty: more than its two quotation marks.
        out.has_preview = text && p_ - start > 2;
      } else if (name == "completed_tiles") {
        read = count_member(out.completed_tiles);
      } else if (name == "total_tiles") {
        read = count_member(out.total_tiles);
      } else if (name == "frames_processed") {
        read = count_member(out.frames_processed);
      } else if (name == "total_frames") {
        read = count_member(out.total_frames);
      } else if (name == "completed_frames") {
        read = count_member(out.completed_frames);
      } else {
        read = value(2);
      }
      if (!read) return false;
    } while (more('}', ok));
    return ok;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  bool event_form_ = true;
};

}  // namespace

bool scan_worker_line(std::string_view line, WorkerMessageFacts& facts,
                      std::string_view& event_data) {
  event_data = {};
  std::string_view data;
  if (QuickScan(line).run(facts, data)) {
    event_data = data;
    return true;
  }
  Result<WorkerMessageFacts> read = json::from_json<WorkerMessageFacts>(line);
  if (!read) return false;
  facts = std::move(*read);
  return true;
}

Result<WorkerMessageFacts> scan_worker_line(std::string_view line, std::string_view& event_data) {
  Result<WorkerMessageFacts> facts{std::in_place};
  if (scan_worker_line(line, *facts, event_data)) return facts;
  // Read again for the reader's error, which only an invalid line needs.
  return json::from_json<WorkerMessageFacts>(line);
}

Result<WorkerMessageFacts> scan_worker_line(std::string_view line) {
  std::string_view event_data;
  return scan_worker_line(line, event_data);
}

namespace {

constexpr std::string_view kInvalidResponse = "The inference engine sent an invalid response";

// "1 more line that was not a valid message", "9,731 more lines that were not valid messages":
// lines that were not JSON, and JSON that was not an engine message.
std::string more_lines(uint64_t n) {
  std::string digits = std::to_string(n);
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits + (n == 1 ? " more line that was not a valid message"
                          : " more lines that were not valid messages");
}

}  // namespace

std::string invalid_line_warning(InvalidLineThrottle& t, Instant now) {
  if (!pass_interval(t.warned_at, now, false, kInvalidLineInterval)) {
    ++t.held;
    return {};
  }
  if (t.held == 0) return std::string(kInvalidResponse) + ".";
  return std::string(kInvalidResponse) + " \u2026 and " + more_lines(std::exchange(t.held, 0)) +
         ".";
}

std::string held_invalid_lines_warning(InvalidLineThrottle& t) {
  if (t.held == 0) return {};
  return "The inference engine sent " + more_lines(std::exchange(t.held, 0)) + ".";
}

bool should_forward_worker_message(WorkerMessageThrottle& t, const WorkerEnvelope& envelope,
                                   Instant now) {
  return should_forward_worker_message(t, worker_message_facts(envelope), now);
}

bool should_forward_worker_message(WorkerMessageThrottle& t, const WorkerMessageFacts& facts,
                                   Instant now) {
  ThrottleUndo undo;
  return should_forward_worker_message(t, facts, now, undo);
}

bool should_forward_worker_message(WorkerMessageThrottle& t, const WorkerMessageFacts& facts,
                                   Instant now, ThrottleUndo& undo) {
  undo.before.reset();
  undo.slot = nullptr;
  const ThrottleFields& data = facts.data;
  if (!data.job_id.empty() && data.job_id != t.last_job_id) {
    // A new job starts every kind afresh, so its first message of each kind passes.
    undo.before = t;
    t = WorkerMessageThrottle{data.job_id, {}, {}, {}, {}, {}, {}};
  }
  const auto interval = [&](std::optional<Instant>& slot, bool force, milliseconds every) {
    if (!undo.before) {
      undo.slot = &slot;
      undo.slot_before = slot;
    }
    return pass_interval(slot, now, force, every);
  };

  // Views, so that a type of another length is told apart without comparing its bytes.
  const std::string_view type = facts.type;
  if (type == "progress") {
    return interval(t.progress_at, reached(data.completed_tiles, data.total_tiles),
                    milliseconds(100));
  }
  if (type == "tile_update") {
    const std::string_view phase = data.phase;
    if (phase == "started" || phase == "reset") return true;
    if (phase != "completed") return false;
    if (!data.has_preview) return true;
    return interval(t.tile_preview_at, reached(data.completed_tiles, data.total_tiles),
                    milliseconds(80));
  }
  if (type == "video_frame_started") return interval(t.frame_started_at, false, milliseconds(120));
  if (type == "video_tile_progress") {
    return interval(t.frame_progress_at, reached(data.frames_processed, data.total_frames),
                    milliseconds(100));
  }
  if (type == "video_frame_completed") {
    if (data.has_preview) return interval(t.frame_preview_at, false, milliseconds(150));
    return interval(t.frame_progress_at, reached(data.frames_processed, data.total_frames),
                    milliseconds(100));
  }
  if (type == "benchmark_progress") {
    return interval(t.benchmark_progress_at, reached(data.completed_frames, data.total_frames),
                    milliseconds(100));
  }
  if (type == "stage_progress" || type == "benchmark_stage_progress") return false;
  if (is_terminal_worker_message(type)) {
    if (!undo.before) undo.before = t;
    t.last_job_id.clear();
  }
  return true;
}

void take_back(WorkerMessageThrottle& t, ThrottleUndo& undo) {
  if (undo.before) {
    t = std::move(*undo.before);
  } else if (undo.slot) {
    *undo.slot = undo.slot_before;
  }
  undo.before.reset();
  undo.slot = nullptr;
}

}  // namespace brivane

namespace brivane::json {

namespace {

// A member the throttle reads: its value, checked as read_value would check it.
bool read_text_member(Reader& r, std::string& out) {
  if (r.peek() == '"') return r.read_string(out);
  out.clear();
  return r.check_value();
}

bool read_count_member(Reader& r, std::optional<uint64_t>& out) {
  out.reset();
  const int c = r.peek();
  if (c != '-' && (c < '0' || c > '9')) return r.check_value();
  Number n;
  if (!r.read_number(n)) return false;
  if (n.kind == NumberKind::Unsigned) out = n.u;
  return true;
}

}  // namespace

bool Codec<ThrottleFields>::read(Reader& r, ThrottleFields& out) {
  out = ThrottleFields{};
  if (r.peek() != '{') return r.check_value();
  // As read_value reads an object, keeping only these members.
  if (!r.enter()) return false;
  bool first = true;
  for (;;) {
    std::string_view key;
    Reader::Step step = r.next_key(first, key);
    if (step == Reader::Step::Error) return false;
    if (step == Reader::Step::End) break;
    if (!r.colon()) return false;
    bool ok = true;
    if (key == "job_id") {
      ok = read_text_member(r, out.job_id);
    } else if (key == "phase") {
      ok = read_text_member(r, out.phase);
    } else if (key == "jpeg_base64") {
      // Only whether it is a text that is not empty.
      out.has_preview = r.peek() == '"';
      const size_t start = r.offset();
      ok = r.check_value();
      out.has_preview = out.has_preview && r.offset() - start > 2;
    } else if (key == "completed_tiles") {
      ok = read_count_member(r, out.completed_tiles);
    } else if (key == "total_tiles") {
      ok = read_count_member(r, out.total_tiles);
    } else if (key == "frames_processed") {
      ok = read_count_member(r, out.frames_processed);
    } else if (key == "total_frames") {
      ok = read_count_member(r, out.total_frames);
    } else if (key == "completed_frames") {
      ok = read_count_member(r, out.completed_frames);
    } else {
      ok = r.check_value();
    }
    if (!ok) return false;
  }
  r.leave();
  return r.end_object();
}

bool Codec<ThrottleFields>::from_value(const nlohmann::json& v, ThrottleFields& out, std::string&) {
  out = worker_message_facts(WorkerEnvelope{"", v}).data;
  return true;
}

void Codec<ThrottleFields>::write(Writer& w, const ThrottleFields&) {
  // The facts are only ever read.
  w.null();
}

}  // namespace brivane::json
