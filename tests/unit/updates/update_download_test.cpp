#include "updates/update_download.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "fakes/https_server.h"
#include "fakes/recording_app.h"
#include "updates/update_file_download.h"
#include "updates_test_support.h"

namespace brivane {
namespace {

namespace fs = std::filesystem;
using testing::Fault;
using testing::read_bytes;

constexpr std::uint64_t kMargin = 268435456;

std::string content_of(std::size_t size, char seed) {
  std::string s(size, seed);
  for (std::size_t i = 0; i < size; i += 97) s[i] = static_cast<char>(i);
  return s;
}

std::optional<std::string> no_package() {
  return std::nullopt;
}
std::optional<std::string> store_package_name() {
  return "Brivane_0.3.0.0_x64__test";
}

template <class Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The published statuses, in order, as the page receives them.
struct Published {
  std::string stage;
  std::uint64_t downloaded;
  std::string message;
};

class UpdateDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = create_app_state();
    ASSERT_TRUE(created.has_value()) << format_app_error(created.error());
    state_ = *created;
    seams_.identity.public_key = key_.public_key();
    seams_.identity.backend = "cpu";
    seams_.identity.engine_id = "engine-a";
    seams_.identity.kind = "native";
    seams_.package_name = &no_package;
    seams_.extra_ca_file = server_.ca_file();
    download_seams_.free_space = [this](const fs::path&) -> Result<std::uint64_t> { return free_; };
  }

  DownloadFile offer(const std::string& name, const std::string& content) {
    server_.serve("/" + name, content);
    return {name, server_.url("/" + name), content.size(), sha256_hex(content),
            key_.signature(content)};
  }

  // A release of the package (and an engine package, when given) that the last check found;
  // the stored status is the check's "available" with the whole size.
  void pend(const DownloadFile& package, const std::string& engine_id,
            std::optional<EngineUpdate> engine = std::nullopt, std::uint64_t unpacked_size = 1000) {
    PendingUpdate pending;
    pending.update.version = "2.0.0";
    pending.update.package_url = package.url;
    pending.update.package_signature = package.signature;
    pending.release.channel = "beta";
    pending.release.backend = "cpu";
    pending.release.kind = "native";
    pending.release.protocol = 1;
    pending.release.engine_id = engine_id;
    pending.release.size = package.size;
    pending.release.unpacked_size = unpacked_size;
    pending.release.sha256 = package.sha256;
    pending.release.engine = engine;
    pending.identity = seams_.identity;
    UpdateStatus status;
    status.channel = "beta";
    status.stage = std::string(update_stage::kAvailable);
    status.version = "2.0.0";
    status.size = package.size;
    if (needs_engine_files(pending.release, pending.identity)) {
      status.size += engine->manifest.size;
      for (const auto& part : engine->parts) status.size += part.size;
    }
    **lock_state(state_->update_state.pending_update) = std::move(pending);
    **lock_state(state_->update_state.current_update_status) = status;
  }

  EngineUpdate engine_package(const std::string& id, int parts) {
    EngineUpdate engine;
    engine.id = id;
    engine.manifest = offer("engine-manifest.json", "{\"parts\": []}");
    for (int i = 1; i <= parts; ++i)
      engine.parts.push_back(offer("engine.part" + std::to_string(i),
                                   content_of(200 * 1024, static_cast<char>('a' + i))));
    return engine;
  }

  std::string run() {
    auto done = download_update(*state_, app_, seams_, download_seams_);
    return done ? "" : format_app_error(done.error());
  }

  std::vector<Published> published() const {
    std::vector<Published> out;
    for (const auto& r : app_.records()) {
      if (r.value("event", "") != "update-status") continue;
      const auto& p = r["payload"];
      out.push_back({p["stage"], p["downloaded"], p["message"]});
    }
    return out;
  }

  fs::path folder() const { return state_->paths.data_dir / "updates"; }
  std::optional<fs::path> downloaded_update() {
    return **lock_state(state_->update_state.downloaded_update);
  }
  UpdateStatus stored_status() { return **lock_state(state_->update_state.current_update_status); }

  testing::TempHome home_;
  testing::TestKey key_;
  testing::HttpsServer server_;
  testing::RecordingApp app_;
  std::shared_ptr<AppState> state_;
  UpdateSeams seams_;
  UpdateDownloadSeams download_seams_;
  std::uint64_t free_ = std::uint64_t{1} << 40;
};

