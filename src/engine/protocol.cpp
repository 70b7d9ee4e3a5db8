/*
 * Turns single lines of engine JSON into envelopes and envelopes back into text, and reads loose
 * facts from a message's data. A line goes through the strict parse first; read_envelope_head
 * salvages what it can from a whole line the parse refused, while EnvelopeHeadScanner gathers the
 * same texts from pieces, carrying its state between calls to feed until head is asked for. The
 * field readers at the end share one lookup that turns a missing or unsuitable member into a
 * default, and pass_interval keeps its only state in the caller's slot.
 */
#include "engine/protocol.h"

#include <fmt/core.h>

#include "base/utf8.h"
#include "host/version.h"
#include "json/reader.h"
#include "json/writer.h"

namespace brivane {

Result<WorkerEnvelope> worker_envelope_from_json(std::string_view line) {
  return json::from_json<WorkerEnvelope>(line);
}

namespace {

// The data's `job_id` and `media_path` when the data is an object; other members of any depth are
// passed over.
bool read_head_data(json::Reader& r, EnvelopeHead& head) {
  // Data that is not an object is still consumed, so a `type` standing after it can be reached.
  if (r.peek() != '{') return r.skip_value();
  if (!r.enter()) return false;
  bool first = true;
  std::string_view key;
  for (;;) {
    switch (r.next_key(first, key)) {
      case json::Reader::Step::End:
        r.leave();
        return r.end_object();
      case json::Reader::Step::Error:
        return false;
      case json::Reader::Step::Item:
        break;
    }
    std::string* text = key == "job_id"       ? &head.job_id
                        : key == "media_path" ? &head.media_path
                                              : nullptr;
    if (!r.colon()) return false;
    // A `job_id` that is a number or null is skipped like an unknown member and leaves its text
    // empty; it does not end the reading.
    if (text && r.peek() == '"') {
      if (!r.read_string(*text)) return false;
    } else if (!r.skip_value()) {
      return false;
    }
  }
}

}  // namespace

// There is no error result: the first thing that cannot be read ends the walk, and the head goes
// back with what was gathered up to there. The order of members therefore matters on a broken
// line, as a `type` after the broken place stays empty.
EnvelopeHead read_envelope_head(std::string_view line) {
  EnvelopeHead head;
  json::Reader r(line);
  r.replace_lone_surrogates();
  const int open = r.peek();
  if (open == '[') {
    // The array form: [type, data].
    bool first = true;
    if (!r.enter() || r.next_element(first) != json::Reader::Step::Item || r.peek() != '"' ||
        !r.read_string(head.type)) {
      return head;
    }
    if (r.next_element(first) == json::Reader::Step::Item) (void)read_head_data(r, head);
    return head;
  }
  if (open != '{' || !r.enter()) return head;
  bool first = true;
  std::string_view key;
  while (r.next_key(first, key) == json::Reader::Step::Item) {
    // Copied because `key` is only a view, and the reader moves on before the name is compared.
    const std::string name(key);
    if (!r.colon()) break;
    if (name == "type" && r.peek() == '"') {
      if (!r.read_string(head.type)) break;
    } else if (name == "data") {
      if (!read_head_data(r, head)) break;
    } else if (!r.skip_value()) {
      break;
    }
  }
  return head;
}

namespace {

// Longer than any path or job id the engine sends back.
constexpr std::size_t kHeadTextCap = 64 * 1024;

// Puts the quotes back around the raw text so that the ordinary string reader decodes its escapes.
// A quote inside the raw text still has its backslash, so only the added one ends the string. Any
// failure gives an empty text, never a partial one.
std::string decode_head_text(const std::string& raw) {
  std::string quoted;
  quoted.reserve(raw.size() + 2);
  quoted.push_back('"');
  quoted += raw;
  quoted.push_back('"');
  json::Reader r(quoted);
  r.replace_lone_surrogates();
  std::string text;
  if (!r.read_string(text) || !r.expect_end() || !is_valid_utf8(text)) return {};
  return text;
}

}  // namespace

// Decides from the position alone whether the string now opening is kept. `levels_` has an entry
// for each of the first two open containers, so `depth_ - 1` is a valid index only for depths 1
// and 2; strings deeper down get no slot.
void EnvelopeHeadScanner::begin_string() {
  slot_ = Slot::None;
  text_.clear();
  too_long_ = false;
  if (depth_ == 0 || depth_ > 2) return;
  const Level& level = levels_[depth_ - 1];
  if (level.object && level.expect_key) {
    slot_ = Slot::Key;
  } else if (depth_ == 1) {
    if (level.object ? level.key == "type" : level.index == 0) slot_ = Slot::Type;
  } else if (level.object && level.data) {
    if (level.key == "job_id") slot_ = Slot::JobId;
    if (level.key == "media_path") slot_ = Slot::MediaPath;
  }
}

void EnvelopeHeadScanner::end_string() {
  if (slot_ == Slot::None) return;
  // An overlong text becomes empty instead of being cut short, so a truncated job id or path
  // cannot pass for a real one. An overlong key likewise matches no name.
  if (too_long_) text_.clear();
  switch (slot_) {
    case Slot::Key:
      levels_[depth_ - 1].key = text_;
      break;
    case Slot::Type:
      type_ = text_;
      break;
    case Slot::JobId:
      job_id_ = text_;
      break;
    case Slot::MediaPath:
      media_path_ = text_;
      break;
    case Slot::None:
      break;
  }
  slot_ = Slot::None;
}

// Pieces may be split anywhere, even between a backslash and the character it escapes. In
// {"data":{"job_id":"j7"},"type":"status"} the second brace opens a level marked as data, "j7"
// goes to the job id, the closing brace drops that level, and after the comma "type" becomes the
// key that sends "status" to the type.
void EnvelopeHeadScanner::feed(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (in_string_) {
      // After a backslash the next byte must be consumed singly: searching from it would take an
      // escaped quote for the end of the string.
      if (slot_ == Slot::None && !escaped_) {
        // A string nobody wants (a preview, a padding) is passed over whole.
        const std::size_t stop = bytes.find_first_of("\\\"", i);
        if (stop == std::string_view::npos) return;
        i = stop;
      }
      const char c = bytes[i++];
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
        end_string();
        continue;
      }
      if (slot_ != Slot::None) {
        if (text_.size() < kHeadTextCap)
          text_.push_back(c);
        else
          too_long_ = true;
      }
      continue;
    }
    const char c = bytes[i++];
    switch (c) {
      case '"':
        in_string_ = true;
        begin_string();
        break;
      case '{':
      case '[':
        if (depth_ < 2) {
          Level level;
          level.object = c == '{';
          if (depth_ == 1) {
            const Level& envelope = levels_[0];
            // In the array form the comma after the type has raised `index` from 0 to 1, which
            // marks the second element as the data.
            level.data = envelope.object ? !envelope.expect_key && envelope.key == "data"
                                         : envelope.index == 1;
          }
          levels_.push_back(std::move(level));
        }
        // Counted beyond the two stored levels too, so that closing brackets deep inside are
        // matched without storing anything for them.
        ++depth_;
        break;
      case '}':
      case ']':
        if (depth_ == 0) break;
        // Tested before the decrement: closing a container at depth 3 must leave both stored
        // levels in place.
        if (depth_ <= 2) levels_.pop_back();
        --depth_;
        break;
      case ':':
        if (depth_ >= 1 && depth_ <= 2) levels_[depth_ - 1].expect_key = false;
        break;
      case ',':
        if (depth_ >= 1 && depth_ <= 2) {
          Level& level = levels_[depth_ - 1];
          if (level.object) {
            level.expect_key = true;
            level.key.clear();
          } else {
            ++level.index;
          }
        }
        break;
      default:
        break;
    }
  }
}

