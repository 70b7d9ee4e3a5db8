#include "engine/message_throttle.h"

#include "engine/worker_router.h"

namespace brivane {

namespace {

using std::chrono::milliseconds;

bool has_preview(const nlohmann::json& data) {
  return !read_text_field(data, "jpeg_base64").empty();
}

}  // namespace

bool should_forward_worker_message(WorkerMessageThrottle& t, const WorkerEnvelope& envelope,
                                   Instant now) {
  const nlohmann::json& data = envelope.data;
  if (data.is_object()) {
    auto id = data.find("job_id");
    if (id != data.end() && id->is_string()) {
      const auto& job = id->get_ref<const std::string&>();
      if (!job.empty() && job != t.last_job_id) {
        // A new job starts every kind afresh, so its first message of each kind passes.
        t = WorkerMessageThrottle{job, {}, {}, {}, {}, {}, {}};
      }
    }
  }

  const std::string& type = envelope.type;
  if (type == "progress") {
    return pass_interval(t.progress_at, now, counts_reached(data, "completed_tiles", "total_tiles"),
                         milliseconds(100));
  }
  if (type == "tile_update") {
    const std::string phase = read_text_field(data, "phase");
    if (phase == "started" || phase == "reset") return true;
    if (phase != "completed") return false;
    if (!has_preview(data)) return true;
    return pass_interval(t.tile_preview_at, now,
                         counts_reached(data, "completed_tiles", "total_tiles"), milliseconds(80));
  }
  if (type == "video_frame_started") {
    return pass_interval(t.frame_started_at, now, false, milliseconds(120));
  }
  if (type == "video_tile_progress") {
    return pass_interval(t.frame_progress_at, now,
                         counts_reached(data, "frames_processed", "total_frames"),
                         milliseconds(100));
  }
  if (type == "video_frame_completed") {
    if (has_preview(data)) return pass_interval(t.frame_preview_at, now, false, milliseconds(150));
    return pass_interval(t.frame_progress_at, now,
                         counts_reached(data, "frames_processed", "total_frames"),
                         milliseconds(100));
  }
  if (type == "benchmark_progress") {
    return pass_interval(t.benchmark_progress_at, now,
                         counts_reached(data, "completed_frames", "total_frames"),
                         milliseconds(100));
  }
  if (type == "stage_progress" || type == "benchmark_stage_progress") return false;
  if (is_terminal_worker_message(type)) t.last_job_id.clear();
  return true;
}

}  // namespace brivane
