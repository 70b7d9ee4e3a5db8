// A check, a download and an installation through the headless driver, against a local HTTPS
// server whose authority it trusts, with a signed installer script that records what it finds
// when it runs: a release that adopts the engine in use, and one that brings its own engine
// package. The next start undoes the activation, since the running version is not the release's.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "engine/engine_check.h"
#include "engine_test_support.h"
#include "fakes/https_server.h"
#include "support/driver_process.h"
#include "support/ended_process.h"
#include "support/scoped_env.h"
#include "support/temp_folders.h"
#include "update_driver_support.h"
#include "updates_test_support.h"

namespace brivane {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::read_bytes;
using testing::write_bytes;

// Finds the data folder and the engine log through the environment it inherits.
constexpr const char* kInstallerScript = R"sh(#!/bin/sh
D="$XDG_DATA_HOME/Brivane/zudu"
{
  echo "args:$*"
  echo "marker:$(cat "$D/active-engine.txt")"
  if [ -s "$D/queue.sqlite3-wal" ]; then echo wal:non-empty; else echo wal:empty; fi
  alive=none
  for pid in $(sed -n 's/^started \([0-9]*\) .*/\1/p' "$BRIVANE_FAKE_ENGINE_LOG"); do
    if kill -0 "$pid" 2>/dev/null; then alive=$pid; fi
  done
  echo "engines alive:$alive"
} > "$INSTALLER_RECORD.tmp" && mv "$INSTALLER_RECORD.tmp" "$INSTALLER_RECORD"
)sh";

class Release {
 public:
  Release(testing::HttpsServer& server, testing::TestKey& key) : server_(server), key_(key) {}

  Json file(const std::string& name, const std::string& content) {
    server_.serve("/files/" + name, content);
    return {{"name", name},
            {"url", server_.url("/files/" + name)},
            {"size", content.size()},
            {"sha256", sha256_hex(content)},
            {"signature", key_.signature(content)}};
  }

  // The stand-in engine packed as a payload of two parts, with its manifest.
  Json engine_package(const std::string& id) {
    const std::string worker = read_bytes(testing::fake_engine_path());
    testing::TarWriter tar;
    tar.file("brivane-worker", worker, 0755).end();
    const std::string archive = testing::gzip(tar.bytes());
    Json parts = Json::array();
    std::string listed;
    const std::size_t step = archive.size() / 2 + 1;
    for (int i = 0; i < 2; ++i) {
      const std::string piece = archive.substr(i * step, step);
      const std::string name = "engine.part" + std::to_string(i + 1);
      parts.push_back(file(name, piece));
      listed += std::string(i ? "," : "") + R"({"filename":")" + name + R"(","size":)" +
                std::to_string(piece.size()) + R"(,"sha256":")" + sha256_hex(piece) + R"("})";
    }
    const std::string manifest =
        R"({"schema_version":1,"format":"tar.gz.parts","backend":"CPU","file_count":1,)"
        R"("unpacked_bytes":)" +
        std::to_string(worker.size()) + R"(,"parts":[)" + listed + "]}";
    return {{"id", id}, {"manifest", file("engine-manifest.json", manifest)}, {"parts", parts}};
  }

  void publish(const std::string& engine_id, const Json& engine) {
    const std::string package = kInstallerScript;
    const Json app = file("app.update", package);
    Json contract = {{"channel", "beta"},      {"backend", "cpu"},
                     {"kind", "native"},       {"protocol", 1},
                     {"engine_id", engine_id}, {"size", package.size()},
                     {"unpacked_size", 4096},  {"sha256", sha256_hex(package)}};
    if (!engine.is_null()) contract["engine"] = engine;
    const Json feed = {
        {"version", "0.4.0"},
        {"platforms",
         {{"linux-x86_64-cpu-native",
           {{"url", app["url"]}, {"signature", app["signature"]}, {"brivane", contract}}}}}};
    server_.serve("/brivane/updates/beta.json", feed.dump());
  }

 private:
  testing::HttpsServer& server_;
  testing::TestKey& key_;
};