TEST_F(UpdateDownloadTest, PublishesEveryChunkAndEndsDownloadedThenReusesWithoutTraffic) {
  const std::string content = content_of(3 * 1024 * 1024, 'p');
  const DownloadFile package = offer("package", content);
  pend(package, "engine-a");

  ASSERT_EQ(run(), "");
  EXPECT_EQ(read_bytes(folder() / "application.update"), content);
  EXPECT_EQ(downloaded_update(), folder());
  EXPECT_FALSE(state_->update_state.update_busy.load());

  auto statuses = published();
  ASSERT_GT(statuses.size(), 10u);  // one per chunk between the first and the last
  EXPECT_EQ(statuses.front().stage, "downloading");
  EXPECT_EQ(statuses.front().downloaded, 0u);
  for (std::size_t i = 1; i + 1 < statuses.size(); ++i) {
    EXPECT_EQ(statuses[i].stage, "downloading");
    EXPECT_GT(statuses[i].downloaded, statuses[i - 1].downloaded);
  }
  EXPECT_EQ(statuses.back().stage, "downloaded");
  EXPECT_EQ(statuses.back().downloaded, content.size());
  EXPECT_EQ(statuses.back().message, kUpdateDownloadedMessage);
  EXPECT_EQ(stored_status().stage, "downloaded");

  // Again: the file is found valid in place, in one step, with no request.
  const std::size_t before = statuses.size();
  ASSERT_EQ(run(), "");
  EXPECT_EQ(server_.count_requests("/package"), 1u);
  statuses = published();
  ASSERT_EQ(statuses.size(), before + 3);
  EXPECT_EQ(statuses[before].downloaded, 0u);
  EXPECT_EQ(statuses[before + 1].downloaded, content.size());
  EXPECT_EQ(statuses[before + 2].stage, "downloaded");
}

TEST_F(UpdateDownloadTest, FetchesAnEnginePackageOnlyForANewEngineOfTheReleasesOwnId) {
  struct Case {
    const char* name;
    std::string release_engine;
    std::string package_id;
    bool engine_fetched;
  };
  const Case cases[] = {
      {"a new engine with its package", "engine-b", "engine-b", true},
      {"the build's engine, its own package", "engine-a", "engine-a", false},
      // Would be installed under the wrong id: the release runs with the build's engine.
      {"the build's engine, a package of another id", "engine-a", "engine-c", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder());
    const auto requests_before = server_.requests().size();
    const DownloadFile package = offer("package", "package bytes");
    pend(package, c.release_engine, engine_package(c.package_id, 2));
    ASSERT_EQ(run(), "");
    EXPECT_TRUE(fs::exists(folder() / "application.update"));
    for (const char* name : {"engine-manifest.json", "engine.part1", "engine.part2"})
      EXPECT_EQ(fs::exists(folder() / name), c.engine_fetched) << name;
    EXPECT_EQ(server_.requests().size() - requests_before, c.engine_fetched ? 4u : 1u);
  }
}

TEST_F(UpdateDownloadTest, AFailedSecondPartLeavesTheVerifiedFilesForTheNextRun) {
  const DownloadFile package = offer("package", content_of(100 * 1024, 'q'));
  pend(package, "engine-b", engine_package("engine-b", 3));
  server_.push_fault("/engine.part2", Fault::answer(404));

  EXPECT_EQ(run(), "network error: HTTP status 404 Not Found");
  EXPECT_EQ(published().back().stage, "available");
  EXPECT_EQ(published().back().message, "network error: HTTP status 404 Not Found");
  EXPECT_EQ(downloaded_update(), std::nullopt);
  for (const char* name : {"application.update", "engine-manifest.json", "engine.part1"})
    EXPECT_TRUE(fs::exists(folder() / name)) << name;
  for (const char* name : {"engine.part2", "engine.part2.partial", "engine.part3"})
    EXPECT_FALSE(fs::exists(folder() / name)) << name;

  ASSERT_EQ(run(), "");
  for (const char* path : {"/package", "/engine-manifest.json", "/engine.part1"})
    EXPECT_EQ(server_.count_requests(path), 1u) << path;
  EXPECT_EQ(server_.count_requests("/engine.part2"), 2u);
  EXPECT_EQ(server_.count_requests("/engine.part3"), 1u);
  EXPECT_EQ(downloaded_update(), folder());
}

