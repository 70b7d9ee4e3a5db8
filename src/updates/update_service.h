#pragma once

// The update slots of the application state in use: storing and publishing the status, the
// guard other subsystems call while an update installs, and the commands update_status,
// discard_update, cancel_update and open_store_updates.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "app/app_state.h"
#include "base/app_error.h"
#include "engine/engine_location.h"
#include "host/app_handle.h"
#include "updates/update_identity.h"
#include "updates/update_status.h"

namespace brivane {

// What the update operations take from outside the state. The program uses the defaults; the
// driver replaces the identity and trusts a test authority, and tests inject a package name
// and run the detached count where they can wait for it.
struct UpdateSeams {
  UpdateBuildIdentity identity = update_build_identity();
  PackageNameSource package_name = &current_package_full_name;
  // PEM certificates trusted besides the system's by every update request.
  std::optional<std::filesystem::path> extra_ca_file;
  // Starts work that nobody waits for; empty: a detached thread.
  std::function<void(std::function<void()>)> start_detached;
};

// Stores a copy as the current status (unless its lock is poisoned), then emits "update-status"
// with it, in both cases.
void set_update_status(AppState& state, EventSink& events, const UpdateStatus& status);
// Adds `count` to the working status's `downloaded` (no cap at `size`) and publishes a copy.
void add_update_progress(AppState& state, EventSink& events, UpdateStatus& working,
                         std::uint64_t count);
// Validation kUpdateBeingInstalled while an installation runs.
Status ensure_no_update_installing(const AppState& state);

// The status as the dialog should show it now: the Store status for a packaged install;
// otherwise the stored one with `configured` and `settings_recovery` recomputed, "idle" with the
// stored channel and this build's target when no operation has stored one, and the
// not-published message when the identity is not configured. Changes nothing.
Result<UpdateStatus> update_status(AppState& state, const UpdateSeams& seams = {});
// Removes the updates folder and forgets the pending and downloaded update; the status becomes
// the initial one. Emits nothing.
Status discard_update(AppState& state, const UpdateSeams& seams = {});
// Asks the running download to stop; always succeeds.
void cancel_update(AppState& state);
// Opens the Store's downloads-and-updates page, for a packaged install with no job running.
Status open_store_updates(AppState& state, AppHandle& app, const UpdateSeams& seams = {});

// The updates folder in the data root.
std::filesystem::path updates_folder(const AppState& state);

}  // namespace brivane
