// Installing a downloaded release over a real application state with the stand-in engine
// running: the refusals, adoption of the engine in use, the trial, the stop, the hand-off to a
// signed installer script, and the rollback of every failure inside the activation.
#include "updates/update_install.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "engine/engine_client.h"
#include "engine_test_support.h"
#include "fakes/recording_app.h"
#include "platform/files.h"
#include "queue/media_list.h"
#include "queue/playback_cache.h"
#include "queue/sqlite.h"
#include "queue/work_queue.h"
#include "settings/settings_service.h"
#include "support/temp_folders.h"
#include "updates/pending_activation.h"
#include "updates/settings_recovery.h"
#include "updates/update_download.h"
#include "updates/update_handoff.h"
#include "updates/update_verification.h"
#include "updates_test_support.h"

namespace brivane {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::read_bytes;
using testing::write_bytes;

// With no package name the installation counts as not managed by the store. The seam holds the
// address of a plain function, so a test switches between the two answers by assigning the other
// address.
std::optional<std::string> no_package() {
  return std::nullopt;
}
// With any name here install_update refuses with kStoreManagedRefusal.
std::optional<std::string> store_package() {
  return "Brivane_0.3.0.0_x64__test";
}

// lstat reads a symbolic link itself, not what it leads to. Equal numbers mean one file under two
// names because both folders lie on the same volume. 0 stands for a failed lstat, so at least one
// side of a comparison has to exist.
ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The two payload fields of an "update-status" record that the tests compare, in the order
// published() fills them.
struct Published {
  std::string stage;
  std::string message;
};

// Each test starts from a running engine, an open store and a release that is already downloaded,
// so its body changes one condition and calls install(). The outcome is read from three places:
// the records of app_, the files below data(), and the record the installer script writes from its
// own process.
class UpdateInstallTest : public ::testing::Test {
 protected:
  // The order matters. The engine's files and its configuration must be in place before
  // start_worker, the identity must be filled before pend() copies it, and the engine must be
  // ready before installer_script() reads its process id.
  void SetUp() override {
    // The engine in use lies in the home, on the data folder's volume, so it can be linked.
    engine_in_use_ = home_.root() / "resources" / "engine";
    fs::create_directories(engine_in_use_ / "lib");
    fs::copy_file(testing::fake_engine_path(), engine_in_use_ / "brivane-worker");
    write_bytes(engine_in_use_ / "lib" / "runtime.txt", "runtime");
    fs::create_symlink("lib/runtime.txt", engine_in_use_ / "runtime-link");
    // This link leads to a folder that contains the engine itself. An adoption that followed it
    // would walk the home, reach the engine again and find the same link, so it has to be taken
    // over as a link.
    fs::create_directory_symlink(home_.root(), engine_in_use_ / "outside");

    auto created = create_app_state();
    ASSERT_TRUE(created.has_value()) << format_app_error(created.error());
    state_ = *created;
    state_->engine_handles.config.resource_dir = home_.root() / "resources";
    state_->engine_handles.config.timings = testing::fast_timings();
    seams_.identity.public_key = key_.public_key();
    seams_.identity.backend = "cpu";
    seams_.identity.engine_id = "eng-1";
    seams_.identity.kind = "native";
    seams_.package_name = &no_package;
    // The seam reads free_ at each call, so a test changes the room on the volume by assigning the
    // member and need not replace the seam.
    install_seams_.free_space = [this](const fs::path&) -> Result<std::uint64_t> { return free_; };
    ASSERT_TRUE(start_worker(state_, app_).has_value());
    ASSERT_TRUE(engine_ready());
    pend(installer_script());
  }

  void TearDown() override {
    // The worker is stopped and waited for while app_ and the home still exist, since both are
    // members of the fixture and end after this method.
    shutdown_worker(*state_);
    EXPECT_TRUE(wait_for_worker_exit(*state_, std::chrono::seconds(10)));
  }

