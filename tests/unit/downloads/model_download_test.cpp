#include "downloads/model_download.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/snapshot.h"
#include "base/sha256.h"
#include "json/record.h"
#include "support/download_fixture.h"

namespace brivane {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::Fault;

constexpr const char* kUnsafe = "model catalog contains an unsafe filename";

using testing::bytes_of;
using testing::kMiB;
using testing::size_or_zero;

// Waits for `ready` with a generous deadline; false when it never came.
bool eventually(const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string text_of(const Status& status) {
  return status ? "" : format_app_error(status.error());
}

class ModelDownloadTest : public testing::DownloadTest {
 public:  // the refusal table's cases act on the fixture
  void SetUp() override {
    testing::DownloadTest::SetUp();
    auto catalog = lock_state(state_->catalog);
    ASSERT_TRUE(catalog.has_value());
    (*catalog)->models.clear();
    (*catalog)->video_models.clear();
    seams_.client.extra_ca_file = server_.ca_file();
    seams_.transfer.retry_wait_unit = std::chrono::milliseconds(10);
    seams_.edit_models = [this](const AppPaths&) -> Result<std::vector<EditModel>> {
      ++edit_loads_;
      return edit_models_;
    };
  }

  // A model file the server serves at /<name>.
  ModelFile offer(const std::string& name, const std::string& content) {
    server_.serve("/" + name, content);
    return {"weights", name, content.size(), sha256_hex(content), server_.url("/" + name)};
  }

  CatalogModel& add_image(const std::string& id, const ModelFile& file) {
    CatalogModel model;
    model.model_id = id;
    model.filename = file.filename;
    model.size_bytes = file.size_bytes;
    model.sha256 = file.sha256;
    model.download_url = file.download_url;
    model.automated_download_allowed = true;
    auto catalog = lock_state(state_->catalog);
    (*catalog)->models.push_back(model);
    return (*catalog)->models.back();
  }

  void add_video(const std::string& id, const std::string& family, std::vector<ModelFile> files) {
    CatalogVideoModel model;
    model.model_id = id;
    model.family = family;
    model.files = std::move(files);
    model.automated_download_allowed = true;
    (*lock_state(state_->catalog))->video_models.push_back(model);
  }

  Status download(const std::string& id, bool accepted = false) {
    return download_model(*state_, app_, id, accepted, seams_);
  }

  // "worker-message:TYPE" or the event's name, for every event so far.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& r : app_.records()) {
      if (!r.contains("event")) continue;
      if (r["event"] == "worker-message")
        out.push_back("worker-message:" + r["payload"]["type"].get<std::string>());
      else
        out.push_back(r["event"]);
    }
    return out;
  }

  std::vector<Json> messages(const std::string& type) const {
    std::vector<Json> out;
    for (const auto& r : app_.records())
      if (r.value("event", "") == "worker-message" && r["payload"]["type"] == type)
        out.push_back(r["payload"]["data"]);
    return out;
  }

  RuntimeStatus runtime() const { return **lock_state(state_->runtime); }
  std::size_t registered() const { return (*lock_state(state_->active_downloads))->size(); }
  DownloadSeams seams_;
  std::vector<EditModel> edit_models_;
  int edit_loads_ = 0;
};

