// One file's transfer through the headless driver's test seams, against a local HTTPS server
// whose authority the driver is told to trust.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "catalog/catalog_records.h"
#include "fakes/https_server.h"
#include "support/driver_process.h"
#include "support/temp_folders.h"

namespace brivane {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// These tests download generated bytes from a local server and compare the answers to calls, the
// event lines, the files on disk and the ranges the server was asked for. Faults break off or
// stall a first transfer after 1 MiB, which leaves a ".part" file that a later request continues.
// The first test names the URL, digest and destination itself, while the others write a catalog
// file before starting the driver and download by model id. Calls that will be cancelled are sent
// without waiting, and their answers are matched by id afterwards.
std::string content_of(std::size_t size) {
  std::string s(size, '\0');
  // A byte depends only on its position: byte 0 is 0, byte 1 is 187. Bytes 1 MiB apart differ in
  // their top bit, so a resume that appended the start of the file at the 1 MiB mark would not
  // compare equal.
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 2654435761u) >> 13);
  return s;
}

// Binary mode keeps the bytes unchanged. A file that cannot be opened reads as an empty string, so
// a missing download shows up as a failed comparison.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(DownloadDriverTest, FetchesResumesAndCancelsThroughTheDriver) {
  testing::TempHome home;
  testing::HttpsServer server;
  // At 6 MiB the content is well beyond the 1 MiB at which both faults strike, so there is a
  // remainder to resume or to cancel.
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
  // Success is an "ok" that is null. The default is a string so that an answer with no "ok" at all
  // does not compare equal to null.
  EXPECT_EQ(answer.value("ok", Json("missing")), Json()) << answer.dump();
  EXPECT_EQ(read_all(destination), content);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Ranges count from zero, so after 1 MiB, which is bytes 0 to 1048575, the next byte wanted is
  // 1048576.
  EXPECT_EQ(requests[1].range, "bytes=1048576-");

  std::vector<Json> progress;
  for (const auto& line : driver.lines())
    if (line.value("event", "") == "worker-message" &&
        line["payload"]["type"] == "download-progress")
      progress.push_back(line["payload"]["data"]);
  // Taking the last element of an empty vector is undefined, so the test must stop here when no
  // progress was reported.
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), (Json{{"downloaded_bytes", content.size()},
                                   {"model_id", "m"},
                                   {"progress", 100.0},
                                   {"total_bytes", content.size()}}));
  // The comparison above treats 100 and 100.0 as equal, so the type of the number needs a check of
  // its own.
  EXPECT_TRUE(progress.back()["progress"].is_number_float());

  // Stalled after 1 MiB: the cancel ends it without waiting for the stall bound.
  const fs::path stalled = home.root() / "library" / "stalled.pth";
  // Sent without waiting, because this call is answered only when the transfer ends. The id is
  // kept to recognise that answer later.
  const int fetch = driver.send("fetch_model_file", {{"modelId", "s"},
                                                     {"url", server.url("/stalled.pth")},
                                                     {"destination", stalled.string()},
                                                     {"sha256", sha256_hex(content)},
                                                     {"size", content.size()}});
  const fs::path partial = home.root() / "library" / "stalled.pth.part";
  // The overload with an error code keeps a file that does not exist yet from throwing. On failure
  // the returned size is meaningless, so it is replaced with 0.
  auto partial_size = [&] {
    std::error_code ec;
    const auto size = fs::file_size(partial, ec);
    return ec ? 0 : size;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Reaching exactly 1 MiB means the transfer has arrived at the stall, so the cancel below meets
  // a running download with a known amount on disk. The deadline lets the test go on to report a
  // size that is not reached.
  while (partial_size() != (1u << 20) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Not an assertion: the transfer must be cancelled whatever happened.
  EXPECT_EQ(partial_size(), 1u << 20);
  // A cancel for another id is refused and must leave the running transfer alone, which the
  // successful cancel after it confirms.
  EXPECT_EQ(driver.call("cancel_fetch", {{"modelId", "other"}}).value("err", ""),
            "that model is not being downloaded");
  EXPECT_EQ(driver.call("cancel_fetch", {{"modelId", "s"}}).value("ok", Json("missing")), Json());
  Json cancelled;
  // Two answers belong to a cancel: the cancel's own, checked above, and the one to the fetch,
  // which is awaited here. Lines without an id count as 0 and are passed over.
  ASSERT_TRUE(driver.wait_for([&](const Json& l) {
    if (l.value("id", 0) != fetch) return false;
    cancelled = l;
    return true;
  }));
  EXPECT_EQ(cancelled.value("err", ""), "download cancelled");
  EXPECT_FALSE(fs::exists(stalled));
  // The cancel keeps the partial file at its full 1 MiB and puts nothing under the final name.
  EXPECT_EQ(partial_size(), 1u << 20);
  EXPECT_EQ(server.plain_connections(), 0u);
}

// The built-in catalog's document with its models replaced by test models (each built from
// the first built-in one of its kind, so every other field reads as the built-in ones do).
struct TestCatalog {
  // The members are initialised in this order: the document first, then the two templates as
  // copies of its entries. Being copies, they survive the constructor emptying both lists.
  Json doc = Json::parse(std::string(builtin_catalog_text()));
  Json image_template = doc["models"][0];
  Json video_template = doc["video_models"][0];

  TestCatalog() {
    doc["models"] = Json::array();
    doc["video_models"] = Json::array();
  }
  // Size and digest are computed from the content, so the entry matches a server that serves the
  // same bytes and a file on disk that holds them.
  void image(const std::string& id, const std::string& filename, const std::string& content,
             const std::string& url) {
    Json m = image_template;
    m["model_id"] = id;
    m["filename"] = filename;
    m["size_bytes"] = content.size();
    m["sha256"] = sha256_hex(content);
    m["download_url"] = url;
    // With these two flags a model can be downloaded although the tests pass false for the
    // accepted terms, whatever the template says.
    m["automated_download_allowed"] = true;
    m["terms_acceptance_required"] = false;
    doc["models"].push_back(m);
  }
  // The whole file list of the template is replaced, so sizes, digests and URLs come from the
  // caller's entries rather than from the built-in model.
  void video(const std::string& id, const std::string& family, Json files) {
    Json m = video_template;
    m["model_id"] = id;
    m["family"] = family;
    m["files"] = std::move(files);
    m["automated_download_allowed"] = true;
    m["terms_acceptance_required"] = false;
    doc["video_models"].push_back(m);
  }
};

Json model_file(const std::string& filename, const std::string& content, const std::string& url) {
  return {{"role", "weights"},
          {"filename", filename},
          {"size_bytes", content.size()},
          {"sha256", sha256_hex(content)},
          {"download_url", url}};
}

// The pointer refers into the list given and is valid only while that list exists unchanged, so
// callers keep the snapshot in a variable first. An id that is not listed gives null.
const Json* find_model(const Json& list, const std::string& id) {
  for (const auto& m : list)
    if (m["model_id"] == id) return &m;
  return nullptr;
}

TEST(DownloadDriverTest, DownloadsCatalogModelsFromATestCatalog) {
  testing::TempHome home;
  testing::HttpsServer server;
  const fs::path models = home.data_dir().parent_path() / "models";
  const std::string image = content_of(5 << 20), slow = content_of(3 << 20);
  const std::string shared = content_of(1 << 20) + "s", own = content_of(2 << 20) + "o";
  const std::string present = "already here";
  server.serve("/image.pth", image);
  server.serve("/slow.pth", slow);
  server.push_fault("/slow.pth", testing::Fault::stall(1 << 20));
  server.serve("/shared.bin", shared);
  server.serve("/own.bin", own);
  TestCatalog catalog;
  catalog.image("t-image", "image.pth", image, server.url("/image.pth"));
  catalog.image("t-slow", "slow.pth", slow, server.url("/slow.pth"));
  // This URL is not set up on the server. The model's file is placed on disk below, and the test
  // ends by checking that it was not requested.
  catalog.image("t-present", "present.pth", present, server.url("/present.pth"));
  catalog.video("t-video", "tfam",
                Json::array({model_file("shared.bin", shared, server.url("/shared.bin")),
                             model_file("own.bin", own, server.url("/own.bin"))}));
  const fs::path catalog_file = home.root() / "catalog.json";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the driver is started with it.
  std::ofstream(catalog_file) << catalog.doc.dump();
  fs::create_directories(models);
  std::ofstream(models / "present.pth") << present;

  testing::DriverProcess driver(
      {"--trust-ca", server.ca_file().string(), "--catalog", catalog_file.string()});
  auto snapshot = [&] { return driver.call("get_snapshot", Json::object()).value("ok", Json()); };
  // The test catalog took the built-in one's place, with the flags of what is on disk.
  Json before = snapshot();
  ASSERT_EQ(before["catalog"]["models"].size(), 3u) << before.dump();
  EXPECT_FALSE((*find_model(before["catalog"]["models"], "t-image"))["installed"].get<bool>());
  EXPECT_TRUE((*find_model(before["catalog"]["models"], "t-present"))["installed"].get<bool>());

  // The download's messages, each with the "state-changed" that follows it; the engine's own
  // messages and their refreshes interleave and are left out.
  auto types_since = [&](std::size_t from) {
    std::vector<std::string> seen;
    // Set by a download message and cleared by the first refresh after it. A download message, a
    // refresh, an engine message and another refresh thus give only the first two.
    bool after_download = false;
    const auto lines = driver.lines();
    for (std::size_t i = from; i < lines.size(); ++i) {
      if (!lines[i].contains("event")) continue;
      if (lines[i]["event"] == "worker-message") {
        const std::string type = lines[i]["payload"]["type"];
        if (!type.starts_with("download-")) continue;
        seen.push_back(type);
        after_download = true;
      } else if (lines[i]["event"] == "state-changed" && after_download) {
        seen.push_back("state-changed");
        after_download = false;
      }
    }
    return seen;
  };

  // Lines are only counted here, so the check below starts with those that arrive after this point
  // and leaves out the messages of the start.
  std::size_t mark = driver.lines().size();
  Json answer = driver.call("download_model", {{"modelId", "t-image"}, {"acceptedTerms", false}});
  EXPECT_EQ(answer.value("ok", Json("missing")), Json()) << answer.dump();
  EXPECT_EQ(types_since(mark),
            (std::vector<std::string>{"download-started", "state-changed", "download-progress",
                                      "state-changed", "download-progress", "state-changed",
                                      "download-completed", "state-changed"}));
  Json after = snapshot();
  // A reference into the snapshot held by the variable, so it must not be used once that variable
  // is assigned again further down.
  const Json& installed = *find_model(after["catalog"]["models"], "t-image");
  EXPECT_TRUE(installed["installed"].get<bool>());
  EXPECT_EQ(installed["installed_path"], (models / "image.pth").string());
  EXPECT_EQ(after["runtime"]["status_title"], "Model ready");
  EXPECT_EQ(after["runtime"]["download_progress"], 100.0);

  // One call fetches both files of the model into a folder named after its family, and the model
  // counts as installed afterwards.
  answer = driver.call("download_model", {{"modelId", "t-video"}, {"acceptedTerms", false}});
  EXPECT_EQ(answer.value("ok", Json("missing")), Json()) << answer.dump();
  EXPECT_EQ(read_all(models / "tfam" / "shared.bin"), shared);
  EXPECT_EQ(read_all(models / "tfam" / "own.bin"), own);
  after = snapshot();
  EXPECT_TRUE((*find_model(after["catalog"]["video_models"], "t-video"))["installed"].get<bool>());

  // A running download refuses a second one, is cancelled, shows as paused and resumes.
  const int slow_call =
      driver.send("download_model", {{"modelId", "t-slow"}, {"acceptedTerms", false}});
  const fs::path partial = models / "slow.pth.part";
  auto partial_size = [&] {
    std::error_code ec;
    const auto size = fs::file_size(partial, ec);
    return ec ? 0 : size;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (partial_size() != (1u << 20) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(partial_size(), 1u << 20);
  // The refusal comes even though the model asked for is already installed, and the stalled
  // transfer goes on until it is cancelled below.
  EXPECT_EQ(driver.call("download_model", {{"modelId", "t-image"}, {"acceptedTerms", false}})
                .value("err", ""),
            "another model download is already active");
  EXPECT_EQ(driver.call("cancel_download", {{"modelId", "t-slow"}}).value("ok", Json("missing")),
            Json());
  Json cancelled;
  ASSERT_TRUE(driver.wait_for([&](const Json& l) {
    if (l.value("id", 0) != slow_call) return false;
    cancelled = l;
    return true;
  }));
  EXPECT_EQ(cancelled.value("err", ""), "download cancelled");
  after = snapshot();
  EXPECT_EQ(after["runtime"]["status_title"], "Download paused");
  EXPECT_EQ(after["runtime"]["download_model_id"], "");
  // The cancelled download is no longer active, so a second cancel gets the same refusal as a
  // model that was not being downloaded.
  EXPECT_EQ(driver.call("cancel_download", {{"modelId", "t-slow"}}).value("err", ""),
            "that model is not being downloaded");

  // The same call as before serves as the resume. The stall was used up by the first request, so
  // this one runs to the end.
  answer = driver.call("download_model", {{"modelId", "t-slow"}, {"acceptedTerms", false}});
  EXPECT_EQ(answer.value("ok", Json("missing")), Json()) << answer.dump();
  EXPECT_EQ(read_all(models / "slow.pth"), slow);
  // The server's record holds the requests for the other models too, so it is filtered by path. An
  // empty optional stands for a request without a range, here the first attempt.
  std::vector<std::optional<std::string>> slow_ranges;
  for (const auto& r : server.requests())
    if (r.path == "/slow.pth") slow_ranges.push_back(r.range);
  EXPECT_EQ(slow_ranges, (std::vector<std::optional<std::string>>{std::nullopt, "bytes=1048576-"}));
  EXPECT_EQ(server.count_requests("/present.pth"), 0u);
  EXPECT_EQ(server.plain_connections(), 0u);
}

// The application's close does not wait for a stalled download: the download is cancelled as
// the user's cancel does it, its partial file stays, the process ends and lets go of the data
// folder, and the next start resumes the file.
TEST(DownloadDriverTest, TheCloseCancelsAStalledDownloadAndTheNextStartResumesIt) {
  testing::TempHome home;
  testing::HttpsServer server;
  const fs::path models = home.data_dir().parent_path() / "models";
  const std::string content = content_of(3 << 20);
  server.serve("/slow.pth", content);
  server.push_fault("/slow.pth", testing::Fault::stall(1 << 20));
  TestCatalog catalog;
  catalog.image("t-slow", "slow.pth", content, server.url("/slow.pth"));
  const fs::path catalog_file = home.root() / "catalog.json";
  std::ofstream(catalog_file) << catalog.doc.dump();
  // Both driver processes get the same arguments, so the second finds the same catalog entry and
  // server as the first.
  const std::vector<std::string> args = {"--trust-ca", server.ca_file().string(), "--catalog",
                                         catalog_file.string()};
  const fs::path partial = models / "slow.pth.part";
  auto partial_size = [&] {
    std::error_code ec;
    const auto size = fs::file_size(partial, ec);
    return ec ? 0 : size;
  };

  {
    testing::DriverProcess driver(args);
    const int call =
        driver.send("download_model", {{"modelId", "t-slow"}, {"acceptedTerms", false}});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (partial_size() != (1u << 20) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(partial_size(), 1u << 20);
    // The driver is killed when it has not ended in 30 s.
    EXPECT_EQ(driver.finish(), (platform::ExitStatus{0, std::nullopt}));
    // The lines are searched only after the process has ended, because the answer to the
    // interrupted call is produced by the close itself.
    Json answer;
    for (const auto& line : driver.lines())
      if (line.value("id", 0) == call) answer = line;
    EXPECT_EQ(answer.value("err", ""), "download cancelled") << answer.dump();
    // Besides the answer to the call, the page must also receive the message that reports the
    // cancellation.
    bool paused = false;
    for (const auto& line : driver.lines())
      paused = paused || (line.value("event", "") == "worker-message" &&
                          line["payload"]["type"] == "download-cancelled");
    EXPECT_TRUE(paused);
  }
  // Checked between the two processes: what the second one continues from is this partial file of
  // 1048576 bytes.
  EXPECT_EQ(partial_size(), 1u << 20);
  EXPECT_FALSE(fs::exists(models / "slow.pth"));

  testing::DriverProcess driver(args);
  const Json answer =
      driver.call("download_model", {{"modelId", "t-slow"}, {"acceptedTerms", false}});
  EXPECT_EQ(answer.value("ok", Json("missing")), Json()) << answer.dump();
  EXPECT_EQ(read_all(models / "slow.pth"), content);
  std::vector<std::optional<std::string>> ranges;
  // Only one path is served in this test, so the requests need no filter: the first asks for the
  // whole file, the second for the rest from byte 1048576.
  for (const auto& r : server.requests()) ranges.push_back(r.range);
  EXPECT_EQ(ranges, (std::vector<std::optional<std::string>>{std::nullopt, "bytes=1048576-"}));
  EXPECT_EQ(driver.finish(), (platform::ExitStatus{0, std::nullopt}));
}

}  // namespace
}  // namespace brivane
