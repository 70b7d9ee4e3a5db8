#include "engine/message_throttle.h"

#include "engine/worker_router.h"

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

Result<WorkerMessageFacts> scan_worker_line(std::string_view line) {
  return json::from_json<WorkerMessageFacts>(line);
}

bool should_forward_worker_message(WorkerMessageThrottle& t, const WorkerEnvelope& envelope,
                                   Instant now) {
  return should_forward_worker_message(t, worker_message_facts(envelope), now);
}

bool should_forward_worker_message(WorkerMessageThrottle& t, const WorkerMessageFacts& facts,
                                   Instant now) {
  const ThrottleFields& data = facts.data;
  if (!data.job_id.empty() && data.job_id != t.last_job_id) {
    // A new job starts every kind afresh, so its first message of each kind passes.
    t = WorkerMessageThrottle{data.job_id, {}, {}, {}, {}, {}, {}};
  }

  const std::string& type = facts.type;
  if (type == "progress") {
    return pass_interval(t.progress_at, now, reached(data.completed_tiles, data.total_tiles),
                         milliseconds(100));
  }
  if (type == "tile_update") {
    const std::string& phase = data.phase;
    if (phase == "started" || phase == "reset") return true;
    if (phase != "completed") return false;
    if (!data.has_preview) return true;
    return pass_interval(t.tile_preview_at, now, reached(data.completed_tiles, data.total_tiles),
                         milliseconds(80));
  }
  if (type == "video_frame_started") {
    return pass_interval(t.frame_started_at, now, false, milliseconds(120));
  }
  if (type == "video_tile_progress") {
    return pass_interval(t.frame_progress_at, now,
                         reached(data.frames_processed, data.total_frames), milliseconds(100));
  }
  if (type == "video_frame_completed") {
    if (data.has_preview) return pass_interval(t.frame_preview_at, now, false, milliseconds(150));
    return pass_interval(t.frame_progress_at, now,
                         reached(data.frames_processed, data.total_frames), milliseconds(100));
  }
  if (type == "benchmark_progress") {
    return pass_interval(t.benchmark_progress_at, now,
                         reached(data.completed_frames, data.total_frames), milliseconds(100));
  }
  if (type == "stage_progress" || type == "benchmark_stage_progress") return false;
  if (is_terminal_worker_message(type)) t.last_job_id.clear();
  return true;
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