TEST(UpdateInstallDriverTest, ACheckedDownloadedReleaseInstallsAndTheNextStartUndoesIt) {
  struct Case {
    const char* name;
    std::string engine_id;
    bool with_package;
    std::optional<std::string> marker_before;
  };
  const Case cases[] = {
      {"adopting the engine in use", "eng-1", false, std::nullopt},
      {"bringing an engine package", "eng-2", true, "eng-0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempHome home;
    testing::HttpsServer server;
    testing::TestKey key;
    const fs::path record = home.root() / "installer-record.txt";
    testing::ScopedEnv env("BRIVANE_FAKE_ENGINE_LOG", (home.root() / "engine.log").string());
    env.set("INSTALLER_RECORD", record.string());
    if (c.marker_before) write_bytes(home.data_dir() / "active-engine.txt", *c.marker_before);

    Release release(server, key);
    release.publish(c.engine_id, c.with_package ? release.engine_package(c.engine_id) : Json());
    const std::vector<std::string> args = testing::update_driver_args(
        home, server, {.public_key = key.public_key(), .backend = "cpu"});
    {
      testing::DriverProcess driver(args);
      ASSERT_TRUE(driver.wait_for(
          [](const Json& line) { return line.value("event", "") == "state-changed"; }));
      ASSERT_EQ(driver.call("check_update", {{"channel", "beta"}})["ok"]["stage"], "available");
      ASSERT_TRUE(driver.call("download_update", Json::object()).contains("ok"));
      const Json installed = driver.call("install_update", Json::object());
      EXPECT_EQ(installed, (Json{{"id", installed["id"]}, {"ok", nullptr}})) << installed.dump();
      EXPECT_TRUE(driver.wait_for([](const Json& line) { return line == Json{{"exit", 0}}; }));

      const fs::path engine = home.data_dir() / "engines" / c.engine_id / "engine";
      EXPECT_TRUE(fs::exists(engine / "brivane-worker"));
      EXPECT_EQ(fs::exists(home.data_dir() / "updates" / "engine.part1"), c.with_package);
      ASSERT_TRUE(testing::eventually([&] { return fs::exists(record); }));
      EXPECT_EQ(read_bytes(record), "args:/BRIVANE_ENGINE_MANAGED=1\nmarker:" + c.engine_id +
                                        "\nwal:empty\nengines alive:none\n");
      EXPECT_EQ(read_bytes(home.data_dir() / "active-engine.txt"), c.engine_id);
      EXPECT_TRUE(fs::exists(home.data_dir() / "updates" / "application.update"));
      ASSERT_TRUE(driver.finish().has_value());
    }
    // The installer did not replace this build, so the next start puts the marker back.
    testing::DriverProcess next(args);
    EXPECT_TRUE(next.call("update_status", Json::object()).contains("ok"));
    if (c.marker_before)
      EXPECT_EQ(read_bytes(home.data_dir() / "active-engine.txt"), *c.marker_before);
    else
      EXPECT_FALSE(fs::exists(home.data_dir() / "active-engine.txt"));
    EXPECT_FALSE(fs::exists(home.data_dir() / "active-engine.pending.json"));
    ASSERT_TRUE(next.finish().has_value());
  }
}

// The program told to close while the installation checks its new engine, whose handshake
// would come ten minutes late: the close ends the check as any other work in flight, so the
// program leaves at once instead of after the check's time-out, nothing is activated, the
// installer never runs, no engine is left running and the next start is served.
TEST(UpdateInstallDriverTest, TheCloseEndsTheNewEnginesCheckAndNothingIsInstalled) {
  testing::TempHome home;
  testing::HttpsServer server;
  testing::TestKey key;
  const fs::path record = home.root() / "installer-record.txt";
  const fs::path log = home.root() / "engine.log";
  testing::ScopedEnv env("BRIVANE_FAKE_ENGINE_LOG", log.string());
  env.set("INSTALLER_RECORD", record.string());
  env.set("BRIVANE_FAKE_ENGINE_MODE", "late-handshake");
  env.set("BRIVANE_FAKE_ENGINE_LATE_MS", "600000");
  env.set("BRIVANE_FAKE_ENGINE_LATE_BELOW", (home.data_dir() / "engines").string());
  write_bytes(home.data_dir() / "active-engine.txt", "eng-0");

  Release release(server, key);
  release.publish("eng-2", release.engine_package("eng-2"));
  const std::vector<std::string> args =
      testing::update_driver_args(home, server, {.public_key = key.public_key(), .backend = "cpu"});
  const auto handshakes = [&] {
    return std::ranges::count(testing::read_engine_log(log).received,
                              std::string(R"({"data":{"client_name":"Brivane","client_version":)"
                                          R"("0.3.0-beta","protocol_version":1},)"
                                          R"("type":"handshake_request"})"));
  };
  {
    testing::DriverProcess driver(args);
    ASSERT_TRUE(driver.wait_for(
        [](const Json& line) { return line.value("event", "") == "state-changed"; }));
    ASSERT_EQ(driver.call("check_update", {{"channel", "beta"}})["ok"]["stage"], "available");
    ASSERT_TRUE(driver.call("download_update", Json::object()).contains("ok"));
    const int install = driver.send("install_update", Json::object());
    // The engine in use and the new one under its check have both been asked.
    ASSERT_TRUE(testing::eventually([&] { return handshakes() == 2; })) << handshakes();

    // The driver waits for its exit less than the check's minute, and kills it then.
    const auto exited = driver.finish();
    ASSERT_TRUE(exited.has_value()) << "the close waited for the check";
    EXPECT_EQ(*exited, (platform::ExitStatus{0, std::nullopt}));
    const std::vector<Json> lines = driver.lines();
    const auto answer = std::ranges::find_if(
        lines, [&](const Json& line) { return line.value("id", -1) == install; });
    ASSERT_NE(answer, lines.end());
    EXPECT_EQ((*answer)["err"], kEngineCheckStopped) << *answer;
  }
  EXPECT_FALSE(fs::exists(record)) << read_bytes(record);
  EXPECT_EQ(read_bytes(home.data_dir() / "active-engine.txt"), "eng-0");
  EXPECT_FALSE(fs::exists(home.data_dir() / "active-engine.pending.json"));
  // Neither engine, nor anything of theirs, runs on.
  const auto engines = [&] {
    std::vector<pid_t> pids;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("started ")) pids.push_back(std::stoi(line.substr(8)));
    return pids;
  }();
  ASSERT_EQ(engines.size(), 2u);
  EXPECT_TRUE(testing::eventually([&] {
    return std::ranges::all_of(
        engines, [](pid_t pid) { return testing::live_processes_in_group(pid).empty(); });
  }));

  // The next start is served at once, with the engine in use as before.
  testing::DriverProcess next(args);
  EXPECT_TRUE(next.call("update_status", Json::object()).contains("ok"));
  EXPECT_EQ(read_bytes(home.data_dir() / "active-engine.txt"), "eng-0");
  ASSERT_TRUE(next.finish().has_value());
}