// A run that succeeds announces itself, reports each progress step, completes, and leaves the
// model installed in the snapshot.
TEST_F(ModelDownloadTest, DownloadsAnImageModelAndMarksItInstalled) {
  const std::string content = bytes_of(6 * kMiB);
  add_image("img", offer("img.pth", content));
  ASSERT_EQ(text_of(download("img")), "");

  EXPECT_EQ(testing::read_bytes(models() / "img.pth"), content);
  EXPECT_EQ(events(),
            (std::vector<std::string>{"worker-message:download-started", "state-changed",
                                      "worker-message:download-progress", "state-changed",
                                      "worker-message:download-progress", "state-changed",
                                      "worker-message:download-completed", "state-changed"}));
  EXPECT_EQ(messages("download-started"), (std::vector<Json>{Json{{"model_id", "img"}}}));
  EXPECT_EQ(messages("download-completed"), (std::vector<Json>{Json{{"model_id", "img"}}}));
  const auto progress = messages("download-progress");
  EXPECT_EQ(progress.back()["downloaded_bytes"], content.size());
  EXPECT_EQ(progress.back()["total_bytes"], content.size());

  const RuntimeStatus status = runtime();
  EXPECT_EQ(status.download_model_id, "");
  EXPECT_EQ(status.download_progress, 100.0);
  EXPECT_EQ(status.status_title, "Model ready");
  EXPECT_EQ(status.status_detail, "Checksum verification succeeded.");
  EXPECT_EQ(registered(), 0u);
  for (const auto& r : app_.records()) EXPECT_FALSE(r.contains("notify")) << r.dump();

  auto snapshot = build_snapshot(*state_);
  ASSERT_TRUE(snapshot.has_value());
  ASSERT_EQ(snapshot->catalog.models.size(), 1u);
  EXPECT_TRUE(snapshot->catalog.models[0].installed);
  EXPECT_EQ(snapshot->catalog.models[0].installed_path, (models() / "img.pth").string());
}

TEST_F(ModelDownloadTest, AFailureIsReportedWithTheSameTextEverywhere) {
  ModelFile file = offer("bad.pth", bytes_of(kMiB));
  file.sha256 = sha256_hex("something else");
  add_image("bad", file);
  const Status result = download("bad");
  const std::string text = "download checksum mismatch; the untrusted partial file was removed";
  EXPECT_EQ(text_of(result), text);

  EXPECT_EQ(runtime().status_title, "Download failed");
  EXPECT_EQ(runtime().status_detail, text);
  EXPECT_EQ(runtime().download_progress, 0.0);
  EXPECT_EQ(runtime().download_model_id, "");
  EXPECT_EQ(messages("download-failed"),
            (std::vector<Json>{Json{{"error_message", text}, {"model_id", "bad"}}}));
  // The data's keys go out sorted.
  EXPECT_NE(app_.lines()[app_.lines().size() - 2].find(R"("data":{"error_message":")" + text +
                                                       R"(","model_id":"bad"})"),
            std::string::npos);
  EXPECT_EQ(events().back(), "state-changed");
  EXPECT_EQ(registered(), 0u);
}

// A refusal before the registration leaves no event, no runtime change and no registry entry.
TEST_F(ModelDownloadTest, RefusalsChangeNothing) {
  add_image("free", offer("free.pth", bytes_of(1000)));
  add_image("manual", offer("manual.pth", bytes_of(1000))).automated_download_allowed = false;
  add_image("licensed", offer("licensed.pth", bytes_of(1000))).terms_acceptance_required = true;
  const auto none = [](AppState&) {};
  const auto active = [](const std::string& id) {
    return [id](AppState& s) {
      (*lock_state(s.active_downloads))->emplace(id, std::make_shared<std::atomic<bool>>(false));
    };
  };
  struct Case {
    const char* name;
    std::function<void(AppState&)> arrange;
    std::function<Status(ModelDownloadTest&)> act;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"unknown id", none, [](auto& t) { return t.download("nothing", true); },
       "unknown model identifier"},
      {"manual download, terms accepted", none, [](auto& t) { return t.download("manual", true); },
       "this model requires a manual upstream download because its terms are unclear"},
      {"licence not accepted", none, [](auto& t) { return t.download("licensed", false); },
       "review and accept the model-specific license before downloading"},
      {"update installing", [](AppState& s) { s.update_state.update_installing = true; },
       [](auto& t) { return t.download("free"); }, "An update is being installed"},
      {"another model active", active("licensed"), [](auto& t) { return t.download("free"); },
       "another model download is already active"},
      {"same model active", active("free"), [](auto& t) { return t.download("free"); },
       "another model download is already active"},
      {"editing list unreadable", none,
       [](auto& t) {
         t.seams_.edit_models = [](const AppPaths&) -> Result<std::vector<EditModel>> {
           return fail(AppError::json("expected value at line 1 column 1"));
         };
         return t.download("nothing");
       },
       "invalid JSON: expected value at line 1 column 1"},
      {"cancel of a model not running", active("licensed"),
       [](auto& t) { return cancel_download(*t.state_, "free"); },
       "that model is not being downloaded"},
      {"cancel with none running", none, [](auto& t) { return cancel_download(*t.state_, "free"); },
       "that model is not being downloaded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (*lock_state(state_->active_downloads))->clear();
    state_->update_state.update_installing = false;
    c.arrange(*state_);
    const auto before_downloads = **lock_state(state_->active_downloads);
    const std::string before_runtime = json::to_json(runtime());
    const std::size_t before_records = app_.records().size();

    EXPECT_EQ(text_of(c.act(*this)), c.error);
    EXPECT_EQ(**lock_state(state_->active_downloads), before_downloads);
    for (const auto& [id, flag] : before_downloads) EXPECT_FALSE(flag->load()) << id;
    EXPECT_EQ(json::to_json(runtime()), before_runtime);
    EXPECT_EQ(app_.records().size(), before_records);
  }
  EXPECT_EQ(server_.requests().size(), 0u);
}

