#pragma once

// Where every engine message that passed the reader's checks and the throttle goes.
//
// For now the router applies only what the handshake needs (worker_ready, engine_info,
// protocol_error, capabilities_info) and forwards every message to the page; the handlers of
// media, job, benchmark and video messages replace this file.

#include <cstdint>
#include <string_view>

#include "engine/protocol.h"
#include "host/app_handle.h"
#include "host/app_state.h"

namespace brivane {

// Drops messages of an older engine process or of one being force-stopped, applies the
// message, then forwards it as "worker-message" and, unless it is a frequent progress type,
// emits "state-changed". A message that cannot be applied is not forwarded: the engine is
// shown as unavailable with the error's text.
void handle_worker_message(AppState& state, AppHandle& app, WorkerEnvelope envelope,
                           uint64_t generation);

// The progress-like types after which the page needs no new snapshot.
bool is_frequent_worker_message(std::string_view type);

}  // namespace brivane
