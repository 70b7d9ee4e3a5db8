// Video job messages: device memory readings, frame and tile progress, the stages of the
// temporal path and preview frames of the result.

#include <fmt/format.h>

#include "engine/message_handlers.h"
#include "engine/protocol.h"

namespace brivane {

namespace {

// Starts with the separator because it is appended straight after a count, in the same place as
// the text from format_eta_suffix.
constexpr std::string_view kMeasuringTile = " \u00b7 ETA: measuring first tile\u2026";

// An unlisted stage gets the general title instead of an error, so a new stage name still shows
// something. The views point at string literals and so never dangle.
std::string_view video_stage_title(std::string_view stage) {
  if (stage == "reading_frames") return "Reading video frames";
  if (stage == "verifying_model") return "Checking model files";
  if (stage == "loading_model") return "Loading video model";
  if (stage == "preparing_clip") return "Preparing clip";
  if (stage == "enhancing") return "Enhancing clip";
  if (stage == "decoding") return "Decoding enhanced clip";
  if (stage == "finishing") return "Finishing clip";
  if (stage == "encoding") return "Encoding clip";
  if (stage == "external_decode") return "Converting the source with your FFmpeg";
  if (stage == "external_encode") return "Encoding with your FFmpeg";
  if (stage == "saving") return "Saving video";
  return "Processing video";
}

}  // namespace

// A reading for a job other than the active one is dropped with success, not an error: the router
// ends the held work as failed when a handler reports an error for it.
Status apply_video_memory(AppState& state, const nlohmann::json& data) {
  TRY_ASSIGN(auto runtime, lock_state(state.runtime));
  if (read_text_field(data, "job_id") != runtime->active_job_id) return {};
  runtime->video_memory = data;
  const auto sample = data.is_object() ? data.find("gpu_sample_available") : data.end();
  // The type is tested before get<bool>(), which throws on a value that is not a boolean. Without
  // a true flag the two device figures keep their last sampled values, while the system RAM below
  // is updated regardless.
  if (data.is_object() && sample != data.end() && sample->is_boolean() && sample->get<bool>()) {
    runtime->device_free_memory = read_u64_field(data, "device_free_memory");
    runtime->device_allocated_memory = read_u64_field(data, "device_allocated_memory");
  }
  runtime->live_system_ram_available = read_u64_field(data, "system_ram_available");
  return {};
}

// Does not compare job ids itself; the router's about_held_work has already matched the message to
// the held work.
Status apply_video_frame_started(AppState& state, const nlohmann::json& data) {
  TRY_ASSIGN(auto runtime, lock_state(state.runtime));
  // The estimate is the one an earlier message stored, since none is read from this one.
  const double remaining = runtime->estimated_remaining_seconds;
  runtime->status_title = "Enhancing video \u00b7 Labs";
  // The index counts from zero: frame_index 0 of 120 shows as "Frame 1 of 120".
  runtime->status_detail =
      fmt::format("Frame {} of {}{}", read_u64_field(data, "frame_index") + 1,
                  read_u64_field(data, "total_frames"),
                  remaining > 0.0 ? format_eta_suffix(remaining) : std::string(kMeasuringTile));
  return {};
}

Status apply_video_tile_progress(AppState& state, const nlohmann::json& data) {
  const uint64_t frame = read_u64_field(data, "frame_index");
  const uint64_t tiles_done = read_u64_field(data, "completed_tiles");
  const uint64_t tiles = read_u64_field(data, "total_tiles");
  const uint64_t frames = read_u64_field(data, "total_frames");
  // Position in fractional frames: frame_index 2 with 3 of 4 tiles done is 2.75, which is 27.5% of
  // 10 frames. With no tile total only the whole frames count.
  const double position =
      static_cast<double>(frame) +
      (tiles != 0 ? static_cast<double>(tiles_done) / static_cast<double>(tiles) : 0.0);
  const double remaining = read_f64_field(data, "estimated_remaining_seconds");
  std::string eta;
  // Without an estimate, only position zero, the very start of the video, counts as still
  // measuring.
  if (remaining > 0.0)
    eta = format_eta_suffix(remaining);
  else if (position != 0.0)
    eta = " \u00b7 Finishing frame";
  else
    eta = kMeasuringTile;

  TRY_ASSIGN(auto runtime, lock_state(state.runtime));
  runtime->progress = frames != 0 ? position / static_cast<double>(frames) * 100.0 : 0.0;
  runtime->status_title = "Enhancing video";
  runtime->elapsed_seconds = read_f64_field(data, "elapsed_seconds");
  // Stored even when zero, so the next frame start then shows the measuring text.
  runtime->estimated_remaining_seconds = remaining;
  runtime->active_tile_size = static_cast<uint32_t>(read_u64_field(data, "active_tile_size"));
  runtime->status_detail = fmt::format("Frame {} of {} \u00b7 Tile {} / {}{}", frame + 1, frames,
                                       tiles_done, tiles, eta);
  return {};
}

Status apply_video_frame_completed(AppState& state, const nlohmann::json& data) {
  const uint64_t processed = read_u64_field(data, "frames_processed");
  const uint64_t frames = read_u64_field(data, "total_frames");
  const double percent =
      frames != 0 ? static_cast<double>(processed) / static_cast<double>(frames) * 100.0 : 0.0;
  const double elapsed = read_f64_field(data, "elapsed_seconds");
  const double remaining = read_f64_field(data, "estimated_remaining_seconds");
  const std::string jpeg = read_text_field(data, "jpeg_base64");
  // Runs before the runtime lock is taken; if it fails, the live status is left untouched.
  TRY(record_running_progress(state, read_text_field(data, "job_id"), percent));
  TRY_ASSIGN(auto runtime, lock_state(state.runtime));
  runtime->progress = percent;
  runtime->status_title = "Enhancing video \u00b7 Labs";
  runtime->status_detail =
      fmt::format("Frame {} of {}{}", processed, frames, format_eta_suffix(remaining));
  // Guards the division and keeps the earlier timing until there is something to measure: 30
  // frames in 12 seconds give 2.5 frames/s.
  if (processed != 0 && elapsed > 0.0) {
    runtime->elapsed_seconds = elapsed;
    runtime->estimated_remaining_seconds = remaining;
    runtime->throughput = static_cast<double>(processed) / elapsed;
    runtime->throughput_unit = "frames/s";
  }
  // A message without an image leaves the previous preview in place.
  if (!jpeg.empty()) runtime->result_preview_data_url = preview_data_url(jpeg);
  return {};
}

Status apply_video_stage_progress(AppState& state, const nlohmann::json& data) {
  const std::string stage = read_text_field(data, "stage");
  const double frames_number = read_f64_field(data, "total_frames");
  const uint64_t frames = read_u64_field(data, "total_frames");
  const uint64_t clips = read_u64_field(data, "total");
  const double remaining = read_f64_field(data, "estimated_remaining_seconds");

  TRY_ASSIGN(auto runtime, lock_state(state.runtime));
  if (read_text_field(data, "job_id") != runtime->active_job_id) return {};
  runtime->status_title = std::string(video_stage_title(stage));
  // Stages that report no frame total leave the progress where it was instead of resetting it to
  // zero.
  if (frames_number > 0.0)
    runtime->progress = read_f64_field(data, "frames_processed") / frames_number * 100.0;
  runtime->estimated_remaining_seconds = remaining;
  std::string detail;
  // Each optional part ends with its own separator. With 2 of 5 clips, frame_index 32 of 120 and
  // no estimate, the result is "2 / 5 · From frame 33 of 120 · ETA: measuring first clip…".
  if (clips != 0)
    detail += fmt::format("{} / {} \u00b7 ", read_u64_field(data, "completed"), clips);
  if (frames != 0) {
    detail +=
        fmt::format("From frame {} of {} \u00b7 ", read_u64_field(data, "frame_index") + 1, frames);
  }
  // The suffix brings its own leading separator, cut here so it does not appear twice or open the
  // line. The cut is in bytes, so it relies on format_eta_suffix starting with exactly this text.
  if (remaining > 0.0)
    detail += format_eta_suffix(remaining).substr(std::string_view(" \u00b7 ").size());
  else
    detail += "ETA: measuring first clip\u2026";
  // While saving, the fixed text replaces the assembled counts and estimate entirely.
  runtime->status_detail =
      stage == "saving" ? std::string("Finalizing video timing and audio\u2026") : detail;
  runtime->elapsed_seconds = read_f64_field(data, "elapsed_seconds");
  runtime->throughput_unit = "frames/s";
  return {};
}

}  // namespace brivane
