// One file's transfer through the headless driver's test seams, against a local HTTPS server
// whose authority the driver is told to trust.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "fakes/https_server.h"
#include "support/driver_process.h"
#include "support/temp_folders.h"

namespace brivane {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

std::string content_of(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 2654435761u) >> 13);
  return s;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(DownloadDriverTest, FetchesResumesAndCancelsThroughTheDriver) {
  testing::TempHome home;
  testing::HttpsServer server;
  const std::string content = content_of(6 << 20);
  server.serve("/model.pth", content);
  server.serve("/stalled.pth", content);
  server.push_fault("/model.pth", testing::Fault::drop(1 << 20));
  server.push_fault("/stalled.pth", testing::Fault::stall(1 << 20));
  testing::DriverProcess driver({"--trust-ca", server.ca_file().string()});

  // Dropped after 1 MiB, resumed by the next attempt, installed in a folder made for it.
  const fs::path destination = home.root() / "library" / "fresh" / "model.pth";
  Json answer = driver.call("fetch_model_file", {{"modelId", "m"},
                                                 {"url", server.url("/model.pth")},
                                                 {"destination", destination.string()},
                                                 {"sha256", sha256_hex(content)},
                                                 {"size", content.size()}});
  EXPECT_EQ(answer.value("ok", Json("missing")), Json()) << answer.dump();
  EXPECT_EQ(read_all(destination), content);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].range, "bytes=1048576-");

  std::vector<Json> progress;
  for (const auto& line : driver.lines())
    if (line.value("event", "") == "worker-message" &&
        line["payload"]["type"] == "download-progress")
      progress.push_back(line["payload"]["data"]);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), (Json{{"downloaded_bytes", content.size()},
                                   {"model_id", "m"},
                                   {"progress", 100.0},
                                   {"total_bytes", content.size()}}));
  EXPECT_TRUE(progress.back()["progress"].is_number_float());

  // Stalled after 1 MiB: the cancel ends it without waiting for the stall bound.
  const fs::path stalled = home.root() / "library" / "stalled.pth";
  const int fetch = driver.send("fetch_model_file", {{"modelId", "s"},
                                                     {"url", server.url("/stalled.pth")},
                                                     {"destination", stalled.string()},
                                                     {"sha256", sha256_hex(content)},
                                                     {"size", content.size()}});
  const fs::path partial = home.root() / "library" / "stalled.pth.part";
  auto partial_size = [&] {
    std::error_code ec;
    const auto size = fs::file_size(partial, ec);
    return ec ? 0 : size;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (partial_size() != (1u << 20) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Not an assertion: the transfer must be cancelled whatever happened.
  EXPECT_EQ(partial_size(), 1u << 20);
  EXPECT_EQ(driver.call("cancel_fetch", {{"modelId", "other"}}).value("err", ""),
            "that model is not being downloaded");
  EXPECT_EQ(driver.call("cancel_fetch", {{"modelId", "s"}}).value("ok", Json("missing")), Json());
  Json cancelled;
  ASSERT_TRUE(driver.wait_for([&](const Json& l) {
    if (l.value("id", 0) != fetch) return false;
    cancelled = l;
    return true;
  }));
  EXPECT_EQ(cancelled.value("err", ""), "download cancelled");
  EXPECT_FALSE(fs::exists(stalled));
  EXPECT_EQ(partial_size(), 1u << 20);
  EXPECT_EQ(server.plain_connections(), 0u);
}

}  // namespace
}  // namespace brivane
