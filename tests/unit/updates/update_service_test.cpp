/*
 * Runs the update commands through a command table, and some service functions directly, against
 * application state created in a temporary home. Tests put the state into a given condition by
 * writing its locked slots, flags and files, then compare the JSON answer, the stored status and
 * what the recording app received. UpdateSeams replaces the build identity or the package lookup
 * for a single call. Some tests poison a lock on purpose to see which effects still take place.
 */
#include "updates/update_service.h"

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "commands/dispatcher.h"
#include "fakes/recording_app.h"
#include "updates_test_support.h"

namespace brivane {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::write_bytes;

// Used as the package_name seam: returning a name makes the commands behave as in an installation
// managed by the Store.
std::optional<std::string> store_package() {
  return std::string("Brivane.Zudu_0.3.0.0_x64__8wekyb3d8bbwe");
}

// Compared as text rather than as parsed JSON, so the order of the fields counts as well.
const std::string kInitialNotPublished =
    R"({"configured":false,"managed_by_store":false,"channel":"beta",)"
    R"("target":"linux-x86_64--native","stage":"idle","version":"","notes":"","size":0,)"
    R"("downloaded":0,"message":"Updates are not published for this preview yet. This build )"
    R"(needs a signed update feed and a matching backend package.","settings_recovery":false})";

class UpdateServiceTest : public ::testing::Test {
 protected:
  // home_ is a member, so it exists before this body runs and creates the state. EXPECT is used
  // because GoogleTest's ASSERT macros cannot return from a constructor; the if then keeps a
  // failed result from being dereferenced.
  UpdateServiceTest() {
    auto created = create_app_state();
    EXPECT_TRUE(created.has_value()) << format_app_error(created.error());
    if (created) state_ = *created;
    configured_.public_key = "a2V5";
    configured_.feed_url = "https://127.0.0.1:1/brivane/updates";
    configured_.backend = "cuda";
    configured_.engine_id = "eng-1";
    configured_.kind = "native";
  }

  // Builds a new table for each call so that every call can have its own seams. What carries over
  // between calls lives in state_ and app_.
  CommandAnswer call(const std::string& name, const UpdateSeams& seams = {}) {
    CommandTable table;
    register_update_commands(table, seams);
    CommandContext context{state_.get(), app_};
    return table.dispatch(context, name, Json::object());
  }
  static UpdateSeams packaged() {
    UpdateSeams seams;
    seams.package_name = &store_package;
    return seams;
  }
  // Writes the slot directly, so no event is emitted. The lock is held until the function returns.
  void store(const UpdateStatus& status) {
    auto current = lock_state(state_->update_state.current_update_status);
    ASSERT_TRUE(current.has_value());
    **current = status;
  }
  // A poisoned lock reads as a default status here, so this result alone does not tell the two
  // apart.
  UpdateStatus stored() {
    auto current = lock_state(state_->update_state.current_update_status);
    return current ? **current : UpdateStatus{};
  }
  // Each lock lasts for its own statement only, so the two are never held together.
  void hold_pending_and_downloaded() {
    **lock_state(state_->update_state.pending_update) = PendingUpdate{};
    **lock_state(state_->update_state.downloaded_update) = updates_folder(*state_);
  }
  // Needs a lock that is not poisoned, as value() has no status to fall back on. The poisoning
  // test therefore asks only downloaded() afterwards.
  bool pending() { return lock_state(state_->update_state.pending_update).value()->has_value(); }
  bool downloaded() {
    return lock_state(state_->update_state.downloaded_update).value()->has_value();
  }

  // Declared first and so destroyed last, after the state that was created in it.
  testing::TempHome home_;
  testing::RecordingApp app_;
  std::shared_ptr<AppState> state_;
  UpdateBuildIdentity configured_;
};