TEST_F(ModelDownloadTest, ACancelPausesTheDownloadAndTheNextRunResumes) {
  const std::string content = bytes_of(3 * kMiB);
  add_image("slow", offer("slow.pth", content));
  server_.push_fault("/slow.pth", Fault::stall(kMiB));
  auto run = std::async(std::launch::async, [this] { return download("slow"); });
  const fs::path partial = models() / "slow.pth.part";
  ASSERT_TRUE(eventually([&] { return size_or_zero(partial) == kMiB; }));
  EXPECT_EQ(text_of(cancel_download(*state_, "other")), "that model is not being downloaded");
  ASSERT_EQ(text_of(cancel_download(*state_, "slow")), "");
  EXPECT_EQ(text_of(run.get()), "download cancelled");

  const RuntimeStatus status = runtime();
  EXPECT_EQ(status.status_title, "Download paused");
  EXPECT_EQ(status.status_detail, "The verified download can resume later.");
  EXPECT_EQ(status.download_progress, 0.0);
  EXPECT_EQ(status.download_model_id, "");
  const auto seen = events();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[seen.size() - 2], "worker-message:download-cancelled");
  EXPECT_EQ(seen.back(), "state-changed");
  EXPECT_EQ(messages("download-cancelled"), (std::vector<Json>{Json{{"model_id", "slow"}}}));
  EXPECT_EQ(text_of(cancel_download(*state_, "slow")), "that model is not being downloaded");
  EXPECT_EQ(size_or_zero(partial), kMiB);

  ASSERT_EQ(text_of(download("slow")), "");
  EXPECT_EQ(testing::read_bytes(models() / "slow.pth"), content);
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].range, "bytes=1048576-");
  EXPECT_EQ(runtime().status_title, "Model ready");
}

TEST_F(ModelDownloadTest, SimultaneousCallsRegisterExactlyOne) {
  add_image("held", offer("held.pth", bytes_of(kMiB)));
  Fault hold;
  hold.stall_before_head = true;
  server_.push_fault("/held.pth", hold);
  constexpr int kCalls = 8;
  std::mutex mutex;
  std::condition_variable changed;
  bool go = false;
  std::vector<std::string> results;
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&] {
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return go; });
      }
      const std::string text = text_of(download("held"));
      std::lock_guard lock(mutex);
      results.push_back(text);
      changed.notify_all();
    });
  }
  {
    std::lock_guard lock(mutex);
    go = true;
    changed.notify_all();
  }
  {
    // The losers answer at once; the one registered run waits on the stalled server.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60),
                                 [&] { return results.size() == kCalls - 1; }));
  }
  EXPECT_EQ(registered(), 1u);
  ASSERT_EQ(text_of(cancel_download(*state_, "held")), "");
  for (auto& t : threads) t.join();

  int refused = 0, cancelled = 0;
  for (const auto& r : results) {
    refused += r == "another model download is already active";
    cancelled += r == "download cancelled";
  }
  EXPECT_EQ(refused, kCalls - 1);
  EXPECT_EQ(cancelled, 1);
  EXPECT_EQ(messages("download-started").size(), 1u);
  EXPECT_EQ(registered(), 0u);
}