// Decoding waits until here, and a string still open is not included, since end_string stores a
// text only at its closing quote.
EnvelopeHead EnvelopeHeadScanner::head() const {
  return {decode_head_text(type_), decode_head_text(job_id_), decode_head_text(media_path_)};
}

Result<std::string> worker_request_text(const nlohmann::json& request) {
  // Checking the finished text covers member names and values of any depth in one pass.
  std::string text = json::dump(request);
  // Texts reach the engine as UTF-8; anything else would be a line it cannot read.
  if (!is_valid_utf8(text)) return fail(AppError::json("request text is not valid UTF-8"));
  return text;
}

nlohmann::json worker_request(std::string_view type, nlohmann::json data) {
  // The list of pairs becomes an object with sorted members, so a dumped request has `data` before
  // `type`, unlike envelope_text.
  return nlohmann::json{{"type", type}, {"data", std::move(data)}};
}

nlohmann::json handshake_request() {
  return worker_request("handshake_request", {{"client_name", kClientName},
                                              {"client_version", kAppVersion},
                                              {"protocol_version", kProtocolVersion}});
}

std::string envelope_text(const WorkerEnvelope& envelope) {
  // Written straight from the envelope, so a large data (a tile preview) is not copied first.
  json::Writer out;
  // Most messages (status, progress) fit at once.
  out.reserve(256);
  out.begin_object();
  out.plain_key("type");
  out.string(envelope.type);
  out.plain_key("data");
  out.value(envelope.data);
  out.end_object();
  return out.take();
}

