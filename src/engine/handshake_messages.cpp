// worker_ready, engine_info, protocol_error and capabilities_info: from "starting" to "ready".

#include <cstdio>

#include "engine/engine_client.h"
#include "engine/message_handlers.h"
#include "queue/media_list.h"
#include "settings/settings_service.h"

namespace brivane {

namespace {

Status set_engine_state(AppState& state, std::string_view worker, std::string_view title,
                        std::string_view detail) {
  TRY_ASSIGN(auto runtime, lock_state(state.runtime));
  runtime->worker = std::string(worker);
  runtime->status_title = std::string(title);
  runtime->status_detail = std::string(detail);
  return {};
}

// On the run that found no settings, the processor default gives way to the first accelerator
// the engine reports, unless the user has already chosen a device.
Status choose_first_run_device(AppState& state, const CapabilityInfo& capabilities) {
  const std::optional<std::string> accelerator = first_accelerator_device(capabilities.devices);
  if (!accelerator) return {};
  {
    TRY_ASSIGN(auto settings, lock_state(state.settings));
    if (settings->device_id != "cpu") return {};
    settings->device_id = *accelerator;
  }
  Status saved = save_settings_document(state);
  if (!saved) {
    // The choice stays in memory and is written with the next save.
    std::fprintf(stderr, "Could not save the first-run device: %s\n",
                 format_app_error(saved.error()).c_str());
  }
  return {};
}

}  // namespace

Status apply_worker_ready(AppState& state) {
  TRY(set_engine_state(state, "negotiating", "Checking engine",
                       "Negotiating a compatible inference protocol."));
  return send_worker_request(state, handshake_request());
}

Status apply_engine_info(AppState& state, const nlohmann::json& data) {
  note_engine_answered(state, EngineRequestKind::Handshake);
  TRY_ASSIGN(EngineInfo info, json::from_value<EngineInfo>(data));
  if (!protocol_range_includes_ours(info.minimum_protocol_version, info.protocol_version)) {
    return fail(AppError::worker(
        protocol_mismatch_text(info.minimum_protocol_version, info.protocol_version)));
  }
  {
    TRY_ASSIGN(auto engine, lock_state(state.engine));
    *engine = std::move(info);
  }
  TRY(set_engine_state(state, "ready", "Ready", "The isolated inference engine is ready."));
  TRY(send_worker_request(state, worker_request("capabilities_request")));
  // Media added while no engine could answer still waits for its probe. The store stays held
  // while the requests are queued so the list cannot change under them.
  TRY_ASSIGN(auto store, lock_state(state.database));
  TRY_ASSIGN(std::vector<std::string> pending, pending_probe_paths(*store));
  for (const auto& path : pending) {
    TRY(send_worker_request(state, build_media_probe_request(state, path)));
  }
  return {};
}

Status apply_protocol_error(AppState& state, const nlohmann::json& data) {
  note_engine_refused(state);
  // The engine keeps running until it leaves by itself; no work goes to an engine not ready.
  return set_engine_state(state, "failed", "Engine incompatible", read_text_field(data, "message"));
}

Status apply_capabilities_info(AppState& state, const nlohmann::json& data) {
  note_engine_answered(state, EngineRequestKind::Capabilities);
  TRY_ASSIGN(CapabilityInfo capabilities, json::from_value<CapabilityInfo>(data));
  // Lowered by the first report whatever it holds: the choice is made once per run at most.
  if (state.pick_accelerator_pending.exchange(false)) {
    TRY(choose_first_run_device(state, capabilities));
  }
  TRY_ASSIGN(auto stored, lock_state(state.capabilities));
  *stored = std::move(capabilities);
  return {};
}

}  // namespace brivane
