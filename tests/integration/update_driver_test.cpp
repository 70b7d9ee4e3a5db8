// The update check through the headless driver, with a test identity and a local HTTPS feed
// whose authority the driver is told to trust; and the shipped build's unconfigured answers.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/https_server.h"
#include "host/version.h"
#include "support/driver_process.h"
#include "support/temp_folders.h"
#include "update_driver_support.h"

namespace brivane {
namespace {

using Json = nlohmann::json;

const char* kNotPublished =
    "Updates are not published for this preview yet. This build needs a signed update feed and a "
    "matching backend package.";

TEST(UpdateDriverTest, TheShippedBuildIsUnconfigured) {
  testing::TempHome home;
  testing::DriverProcess driver;
  const Json status = driver.call("update_status", Json::object());
  EXPECT_EQ(status["ok"], (Json{{"configured", false},
                                {"managed_by_store", false},
                                {"channel", "beta"},
                                {"target", "linux-x86_64--native"},
                                {"stage", "idle"},
                                {"version", ""},
                                {"notes", ""},
                                {"size", 0},
                                {"downloaded", 0},
                                {"message", kNotPublished},
                                {"settings_recovery", false}}));
  EXPECT_EQ(driver.call("check_update", {{"channel", "beta"}})["err"],
            "Signed updates have not been configured for this build");
  EXPECT_EQ(driver.call("open_store_updates", Json::object())["err"],
            "This installation is not managed by Microsoft Store");
  EXPECT_TRUE(driver.call("check_update", Json::object())["err"].get<std::string>().starts_with(
      "invalid args `channel` for command `check_update`"));
}

TEST(UpdateDriverTest, ACheckThroughTheSeamFindsARelease) {
  testing::TempHome home;
  testing::HttpsServer server;
  const Json contract = {{"channel", "beta"},     {"backend", "cuda"},
                         {"kind", "native"},      {"protocol", 1},
                         {"engine_id", "eng-1"},  {"size", 4096},
                         {"unpacked_size", 8192}, {"sha256", std::string(64, 'e')}};
  const Json feed = {
      {"version", "0.4.0"},
      {"notes", "Sharper faces."},
      {"pub_date", "2026-12-10T08:00:00Z"},
      {"platforms",
       {{"linux-x86_64-cuda-native",
         {{"url", server.url("/files/app.update")}, {"signature", "c2ln"}, {"brivane", contract}}},
        {"windows-x86_64-cuda-native",
         {{"url", server.url("/files/app.exe")}, {"signature", "c2ln"}}}}}};
  server.serve("/brivane/updates/beta.json", feed.dump());
  testing::DriverProcess driver(testing::update_driver_args(
      home, server, {.public_key = "a2V5", .feed_path = "/brivane/updates/"}));

  const Json idle = driver.call("update_status", Json::object())["ok"];
  EXPECT_EQ(idle["configured"], true);
  EXPECT_EQ(idle["target"], "linux-x86_64-cuda-native");
  EXPECT_EQ(idle["message"], "");

  const Json answer = driver.call("check_update", {{"channel", "beta"}});
  const Json expected = {
      {"configured", true},        {"managed_by_store", false},
      {"channel", "beta"},         {"target", "linux-x86_64-cuda-native"},
      {"stage", "available"},      {"version", "0.4.0"},
      {"notes", "Sharper faces."}, {"size", 4096},
      {"downloaded", 0},           {"message", "A compatible signed update is available."},
      {"settings_recovery", false}};
  EXPECT_EQ(answer.value("ok", Json()), expected) << answer.dump();
  std::vector<std::string> stages;
  for (const auto& line : driver.lines())
    if (line.value("event", "") == "update-status") stages.push_back(line["payload"]["stage"]);
  EXPECT_EQ(stages, (std::vector<std::string>{"checking", "available"}));
  // The answer keeps the record's field order.
  bool ordered = false;
  for (const auto& raw : driver.raw_lines())
    if (raw.find(R"("ok":{"configured":true,"managed_by_store":false,"channel":"beta",)") !=
        std::string::npos)
      ordered = true;
  EXPECT_TRUE(ordered);
  EXPECT_EQ(driver.call("update_status", Json::object())["ok"], expected);

  // The count goes out on its own thread; wait for it to arrive.
  const std::string count =
      "/ping/update-check?v=" BRIVANE_VERSION "&t=linux-x86_64-cuda-native&c=beta";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (server.count_requests(count) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(server.count_requests(count), 1u);
  EXPECT_EQ(testing::read_bytes(home.data_dir() / "update-channel.json"), "beta");
  EXPECT_TRUE(driver.finish().has_value());
}

// The end of the input while the check waits on a feed that accepted the connection and says
// nothing: the driver ends within a few seconds (not at the check's 30 s time-out), lets go of
// the data folder, and a start right after it is served.
TEST(UpdateDriverTest, TheEndOfInputStopsACheckThatAwaitsASilentFeed) {
  testing::TempHome home;
  testing::HttpsServer server;
  const std::string feed_path = "/brivane/updates/beta.json";
  testing::Fault silent;
  silent.stall_before_head = true;
  server.push_fault(feed_path, silent);
  const std::vector<std::string> args =
      testing::update_driver_args(home, server, {.public_key = "a2V5"});
  {
    testing::DriverProcess driver(args);
    const int call = driver.send("check_update", {{"channel", "beta"}});
    const auto seen_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (server.count_requests(feed_path) == 0 && std::chrono::steady_clock::now() < seen_by)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(server.count_requests(feed_path), 1u);

    const auto closed_at = std::chrono::steady_clock::now();
    // finish() kills the driver when it has not ended in 30 s.
    EXPECT_EQ(driver.finish(), (platform::ExitStatus{0, std::nullopt}));
    // Generous for a busy machine, and well below the 30 s the check would otherwise wait.
    EXPECT_LT(std::chrono::steady_clock::now() - closed_at, std::chrono::seconds(15));
    Json answer;
    for (const auto& line : driver.lines())
      if (line.value("id", 0) == call) answer = line;
    EXPECT_EQ(answer.value("err", ""),
              "Could not reach the update feed: the request was stopped: Brivane is closing")
        << answer.dump();
  }
  testing::DriverProcess next(args);
  const Json status = next.call("update_status", Json::object());
  EXPECT_EQ(status["ok"]["configured"], true) << status.dump();
  EXPECT_EQ(next.finish(), (platform::ExitStatus{0, std::nullopt}));
}

}  // namespace
}  // namespace brivane