  fs::path data() const { return state_->paths.data_dir; }
  fs::path updates() const { return data() / "updates"; }
  fs::path marker() const { return data() / "active-engine.txt"; }
  fs::path record() const { return home_.root() / "installer-record.txt"; }

  // Records its arguments, the marker, whether the store's log holds anything and whether the
  // engine that ran before is still alive.
  std::string installer_script() const {
    // The process id is written into the script as text, so this must be called while the engine
    // runs. After a stop worker_pid is 0, and "kill -0 0" addresses the script's own process group
    // and succeeds, which would be recorded as a running engine.
    const std::string pid = std::to_string(state_->engine_handles.worker_pid.load());
    const std::string d = data().string();
    // The record is written under a .tmp name and renamed at the end. A test that waits for the
    // record to exist therefore reads all four lines and not the first few.
    return "#!/bin/sh\n{\n  echo \"args:$*\"\n  echo \"marker:$(cat '" + d +
           "/active-engine.txt')\"\n  if [ -s '" + d +
           "/queue.sqlite3-wal' ]; then echo wal:non-empty; else echo wal:empty; fi\n"
           "  if kill -0 " +
           pid + " 2>/dev/null; then echo engine:running; else echo engine:stopped; fi\n} > '" +
           record().string() + ".tmp' && mv '" + record().string() + ".tmp' '" + record().string() +
           "'\n";
  }

  // A checked release whose package is `content`, downloaded into the updates folder.
  void pend(const std::string& content, const std::string& engine_id = "eng-1",
            std::optional<EngineUpdate> engine = std::nullopt) {
    // Puts the state where a check and a download would have left it, without publishing anything.
    // Size, checksum and signature all come from the same content, so the package passes
    // verification; a test that wants a mismatch overwrites the file after this call.
    write_bytes(updates() / "application.update", content);
    PendingUpdate pending;
    pending.update.version = "0.4.0";
    pending.update.package_url = "https://updates.invalid/app.update";
    pending.update.package_signature = key_.signature(content);
    pending.update.installer_args = {std::string(kEngineManagedInstallerArg)};
    pending.release.channel = "beta";
    pending.release.backend = "cpu";
    pending.release.kind = "native";
    pending.release.protocol = 1;
    pending.release.engine_id = engine_id;
    pending.release.size = content.size();
    pending.release.unpacked_size = 1000;
    pending.release.sha256 = sha256_hex(content);
    pending.release.engine = std::move(engine);
    // The identity is copied as it stands now. A later change to seams_.identity would not reach
    // the pending release.
    pending.identity = seams_.identity;
    **lock_state(state_->update_state.pending_update) = std::move(pending);
    **lock_state(state_->update_state.downloaded_update) = updates();
    UpdateStatus status;
    status.channel = "beta";
    status.stage = std::string(update_stage::kDownloaded);
    status.version = "0.4.0";
    **lock_state(state_->update_state.current_update_status) = status;
  }

  // Success is the empty text, so one comparison covers both the outcome and the exact message.
  std::string install() {
    auto done = install_update(*state_, *app_, seams_, install_seams_);
    return done ? "" : format_app_error(done.error());
  }

  // The list grows over the whole test, in the order of publication. A test that installs more
  // than once notes the size beforehand and looks at what was added.
  std::vector<Published> published() const {
    std::vector<Published> out;
    for (const auto& r : app_->records())
      if (r.value("event", "") == "update-status")
        out.push_back({r["payload"]["stage"], r["payload"]["message"]});
    return out;
  }
  // Records without an "exit" field give -1 and do not count, and neither does an exit with
  // another code.
  bool exit_recorded() const {
    const auto records = app_->records();
    return std::any_of(records.begin(), records.end(),
                       [](const nlohmann::json& r) { return r.value("exit", -1) == 0; });
  }

