#pragma once

// What a model download tells the page: its messages ride on "worker-message" like the
// engine's, and its progress goes into the runtime status.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "host/app_handle.h"

namespace brivane {

// Emits "worker-message" with {type, data}; data's keys go out in sorted order.
void emit_worker_message(AppHandle& app, std::string_view type, const nlohmann::json& data);

// "Verified download · 12.5%": the percentage with one decimal.
std::string download_progress_detail(double percent);

// Records the progress in the runtime status (capped at 100; skipped when its lock is
// poisoned), then emits "download-progress" with the uncapped percentage and "state-changed".
// Cannot fail.
void emit_download_progress(AppState& state, AppHandle& app, const std::string& model_id,
                            std::uint64_t downloaded, std::uint64_t total);

}  // namespace brivane
