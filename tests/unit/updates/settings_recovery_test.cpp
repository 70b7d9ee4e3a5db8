#include "updates/settings_recovery.h"

#include <algorithm>
#include <filesystem>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/recording_app.h"
#include "platform/files.h"
#include "settings/settings_document.h"
#include "settings/settings_service.h"
#include "support/temp_folders.h"

namespace brivane {
namespace {

namespace fs = std::filesystem;

class SettingsRecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The older flat file, whose keys apply whenever the defaults are taken.
    testing::write_bytes(home_.data_dir().parent_path() / "settings.json", R"({"tile_size": 512})");
    auto created = create_app_state();
    ASSERT_TRUE(created.has_value()) << format_app_error(created.error());
    state_ = *created;
  }

  fs::path settings_file() const { return state_->paths.settings_path; }

  // The recovery copies in the data folder, by name.
  std::vector<std::string> copies() const {
    static const std::regex name(
        R"(settings\.recovery-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.json)");
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(state_->paths.data_dir)) {
      const std::string file = entry.path().filename().string();
      if (file.starts_with("settings.recovery")) {
        EXPECT_TRUE(std::regex_match(file, name)) << file;
        found.push_back(file);
      }
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  void set_tile_size(std::uint32_t size) { (*lock_state(state_->settings))->tile_size = size; }
  std::uint32_t tile_size() { return (*lock_state(state_->settings))->tile_size; }
  std::size_t recipe_count() { return (*lock_state(state_->recipes))->size(); }
  std::size_t state_changes() const {
    const auto names = app_.events();
    return static_cast<std::size_t>(std::count(names.begin(), names.end(), "state-changed"));
  }
  std::string recover_text() {
    auto done = recover_update_settings(*state_, app_);
    return done ? "" : format_app_error(done.error());
  }

  testing::TempHome home_;
  testing::RecordingApp app_;
  std::shared_ptr<AppState> state_;
};

TEST_F(SettingsRecoveryTest, AnUnreadableFileBecomesANewCopyEachTime) {
  testing::write_bytes(settings_file(), "{broken");
  ASSERT_TRUE(settings_need_recovery(settings_file()));
  set_tile_size(1024);

  ASSERT_EQ(recover_text(), "");
  auto first = copies();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(testing::read_bytes(state_->paths.data_dir / first[0]), "{broken");
  // Started again from the defaults with the older file's keys, in memory and on disk.
  EXPECT_FALSE(settings_need_recovery(settings_file()));
  EXPECT_EQ(tile_size(), 512u);
  EXPECT_EQ(load_settings_document(settings_file())->ui.tile_size, 512u);
  EXPECT_EQ(state_changes(), 1u);

  testing::write_bytes(settings_file(), "{broken again");
  ASSERT_EQ(recover_text(), "");
  const auto both = copies();
  ASSERT_EQ(both.size(), 2u);
  for (const auto& name : both) {
    const std::string content = testing::read_bytes(state_->paths.data_dir / name);
    EXPECT_EQ(content, name == first[0] ? "{broken" : "{broken again");
  }
}

TEST_F(SettingsRecoveryTest, AReadableOrMissingFileIsLoadedAgainAndWrittenBack) {
  struct Case {
    const char* name;
    bool file_present;
    std::uint32_t expected_tile;
    std::size_t expected_recipes;
  };
  const Case cases[] = {
      {"readable", true, 384, 1},
      {"missing", false, 512, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(settings_file());
    if (c.file_present) {
      set_tile_size(384);
      Recipe recipe;
      recipe.id = "r1";
      recipe.name = "Sharp";
      recipe.task = "upscale";
      (*lock_state(state_->recipes))->assign(1, recipe);
      ASSERT_TRUE(save_settings_document(*state_).has_value());
    }
    // What the state holds now is not what recovery must give.
    set_tile_size(128);
    (*lock_state(state_->recipes))->clear();
    const std::size_t changes_before = state_changes();

    ASSERT_EQ(recover_text(), "");
    EXPECT_TRUE(copies().empty());
    EXPECT_EQ(tile_size(), c.expected_tile);
    EXPECT_EQ(recipe_count(), c.expected_recipes);
    const auto stored = load_settings_document(settings_file());
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->ui.tile_size, c.expected_tile);
    EXPECT_EQ(state_changes(), changes_before + 1);
  }
}

TEST_F(SettingsRecoveryTest, RefusedWhileWorkIsActiveOrAnUpdateInstalls) {
  testing::write_bytes(settings_file(), "{broken");
  set_tile_size(1024);
  struct Case {
    const char* name;
    std::string active_job;
    bool installing;
    std::string expected;
  };
  const Case cases[] = {
      {"active job", "job-1", false, std::string(kFinishBeforeRecovery)},
      {"installation", "", true, "An update is being installed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (*lock_state(state_->runtime))->active_job_id = c.active_job;
    state_->update_state.update_installing = c.installing;
    EXPECT_EQ(recover_text(), c.expected);
    EXPECT_TRUE(copies().empty());
    EXPECT_EQ(testing::read_bytes(settings_file()), "{broken");
    EXPECT_EQ(tile_size(), 1024u);
  }
  EXPECT_EQ(state_changes(), 0u);
}

TEST_F(SettingsRecoveryTest, WaitsForTheInstallLockAndThenSeesTheInstallation) {
  testing::write_bytes(settings_file(), "{broken");
  std::future<std::string> recovery;
  {
    // An installation that has its lock: the recovery cannot get past it, and once the lock
    // is let go it finds the installation's flag raised.
    auto held = lock_state(state_->update_install_lock);
    ASSERT_TRUE(held.has_value());
    recovery = std::async(std::launch::async, [this] { return recover_text(); });
    state_->update_state.update_installing = true;
  }
  ASSERT_EQ(recovery.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(recovery.get(), "An update is being installed");
  EXPECT_TRUE(copies().empty());
  EXPECT_EQ(testing::read_bytes(settings_file()), "{broken");
}

}  // namespace
}  // namespace brivane