  // The lock is taken anew for each poll and released in between, so the worker can get in to
  // change the state that is being waited for.
  bool engine_ready() {
    return eventually([&] {
      auto runtime = lock_state(state_->runtime);
      return runtime && (*runtime)->worker == "ready";
    });
  }
  // Asks both that the open connection answers a query and that the file is there under its name;
  // an open connection alone could outlive a file that was moved away.
  bool store_usable() {
    auto db = lock_state(state_->database);
    return db && list_jobs(**db).has_value() && platform::path_exists(data() / "queue.sqlite3");
  }
  // With the error code, a backups folder that does not exist gives an empty list instead of an
  // exception. The refusal cases depend on that, as they expect no backup.
  std::vector<std::string> backup_sets() const {
    std::vector<std::string> sets;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data() / "backups", ec))
      if (e.path().filename().string().starts_with("before_install")) sets.push_back(e.path());
    return sets;
  }

  // Members are destroyed in reverse order, so the home, declared first, outlives the state whose
  // files lie in it.
  testing::TempHome home_;
  testing::TestKey key_;
  std::shared_ptr<testing::RecordingApp> app_ = std::make_shared<testing::RecordingApp>();
  std::shared_ptr<AppState> state_;
  fs::path engine_in_use_;
  UpdateSeams seams_;
  UpdateInstallSeams install_seams_;
  // 2^40 bytes, far above what a release of these tests asks for, so that room is short only where
  // a test lowers it.
  std::uint64_t free_ = std::uint64_t{1} << 40;
};

