#pragma once

// The handlers that apply one engine message each to the application state. The router
// (worker_router.h) calls them inside its hold of the active-job record; every handler takes the
// locks of the parts it changes one at a time and returns the first error it meets. Message data
// is read leniently: a missing or mistyped member reads as 0, 0.0, empty text or false.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "base/app_error.h"

namespace brivane {

// " · ETA 42s", " · ETA 1:15", " · ETA ≈ 2h 5m", " · ETA ≈ 1d 1h"; empty for a value that is not
// finite or not above 0.
std::string format_eta_suffix(double seconds);
// The status bar's name of a job stage kind ("Upscaling", "Restoring", ...).
std::string stage_display_name(std::string_view stage_kind);
// "data:image/jpeg;base64," and the engine's JPEG text; empty when there is none.
std::string preview_data_url(std::string_view jpeg_base64);

// Handshake and capabilities.
Status apply_worker_ready(AppState& state);
Status apply_engine_info(AppState& state, const nlohmann::json& data);
Status apply_protocol_error(AppState& state, const nlohmann::json& data);
Status apply_capabilities_info(AppState& state, const nlohmann::json& data);

// Media probes and previews.
Status apply_media_info(AppState& state, const nlohmann::json& data);
Status apply_media_probe_failed(AppState& state, const nlohmann::json& data);
Status apply_preview_ready(AppState& state, const nlohmann::json& data);
Status apply_preview_failed(AppState& state, const nlohmann::json& data);

// Jobs. A progress message changes a job's row only while the job is starting or running, so a
// late message cannot bring an ended job back to life.
Status apply_job_started(AppState& state, const nlohmann::json& data);
Status apply_stage_started(AppState& state, const nlohmann::json& data);
Status apply_stage_completed(AppState& state, const nlohmann::json& data);
Status apply_progress(AppState& state, const nlohmann::json& data);
Status apply_live_preview_frame(AppState& state, const nlohmann::json& data);
// Also `video_job_completed`.
Status apply_job_completed(AppState& state, const nlohmann::json& data);
Status apply_job_failed(AppState& state, const nlohmann::json& data);
Status apply_job_cancelled(AppState& state, const nlohmann::json& data);

// Video jobs.
Status apply_video_memory(AppState& state, const nlohmann::json& data);
Status apply_video_frame_started(AppState& state, const nlohmann::json& data);
Status apply_video_tile_progress(AppState& state, const nlohmann::json& data);
Status apply_video_frame_completed(AppState& state, const nlohmann::json& data);
Status apply_video_stage_progress(AppState& state, const nlohmann::json& data);

// Benchmark runs.
Status apply_benchmark_started(AppState& state, const nlohmann::json& data);
Status apply_benchmark_progress(AppState& state, const nlohmann::json& data);
// `benchmark_stage_started`, `benchmark_stage_progress` and `benchmark_stage_completed`.
Status apply_benchmark_stage(AppState& state, std::string_view type, const nlohmann::json& data);
Status apply_benchmark_completed(AppState& state, const nlohmann::json& data);
Status apply_benchmark_failed(AppState& state, const nlohmann::json& data);
Status apply_benchmark_cancelled(AppState& state);

// Records a job's progress and makes it running, unless it is no longer starting or running:
// a report that arrives after the job ended leaves its outcome alone. A report the store refuses
// (a full disk) is not needed later: the live status still moves, and the next report says more.
Status record_running_progress(AppState& state, std::string_view job_id, double percent);

// Writes a row change the engine reported. One the store refuses (a full disk) is kept and
// written once it takes writes again, which is tried every little while; the work goes on as if
// it had been written. Fails only on a poisoned lock.
Status store_reported_change(AppState& state, RowChange change);

}  // namespace brivane