TEST_F(ModelDownloadTest, ACancelAfterTheLastFileIsInstalledStillEndsReady) {
  add_image("img", offer("img.pth", bytes_of(kMiB)));
  Status cancel_answer = fail(AppError::config("not called"));
  // The rename that installs the file is the transfer's last step.
  seams_.transfer.rename = [&](const fs::path& from, const fs::path& to) -> Status {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) return fail(AppError::io(ec.message()));
    cancel_answer = cancel_download(*state_, "img");
    return {};
  };
  ASSERT_EQ(text_of(download("img")), "");
  EXPECT_EQ(text_of(cancel_answer), "");
  EXPECT_EQ(runtime().status_title, "Model ready");
  EXPECT_EQ(messages("download-completed").size(), 1u);
  EXPECT_TRUE(messages("download-cancelled").empty());
}

TEST_F(ModelDownloadTest, MultiFileModelsShareTheirFamilyFilesAndCountTheWholeModel) {
  const ModelFile shared = offer("shared.bin", bytes_of(2 * kMiB, 2));
  const ModelFile first = offer("first.bin", bytes_of(kMiB, 3));
  const ModelFile second = offer("second.bin", bytes_of(3 * kMiB, 4));
  add_video("first", "fam", {shared, first});
  add_video("second", "fam", {shared, second});
  ASSERT_EQ(text_of(download("first")), "");
  struct stat before {};
  ASSERT_EQ(::stat((models() / "fam" / "shared.bin").c_str(), &before), 0);
  const std::size_t first_progress = messages("download-progress").size();

  ASSERT_EQ(text_of(download("second")), "");
  EXPECT_EQ(server_.count_requests("/shared.bin"), 1u);
  struct stat after {};
  ASSERT_EQ(::stat((models() / "fam" / "shared.bin").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(size_or_zero(models() / "fam" / "second.bin"), 3 * kMiB);

  // The second model's progress starts after the shared file and ends at its whole size.
  const auto progress = messages("download-progress");
  ASSERT_GT(progress.size(), first_progress);
  for (std::size_t i = first_progress; i < progress.size(); ++i) {
    EXPECT_EQ(progress[i]["total_bytes"], 5 * kMiB);
    EXPECT_GT(progress[i]["downloaded_bytes"].get<std::uint64_t>(), 2 * kMiB);
  }
  EXPECT_EQ(progress.back()["downloaded_bytes"], 5 * kMiB);
  EXPECT_EQ(progress.back()["progress"], 100.0);
}

TEST_F(ModelDownloadTest, AFailedSecondFileKeepsTheFirstAndTheRerunCountsIt) {
  const std::string one = bytes_of(kMiB, 5), two = bytes_of(kMiB, 6);
  const ModelFile a = offer("a.bin", one);
  const ModelFile b = offer("b.bin", two);
  server_.serve("/b.bin", bytes_of(kMiB, 7));  // not what the catalog lists
  add_video("vid", "pair", {a, b});
  EXPECT_EQ(text_of(download("vid")),
            "download checksum mismatch; the untrusted partial file was removed");
  EXPECT_EQ(testing::read_bytes(models() / "pair" / "a.bin"), one);
  EXPECT_FALSE(fs::exists(models() / "pair" / "b.bin"));
  const std::size_t failed_progress = messages("download-progress").size();

  server_.serve("/b.bin", two);
  ASSERT_EQ(text_of(download("vid")), "");
  EXPECT_EQ(server_.count_requests("/a.bin"), 1u);
  EXPECT_EQ(testing::read_bytes(models() / "pair" / "b.bin"), two);
  const auto progress = messages("download-progress");
  ASSERT_GT(progress.size(), failed_progress);
  for (std::size_t i = failed_progress; i < progress.size(); ++i)
    EXPECT_GT(progress[i]["downloaded_bytes"].get<std::uint64_t>(), kMiB);
  EXPECT_EQ(progress.back()["downloaded_bytes"], 2 * kMiB);
}

// Names are checked where they are used: each refusal comes after the announcement.
TEST_F(ModelDownloadTest, UnsafeNamesFailAfterTheStart) {
  const ModelFile good = offer("good.bin", bytes_of(1000, 8));
  ModelFile bad_image = offer("x.bin", bytes_of(1000, 9));
  bad_image.filename = "../escape.bin";
  ModelFile bad_later = good;
  bad_later.filename = "sub/later.bin";
  add_video("bad-family", "..", {good});
  add_video("bad-later", "fam", {good, bad_later});
  add_image("bad-image", bad_image);
  const std::vector<std::string> started = {"worker-message:download-started", "state-changed"};
  const std::vector<std::string> failed = {"worker-message:download-failed", "state-changed"};
  const std::vector<std::string> fetched = {"worker-message:download-progress", "state-changed"};
  struct Case {
    const char* id;
    std::vector<std::vector<std::string>> events;
  };
  for (const Case& c : std::vector<Case>{{"bad-family", {started, failed}},
                                         {"bad-later", {started, fetched, failed}},
                                         {"bad-image", {started, failed}}}) {
    SCOPED_TRACE(c.id);
    const std::size_t before = events().size();
    EXPECT_EQ(text_of(download(c.id)), kUnsafe);
    std::vector<std::string> seen = events();
    seen.erase(seen.begin(), seen.begin() + static_cast<long>(before));
    std::vector<std::string> expected;
    for (const auto& part : c.events) expected.insert(expected.end(), part.begin(), part.end());
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(messages("download-failed").back(),
              (Json{{"error_message", kUnsafe}, {"model_id", c.id}}));
    EXPECT_EQ(runtime().status_title, "Download failed");
    EXPECT_EQ(runtime().status_detail, kUnsafe);
  }
  // The unsafe family stopped before any file; the file before the unsafe name stays.
  EXPECT_EQ(server_.count_requests("/good.bin"), 1u);
  // The file before the unsafe name was installed and stays.
  EXPECT_EQ(size_or_zero(models() / "fam" / "good.bin"), 1000u);
  EXPECT_EQ(server_.count_requests("/x.bin"), 0u);
  EXPECT_FALSE(fs::exists(models().parent_path() / "escape.bin"));
}

TEST_F(ModelDownloadTest, FindsImagesBeforeVideosAndEditingModelsLast) {
  const ModelFile image = offer("dual.pth", bytes_of(1000, 10));
  const ModelFile video = offer("dual-video.bin", bytes_of(1000, 11));
  add_image("dual", image);
  add_video("dual", "dual-family", {video});
  EditModel edit;
  edit.model_id = "edit-only";
  edit.family = "edit-family";
  edit.files = {offer("edit.bin", bytes_of(1000, 12))};
  edit.automated_download_allowed = true;
  edit_models_ = {edit};

  ASSERT_EQ(text_of(download("dual")), "");
  EXPECT_TRUE(fs::exists(models() / "dual.pth"));
  EXPECT_FALSE(fs::exists(models() / "dual-family"));
  EXPECT_EQ(edit_loads_, 0);

  ASSERT_EQ(text_of(download("edit-only")), "");
  EXPECT_EQ(edit_loads_, 1);
  EXPECT_EQ(size_or_zero(models() / "edit-family" / "edit.bin"), 1000u);

  // An editing model's terms are applied like the others'.
  edit_models_[0].terms_acceptance_required = true;
  EXPECT_EQ(text_of(download("edit-only")),
            "review and accept the model-specific license before downloading");
}

TEST_F(ModelDownloadTest, AnAllValidModelMakesNoRequestAndNoProgress) {
  const std::string a = bytes_of(1000, 13), b = bytes_of(2000, 14);
  const ModelFile fa = offer("a.bin", a), fb = offer("b.bin", b);
  testing::write_bytes(models() / "ready" / "a.bin", a);
  testing::write_bytes(models() / "ready" / "b.bin", b);
  add_video("ready", "ready", {fa, fb});
  ASSERT_EQ(text_of(download("ready")), "");
  EXPECT_EQ(server_.requests().size(), 0u);
  EXPECT_EQ(events(),
            (std::vector<std::string>{"worker-message:download-started", "state-changed",
                                      "worker-message:download-completed", "state-changed"}));
  EXPECT_EQ(runtime().status_title, "Model ready");
  EXPECT_EQ(runtime().download_progress, 100.0);
}

// A kill during an earlier install left the replaced copy of a file that is in place now: the
// next download of the model removes it, also for a file it does not fetch again.
TEST_F(ModelDownloadTest, TheNextDownloadRemovesAStaleReplacedCopyOfEveryFile) {
  const std::string a = bytes_of(1000, 15), b = bytes_of(2000, 16);
  const ModelFile fa = offer("a.bin", a), fb = offer("b.bin", b);
  testing::write_bytes(models() / "pair" / "a.bin", a);
  testing::write_bytes(models() / "pair" / "a.bin.replaced", "the replaced a");
  testing::write_bytes(models() / "pair" / "b.bin.replaced", "the replaced b");
  add_video("pair", "pair", {fa, fb});
  const ModelFile image = offer("image.pth", bytes_of(1500, 17));
  add_image("image", image);
  testing::write_bytes(models() / "image.pth", bytes_of(1500, 17));
  testing::write_bytes(models() / "image.pth.replaced", "the replaced image");

  ASSERT_EQ(text_of(download("pair")), "");
  ASSERT_EQ(text_of(download("image")), "");
  EXPECT_EQ(server_.count_requests("/a.bin"), 0u);
  EXPECT_EQ(server_.count_requests("/b.bin"), 1u);
  EXPECT_EQ(server_.count_requests("/image.pth"), 0u);
  for (const char* name : {"pair/a.bin.replaced", "pair/b.bin.replaced", "image.pth.replaced"})
    EXPECT_FALSE(fs::exists(models() / name)) << name;
  EXPECT_EQ(testing::read_bytes(models() / "pair" / "a.bin"), a);
  EXPECT_EQ(testing::read_bytes(models() / "pair" / "b.bin"), b);
}

// A download that registers the moment the previous run's entry goes keeps its own status: the
// ending run has written its outcome before it lets go of the slot.
TEST_F(ModelDownloadTest, TheNextDownloadKeepsItsStatusWhenTheSlotFrees) {
  add_image("first", offer("first.pth", bytes_of(kMiB, 15)));
  add_image("next", offer("next.pth", bytes_of(kMiB, 16)));
  Fault hold;
  hold.stall_before_head = true;
  server_.push_fault("/next.pth", hold);

  std::atomic<bool> saw_entry{false};
  std::string status_when_freed;
  std::future<Status> next;
  std::thread watcher([&] {
    // Holds the runtime lock for a stretch of looks at the registry at a time: an entry that
    // goes while it is held shows whether the run wrote its outcome before letting go.
    bool freed = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!freed && std::chrono::steady_clock::now() < deadline) {
      auto status = lock_state(state_->runtime);
      for (int look = 0; look < 1000 && !freed; ++look) {
        if (!(*lock_state(state_->active_downloads))->empty()) {
          saw_entry = true;
        } else if (saw_entry) {
          freed = true;
          status_when_freed = (*status)->status_title + "|" + (*status)->download_model_id;
        }
      }
    }
    if (freed) next = std::async(std::launch::async, [this] { return download("next"); });
  });
  const Status first = download("first");
  watcher.join();
  ASSERT_EQ(text_of(first), "");
  ASSERT_TRUE(saw_entry.load());
  EXPECT_EQ(status_when_freed, "Model ready|");

  ASSERT_TRUE(next.valid());
  ASSERT_TRUE(eventually([&] { return server_.count_requests("/next.pth") == 1; }));
  EXPECT_EQ(runtime().download_model_id, "next");
  EXPECT_EQ(runtime().status_title, "Downloading model");
  ASSERT_EQ(text_of(cancel_download(*state_, "next")), "");
  EXPECT_EQ(text_of(next.get()), "download cancelled");
}

}  // namespace
}  // namespace brivane