// Each case puts one obstacle in place, installs, compares the message and removes the obstacle.
// All cases share one state, so an undo that left something behind would show in the next case or
// in the installation at the end.
TEST_F(UpdateInstallTest, RefusalsChangeNothingOnDiskAndPublishOneStatus) {
  const std::string package = read_bytes(updates() / "application.update");
  // 1000 is the unpacked_size that pend() gives the release. The last case offers needed - 1
  // bytes, the largest amount that must still be refused.
  const std::uint64_t needed = 1000 + kUpdateSpaceMargin;
  auto& slots = state_->update_state;
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<void()> undo;
    std::string error;
    // A refusal leaves the stage at "downloaded" as long as the slot for the downloaded folder is
    // filled. The case that empties this slot is the one that expects "error".
    std::string stage;  // empty: nothing published
  };
  // Shared by the active job, the queued job and the model download, which are refused with the
  // same message.
  const std::string finish(kFinishWorkBeforeInstall);
  const Case cases[] = {
      {"Store-managed", [&] { seams_.package_name = &store_package; },
       [&] { seams_.package_name = &no_package; }, std::string(kStoreManagedRefusal), ""},
      {"another operation", [&] { slots.update_busy = true; }, [&] { slots.update_busy = false; },
       std::string(kUpdateOperationRunning), "downloaded"},
      {"already installing", [&] { slots.update_installing = true; },
       [&] { slots.update_installing = false; }, std::string(kUpdateOperationRunning),
       "downloaded"},
      {"an active job", [&] { (*lock_state(state_->runtime))->active_job_id = "bench-1"; },
       [&] { (*lock_state(state_->runtime))->active_job_id.clear(); }, finish, "downloaded"},
      {"a queued job",
       [&] {
         // The lock ends with the lambda, before install() looks at the queue. The media row goes
         // in first because the job names it by its id, m1.
         auto db = lock_state(state_->database);
         ASSERT_TRUE(insert_media(**db, "m1", "/tmp/a.png", "a.png", "image").has_value());
         ASSERT_TRUE(insert_queued_job(**db, "j1", "m1", "{}").has_value());
       },
       [&] { ASSERT_TRUE(cancel_queued_jobs(**lock_state(state_->database)).has_value()); }, finish,
       "downloaded"},
      {"a model download",
       [&] {
         (*lock_state(state_->active_downloads))
             ->emplace("model", std::make_shared<std::atomic<bool>>(false));
       },
       [&] { (*lock_state(state_->active_downloads))->clear(); }, finish, "downloaded"},
      {"nothing downloaded", [&] { (*lock_state(slots.downloaded_update))->reset(); },
       [&] { **lock_state(slots.downloaded_update) = updates(); },
       std::string(kDownloadUpdateFirst), "error"},
      {"nothing checked", [&] { (*lock_state(slots.pending_update))->reset(); },
       [&] { pend(package); }, std::string(kCheckForUpdatesFirst), "downloaded"},
      {"the channel changed", [&] { write_bytes(data() / "update-channel.json", "stable"); },
       [&] { fs::remove(data() / "update-channel.json"); }, std::string(kReleaseIncompatible),
       "downloaded"},
      {"a modified package",
       [&] {
         // Flipping one bit in the middle keeps the size, so it is the checksum that has to notice
         // the change.
         std::string changed = package;
         changed[changed.size() / 2] ^= 1;
         write_bytes(updates() / "application.update", changed);
       },
       [&] { write_bytes(updates() / "application.update", package); },
       std::string(kUpdateSizeOrChecksumFailed), "downloaded"},
      {"one byte short of room", [&] { free_ = needed - 1; },
       [&] { free_ = std::uint64_t{1} << 40; }, std::string(kNotEnoughSpaceForUpdate),
       "downloaded"},
  };
  // Taken once before the loop: the same settings bytes and the same process id after each case
  // show that nothing was rewritten and that the engine was not restarted.
  const std::string settings_before = read_bytes(state_->paths.settings_path);
  const auto pid = state_->engine_handles.worker_pid.load();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const std::size_t before = published().size();
    EXPECT_EQ(install(), c.error);
    const auto statuses = published();
    if (c.stage.empty()) {
      EXPECT_EQ(statuses.size(), before);
    } else {
      ASSERT_EQ(statuses.size(), before + 1);
      EXPECT_EQ(statuses.back().stage, c.stage);
      EXPECT_EQ(statuses.back().message, c.error);
    }
    c.undo();
    // In the two cases that raise a flag by hand the undo has lowered it. In the others this shows
    // that install_update released what it had taken on its way to the refusal.
    EXPECT_FALSE(slots.update_busy.load());
    EXPECT_FALSE(slots.update_installing.load());
    EXPECT_TRUE(backup_sets().empty());
    EXPECT_EQ(read_bytes(state_->paths.settings_path), settings_before);
    // A missing engines folder shows that the refusal came before the adoption of the engine in
    // use.
    EXPECT_FALSE(fs::exists(data() / "engines"));
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_EQ(state_->engine_handles.worker_pid.load(), pid);
  }
  // With every refusal undone, the same release installs.
  EXPECT_EQ(install(), "");
  EXPECT_TRUE(exit_recorded());
}

