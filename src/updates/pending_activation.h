#pragma once

// active-engine.txt names the release's engine before the release's installer has run. The
// record kept beside it says what the marker held before and which release it waits for, so
// that the next start can undo an activation whose installer failed or was cancelled: the old
// application would otherwise start the new release's engine.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_error.h"

namespace brivane {

inline constexpr std::string_view kActiveEngineMarker = "active-engine.txt";
inline constexpr std::string_view kPendingActivationRecord = "active-engine.pending.json";

struct PendingActivation {
  // The marker's bytes before the activation; none when it could not be read (or was missing).
  std::optional<std::string> previous;
  // The version text of the release whose installer was started.
  std::string version;

  bool operator==(const PendingActivation&) const = default;
};

// Written through a flushed replacement, so a record is either whole or absent.
Status write_pending_activation(const std::filesystem::path& data_dir,
                                const PendingActivation& record);
// The record, none when there is none; Json when it does not read.
Result<std::optional<PendingActivation>> read_pending_activation(
    const std::filesystem::path& data_dir);
// Removes the record; a missing one is no error.
Status drop_pending_activation(const std::filesystem::path& data_dir);

// Called at start, before the engine is looked up. A running version other than the record's
// means that the release did not install: the marker gets its previous bytes back, or is
// removed when it had none. A matching version confirms the activation. Either way the record
// is dropped afterwards; when putting the marker back fails, the record stays for the next
// start. A record that does not read is dropped and the marker left alone.
Status settle_pending_activation(const std::filesystem::path& data_dir,
                                 std::string_view running_version);

}  // namespace brivane
