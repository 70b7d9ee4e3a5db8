// A check and then a download through the headless driver, with a test identity and a local
// HTTPS server whose authority the driver trusts, and files signed by the minisign tool as a
// release would be: the package and a new engine's manifest and parts arrive verified in the
// updates folder.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/sha256.h"
#include "fakes/https_server.h"
#include "support/driver_process.h"
#include "support/temp_folders.h"
#include "update_driver_support.h"

namespace brivane {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

std::string quoted(const fs::path& path) {
  return "'" + path.string() + "'";
}

// A key pair made by the minisign tool, and the base64 forms a release carries.
class ToolKey {
 public:
  explicit ToolKey(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir_);
    ok_ = std::system(("minisign -G -W -f -p " + quoted(dir_ / "key.pub") + " -s " +
                       quoted(dir_ / "key.sec") + " >/dev/null")
                          .c_str()) == 0;
  }
  bool ok() const { return ok_; }
  std::string public_key() const { return base64_encode(testing::read_bytes(dir_ / "key.pub")); }
  std::string signature(const std::string& name, const std::string& content) {
    const fs::path file = dir_ / name;
    testing::write_bytes(file, content);
    if (std::system(
            ("minisign -S -s " + quoted(dir_ / "key.sec") + " -m " + quoted(file) + " >/dev/null")
                .c_str()) != 0)
      ok_ = false;
    return base64_encode(testing::read_bytes(dir_ / (name + ".minisig")));
  }

 private:
  fs::path dir_;
  bool ok_ = false;
};

Json file_entry(const std::string& name, const std::string& url, const std::string& content,
                const std::string& signature) {
  return {{"name", name},
          {"url", url},
          {"size", content.size()},
          {"sha256", sha256_hex(content)},
          {"signature", signature}};
}

struct ReleaseFile {
  std::string name;
  std::string content;
};

// Publishes a release of `package` on the beta feed, with a new engine "eng-2" of this manifest
// and parts, every file signed by the key. The server keeps each file at a short path of its own
// under /files/ (app.update, engine.json, part1, part2, ...), whatever the release names it.
void publish_release(testing::HttpsServer& server, ToolKey& key, const std::string& package,
                     const std::string& manifest, const std::vector<ReleaseFile>& parts) {
  server.serve("/files/app.update", package);
  server.serve("/files/engine.json", manifest);
  Json part_entries = Json::array();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string path = "part" + std::to_string(i + 1);
    server.serve("/files/" + path, parts[i].content);
    part_entries.push_back(file_entry(parts[i].name, server.url("/files/" + path), parts[i].content,
                                      key.signature(path, parts[i].content)));
  }
  const Json contract = {
      {"channel", "beta"},
      {"backend", "cuda"},
      {"kind", "native"},
      {"protocol", 1},
      {"engine_id", "eng-2"},
      {"size", package.size()},
      {"unpacked_size", 1 << 20},
      {"sha256", sha256_hex(package)},
      {"engine",
       {{"id", "eng-2"},
        {"manifest", file_entry("engine-manifest.json", server.url("/files/engine.json"), manifest,
                                key.signature("engine.json", manifest))},
        {"parts", part_entries}}}};
  const Json feed = {{"version", "0.4.0"},
                     {"notes", "A new engine."},
                     {"platforms",
                      {{"linux-x86_64-cuda-native",
                        {{"url", server.url("/files/app.update")},
                         {"signature", key.signature("app.update", package)},
                         {"brivane", contract}}}}}};
  server.serve("/brivane/updates/beta.json", feed.dump());
}

TEST(UpdateDownloadDriverTest, ACheckThenADownloadBringsEveryFileVerified) {
  testing::TempHome home;
  testing::HttpsServer server;
  ToolKey key(home.root() / "keys");
  ASSERT_TRUE(key.ok());

  const std::string package(300 * 1024, 'p');
  const std::string manifest = "{\"parts\": 2}";
  const std::vector<ReleaseFile> parts = {{"engine.part1", std::string(150 * 1024, '1')},
                                          {"engine.part2", std::string(7, '2')}};
  publish_release(server, key, package, manifest, parts);
  ASSERT_TRUE(key.ok());
  testing::DriverProcess driver(
      testing::update_driver_args(home, server, {.public_key = key.public_key()}));

  const Json checked = driver.call("check_update", {{"channel", "beta"}});
  ASSERT_TRUE(checked.contains("ok")) << checked.dump();
  ASSERT_EQ(checked["ok"]["stage"], "available");
  std::uint64_t total = package.size() + manifest.size();
  for (const auto& part : parts) total += part.content.size();
  EXPECT_EQ(checked["ok"]["size"], total);

  const Json downloaded = driver.call("download_update", Json::object());
  EXPECT_EQ(downloaded, (Json{{"id", downloaded["id"]}, {"ok", nullptr}})) << downloaded.dump();
  const fs::path updates = home.data_dir() / "updates";
  EXPECT_EQ(testing::read_bytes(updates / "application.update"), package);
  EXPECT_EQ(testing::read_bytes(updates / "engine-manifest.json"), manifest);
  EXPECT_EQ(testing::read_bytes(updates / "engine.part1"), parts[0].content);
  EXPECT_EQ(testing::read_bytes(updates / "engine.part2"), parts[1].content);

  // The events the dialog follows: "downloading" from 0, then climbing, then "downloaded".
  std::vector<Json> statuses;
  for (const auto& line : driver.lines())
    if (line.value("event", "") == "update-status") statuses.push_back(line["payload"]);
  const auto first = std::find_if(statuses.begin(), statuses.end(),
                                  [](const Json& s) { return s["stage"] == "downloading"; });
  ASSERT_NE(first, statuses.end());
  EXPECT_EQ((*first)["downloaded"], 0);
  EXPECT_EQ(statuses.back()["stage"], "downloaded");
  EXPECT_EQ(statuses.back()["downloaded"], total);
  EXPECT_EQ(statuses.back()["message"],
            "Signature verified. Install when your queue has finished.");
  const Json status = driver.call("update_status", Json::object())["ok"];
  EXPECT_EQ(status["stage"], "downloaded");
  EXPECT_EQ(server.count_requests("/files/app.update"), 1u);
  EXPECT_EQ(server.plain_connections(), 0u);
}