TEST_F(UpdateInstallTest, AdoptsTheEngineInUseByLinksAndHandsOffToTheVerifiedInstaller) {
  // An attempt that stopped between copy and move left its staging folder.
  const fs::path engine_dir = data() / "engines" / "eng-1" / "engine";
  // The staging folder has to be emptied before it is filled again; otherwise stale.txt would be
  // moved into place together with the engine.
  write_bytes(engine_dir.parent_path() / "engine.adopting" / "stale.txt", "stale");
  const auto old_pid = state_->engine_handles.worker_pid.load();

  ASSERT_EQ(install(), "");
  EXPECT_TRUE(exit_recorded());
  EXPECT_EQ(read_bytes(marker()), "eng-1");
  EXPECT_FALSE(fs::exists(engine_dir.parent_path() / "engine.adopting"));
  EXPECT_FALSE(fs::exists(engine_dir / "stale.txt"));
  // Files and links are linked, not copied; links are never followed.
  EXPECT_EQ(inode_of(engine_dir / "brivane-worker"), inode_of(engine_in_use_ / "brivane-worker"));
  EXPECT_EQ(inode_of(engine_dir / "lib" / "runtime.txt"),
            inode_of(engine_in_use_ / "lib" / "runtime.txt"));
  EXPECT_TRUE(fs::is_symlink(engine_dir / "runtime-link"));
  EXPECT_TRUE(fs::is_symlink(engine_dir / "outside"));
  // No marker existed before, hence the empty first field. After a hand-off the record stays on
  // disk, because the next start compares its version with the running one and puts the old marker
  // back when they differ.
  EXPECT_EQ(read_pending_activation(data()).value(),
            (std::optional<PendingActivation>(PendingActivation{std::nullopt, "0.4.0"})));
  EXPECT_EQ(state_->engine_handles.worker_pid.load(), 0u);
  ASSERT_EQ(backup_sets().size(), 1u);
  EXPECT_TRUE(fs::exists(updates() / "application.update"));

  // The installer runs as a process of its own and may still be at work when install() returns, so
  // its record is waited for.
  ASSERT_TRUE(eventually([&] { return fs::exists(record()); }));
  EXPECT_EQ(read_bytes(record()),
            "args:/BRIVANE_ENGINE_MANAGED=1\nmarker:eng-1\nwal:empty\n"
            "engine:stopped\n");
  (void)old_pid;
  // A successful installation publishes "installing" and nothing after it; the next thing recorded
  // is the exit.
  const auto statuses = published();
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].stage, "installing");
  EXPECT_EQ(statuses[0].message, kPreparingInstallMessage);
}

// EXDEV is the error for a hard link across two volumes. The adoption must then fall back to
// copying instead of failing.
TEST_F(UpdateInstallTest, CopiesWhenLinksCannotBeMadeAndReusesAnExistingEngineUnchecked) {
  install_seams_.hard_link = [](const fs::path&, const fs::path&) -> Status {
    return fail(AppError::io_errno(EXDEV));
  };
  const fs::path engine_dir = data() / "engines" / "eng-1" / "engine";
  ASSERT_EQ(install(), "");
  // A different inode with the same bytes is a copy. Symbolic links are made again with their text
  // unchanged, so the relative "lib/runtime.txt" resolves inside the new folder.
  EXPECT_NE(inode_of(engine_dir / "brivane-worker"), inode_of(engine_in_use_ / "brivane-worker"));
  EXPECT_EQ(read_bytes(engine_dir / "brivane-worker"),
            read_bytes(engine_in_use_ / "brivane-worker"));
  EXPECT_EQ(fs::read_symlink(engine_dir / "runtime-link"), "lib/runtime.txt");
  EXPECT_TRUE(fs::is_symlink(engine_dir / "outside"));
  ASSERT_TRUE(eventually([&] { return fs::exists(record()); }));
}

// The folder already has a worker, an extra file and no lib. That mine.txt stays and lib does not
// appear shows that the folder was neither replaced nor merged with the engine in use.
TEST_F(UpdateInstallTest, AnExistingEngineFolderIsUsedAsItStands) {
  const fs::path engine_dir = data() / "engines" / "eng-1" / "engine";
  fs::create_directories(engine_dir);
  fs::copy_file(testing::fake_engine_path(), engine_dir / "brivane-worker");
  write_bytes(engine_dir / "mine.txt", "not part of any release");
  ASSERT_EQ(install(), "");
  EXPECT_EQ(read_bytes(engine_dir / "mine.txt"), "not part of any release");
  EXPECT_FALSE(fs::exists(engine_dir / "lib"));
  ASSERT_TRUE(eventually([&] { return fs::exists(record()); }));
}