TEST_F(UpdateServiceTest, FreshStartAnswersIdleWithTheStoredChannel) {
  EXPECT_EQ(call("update_status").json, kInitialNotPublished);
  write_bytes(state_->paths.data_dir / "update-channel.json", "stable");
  // Text that does not parse as settings is what turns settings_recovery on below.
  write_bytes(state_->paths.settings_path, "{ not settings");
  UpdateSeams seams;
  seams.identity = configured_;
  auto status = update_status(*state_, seams);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->configured);
  EXPECT_EQ(status->channel, "stable");
  EXPECT_EQ(status->target, "linux-x86_64-cuda-native");
  EXPECT_EQ(status->stage, "idle");
  EXPECT_EQ(status->message, "");
  EXPECT_TRUE(status->settings_recovery);
  // Nothing is stored back, and nothing is emitted.
  EXPECT_EQ(stored(), UpdateStatus{});
  EXPECT_TRUE(app_.records().empty());
}

TEST_F(UpdateServiceTest, AStoredStatusComesBackWithOnlyTheComputedFieldsChanged) {
  UpdateStatus s;
  s.configured = true;
  s.channel = "beta";
  s.target = "linux-x86_64-cuda-native";
  s.stage = "available";
  s.version = "0.4.0";
  s.notes = "fixes";
  s.size = 12;
  s.downloaded = 3;
  s.message = "A compatible signed update is available.";
  s.settings_recovery = true;
  store(s);
  UpdateSeams seams;
  seams.identity = configured_;
  // The flag was stored as true, but the settings are not damaged here, so it is worked out anew
  // as false.
  UpdateStatus expected = s;
  expected.settings_recovery = false;
  EXPECT_EQ(update_status(*state_, seams).value(), expected);
  // Unconfigured: the message says so, whatever was stored.
  expected.configured = false;
  expected.message = std::string(kUpdatesNotPublished);
  // Called without seams, so the build's own identity applies. The stored target with "cuda" still
  // comes back, which shows that the target is not computed again for a stored status.
  EXPECT_EQ(update_status(*state_).value(), expected);
}

TEST_F(UpdateServiceTest, StorePackageGetsTheStoreStatusAndRefusals) {
  // An ordinary "available" status is stored first to show that none of it leaks into the Store
  // answer.
  store(UpdateStatus{true, false, "beta", "t", "available", "1.0.0", "", 1, 0, "m", false});
  EXPECT_EQ(call("update_status", packaged()).json,
            R"({"configured":false,"managed_by_store":true,"channel":"","target":"",)"
            R"("stage":"store","version":"","notes":"","size":0,"downloaded":0,"message":)"
            R"("App and inference engine updates are provided together through Microsoft )"
            R"(Store.","settings_recovery":false})");
  const auto refused = call("discard_update", packaged());
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.json, Json(kStoreManagedRefusal).dump());
}

TEST_F(UpdateServiceTest, DiscardRemovesTheUpdatesAndResetsEverything) {
  // Without an updates folder.
  hold_pending_and_downloaded();
  store(UpdateStatus{true, false, "stable", "t", "downloaded", "1.0.0", "", 1, 1, "m", false});
  EXPECT_TRUE(call("discard_update").ok);
  EXPECT_FALSE(pending());
  EXPECT_FALSE(downloaded());
  EXPECT_EQ(stored(), UpdateStatus{});

  write_bytes(updates_folder(*state_) / "app.update", "bytes");
  // A file one level down makes sure the folder is removed with everything below it.
  write_bytes(updates_folder(*state_) / "engine" / "part0", "bytes");
  hold_pending_and_downloaded();
  EXPECT_TRUE(call("discard_update").ok);
  EXPECT_FALSE(fs::exists(updates_folder(*state_)));
  EXPECT_FALSE(pending());
  // Discarding changes the stored status without emitting an event.
  EXPECT_TRUE(app_.records().empty());
  EXPECT_EQ(call("update_status").json, kInitialNotPublished);
}

