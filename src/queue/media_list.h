#pragma once

// The media list commands: adding files and folders, selecting, removing and clearing, with
// the guard against a running update installation and a probe request for every new entry.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "base/app_error.h"
#include "base/locked.h"
#include "host/app_handle.h"

namespace brivane {

// Refuses with "An update is being installed" before and after taking the update-install lock,
// and answers the held lock: commands that change queued work keep it until they return.
Result<LockGuard<Nothing>> guard_against_update(AppState& state);

// Fails with "the processing queue is already active; cancel it before starting another batch"
// while any job is queued, starting, running or cancelling. Commands that start work call it, and
// so do removing and clearing media; adding media refuses with a text of its own.
Status ensure_queue_idle(AppState& state);

// The engine request that asks for one media file's dimensions, frames and preview.
nlohmann::json build_media_probe_request(AppState& state, std::string_view media_path);

// Empties the live status's result fields after the list was emptied.
Status reset_runtime_after_clear(AppState& state);

Status add_media(AppState& state, AppHandle& app, const std::vector<std::string>& paths,
                 bool replace);
Status select_media(AppState& state, AppHandle& app, std::string_view id);
Status remove_media(AppState& state, AppHandle& app, std::string_view id);
Status clear_media(AppState& state, AppHandle& app);

}  // namespace brivane