TEST_F(UpdateInstallTest, EveryActivationFailureIsRolledBackAndPublishedTwice) {
  // The process id in this text belongs to the first engine and is out of date once a roll-back
  // has started another. That does no harm, since none of these cases gets as far as running the
  // script.
  const std::string script = installer_script();
  struct Case {
    const char* name;
    std::optional<std::string> previous_marker;
    std::function<void()> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"a package that is no program, no marker before", std::nullopt,
       [&] { pend("MZ this is no program here"); }, std::string(kPackageNotAProgram)},
      {"a package that is no program, a marker before", "old-engine",
       [&] { pend("PK\x03\x04 an archive"); }, std::string(kPackageNotAProgram)},
      {"an engine that will not stop", "old-engine",
       [&] {
         pend(script);
         // The stop is complete when the process id becomes 0. This seam keeps answering 4242, so
         // the wait runs into the deadline, shortened to 300 ms to keep the test quick.
         install_seams_.worker_pid = [] { return std::uint32_t{4242}; };
         install_seams_.stop_deadline = std::chrono::milliseconds(300);
       },
       std::string(kWorkerDidNotStop)},
      // The package checked at the start is swapped before the hand-off: the copy's own check
      // refuses it, so bytes that were never checked never run.
      {"a package swapped after its check", std::nullopt,
       [&] {
         pend(script);
         // The seam serves as a hook: it is called while the activation waits for the engine,
         // which is after the first check of the package and before the hand-off. It answers the
         // real process id, so the stop itself succeeds.
         install_seams_.worker_pid = [this] {
           write_bytes(updates() / "application.update",
                       "#!/bin/sh\ntouch '" + (data() / "swapped").string() + "'\n");
           return state_->engine_handles.worker_pid.load();
         };
       },
       std::string(kUpdateSizeOrChecksumFailed)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the hooks of the case before, which would otherwise make this one fail for the wrong
    // reason. That also clears free_space, so it is set again.
    install_seams_ = UpdateInstallSeams{};
    install_seams_.free_space = [this](const fs::path&) -> Result<std::uint64_t> { return free_; };
    if (c.previous_marker)
      write_bytes(marker(), *c.previous_marker);
    else
      fs::remove(marker());
    c.arrange();
    const std::size_t before = published().size();
    const std::string& expected = c.error;
    EXPECT_EQ(install(), expected);
    const auto statuses = published();
    // The first case starts at 0 and ends with three statuses, the second starts at 3 and ends
    // with six. The three are the start, the roll-back's report with its prefix, and the plain
    // error that install_update also returns.
    ASSERT_EQ(statuses.size(), before + 3);
    EXPECT_EQ(statuses[before].stage, "installing");
    EXPECT_EQ(statuses[before + 1].stage, "downloaded");
    EXPECT_EQ(statuses[before + 1].message, std::string(kUpdateRestoredPrefix) + expected);
    EXPECT_EQ(statuses[before + 2].stage, "downloaded");
    EXPECT_EQ(statuses[before + 2].message, expected);
    if (c.previous_marker)
      EXPECT_EQ(read_bytes(marker()), *c.previous_marker);
    else
      EXPECT_FALSE(fs::exists(marker()));
    // A record left here would make the next start treat an activation that was already undone as
    // one still pending.
    EXPECT_FALSE(fs::exists(data() / kPendingActivationRecord));
    EXPECT_FALSE(exit_recorded());
    EXPECT_TRUE(store_usable());
    EXPECT_TRUE(engine_ready());
    // The engine was stopped during the activation, so a process id other than 0 means that the
    // roll-back started one again.
    EXPECT_NE(state_->engine_handles.worker_pid.load(), 0u);
    // Stopping the engine closed the playback copies; the engine started again has them back
    // (this converter does not exist, so the copy fails, but not as cancelled).
    const fs::path clip = data() / "clip.mp4";
    write_bytes(clip, "not a video");
    platform::SpawnOptions converter;
    converter.program = (data() / "no-converter").string();
    auto copy = make_playback_copy(state_->playback_cache, clip, data() / "playback", converter,
                                   std::make_shared<std::atomic<bool>>(false),
                                   PlaybackProgress{*app_, "r1", "m1"});
    ASSERT_FALSE(copy.has_value());
    EXPECT_NE(format_app_error(copy.error()), "Playback conversion cancelled.");
    // No private copy is left behind.
    for (const auto& e : fs::directory_iterator(updates()))
      EXPECT_FALSE(e.path().filename().string().starts_with("installer-")) << e.path();
    EXPECT_FALSE(state_->update_state.update_busy.load());
    EXPECT_FALSE(state_->update_state.update_installing.load());
  }
  // The swapped package would have created this file, so its absence shows that those bytes did
  // not run.
  EXPECT_FALSE(fs::exists(data() / "swapped"));
  EXPECT_FALSE(fs::exists(record()));
}

