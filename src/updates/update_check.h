#pragma once

// The command check_update: asks the channel's feed for a newer release that fits this build,
// keeps it as the pending update, remembers the channel, and starts the anonymous count.

#include <string>

#include "app/app_state.h"
#include "base/app_error.h"
#include "host/app_handle.h"
#include "updates/update_service.h"
#include "updates/update_status.h"

namespace brivane {

inline constexpr std::string_view kUnknownUpdateChannel = "Unknown update channel";
inline constexpr std::string_view kUpdatesNotConfigured =
    "Signed updates have not been configured for this build";
inline constexpr std::string_view kDiscardBeforeChangingChannels =
    "Discard the downloaded update before changing channels";
inline constexpr std::string_view kNoNewerRelease =
    "No newer compatible release is available in this channel.";
inline constexpr std::string_view kUpdateAvailable = "A compatible signed update is available.";

// Publishes "checking", then "current", "available" or "error", and answers the last of them.
// Refusals before the feed is asked publish nothing; a failure afterwards publishes "error"
// with its text and fails with the same error.
Result<UpdateStatus> check_update(AppState& state, EventSink& events, const std::string& channel,
                                  const UpdateSeams& seams = {});

// Starts the anonymous count for a check whose feed answered, unless the user turned it off, the
// installation is Store-packaged or a value breaks the rule. Returns at once; never fails.
void send_update_check_count(AppState& state, const UpdateBuildIdentity& identity,
                             const std::string& channel, const UpdateSeams& seams);

}  // namespace brivane