// An engine installation killed between the swap's two renames left no `engine` folder, the old
// engine in its backup and the new one staged; the next start puts the old one back and clears
// the rest, whether or not a running process has the identifier in a folder's name. A link
// under engines/ leads out of the data folder: nothing it leads to is touched.
TEST(UpdateInstallDriverTest, AStartPutsBackAnEngineLeftHalfSwapped) {
  testing::TempHome home;
  const pid_t ended = testing::ended_process_id();
  testing::SleepingProcess sleeper;
  const fs::path parent = home.data_dir() / "engines" / "eng-7";
  const std::string worker = read_bytes(testing::fake_engine_path());
  const fs::path backup = parent / ("engine.previous-" + std::to_string(ended));
  const fs::path staging = parent / ("engine.installing-" + std::to_string(ended));
  const fs::path reused = parent / ("engine.installing-" + std::to_string(sleeper.pid()));
  write_bytes(backup / "brivane-worker", worker);
  fs::permissions(backup / "brivane-worker", fs::perms::owner_all);
  write_bytes(staging / "half.bin", "half");
  write_bytes(reused / "half.bin", "half");
  write_bytes(home.data_dir() / "active-engine.txt", "eng-7");
  const fs::path outside = home.root() / "outside";
  write_bytes(outside / ("engine.previous-" + std::to_string(ended)) / "keep.txt", "keep");
  write_bytes(outside / ("engine.installing-" + std::to_string(ended)) / "keep.txt", "keep");
  fs::create_directory_symlink(outside, home.data_dir() / "engines" / "linked");

  testing::DriverProcess driver;
  EXPECT_TRUE(driver.call("update_status", Json::object()).contains("ok"));
  EXPECT_EQ(read_bytes(parent / "engine" / "brivane-worker"), worker);
  EXPECT_FALSE(fs::exists(backup));
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_FALSE(fs::exists(reused));
  EXPECT_EQ(read_bytes(outside / ("engine.previous-" + std::to_string(ended)) / "keep.txt"),
            "keep");
  EXPECT_EQ(read_bytes(outside / ("engine.installing-" + std::to_string(ended)) / "keep.txt"),
            "keep");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(outside))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names.size(), 2u);
  EXPECT_FALSE(fs::exists(outside / "engine"));
  ASSERT_TRUE(driver.finish().has_value());
}

}  // namespace
}  // namespace brivane
