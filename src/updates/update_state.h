#pragma once

// The update slots of the application state. None of them is saved: after a restart the status
// is the initial one and nothing is pending or downloaded.

#include <atomic>
#include <filesystem>
#include <optional>

#include "base/locked.h"
#include "updates/release_contract.h"
#include "updates/release_feed.h"
#include "updates/update_identity.h"
#include "updates/update_status.h"

namespace brivane {

// The release the last successful check found, with the identity the check ran with.
struct PendingUpdate {
  FeedRelease update;
  ReleaseContract release;
  UpdateBuildIdentity identity;
};

// The locked slots are held one at a time, with one exception: an installation holds
// pending_update to its end and takes the other two inside it, so nothing takes pending_update
// while it holds one of them. The install lock is the application state's update_install_lock.
struct UpdateState {
  Locked<std::optional<PendingUpdate>> pending_update;
  // The updates folder, once every file of the pending update is downloaded and verified.
  Locked<std::optional<std::filesystem::path>> downloaded_update;
  Locked<UpdateStatus> current_update_status;
  // Taken by compare-and-swap from false; given back on every way out of the operation.
  std::atomic<bool> update_busy{false};
  std::atomic<bool> update_installing{false};
  std::atomic<bool> update_cancel_requested{false};
};

// Takes a flag by compare-and-swap from false to true; false when it was already taken.
inline bool take_flag(std::atomic<bool>& flag) {
  bool expected = false;
  return flag.compare_exchange_strong(expected, true);
}

// Gives a taken flag back when it leaves scope.
class FlagHold {
 public:
  explicit FlagHold(std::atomic<bool>& flag) : flag_(&flag) {}
  FlagHold(const FlagHold&) = delete;
  FlagHold& operator=(const FlagHold&) = delete;
  ~FlagHold() { flag_->store(false); }

 private:
  std::atomic<bool>* flag_;
};

}  // namespace brivane
