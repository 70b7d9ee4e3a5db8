#pragma once

// Placeholder until the update records land: the flags other subsystems test.
#include <atomic>
#include <filesystem>
#include <optional>

#include "base/locked.h"

namespace brivane {

struct UpdateStatus {};
struct PendingUpdate {};

struct UpdateState {
  Locked<std::optional<PendingUpdate>> pending_update;
  Locked<UpdateStatus> current_status;
  Locked<std::optional<std::filesystem::path>> downloaded_package;
  std::atomic<bool> busy{false};
  std::atomic<bool> install_running{false};
  std::atomic<bool> cancel_requested{false};
};

}  // namespace brivane