TEST_F(UpdateServiceTest, DiscardWaitsForNoOtherOperationAndGivesTheFlagBack) {
  write_bytes(updates_folder(*state_) / "app.update", "bytes");
  hold_pending_and_downloaded();
  // Set by hand, as if another operation were under way.
  state_->update_state.update_busy = true;
  const auto refused = call("discard_update");
  EXPECT_EQ(refused.json, Json(kUpdateOperationRunning).dump());
  EXPECT_TRUE(fs::exists(updates_folder(*state_) / "app.update"));
  EXPECT_TRUE(pending());
  // The refused command did not raise the flag and so must not lower it, or the running operation
  // would lose its claim.
  EXPECT_TRUE(state_->update_state.update_busy);

  state_->update_state.update_busy = false;
  // A poisoned slot stops the command after the folder went, and the flag is still given back.
  try {
    // The exception unwinds while the guard is alive, and that poisons the slot. The guard has to
    // be a named variable to last until the throw.
    auto held = lock_state(state_->update_state.pending_update);
    throw std::runtime_error("poison");
  } catch (const std::runtime_error&) {
  }
  const auto poisoned = call("discard_update");
  EXPECT_EQ(poisoned.json, Json("internal state lock was poisoned").dump());
  EXPECT_FALSE(fs::exists(updates_folder(*state_)));
  // This slot was emptied although the pending one could not be locked.
  EXPECT_FALSE(downloaded());
  EXPECT_FALSE(state_->update_state.update_busy);
}

TEST_F(UpdateServiceTest, CancelOnlyRaisesTheFlag) {
  EXPECT_EQ(call("cancel_update").json, "null");
  // Nothing is running here, so the flag goes up whether or not there is an operation to cancel.
  EXPECT_TRUE(state_->update_state.update_cancel_requested);
  EXPECT_FALSE(state_->update_state.update_busy);
}

TEST_F(UpdateServiceTest, PublishingStoresAndEmitsInFieldOrder) {
  UpdateStatus working;
  working.stage = "downloading";
  working.size = 10;
  working.downloaded = 8;
  // Adds 5 to the caller's own status, 8 + 5 = 13, then stores and emits that same value.
  add_update_progress(*state_, app_, working, 5);
  EXPECT_EQ(working.downloaded, 13u);  // no cap at the size
  EXPECT_EQ(stored().downloaded, 13u);
  ASSERT_EQ(app_.lines().size(), 1u);
  EXPECT_EQ(app_.lines()[0],
            R"({"event":"update-status","payload":)" + update_status_json(working) + "}");
  // The comparison above builds its expectation with the same serializer and would not notice a
  // changed order, so the first fields are spelled out here.
  EXPECT_TRUE(app_.lines()[0].find(R"("configured":false,"managed_by_store":false,"channel")") !=
              std::string::npos);

  // A poisoned status lock: published all the same, not stored.
  try {
    // Poisons the status slot: the guard is destroyed by the exception while it still holds the
    // lock.
    auto held = state_->update_state.current_update_status.lock();
    throw std::runtime_error("poison");
  } catch (const std::runtime_error&) {
  }
  working.stage = "error";
  set_update_status(*state_, app_, working);
  // One event from the progress call above and one from this call.
  EXPECT_EQ(app_.events().size(), 2u);
  EXPECT_EQ(call("update_status").json, Json("internal state lock was poisoned").dump());
}

TEST_F(UpdateServiceTest, StoreUpdatesPageOnlyForAnIdlePackage) {
  const auto unpackaged = call("open_store_updates");
  EXPECT_EQ(unpackaged.json, Json("This installation is not managed by Microsoft Store").dump());
  // A non-empty job id counts as processing in progress, and it blocks the page even for a Store
  // package.
  lock_state(state_->runtime).value()->active_job_id = "job-1";
  EXPECT_EQ(call("open_store_updates", packaged()).json,
            Json("Finish or cancel processing before opening Store updates").dump());
  // Covers both refusals so far: neither opened anything.
  EXPECT_TRUE(app_.records().empty());
  // The empty id means idle again, so the same call now goes through.
  lock_state(state_->runtime).value()->active_job_id = "";
  EXPECT_EQ(call("open_store_updates", packaged()).json, "null");
  ASSERT_EQ(app_.records().size(), 1u);
  EXPECT_EQ(app_.records()[0]["open"], "ms-windows-store://downloadsandupdates");
}

TEST_F(UpdateServiceTest, InstallGuard) {
  // Checked before the flag is raised, to show that the refusal below comes from the flag alone.
  EXPECT_TRUE(ensure_no_update_installing(*state_).has_value());
  state_->update_state.update_installing = true;
  EXPECT_EQ(ensure_no_update_installing(*state_).error().text(), "An update is being installed");
  // One lock under both names.
  EXPECT_EQ(&state_->update_install_lock, &state_->queue_runner_lock);
}

}  // namespace
}  // namespace brivane
