#include "engine/worker_router.h"

#include <array>

#include "engine/engine_client.h"

namespace brivane {

namespace {

Status set_status(AppState& state, std::string_view worker, std::string_view title,
                  std::string_view detail) {
  TRY_ASSIGN(auto runtime, lock_state(state.runtime));
  runtime->worker = std::string(worker);
  runtime->status_title = std::string(title);
  runtime->status_detail = std::string(detail);
  return {};
}

Status apply_engine_info(AppState& state, const nlohmann::json& data) {
  TRY_ASSIGN(EngineInfo info, json::from_value<EngineInfo>(data));
  if (!protocol_range_includes_ours(info.minimum_protocol_version, info.protocol_version)) {
    return fail(AppError::worker(
        protocol_mismatch_text(info.minimum_protocol_version, info.protocol_version)));
  }
  {
    TRY_ASSIGN(auto engine, lock_state(state.engine));
    *engine = std::move(info);
  }
  state.engine_handles.worker_restart_count.exchange(0);
  TRY(set_status(state, "ready", "Ready", "The isolated inference engine is ready."));
  return send_worker_request(state, worker_request("capabilities_request"));
}

Status apply_capabilities_info(AppState& state, const nlohmann::json& data) {
  TRY_ASSIGN(CapabilityInfo capabilities, json::from_value<CapabilityInfo>(data));
  TRY_ASSIGN(auto stored, lock_state(state.capabilities));
  *stored = std::move(capabilities);
  return {};
}

Status apply_worker_message(AppState& state, const WorkerEnvelope& envelope) {
  const std::string& type = envelope.type;
  if (type == "worker_ready") {
    TRY(set_status(state, "negotiating", "Checking engine",
                   "Negotiating a compatible inference protocol."));
    return send_worker_request(state, handshake_request());
  }
  if (type == "engine_info") return apply_engine_info(state, envelope.data);
  if (type == "protocol_error") {
    return set_status(state, "failed", "Engine incompatible",
                      read_text_field(envelope.data, "message"));
  }
  if (type == "capabilities_info") return apply_capabilities_info(state, envelope.data);
  return {};
}

}  // namespace

bool is_frequent_worker_message(std::string_view type) {
  static constexpr std::array<std::string_view, 16> kFrequent = {"progress",
                                                                 "tile_update",
                                                                 "video_memory",
                                                                 "stage_progress",
                                                                 "benchmark_tile",
                                                                 "benchmark_preview",
                                                                 "benchmark_progress",
                                                                 "live_preview_frame",
                                                                 "video_frame_started",
                                                                 "video_tile_progress",
                                                                 "media_probe_progress",
                                                                 "video_stage_progress",
                                                                 "video_frame_completed",
                                                                 "benchmark_stage_started",
                                                                 "benchmark_stage_progress",
                                                                 "benchmark_stage_completed"};
  for (auto frequent : kFrequent)
    if (type == frequent) return true;
  return false;
}

void handle_worker_message(AppState& state, AppHandle& app, WorkerEnvelope envelope,
                           uint64_t generation) {
  Status applied;
  {
    auto record = lock_state(state.engine_handles.active_job);
    if (!record) return;
    // Checked under the lock the exit supervisor holds while it stops an engine, so nothing of
    // a stopped or replaced process is applied.
    if ((*record)->force_stopped || state.engine_handles.worker_generation != generation) return;
    applied = apply_worker_message(state, envelope);
  }
  if (!applied) {
    mark_engine_unavailable(state, app, format_app_error(applied.error()));
    return;
  }
  const bool frequent = is_frequent_worker_message(envelope.type);
  app.emit("worker-message", envelope_value(std::move(envelope)));
  if (!frequent) emit_state_changed(app);
}

}  // namespace brivane