// A change the store refused before the installation (a full disk) is not lost with the connection
// the roll-back replaces: the reopened store writes it once it takes writes.
TEST_F(UpdateInstallTest, ChangesTheStoreKeptOutliveTheRollBack) {
  write_bytes(marker(), "old-engine");
  pend("not a program");
  {
    auto db = lock_state(state_->database);
    ASSERT_TRUE(insert_media(**db, "m", "/m/a.png", "a.png", "image"));
    // The trigger refuses each update of a media row with the text of a full disk. It is created
    // after the insert and leaves inserts alone, so the row exists and just the later change is
    // refused.
    ASSERT_TRUE(
        (**db).db().execute("CREATE TRIGGER full BEFORE UPDATE ON media BEGIN SELECT "
                            "RAISE(ABORT, 'database or disk is full'); END"));
    // The call reports the failure, but the store keeps the change in kept(), and this list has to
    // be carried over to the connection that the roll-back opens.
    ASSERT_FALSE(
        store_row_change(**db, ProbeChange{"/m/a.png", ProbeChange::Kind::Failed, {}, "kept"}));
  }
  // Space is freed while the installation runs.
  install_seams_.open_store = [](const fs::path& path) -> Result<WorkQueue> {
    // A trigger is part of the database file and would still refuse writes on the new connection.
    // A separate connection drops it and is closed before the work queue opens the same file.
    TRY_ASSIGN(auto db, SqliteDb::open(path));
    TRY(db.execute("DROP TRIGGER full"));
    TRY(db.close());
    return open_work_queue(path);
  };
  EXPECT_EQ(install(), std::string(kPackageNotAProgram));
  auto db = lock_state(state_->database);
  // An empty list alone could also mean that the change was thrown away, so the row is read as
  // well: status "failed", a space and the error "kept" give "failed kept".
  EXPECT_TRUE((**db).kept().empty());
  auto stmt = (**db).db().prepare("SELECT probe_status || ' ' || error FROM media");
  ASSERT_TRUE(stmt && stmt->step().value_or(false));
  EXPECT_EQ(stmt->column_text(0).value_or(""), "failed kept");
}

// The package fails first and starts the roll-back, whose own failure to open the store then
// replaces kPackageNotAProgram as the result. The marker is back all the same, so it does not
// depend on the store.
TEST_F(UpdateInstallTest, AStoreThatCannotReopenWinsAndLeavesTheEngineStopped) {
  write_bytes(marker(), "old-engine");
  pend("not a program");
  install_seams_.open_store = [](const fs::path&) -> Result<WorkQueue> {
    return fail(AppError::database("the store is locked"));
  };
  EXPECT_EQ(install(), "database error: the store is locked");
  EXPECT_EQ(read_bytes(marker()), "old-engine");
  const auto statuses = published();
  // One fewer than after a complete roll-back: the status with the restored prefix is missing,
  // because not everything was restored.
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0].stage, "installing");
  EXPECT_EQ(statuses[1].stage, "downloaded");
  EXPECT_EQ(statuses[1].message, "database error: the store is locked");
  // The rest of the rollback is skipped: the engine stays stopped.
  EXPECT_EQ(state_->engine_handles.worker_pid.load(), 0u);
}