// An engine part's name is stored in the updates folder with ".partial" after it while it
// arrives: 247 bytes make a partial name of 255, the longest most file systems take, and the
// release downloads; 248 bytes are refused at the check, before any file is fetched.
TEST(UpdateDownloadDriverTest, APartNameWhosePartialFileCannotExistIsRefusedAtTheCheck) {
  struct Case {
    std::size_t length;
    bool accepted;
  };
  for (const Case c : {Case{247, true}, Case{248, false}}) {
    SCOPED_TRACE(c.length);
    testing::TempHome home;
    testing::HttpsServer server;
    ToolKey key(home.root() / "keys");
    ASSERT_TRUE(key.ok());

    const std::string package(4096, 'p');
    const std::string manifest = "{\"parts\": 1}";
    const std::string part(1024, '1');
    const std::string part_name(c.length, 'p');
    publish_release(server, key, package, manifest, {{part_name, part}});
    ASSERT_TRUE(key.ok());
    testing::DriverProcess driver(
        testing::update_driver_args(home, server, {.public_key = key.public_key()}));

    const Json checked = driver.call("check_update", {{"channel", "beta"}});
    const fs::path updates = home.data_dir() / "updates";
    if (c.accepted) {
      ASSERT_TRUE(checked.contains("ok")) << checked.dump();
      EXPECT_EQ(checked["ok"]["stage"], "available");
      const Json downloaded = driver.call("download_update", Json::object());
      EXPECT_EQ(downloaded.value("ok", Json("missing")), nullptr) << downloaded.dump();
      EXPECT_EQ(testing::read_bytes(updates / part_name), part);
      EXPECT_FALSE(fs::exists(updates / (part_name + ".partial")));
    } else {
      EXPECT_EQ(checked.value("err", Json()), "Unsafe update filename") << checked.dump();
      EXPECT_EQ(driver.call("update_status", Json::object())["ok"]["stage"], "error");
      // Nothing to download: the release was never offered.
      EXPECT_TRUE(driver.call("download_update", Json::object()).contains("err"));
      for (const char* file : {"/files/app.update", "/files/engine.json", "/files/part1"})
        EXPECT_EQ(server.count_requests(file), 0u) << file;
      EXPECT_FALSE(fs::exists(updates / "application.update"));
    }
    EXPECT_TRUE(driver.finish().has_value());
  }
}

// A download ended by a kill leaves its partial file; nothing resumes it, so the next start
// removes it, and keeps the files that were complete.
TEST(UpdateDownloadDriverTest, TheNextStartRemovesThePartialFileOfAKilledDownload) {
  for (const std::uint64_t written : {std::uint64_t{0}, std::uint64_t{100'000}}) {
    SCOPED_TRACE(written);
    testing::TempHome home;
    testing::HttpsServer server;
    ToolKey key(home.root() / "keys");
    ASSERT_TRUE(key.ok());
    const std::string package(300 * 1024, 'p');
    publish_release(server, key, package, "{\"parts\": 1}", {{"engine.part1", "1"}});
    ASSERT_TRUE(key.ok());
    server.push_fault("/files/app.update", testing::Fault::stall(written));
    const auto args = testing::update_driver_args(home, server, {.public_key = key.public_key()});
    const fs::path updates = home.data_dir() / "updates";
    const fs::path partial = updates / "application.update.partial";
    {
      testing::DriverProcess driver(args);
      ASSERT_EQ(driver.call("check_update", {{"channel", "beta"}})["ok"]["stage"], "available");
      driver.send("download_update", Json::object());
      // Generous for a busy machine: the file is there with what arrived before the stall.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      std::error_code ec;
      while (fs::file_size(partial, ec) != written && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ASSERT_EQ(fs::file_size(partial, ec), written);
      ASSERT_TRUE(driver.kill().has_value());
    }
    // What a completed download and another folder leave beside it.
    testing::write_bytes(updates / "engine.part1", "1");
    fs::create_directories(updates / "kept.partial");
    ASSERT_TRUE(fs::exists(partial));

    testing::DriverProcess next(args);
    EXPECT_TRUE(next.call("update_status", Json::object()).contains("ok"));
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_EQ(testing::read_bytes(updates / "engine.part1"), "1");
    EXPECT_TRUE(fs::is_directory(updates / "kept.partial"));
    EXPECT_TRUE(next.finish().has_value());
  }
}

}  // namespace
}  // namespace brivane
