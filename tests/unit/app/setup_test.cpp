/*
 * Runs the application's start-up against a recording application object and checks the state it
 * leaves: queued launch requests, the installed menu and the engine's status. A failed engine
 * start is recorded in the runtime state, while setup itself still succeeds.
 */
#include "app/setup.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "fakes/recording_app.h"
#include "support/temp_folders.h"

namespace brivane {
namespace {

TEST(SetupTest, QueuesTheIntentInstallsTheMenuAndShowsAMissingEngine) {
  testing::TempHome home;
  auto app = std::make_shared<testing::RecordingApp>();
  auto state = create_app_state();
  ASSERT_TRUE(state.has_value()) << format_app_error(state.error());
  // The test program's folder holds no engine, so starting one fails.
  ASSERT_TRUE(setup_application(*state, app, LaunchIntent{{}, {}, {}, true}, false).has_value());

  auto intents = lock_state((*state)->launch_intents).value();
  // auto_start alone is enough for the intent to be queued; the other fields given are empty.
  ASSERT_EQ(intents->size(), 1u);
  EXPECT_TRUE(intents->front().auto_start);

  auto records = app->records();
  // The menu may be recorded among other calls, so it is searched for and not expected at a fixed
  // place.
  auto menu = std::find_if(records.begin(), records.end(),
                           [](const nlohmann::json& r) { return r.contains("menu"); });
  ASSERT_NE(menu, records.end());
  EXPECT_EQ((*menu)["menu"][1]["label"], "Presets");
  // No event announces the start-up request: the page takes it when it starts.
  const auto events = app->events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "launch-intent-available"), 0);

  auto runtime = lock_state((*state)->runtime).value();
  EXPECT_EQ(runtime->worker, "failed");
  EXPECT_EQ(runtime->status_title, "Engine unavailable");
  EXPECT_FALSE(runtime->status_detail.empty());
}

TEST(SetupTest, AnEmptyIntentQueuesNothing) {
  testing::TempHome home;
  auto app = std::make_shared<testing::RecordingApp>();
  auto state = create_app_state();
  ASSERT_TRUE(state.has_value());
  // With nothing set, not even auto_start, the intent is dropped and setup still succeeds.
  ASSERT_TRUE(setup_application(*state, app, LaunchIntent{}, false).has_value());
  EXPECT_TRUE(lock_state((*state)->launch_intents).value()->empty());
}

}  // namespace
}  // namespace brivane