TEST_F(UpdateInstallTest, SettingsAndQueueCommandsRefuseWhileTheInstallationRuns) {
  std::vector<std::string> refusals;
  // The seam is polled, and the test for an empty list lets the three commands run at the first
  // call alone.
  install_seams_.worker_pid = [&] {
    // Called while the activation waits for the engine, the install lock held.
    if (refusals.empty()) {
      for (const Status& s :
           {save_settings(*state_, UiSettings{}), recover_update_settings(*state_, *app_),
            add_media(*state_, *app_, {"/tmp/none.png"}, false)})
        refusals.push_back(s ? "" : s.error().text());
    }
    return state_->engine_handles.worker_pid.load();
  };
  ASSERT_EQ(install(), "");
  // A command that went through would have added an empty text, so three equal messages show that
  // each one was refused. The installation around them still succeeds.
  EXPECT_EQ(refusals, (std::vector<std::string>(3, std::string(kUpdateBeingInstalled))));
}

TEST_F(UpdateInstallTest, APackageOfAnotherEngineIsNotInstalledUnderTheReleasesId) {
  // The release runs with the build's engine; a package made for another engine would land
  // under the release's id, so the engine in use is adopted instead.
  EngineUpdate other;
  other.id = "eng-9";
  // Writes the file and describes it with its true size, checksum and signature, so that these
  // checks give no reason to turn the engine package down.
  const auto file = [&](const std::string& name, const std::string& content) {
    write_bytes(updates() / name, content);
    return DownloadFile{name, "https://updates.invalid/" + name, content.size(),
                        sha256_hex(content), key_.signature(content)};
  };
  // Neither the manifest nor the part could be unpacked into an engine. The installation succeeds
  // because they are left unused: the id is eng-9, while the release names eng-1.
  other.manifest = file("engine-manifest.json", "{}");
  other.parts = {file("engine.part1", "not an archive")};
  pend(installer_script(), "eng-1", other);
  ASSERT_EQ(install(), "");
  const fs::path engine_dir = data() / "engines" / "eng-1" / "engine";
  EXPECT_EQ(read_bytes(engine_dir / "lib" / "runtime.txt"), "runtime");
  EXPECT_FALSE(fs::exists(data() / "engines" / "eng-9"));
  ASSERT_TRUE(eventually([&] { return fs::exists(record()); }));
}

TEST_F(UpdateInstallTest, AnEngineThatFailsItsTrialEndsTheInstallationBeforeAnyStop) {
  // The engine in use was started before the mode is set and keeps its behaviour. The same process
  // id afterwards shows that the trial ran beside it and that it was not stopped.
  const auto pid = state_->engine_handles.worker_pid.load();
  std::string error;
  {
    // Only the trial engine starts while this is set.
    testing::ScopedEnv mode("BRIVANE_FAKE_ENGINE_MODE", "wrong-identity");
    error = install();
  }
  EXPECT_NE(error.find("brivane.other-engine"), std::string::npos) << error;
  const auto statuses = published();
  // Nothing was activated yet, so there is nothing to put back and no status with the restored
  // prefix. The second status carries the error of the trial as it is.
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0].stage, "installing");
  EXPECT_EQ(statuses[1].stage, "downloaded");
  EXPECT_EQ(statuses[1].message, error);
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_FALSE(exit_recorded());
  EXPECT_EQ(state_->engine_handles.worker_pid.load(), pid);
  EXPECT_TRUE(store_usable());
  // The engine folder and the backup stay for the next attempt.
  EXPECT_TRUE(fs::exists(data() / "engines" / "eng-1" / "engine" / "brivane-worker"));
  // The backup is made before the trial, so it exists although the installation ended there.
  EXPECT_EQ(backup_sets().size(), 1u);
}

}  // namespace
}  // namespace brivane
