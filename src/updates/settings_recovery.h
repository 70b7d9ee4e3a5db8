#pragma once

// Recovery of a settings.json that exists but does not load: saves (and so an update's
// installation) are refused until the user asks for this.

#include <string_view>

#include "app/app_state.h"
#include "base/app_error.h"
#include "host/app_handle.h"

namespace brivane {

inline constexpr std::string_view kFinishBeforeRecovery =
    "Finish or cancel processing before recovery";

// Moves an unreadable settings.json aside as "settings.recovery-<new uuid>.json", loads the
// settings again as start-up would (the defaults when the file was moved), puts them and the
// recipes into the state, writes them and emits "state-changed". A readable file is only
// reloaded and written back. Holds the update-install lock for its whole run, so it is refused
// with "An update is being installed" during an installation instead of rewriting settings the
// installation has just saved and backed up. Refused while a job or benchmark run is active.
Status recover_update_settings(AppState& state, AppHandle& app);

}  // namespace brivane