// An engine part whose name holds a NUL after the application package's name: a clean-up that
// reached the system with it would remove the completed package. The part is refused by its
// name before anything is touched, and the package stays, byte for byte.
TEST_F(UpdateDownloadTest, APartNamedWithANulLeavesTheCompletedPackage) {
  const std::string content = content_of(100 * 1024, 'q');
  const DownloadFile package = offer("package", content);
  EngineUpdate engine = engine_package("engine-b", 2);
  engine.parts[1].name = std::string("application.update\0x", 20);
  pend(package, "engine-b", engine);

  EXPECT_EQ(run(), "Unsafe update filename");
  EXPECT_EQ(read_bytes(folder() / "application.update"), content);
  for (const char* name : {"engine-manifest.json", "engine.part1"})
    EXPECT_TRUE(fs::exists(folder() / name)) << name;
  EXPECT_EQ(published().back().stage, "available");
  EXPECT_EQ(downloaded_update(), std::nullopt);
}

TEST_F(UpdateDownloadTest, NeedsRoomForTheDownloadTheUnpackedReleaseAndTheMargin) {
  const DownloadFile package = offer("package", "package bytes");
  const std::uint64_t unpacked = 5000;
  const std::uint64_t required = package.size + unpacked + kMargin;
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    std::uint64_t free;
    std::uint64_t unpacked;
    std::string expected;
  };
  const Case cases[] = {
      {"one byte short", required - 1, unpacked, std::string(kNotEnoughSpaceForUpdate)},
      {"sum above 64 bits", max, max - package.size - kMargin + 1,
       std::string(kUpdateSizeOverflow)},
      {"exactly enough", required, unpacked, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pend(package, "engine-a", std::nullopt, c.unpacked);
    free_ = c.free;
    const std::size_t events_before = published().size();
    EXPECT_EQ(run(), c.expected);
    EXPECT_FALSE(state_->update_state.update_busy.load());
    if (!c.expected.empty()) {
      // Refused before the run: nothing published, the status as the check left it.
      EXPECT_EQ(published().size(), events_before);
      EXPECT_EQ(stored_status().stage, "available");
    }
  }
  EXPECT_EQ(downloaded_update(), folder());
}

TEST_F(UpdateDownloadTest, RefusalsBeforeTheRunPublishNothing) {
  const DownloadFile package = offer("package", "package bytes");
  struct Case {
    const char* name;
    bool store;
    bool busy;
    bool pending;
    std::string expected;
  };
  const Case cases[] = {
      {"Store-managed", true, true, true, std::string(kStoreManagedRefusal)},
      {"another operation runs", false, true, true, std::string(kUpdateOperationRunning)},
      {"no check yet", false, false, false, std::string(kCheckForUpdatesFirst)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    **lock_state(state_->update_state.pending_update) = std::nullopt;
    if (c.pending) pend(package, "engine-a");
    seams_.package_name = c.store ? &store_package_name : &no_package;
    state_->update_state.update_busy = c.busy;
    EXPECT_EQ(run(), c.expected);
    // A flag another operation holds stays taken; one this run took is given back.
    EXPECT_EQ(state_->update_state.update_busy.load(), c.busy);
  }
  EXPECT_TRUE(published().empty());
  EXPECT_EQ(server_.requests().size(), 0u);
}

TEST_F(UpdateDownloadTest, CancellationEndsTheRunAvailableButAnEarlierRequestIsForgotten) {
  const std::string content = content_of(2 * 1024 * 1024, 'c');
  const DownloadFile package = offer("package", content);
  pend(package, "engine-a");
  server_.push_fault("/package", Fault::stall(256 * 1024));

  // Asked while nothing ran: cleared when the run starts.
  state_->update_state.update_cancel_requested = true;
  auto running = std::async(std::launch::async, [this] { return run(); });
  ASSERT_TRUE(eventually([this] {
    auto statuses = published();
    return !statuses.empty() && statuses.back().downloaded > 0;
  }));
  state_->update_state.update_cancel_requested = true;
  ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(running.get(), "Update download cancelled");
  EXPECT_EQ(published().back().stage, "available");
  EXPECT_EQ(published().back().message, "Update download cancelled");
  EXPECT_FALSE(fs::exists(folder() / "application.update.partial"));
  EXPECT_FALSE(state_->update_state.update_busy.load());
}

}  // namespace
}  // namespace brivane