// `data_json` is inserted unchecked and must be one complete JSON value. Neither view may point
// into `out`, which is emptied before they are read.
void write_envelope_text(std::string& out, std::string_view type, std::string_view data_json) {
  constexpr std::string_view kOpen = R"({"type":)";
  constexpr std::string_view kData = R"(,"data":)";
  // The text is kept from line to line, so its room is there already.
  out.clear();
  // The 3 is for the quotes around the type and the closing brace: "status" with null data needs 8
  // + 6 + 8 + 4 + 3 = 29 bytes. Escapes in the type may need more, and the string then grows.
  out.reserve(kOpen.size() + type.size() + kData.size() + data_json.size() + 3);
  out.append(kOpen);
  json::append_string(out, type);
  out.append(kData);
  out.append(data_json);
  out.push_back('}');
}

WorkerEnvelope invalid_response_warning(std::string message) {
  // The doubled braces make the data an object with one member; a single pair would make an array
  // of two texts.
  return {"warning", {{"message", std::move(message)}}};
}

WorkerEnvelope invalid_response_warning() {
  return invalid_response_warning("The inference engine sent an invalid response.");
}

std::string protocol_mismatch_text(uint32_t minimum, uint32_t maximum) {
  return fmt::format("inference protocol mismatch: app {}, engine {}\u2013{}", kProtocolVersion,
                     minimum, maximum);
}

bool protocol_range_includes_ours(uint32_t minimum, uint32_t maximum) {
  // Both ends are inclusive: with our version 1, the range 1 to 3 passes and 2 to 3 does not.
  return minimum <= kProtocolVersion && maximum >= kProtocolVersion;
}

namespace {

// The pointer leads into `data` and is good only while that value lives unchanged.
const nlohmann::json* member(const nlohmann::json& data, std::string_view name) {
  if (!data.is_object()) return nullptr;
  auto it = data.find(name);
  return it == data.end() ? nullptr : &*it;
}

std::optional<uint64_t> unsigned_member(const nlohmann::json& data, std::string_view name) {
  const nlohmann::json* v = member(data, name);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  // A value built from a signed C++ integer is stored as signed even when it is not negative, so 3
  // may arrive either way. -1 and 3.0 give nothing.
  if (v->is_number_integer() && v->get<int64_t>() >= 0)
    return static_cast<uint64_t>(v->get<int64_t>());
  return std::nullopt;
}

}  // namespace

double read_f64_field(const nlohmann::json& data, std::string_view name) {
  const nlohmann::json* v = member(data, name);
  return v && v->is_number() ? v->get<double>() : 0.0;
}

uint64_t read_u64_field(const nlohmann::json& data, std::string_view name) {
  return unsigned_member(data, name).value_or(0);
}

std::string read_text_field(const nlohmann::json& data, std::string_view name) {
  const nlohmann::json* v = member(data, name);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool counts_reached(const nlohmann::json& data, std::string_view done, std::string_view total) {
  auto d = unsigned_member(data, done);
  auto t = unsigned_member(data, total);
  // Uses the optional counts because read_u64_field would make an absent count look like 0. 5 of 4
  // is reached, 0 of 0 is not.
  return d && t && *t != 0 && *d >= *t;
}

bool pass_interval(std::optional<Instant>& slot, Instant now, bool force,
                   std::chrono::nanoseconds interval) {
  if (slot && !force) {
    // A `now` earlier than the remembered instant counts as no time gone by instead of a negative
    // span.
    const auto elapsed = now > *slot ? now - *slot : Instant::duration::zero();
    if (elapsed < interval) return false;
  }
  // Only a pass moves the slot, a forced one included. With 250 ms, a pass at 0 drops the call at
  // 200 and lets the one at 250 through; if drops moved it too, calls every 200 ms would never
  // pass again.
  slot = now;
  return true;
}

}  // namespace brivane
