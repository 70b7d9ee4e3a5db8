/*
 * Checks the application state from its creation in a data folder to what commands and the
 * diagnostic summary read from it. The fixture gives a test one state in a private home and sends
 * commands through the real command table. The tests outside the fixture create states themselves,
 * because they check what one start leaves for the next: the version marker, backup sets, the
 * folder lock, a damaged store and noted scratch folders. There a state must be released before
 * the next start, or that start is refused.
 */
#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

#include "app/launch_intents.h"
#include "app/snapshot.h"
#include "base/uuid.h"
#include "commands/dispatcher.h"
#include "engine/active_job.h"
#include "engine/protocol.h"
#include "fakes/recording_app.h"
#include "host/version.h"
#include "platform/files.h"
#include "support/temp_folders.h"

namespace brivane {
namespace {

namespace fs = std::filesystem;

class AppStateTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests can use state_ without
  // checking it for null.
  void SetUp() override {
    auto created = create_app_state();
    ASSERT_TRUE(created.has_value()) << format_app_error(created.error());
    state_ = *created;
  }
  // The answer's json holds the value when ok is true and the error as a quoted JSON string when
  // it is false.
  CommandAnswer call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    CommandContext context{state_.get(), app_};
    return table_.dispatch(context, name, args);
  }
  // The exception unwinds through the guard, so the lock is let go while an exception is in
  // flight. That marks the part as poisoned, and later lock_state calls on it answer an error
  // instead of the data.
  template <class T>
  static void poison(Locked<T>& part) {
    try {
      auto guard = lock_state(part);
      throw std::runtime_error("failed while holding the lock");
    } catch (const std::runtime_error&) {
    }
  }

  // The order of these members matters: the home is built first, so the environment already points
  // into it when SetUp creates the state, and state_ is destroyed first, while its folder still
  // exists.
  testing::TempHome home_;
  testing::RecordingApp app_;
  const CommandTable table_ = build_command_table();
  std::shared_ptr<AppState> state_;
};

TEST_F(AppStateTest, FirstStartMakesTheFoldersAndTheMarker) {
  const fs::path data = home_.data_dir();
  EXPECT_TRUE(fs::is_directory(data / "work"));
  // The models folder lies beside the data folder, not inside it.
  EXPECT_TRUE(fs::is_directory(data.parent_path() / "models"));
  EXPECT_EQ(platform::read_file(data / "data-version.json").value_or(""), kAppVersion);
  // A first start finds no marker of another version, so there is nothing to back up.
  EXPECT_FALSE(fs::exists(data / "backups"));
  EXPECT_TRUE(state_->pick_accelerator_pending);
}

TEST_F(AppStateTest, BootstrapAnswersTheWholeSnapshotInOrder) {
  auto answer = call("bootstrap", {{"id", 7}});
  ASSERT_TRUE(answer.ok) << answer.json;
  // An ordered parse keeps the members as they stand in the text; the plain json type would sort
  // the keys and hide their order.
  auto value = nlohmann::ordered_json::parse(answer.json);
  std::vector<std::string> keys;
  for (auto& [key, _] : value.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"app_version", "protocol_version", "catalog", "media",
                                            "jobs", "settings", "recipes", "capabilities", "engine",
                                            "runtime", "latest_benchmark", "edit"}));
  EXPECT_EQ(value["app_version"], std::string(kAppVersion));
  EXPECT_EQ(value["protocol_version"], 1);
  // One protocol version for the engine and the page, declared once.
  EXPECT_EQ(value["protocol_version"], kProtocolVersion);
  EXPECT_TRUE(value["engine"].is_null());
  EXPECT_TRUE(value["latest_benchmark"].is_null());
  // The fixture creates the state without starting an engine, so the worker is still at its
  // initial status and the engine is null.
  EXPECT_EQ(value["runtime"]["worker"], "starting");
  EXPECT_EQ(value["edit"]["runtime_path"], "");
  // Compared as text, so both commands must agree on member order and formatting as well as on
  // values.
  EXPECT_EQ(call("get_snapshot").json, answer.json);
}

