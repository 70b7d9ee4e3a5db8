// Job messages: start, stages, progress, live previews and the three outcomes.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "engine/message_handlers.h"
#include "engine/protocol.h"

namespace brivane {

namespace {

// Any type other than the two completions and job_failed is taken as a cancellation, so a new
// outcome type needs its own branch here.
JobOutcome outcome_of(std::string_view type, const nlohmann::json& data) {
  const std::string job_id = read_text_field(data, "job_id");
  if (type == "job_completed" || type == "video_job_completed")
    return {job_id, JobStatus::Completed, read_text_field(data, "output_path"), "",
            read_f64_field(data, "elapsed_seconds")};
  if (type == "job_failed")
    return ended_without_output(job_id, JobStatus::Failed, read_text_field(data, "error_message"));
  return ended_without_output(job_id, JobStatus::Cancelled, "Cancelled by the user.");
}

// The engine is done with the job either way: an outcome the store refuses is kept.
Status store_outcome(AppState& state, std::string_view type, const nlohmann::json& data) {
  return store_reported_change(state, outcome_of(type, data));
}

}  // namespace

// Answers success even when the store refuses the change, so that callers go on to update the
// runtime state. Only a failure to lock the store is passed back to them. A refusal is noted in
// store_refused and on stderr.
Status store_reported_change(AppState& state, RowChange change) {
  TRY_ASSIGN(auto store, lock_state(state.database));
  // The description is made first because the change is moved from on the next line.
  const std::string what = describe_change(change);
  Status stored = store_row_change(*store, std::move(change));
  if (stored) return {};
  state.engine_handles.store_refused = true;
  std::fprintf(stderr, "Could not store %s yet: %s\n", what.c_str(),
               format_app_error(stored.error()).c_str());
  return {};
}

// Writes the percentage only while the job is starting or running, so a progress message that
// arrives after the outcome does not touch a finished row.
Status record_running_progress(AppState& state, std::string_view job_id, double percent) {
  TRY_ASSIGN(auto store, lock_state(state.database));
  TRY_ASSIGN(auto status, job_status(*store, job_id));
  if (status != JobStatus::Starting && status != JobStatus::Running) return {};
  // Nothing newer about the job is written before what is kept of it.
  const RowChange started = JobStatusChange{std::string(job_id), JobStatus::Running};
  // The change built above serves only to name the row and is not stored itself. If something is
  // still kept for that row, it is tried again first; if it remains kept after that, this
  // percentage is dropped and the call still succeeds.
  if (store->kept().holds_row_of(started)) {
    (void)store_kept_changes(*store);
    if (store->kept().holds_row_of(started)) return {};
  }
  (void)set_job_running_progress(*store, job_id, percent);
  return {};
}

// Gives an empty suffix for zero, negative, infinite or NaN input, so the caller can append the
// result without a test of its own.
std::string format_eta_suffix(double seconds) {
  if (!std::isfinite(seconds) || seconds <= 0.0) return {};
  // Rounding comes before the choice of format: 59.6 becomes 60 and shows as "1:00", not "60s". A
  // value such as 0.4 shows as "0s".
  const double rounded = std::round(seconds);  // halves away from zero
  // Converting a double of 2^64 or more to uint64_t is undefined, so such values take the largest
  // integer instead.
  const uint64_t s = rounded >= 18446744073709551616.0 ? std::numeric_limits<uint64_t>::max()
                                                       : static_cast<uint64_t>(rounded);
  if (s < 60) return fmt::format(" \u00b7 ETA {}s", s);
  if (s < 3600) return fmt::format(" \u00b7 ETA {}:{:02}", s / 60, s % 60);
  // From an hour up the smaller unit is cut off, not rounded: 3725 gives "1h 2m" and 7199 gives
  // "1h 59m".
  if (s < 86400) return fmt::format(" \u00b7 ETA \u2248 {}h {}m", s / 3600, s % 3600 / 60);
  // 90000 seconds leave 3600 after one whole day, which gives "1d 1h".
  return fmt::format(" \u00b7 ETA \u2248 {}d {}h", s / 86400, s % 86400 / 3600);
}

// A stage kind not listed here still gets a usable name, "Processing", which also serves an empty
// one.
std::string stage_display_name(std::string_view stage_kind) {
  if (stage_kind == "edit") return "Preparing edit";
  if (stage_kind == "face_restore") return "Restoring faces";
  if (stage_kind == "deblock") return "Removing JPEG artifacts";
  if (stage_kind == "restore") return "Restoring";
  if (stage_kind == "upscale") return "Upscaling";
  return "Processing";
}

std::string preview_data_url(std::string_view jpeg_base64) {
  // Empty data gives an empty string rather than a bare prefix, so that "no preview" stays
  // recognisable as empty.
  if (jpeg_base64.empty()) return {};
  return "data:image/jpeg;base64," + std::string(jpeg_base64);
}

// The database lock is taken and released inside store_reported_change before the runtime lock is
// taken, so the two are not held together. The figures are then reset so that those of an earlier
// job do not show under this one.
Status apply_job_started(AppState& state, const nlohmann::json& data) {
  const std::string job_id = read_text_field(data, "job_id");
  { TRY(store_reported_change(state, JobStatusChange{job_id, JobStatus::Running})); }
  TRY_ASSIGN(auto runtime, lock_state(state.runtime));
  // apply_live_preview_frame compares incoming frames with this id, and the three outcome handlers
  // clear it.
  runtime->active_job_id = job_id;
  runtime->video_memory = nullptr;
  runtime->status_title = "Processing";
  runtime->status_detail = "Preparing the selected model.";
  runtime->elapsed_seconds = 0.0;
  runtime->estimated_remaining_seconds = 0.0;
  runtime->throughput = 0.0;
  runtime->throughput_unit = "tiles/s";
  runtime->active_tile_size = 0;
  runtime->result_preview_data_url.clear();
  return {};
}

Status apply_stage_started(AppState& state, const nlohmann::json& data) {
  TRY_ASSIGN(auto runtime, lock_state(state.runtime));
  // The index counts from zero and the title from one: an upscale stage with index 0 of 3 reads
  // "Upscaling · stage 1/3".
  runtime->status_title =
      fmt::format("{} \u00b7 stage {}/{}", stage_display_name(read_text_field(data, "stage_kind")),
                  read_u64_field(data, "stage_index") + 1, read_u64_field(data, "stage_count"));
  runtime->status_detail = "Preparing " + read_text_field(data, "model_id") + ".";
  return {};
}

// Only the detail changes; the title set when the stage began stays until another message replaces
// it.
Status apply_stage_completed(AppState& state, const nlohmann::json& data) {
  TRY_ASSIGN(auto runtime, lock_state(state.runtime));
  runtime->status_detail =
      stage_display_name(read_text_field(data, "stage_kind")) + " stage complete.";
  return {};
}

// The row is written first and the runtime state after it. A percentage the row does not take
// still reaches the runtime state, because record_running_progress reports success in that case.
Status apply_progress(AppState& state, const nlohmann::json& data) {
  const double percentage = read_f64_field(data, "percentage");
  TRY(record_running_progress(state, read_text_field(data, "job_id"), percentage));

  // Any unit other than "steps", an empty one included, is shown as tiles.
  const bool steps = read_text_field(data, "unit") == "steps";
  const uint64_t completed = read_u64_field(data, "completed_tiles");
  const double elapsed = read_f64_field(data, "elapsed_seconds");
  const double remaining = read_f64_field(data, "estimated_remaining_seconds");
  std::string detail = read_text_field(data, "detail");
  // The engine's own text wins. Otherwise 12 of 40 tiles with 75 seconds left reads "12 of 40
  // tiles · ETA 1:15".
  if (detail.empty()) {
    detail = fmt::format("{} of {} {}{}", completed, read_u64_field(data, "total_tiles"),
                         steps ? "steps" : "tiles", format_eta_suffix(remaining));
  }
  TRY_ASSIGN(auto runtime, lock_state(state.runtime));
  runtime->progress = percentage;
  runtime->status_title = steps ? "Editing" : "Enhancing";
  runtime->status_detail = std::move(detail);
  runtime->elapsed_seconds = elapsed;
  runtime->estimated_remaining_seconds = remaining;
  // An average since the start, not a current rate: 30 tiles in 12 seconds give 2.5. The
  // comparison keeps out a division by zero and is also false for NaN, which gives 0.
  runtime->throughput = elapsed > 0.0 ? static_cast<double>(completed) / elapsed : 0.0;
  runtime->throughput_unit = steps ? "steps/s" : "tiles/s";
  runtime->active_tile_size = static_cast<uint32_t>(read_u64_field(data, "active_tile_size"));
  runtime->device_free_memory = read_u64_field(data, "device_free_memory");
  runtime->device_allocated_memory = read_u64_field(data, "device_allocated_memory");
  runtime->live_system_ram_available = read_u64_field(data, "system_ram_available");
  runtime->live_memory_pressure_percent = read_f64_field(data, "system_memory_pressure_percent");
  return {};
}

Status apply_live_preview_frame(AppState& state, const nlohmann::json& data) {
  const std::string jpeg = read_text_field(data, "jpeg_base64");
  if (jpeg.empty() || read_text_field(data, "preview_kind") != "video") return {};
  TRY_ASSIGN(auto runtime, lock_state(state.runtime));
  // The id is read under the same lock the outcome handlers use to clear it, so a late frame that
  // names a finished job no longer matches and does not bring its picture back.
  if (read_text_field(data, "job_id") == runtime->active_job_id)
    runtime->result_preview_data_url = preview_data_url(jpeg);
  return {};
}

Status apply_job_completed(AppState& state, const nlohmann::json& data) {
  // If the database cannot be locked, the handler returns here and the runtime state still shows
  // the job as active.
  TRY(store_outcome(state, "job_completed", data));
  const double elapsed = read_f64_field(data, "elapsed_seconds");
  const double inference = read_f64_field(data, "inference_seconds");
  TRY_ASSIGN(auto runtime, lock_state(state.runtime));
  runtime->active_job_id.clear();
  runtime->result_preview_data_url.clear();
  runtime->progress = 100.0;
  runtime->last_output_path = read_text_field(data, "output_path");
  runtime->status_title = "Complete";
  runtime->status_detail = "The output was written successfully.";
  // std::max would return a NaN given as its first argument, so that case is tested apart and
  // falls back to the inference time. Otherwise the larger wins: 10 elapsed and 12 inference give
  // 12.
  runtime->elapsed_seconds = std::isnan(elapsed) ? inference : std::max(elapsed, inference);
  runtime->estimated_remaining_seconds = 0.0;
  return {};
}

// The same error text goes to the job's row and to the status detail. Progress and elapsed time
// keep their last values, unlike on completion, where progress is set to 100.
Status apply_job_failed(AppState& state, const nlohmann::json& data) {
  const std::string error = read_text_field(data, "error_message");
  TRY(store_outcome(state, "job_failed", data));
  TRY_ASSIGN(auto runtime, lock_state(state.runtime));
  runtime->active_job_id.clear();
  runtime->status_title = "Could not finish";
  runtime->status_detail = error;
  runtime->estimated_remaining_seconds = 0.0;
  return {};
}

// Only the job id is taken from the message; the row gets the fixed text from outcome_of and the
// status its own wording.
Status apply_job_cancelled(AppState& state, const nlohmann::json& data) {
  TRY(store_outcome(state, "job_cancelled", data));
  TRY_ASSIGN(auto runtime, lock_state(state.runtime));
  runtime->active_job_id.clear();
  runtime->status_title = "Cancelled";
  runtime->status_detail = "Temporary output was cleaned up.";
  runtime->estimated_remaining_seconds = 0.0;
  return {};
}

}  // namespace brivane
