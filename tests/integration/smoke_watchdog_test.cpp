#include <fstream>

#include <gtest/gtest.h>

#include "app/setup.h"
#include "engine/engine_client.h"
#include "engine/smoke_modes.h"
#include "engine_test_support.h"
#include "fakes/recording_app.h"
#include "host/version.h"
#include "support/temp_folders.h"

namespace brivane {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::eventually;
using testing::ScopedEnv;

class SmokeWatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = create_app_state();
    ASSERT_TRUE(created.has_value());
    state_ = *created;
    state_->engine_handles.config.resource_dir = testing::fake_engine_resource_dir();
  }
  void TearDown() override {
    shutdown_worker(*state_);
    EXPECT_TRUE(wait_for_worker_exit(*state_, std::chrono::seconds(30)));
  }
  // Keeps the order and any repeats, so comparing with a one-element list also proves that exit
  // was requested exactly once.
  std::vector<nlohmann::json> exits() {
    std::vector<nlohmann::json> found;
    for (const auto& r : app_->records())
      if (r.contains("exit")) found.push_back(r["exit"]);
    return found;
  }
  // Reads the file anew at each call; a missing or malformed report makes parse throw, which fails
  // the test.
  nlohmann::json report() {
    std::ifstream in(report_path());
    return nlohmann::json::parse(in);
  }
  fs::path report_path() const { return home_.root() / "reports" / "in-app.json"; }

  testing::TempHome home_;
  std::shared_ptr<testing::RecordingApp> app_ = std::make_shared<testing::RecordingApp>();
  // Declared after home_ because its initializer calls report_path(), which needs home_ already
  // constructed.
  ScopedEnv report_env_{"BRIVANE_SMOKE_REPORT", report_path().string()};
  std::shared_ptr<AppState> state_;
};

TEST_F(SmokeWatchdogTest, AReadyEnginePasses) {
  ASSERT_TRUE(start_worker(state_, app_).has_value());
  smoke_test_watchdog(state_, *app_, {milliseconds(20), 1500});
  EXPECT_EQ(exits(), std::vector<nlohmann::json>{0});
  // Whole-object equality: an extra or missing key fails as well as a wrong value.
  EXPECT_EQ(report(), nlohmann::json({{"app", "Brivane"},
                                      {"architecture", "x86_64"},
                                      {"passed", true},
                                      {"platform", "linux"},
                                      {"status_detail", "The isolated inference engine is ready."},
                                      {"status_title", "Ready"},
                                      {"version", std::string(kAppVersion)},
                                      {"worker", "ready"}}));
}

TEST_F(SmokeWatchdogTest, AnEngineThatNeverFinishesTheHandshakeFailsWithTheLastStatus) {
  ScopedEnv mode("BRIVANE_FAKE_ENGINE_MODE", "hang");
  ASSERT_TRUE(start_worker(state_, app_).has_value());
  // Without this wait the watchdog's short limit could run out in an earlier state, and the report
  // would not say "negotiating".
  ASSERT_TRUE(eventually([&] { return (**lock_state(state_->runtime)).worker == "negotiating"; }));
  smoke_test_watchdog(state_, *app_, {milliseconds(10), 5});
  EXPECT_EQ(exits(), std::vector<nlohmann::json>{1});
  EXPECT_EQ(report()["worker"], "negotiating");
  EXPECT_EQ(report()["status_title"], "Checking engine");
  EXPECT_EQ(report()["passed"], false);
}

TEST_F(SmokeWatchdogTest, ARefusedHandshakeFailsAtOnce) {
  ScopedEnv mode("BRIVANE_FAKE_ENGINE_MODE", "refuse-handshake");
  ASSERT_TRUE(start_worker(state_, app_).has_value());
  smoke_test_watchdog(state_, *app_, {milliseconds(20), 1500});
  EXPECT_EQ(exits(), std::vector<nlohmann::json>{1});
  EXPECT_EQ(report()["worker"], "failed");
  EXPECT_EQ(report()["status_title"], "Engine incompatible");
  EXPECT_EQ(report()["status_detail"], "the stand-in engine refuses this handshake");
}

TEST_F(SmokeWatchdogTest, AClosingApplicationGetsNoReportAndNoExitRequest) {
  // No worker was started here, and TearDown shuts down a second time, so both calls must cope
  // with that.
  shutdown_worker(*state_);
  smoke_test_watchdog(state_, *app_, {milliseconds(10), 5});
  EXPECT_TRUE(exits().empty());
  EXPECT_FALSE(fs::exists(report_path()));
}

TEST(SmokeSetupTest, SetupWithAMissingEngineEndsTheSmokeTestAtItsFirstPoll) {
  testing::TempHome home;
  ScopedEnv report_env("BRIVANE_SMOKE_REPORT", (home.root() / "r.json").string());
  auto app = std::make_shared<testing::RecordingApp>();
  auto state = create_app_state();
  ASSERT_TRUE(state.has_value());
  // The test program's folder holds no engine, so the start fails as in a broken install.
  ASSERT_TRUE(setup_application(*state, app, LaunchIntent{}, true).has_value());
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : app->records())
      if (r.contains("exit")) return true;
    return false;
  }));
  // Records are copied only after the worker has ended, so back() shows that nothing was recorded
  // after the exit request.
  EXPECT_TRUE(wait_for_worker_exit(**state, std::chrono::seconds(30)));
  std::vector<nlohmann::json> records = app->records();
  EXPECT_EQ(records.back(), nlohmann::json({{"exit", 1}}));
  std::ifstream in(home.root() / "r.json");
  auto report = nlohmann::json::parse(in);
  EXPECT_EQ(report["worker"], "failed");
  EXPECT_EQ(report["status_title"], "Engine unavailable");
  EXPECT_EQ(report["status_detail"],
            "the packaged application is missing its bundled inference engine");
}

}  // namespace
}  // namespace brivane