TEST_F(AppStateTest, APoisonedPartFailsOnlyWhatNeedsIt) {
  poison(state_->settings);
  for (const char* name : {"bootstrap", "get_snapshot", "diagnostic_summary"}) {
    auto answer = call(name);
    EXPECT_FALSE(answer.ok) << name;
    EXPECT_EQ(answer.json, "\"internal state lock was poisoned\"") << name;
  }
  // Taking launch intents does not touch the settings, so it still works until its own part is
  // poisoned below.
  auto intents = call("take_launch_intents");
  EXPECT_TRUE(intents.ok);
  EXPECT_EQ(intents.json, "[]");

  poison(state_->launch_intents);
  EXPECT_EQ(call("take_launch_intents").json, "\"internal state lock was poisoned\"");
}

TEST_F(AppStateTest, LaunchIntentsQueueInOrderAndAreTakenOnce) {
  queue_launch_intent(*state_, app_, LaunchIntent{});
  // An intent with no content only brings the window forward. It is not queued either: the first
  // take below returns just the two later intents.
  EXPECT_EQ(app_.records(), (std::vector<nlohmann::json>{{{"focus", true}}}));

  queue_launch_intent(*state_, app_, LaunchIntent{{"/a.png", "/b.png"}, {}, {}, true});
  queue_launch_intent(*state_, app_, LaunchIntent{{}, "best", "Night", false});
  EXPECT_EQ(app_.events(),
            (std::vector<std::string>{"launch-intent-available", "launch-intent-available"}));
  auto first = call("take_launch_intents");
  EXPECT_EQ(first.json,
            R"([{"files":["/a.png","/b.png"],"preset":null,"recipe":null,"auto_start":true},)"
            R"({"files":[],"preset":"best","recipe":"Night","auto_start":false}])");
  // The first take emptied the queue, so a second one answers an empty list, not an error.
  EXPECT_EQ(call("take_launch_intents").json, "[]");
}

TEST_F(AppStateTest, DiagnosticsSummaryShapeAndEngine) {
  {
    // The devices are emptied so that the expected text is the same on different machines; the
    // block releases the guard before the summary is made.
    auto caps = lock_state(state_->capabilities);
    (*caps)->devices.clear();
  }
  auto text = diagnostic_summary(*state_).value();
  // The text opens with a brace and a newline at index 1, so searching from index 2 finds the end
  // of the second line, and the comparison covers the first two lines.
  EXPECT_EQ(text.substr(0, text.find('\n', 2)), "{\n  \"app_version\": \"" BRIVANE_VERSION "\",");
  // The newline and exactly two spaces before a key pin it to the top level of the object; a
  // nested key would be indented further.
  EXPECT_NE(text.find("\n  \"devices\": [],\n"), std::string::npos);
  EXPECT_NE(text.find("\n  \"engine\": null,\n"), std::string::npos);
  EXPECT_NE(text.find("\n  \"job_status_counts\": {},\n"), std::string::npos);
  EXPECT_NE(text.find("\n  \"privacy\": \"File paths and media names omitted\",\n"),
            std::string::npos);
  EXPECT_EQ(text.back(), '}');
  // Nothing of the user's folders shows.
  EXPECT_EQ(text.find(home_.root().string()), std::string::npos);

  {
    // The first star takes the guard out of the result and the second reaches the optional engine
    // that it protects.
    auto engine = lock_state(state_->engine);
    **engine = EngineInfo{1, 1, "brivane.pytorch-spandrel", "2.1", {"face_aware"}, {"pth"}, {}};
  }
  text = diagnostic_summary(*state_).value();
  EXPECT_NE(
      text.find("  \"engine\": {\n    \"engine_id\": \"brivane.pytorch-spandrel\",\n"
                "    \"engine_version\": \"2.1\",\n    \"features\": [\n      \"face_aware\"\n"
                "    ],\n    \"minimum_protocol_version\": 1,\n"),
      std::string::npos)
      << text;
}

TEST_F(AppStateTest, DiagnosticsCountJobsAndLeaveOutNamesAndPaths) {
  {
    auto db = lock_state(state_->database);
    ASSERT_TRUE(db.has_value());
    WorkQueue& queue = **db;
    // Three queued and one completed give the counts 3 and 1 expected below. A status without jobs
    // gets no entry, as the closing brace right after the queued count shows.
    const char* statuses[] = {"queued", "completed", "queued", "queued"};
    for (int i = 0; i < 4; ++i) {
      const std::string id = "media-" + std::to_string(i);
      const std::string path = "/home/someone/Secret Holiday/beach-" + std::to_string(i) + ".png";
      ASSERT_TRUE(insert_media(queue, id, path, "beach-" + std::to_string(i) + ".png", "image"));
      ASSERT_TRUE(insert_queued_job(queue, "job-" + std::to_string(i), id, "{}").has_value());
      // Jobs are inserted as queued, so the wanted status is set in a second step.
      ASSERT_TRUE(
          set_job_status(queue, "job-" + std::to_string(i), *job_status_from_text(statuses[i]))
              .has_value());
    }
  }
  auto text = diagnostic_summary(*state_).value();
  EXPECT_NE(text.find("  \"job_status_counts\": {\n    \"completed\": 1,\n    \"queued\": 3\n  },"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  \"media_count\": 4,"), std::string::npos);
  // The ids are looked for with their hyphen, so the summary's own keys media_count and
  // job_status_counts do not match.
  for (const char* secret : {"Secret Holiday", "beach-", "/home/someone", "job-", "media-"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST(AppStateVersionTest, AnotherVersionMarkerLeavesABackupSet) {
  testing::TempHome home;
  // The returned state is a temporary that dies at the end of the statement. This releases the
  // data folder for the next start and leaves its store and marker on disk.
  ASSERT_TRUE(create_app_state().has_value());
  const fs::path data = home.data_dir();
  ASSERT_TRUE(platform::replace_file(data / "data-version.json", "0.2.9").has_value());
  ASSERT_TRUE(create_app_state().has_value());  // the store exists by now
  ASSERT_TRUE(fs::is_directory(data / "backups"));
  // The first start left no backups and the second saw one version change, so the first entry is
  // the set to look at.
  auto set = fs::directory_iterator(data / "backups")->path();
  EXPECT_EQ(platform::read_file(set / "data-version.json").value_or(""), "0.2.9");
  EXPECT_TRUE(fs::exists(set / "queue.sqlite3"));
  // The old marker survives in the set, while the data folder already carries the current version
  // again.
  EXPECT_EQ(platform::read_file(data / "data-version.json").value_or(""), kAppVersion);
}

// The data folder has one owner at a time; the lock goes with the state that holds it.
TEST(AppStateOwnerTest, ASecondStateOnOneDataFolderIsRefusedWhileTheFirstLives) {
  testing::TempHome home;
  auto first = create_app_state();
  ASSERT_TRUE(first.has_value()) << format_app_error(first.error());
  auto second = create_app_state();
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(is_data_folder_in_use(second.error()));
  EXPECT_EQ(second.error().text(), "the data folder is in use by another Brivane process");
  EXPECT_FALSE(is_data_folder_in_use(AppError::config("something else")));
  // The result object lives on, but resetting the shared pointer in it drops the state, and the
  // folder can be owned again.
  first->reset();
  EXPECT_TRUE(create_app_state().has_value());
}

// A damaged store stops start-up with the file, the cause and, once there is one, the backup set
// to restore it from.
TEST(AppStateStoreTest, ADamagedStoreStopsStartUpNamingTheFileAndTheBackupSet) {
  testing::TempHome home;
  ASSERT_TRUE(create_app_state().has_value());
  const fs::path data = home.data_dir();
  const fs::path store = data / "queue.sqlite3";
  // The file now lacks the header of a SQLite database, which SQLite reports as "file is not a
  // database".
  ASSERT_TRUE(platform::replace_file(store, std::string(8192, 'x')).has_value());

  auto refused = create_app_state();
  ASSERT_FALSE(refused.has_value());
  // There is no backup set yet, so the message ends with the cause.
  EXPECT_EQ(format_app_error(refused.error()), "database error: the job store " + store.string() +
                                                   " cannot be opened: file is not a database");

  // A version change backs the store up before anything reads it; the damaged copy cannot be
  // made, so the set that names a backup comes from a sound store.
  ASSERT_TRUE(fs::remove(store));
  ASSERT_TRUE(create_app_state().has_value());
  ASSERT_TRUE(platform::replace_file(data / "data-version.json", "0.2.9").has_value());
  ASSERT_TRUE(create_app_state().has_value());
  const fs::path set = fs::directory_iterator(data / "backups")->path();
  // The start above has already written the current version to the marker, so the next start makes
  // no backup and goes on to open the damaged store.
  ASSERT_TRUE(platform::replace_file(store, std::string(8192, 'x')).has_value());
  refused = create_app_state();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(format_app_error(refused.error()),
            "database error: the job store " + store.string() +
                " cannot be opened: file is not a database (a backup set is in " + set.string() +
                ")");
}

// The scratch folders the last run left are removed at the next start: only those the store
// noted, under a scratch folder's name; one that cannot be removed is tried again at the start
// after.
TEST(AppStateScratchTest, TheNextStartRemovesOnlyTheNotedScratchFolders) {
  // Five folders cover the combinations of noted or not, scratch name or not, and present, already
  // gone or impossible to remove.
  testing::TempHome home;
  const fs::path out = home.root() / "out";
  const auto scratch_name = [] { return std::string(kScratchPrefix) + new_uuid_v4(); };
  const fs::path left = out / scratch_name();        // a job in flight at the close
  const fs::path look_alike = out / scratch_name();  // the user's, never noted
  const fs::path not_scratch = out / "keep";         // noted, but not a scratch folder's name
  const fs::path gone = out / scratch_name();        // removed before the close
  const fs::path blocked = home.root() / "file" / scratch_name();  // cannot be removed
  for (const fs::path& folder : {left, look_alike, not_scratch})
    testing::write_bytes(folder / "part.png", "x");
  // With a regular file named "file" in the way, the path of the blocked folder leads through
  // something that is not a folder, and its removal fails.
  testing::write_bytes(home.root() / "file", "a file where a folder was");
  {
    // The block ends the guard and then the state, so the start inside noted() can take over the
    // data folder.
    auto state = create_app_state();
    ASSERT_TRUE(state.has_value()) << format_app_error(state.error());
    auto store = lock_state((*state)->database);
    for (const fs::path& folder : {left, not_scratch, gone, blocked})
      ASSERT_TRUE(note_scratch_folder(**store, folder.string()));
    ASSERT_TRUE(note_scratch_folder(**store, left.string()));  // noted twice is noted once
  }
  // Each call is a start of its own: creating the state does the removal, and the answer is what
  // is still noted after it.
  const auto noted = [] {
    auto state = create_app_state();
    EXPECT_TRUE(state.has_value());
    return state ? noted_scratch_folders(**lock_state((*state)->database)).value()
                 : std::vector<std::string>{};
  };
  // Removed, already gone and wrongly named folders all leave the list, the last without being
  // touched; the blocked one stays for another try.
  EXPECT_EQ(noted(), std::vector<std::string>{blocked.string()});
  EXPECT_FALSE(fs::exists(left));
  EXPECT_EQ(testing::read_bytes(look_alike / "part.png"), "x");
  EXPECT_EQ(testing::read_bytes(not_scratch / "part.png"), "x");

  // Once it can be removed, the next start does.
  fs::remove(home.root() / "file");
  // With the file out of the way, write_bytes can create "file" as a folder and the scratch folder
  // in it, so the noted path now exists and can be removed.
  testing::write_bytes(blocked / "part.png", "x");
  EXPECT_EQ(noted(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(blocked));
  EXPECT_TRUE(fs::is_directory(out));
}

}  // namespace
}  // namespace brivane
