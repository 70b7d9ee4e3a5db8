// Queued image jobs carried through the stand-in engine from end to end: the queue advances on
// each outcome, failures and cancellations end their jobs, and a crash mid-job restarts the
// engine.

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

#include "engine/engine_client.h"
#include "engine/worker_router.h"
#include "engine_test_support.h"
#include "fakes/recording_app.h"
#include "queue/queue_runner.h"
#include "support/temp_folders.h"

namespace brivane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::milliseconds;
using testing::eventually;
using testing::ScopedEnv;

class EngineJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    // home_ is a member, so the temporary home already exists when the state is created here.
    auto created = create_app_state();
    ASSERT_TRUE(created.has_value()) << format_app_error(created.error());
    state_ = *created;
    state_->engine_handles.config.resource_dir = testing::fake_engine_resource_dir();
    state_->engine_handles.config.timings = testing::fast_timings(milliseconds(5000));
    fs::create_directories(home_.root() / "out");
  }
  // Runs before the members are destroyed. The worker has to be gone by then, because the callback
  // inside app_ captures this fixture and uses its mutex, vector and state.
  void TearDown() override {
    shutdown_worker(*state_);
    EXPECT_TRUE(wait_for_worker_exit(*state_, std::chrono::seconds(30)));
  }

  void start(const std::string& mode) {
    // Set before start_worker so that the engine process can inherit it. The optional keeps the
    // setting alive until the fixture is destroyed.
    mode_.emplace("BRIVANE_FAKE_ENGINE_MODE", mode);
    ASSERT_TRUE(start_worker(state_, app_).has_value());
  }

  // A queued job for a new 48 x 32 image (`missing`: its file is never written).
  void queue_image(const std::string& id, bool missing = false) {
    // With `missing` the path still goes into the request and the media row, so the job is queued
    // normally and fails only once it is run.
    const fs::path image = home_.root() / (id + ".png");
    if (!missing) {
      std::vector<unsigned char> pixels(48 * 32 * 3, 90);
      // The last argument is the row stride, 48 * 3 = 144 bytes. A failed ASSERT here leaves only
      // this helper, not the calling test.
      ASSERT_NE(stbi_write_png(image.c_str(), 48, 32, 3, pixels.data(), 48 * 3), 0);
    }
    const json request =
        worker_request("job_request", {{"job_id", id},
                                       {"image_path", image.string()},
                                       {"output_path", output(id).string()},
                                       {"output_scale", 2},
                                       {"tile_size", 16},
                                       {"preview_enabled", false},
                                       {"stages", {{{"kind", "upscale"}, {"model_id", "m"}}}}});
    // One lock covers both inserts. The media row goes in first because the job row refers to it
    // by id.
    auto store = lock_state(state_->database);
    ASSERT_TRUE(insert_media(**store, "media-" + id, image.string(), id + ".png", "image"));
    ASSERT_TRUE(insert_queued_job(**store, id, "media-" + id, request.dump()));
  }
  // Must agree with the output_scale of 2 in the request. The path is only computed, so it can be
  // used to check that a file is absent.
  fs::path output(const std::string& id) { return home_.root() / "out" / (id + "_x2.png"); }

  std::string status(const std::string& id) { return job(id).status; }
  Job job(const std::string& id) {
    auto store = lock_state(state_->database);
    auto jobs = list_jobs(**store);
    EXPECT_TRUE(jobs.has_value());
    for (const auto& j : *jobs)
      if (j.id == id) return j;
    // An unknown id gives a default Job, so a polling test keeps waiting instead of crashing.
    return {};
  }
  // Returns a copy taken under the lock. Two calls are two separate snapshots and may differ while
  // the worker runs.
  RuntimeStatus runtime() { return **lock_state(state_->runtime); }
  // The forwarded messages about one job, by type, in order.
  std::vector<std::string> messages_of(const std::string& id) {
    std::vector<std::string> types;
    for (const auto& r : app_->records()) {
      // Notification records have no worker message payload, so they must be skipped before the
      // payload is indexed.
      if (r.value("event", "") != "worker-message") continue;
      const auto& data = r["payload"]["data"];
      // The type check comes first because value() throws on JSON that is not an object.
      if (data.is_object() && data.value("job_id", "") == id) types.push_back(r["payload"]["type"]);
    }
    return types;
  }
  // The job's outcome was forwarded to the page: the router passes it on only once the store,
  // the runtime status and the job's scratch folder are settled.
  bool ended(const std::string& id) {
    const auto types = messages_of(id);
    // Looks only at the last message, so progress forwarded after an outcome would make this false
    // again.
    return !types.empty() && (types.back() == "job_completed" || types.back() == "job_failed" ||
                              types.back() == "job_cancelled");
  }
  std::vector<std::string> notification_titles() {
    std::vector<std::string> titles;
    for (const auto& r : app_->records())
      if (r.contains("notify")) titles.push_back(r["notify"]["title"]);
    return titles;
  }
  // Reads the file afresh on each call, so it can be polled. The path must match the one given to
  // log_env_.
  testing::EngineLog log() { return testing::read_engine_log(home_.root() / "engine.log"); }

  // Declared before log_env_, which builds its path from it, and therefore also destroyed after
  // it.
  testing::TempHome home_;
  // Notes the stored status of the second job whenever the first one reports, to show it waits.
  std::mutex seen_mutex_;
  std::vector<std::string> second_while_first_runs_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<testing::RecordingApp> app_ =
      std::make_shared<testing::RecordingApp>([this](const json& r) {
        // Tests that queue no job-2 merely record a default status here.
        if (r.value("event", "") == "worker-message" && r["payload"]["type"] == "progress" &&
            r["payload"]["data"].value("job_id", "") == "job-1") {
          // status() locks the database while seen_mutex_ is held, so code holding the database
          // lock must not then take seen_mutex_.
          std::lock_guard lock(seen_mutex_);
          second_while_first_runs_.push_back(status("job-2"));
        }
      });
  ScopedEnv log_env_{"BRIVANE_FAKE_ENGINE_LOG", (home_.root() / "engine.log").string()};
  std::optional<ScopedEnv> delay_;
  std::optional<ScopedEnv> mode_;
};

TEST_F(EngineJobs, QueuedImagesRunOneAfterAnotherToTheirOutputs) {
  queue_image("job-1");
  queue_image("job-2");
  start("");
  // The notifications are awaited separately because ended() covers only the forwarded messages.
  ASSERT_TRUE(eventually([&] { return ended("job-2") && notification_titles().size() == 2; }))
      << status("job-1") << " " << status("job-2") << " " << runtime().status_detail;

  for (const char* id : {"job-1", "job-2"}) {
    SCOPED_TRACE(id);
    const Job done = job(id);
    EXPECT_EQ(done.progress, 100.0);
    EXPECT_EQ(done.output_path, output(id).string());
    int width = 0, height = 0, channels = 0;
    // Reads just the image header, which is enough to check that 48 x 32 at scale 2 became 96 x
    // 64.
    ASSERT_NE(stbi_info(output(id).c_str(), &width, &height, &channels), 0);
    EXPECT_EQ(width, 96);
    EXPECT_EQ(height, 64);
    auto types = messages_of(id);
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.front(), "job_started");
    EXPECT_EQ(types.back(), "job_completed");
    EXPECT_NE(std::find(types.begin(), types.end(), "progress"), types.end());
    EXPECT_NE(std::find(types.begin(), types.end(), "tile_update"), types.end());
  }
  {
    // The second job waited in the queue while the first one ran.
    std::lock_guard lock(seen_mutex_);
    ASSERT_FALSE(second_while_first_runs_.empty());
    for (const auto& s : second_while_first_runs_) EXPECT_EQ(s, "queued");
  }
  // Each job was handed to the engine once.
  int requests = 0;
  // The quotes are part of the search, so only the exact JSON string counts.
  for (const auto& line : log().received)
    requests += line.find("\"job_request\"") != std::string::npos ? 1 : 0;
  EXPECT_EQ(requests, 2);
  EXPECT_EQ(notification_titles(),
            (std::vector<std::string>{"Brivane finished", "Brivane finished"}));
  // The preview is polled for on its own. A bare prefix such as `data:image/png;base64,` has 22
  // characters, so a length above 30 requires some content after it.
  ASSERT_TRUE(eventually([&] { return runtime().result_preview_data_url.size() > 30; }));
  EXPECT_EQ(runtime().status_title, "Complete");
  EXPECT_EQ(runtime().last_output_path, output("job-2").string());
  EXPECT_EQ(runtime().active_job_id, "");
  // A default record means that no job is held as active any more.
  EXPECT_EQ(**lock_state(state_->engine_handles.active_job), ActiveJobRecord{});
  // Nothing but the outputs is left in the output folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(home_.root() / "out"), fs::directory_iterator()),
            2);
}

TEST_F(EngineJobs, AFailedJobIsReportedAndTheNextOneRuns) {
  queue_image("job-1", /*missing=*/true);
  queue_image("job-2");
  start("");
  ASSERT_TRUE(eventually([&] { return ended("job-2") && notification_titles().size() == 2; }));
  EXPECT_EQ(status("job-2"), "completed");
  const Job failed = job("job-1");
  EXPECT_EQ(failed.status, "failed");
  EXPECT_FALSE(failed.error.empty());
  EXPECT_EQ(notification_titles(),
            (std::vector<std::string>{"Brivane could not finish", "Brivane finished"}));
  // The failure belonged to the job alone; the engine is still available.
  EXPECT_EQ(runtime().worker, "ready");
}

TEST_F(EngineJobs, ACancelledJobEndsCancelledAndLeavesNoScratchFolder) {
  // Slows the engine so that the cancellation can arrive while job-1 is still running. It has to
  // be set before start().
  delay_.emplace("BRIVANE_FAKE_ENGINE_TILE_DELAY_MS", "40");
  queue_image("job-1");
  queue_image("job-2");
  start("");
  // Waiting for progress proves that job-1 is running. Cancelled earlier, it could still be in the
  // queue and end with the other error text, the one expected for job-2.
  ASSERT_TRUE(eventually([&] {
    auto types = messages_of("job-1");
    return std::find(types.begin(), types.end(), "progress") != types.end();
  }));
  ASSERT_TRUE(cancel_jobs(*state_, *app_).has_value());
  ASSERT_TRUE(eventually([&] { return ended("job-1"); }));
  EXPECT_EQ(status("job-1"), "cancelled");
  EXPECT_EQ(job("job-1").error, "Cancelled by the user.");
  EXPECT_EQ(status("job-2"), "cancelled");
  EXPECT_EQ(job("job-2").error, "Cancelled before starting.");
  EXPECT_EQ(runtime().status_title, "Cancelled");
  EXPECT_EQ(**lock_state(state_->engine_handles.active_job), ActiveJobRecord{});
  // Covers the finished output as well as any partial file or scratch folder beside it.
  EXPECT_TRUE(fs::is_empty(home_.root() / "out"));
  EXPECT_TRUE(notification_titles().empty());
  EXPECT_EQ(runtime().worker, "ready");
}

TEST_F(EngineJobs, ACrashMidJobInterruptsItAndTheEngineComesBack) {
  queue_image("job-1");
  start("crash-mid-job");
  // Polls the stored status instead of ended(), which does not recognise an interruption as an
  // outcome.
  ASSERT_TRUE(eventually([&] { return status("job-1") == "interrupted"; }));
  // Only the beginning is compared, since more text may follow the exit code.
  EXPECT_TRUE(job("job-1").error.starts_with("The inference engine exited with exit code: 1."))
      << job("job-1").error;
  // Both conditions are needed: "ready" alone could be left from the first run, and a second start
  // alone does not show that the engine became usable.
  ASSERT_TRUE(eventually([&] { return log().starts.size() >= 2 && runtime().worker == "ready"; }));
  EXPECT_EQ(runtime().active_job_id, "");
  EXPECT_FALSE(fs::exists(output("job-1")));
  EXPECT_TRUE(notification_titles().empty());
}

// Asks the stand-in engine itself for one job, with its scratch folder chosen by the test, and
// answers the message that ended the job.
json run_job_directly(const fs::path& image, const fs::path& output, const fs::path& scratch) {
  platform::SpawnOptions options;
  options.program = testing::fake_engine_path().string();
  // Engine errors appear in the test's own output, and there is no second pipe to drain.
  options.stderr_mode = platform::Stdio::Inherit;
  auto engine = platform::ChildProcess::spawn(options);
  EXPECT_TRUE(engine.has_value());
  // EXPECT does not stop the function. The null result makes the caller's is_object() assertion
  // fail.
  if (!engine) return {};
  auto input = engine->take_stdin();
  // dump() without an indent gives a single line, and the added newline ends the message.
  EXPECT_TRUE(input
                  ->write_all(worker_request("job_request",
                                             {{"job_id", "job-1"},
                                              {"image_path", image.string()},
                                              {"output_path", output.string()},
                                              {"output_temporary_directory", scratch.string()},
                                              {"output_scale", 2},
                                              {"tile_size", 16},
                                              {"preview_enabled", false}})
                                  .dump() +
                              "\n")
                  .has_value());
  // Read until the job ends (or the engine does); the input stays open until then, because its
  // end tells the engine to leave.
  auto out = std::move(*engine->take_stdout());
  std::string pending;
  char buffer[4096];
  json ended;
  while (ended.is_null()) {
    auto n = out.read(buffer);
    // A read error or end of stream leaves `ended` null, which tells the caller that no outcome
    // arrived.
    if (!n || *n == 0) break;
    pending.append(buffer, *n);
    // A read may stop mid-line or hold several lines. From "a\nb\nc" the loop handles "a" and "b",
    // erasing each with its newline, and keeps "c" for the next read.
    for (size_t lf; (lf = pending.find('\n')) != std::string::npos; pending.erase(0, lf + 1)) {
      // With exceptions turned off, a line that is not JSON yields a discarded value, gets an
      // empty type and is ignored.
      json line = json::parse(pending.substr(0, lf), nullptr, false);
      const std::string type = line.is_object() ? line.value("type", "") : "";
      if (type == "job_completed" || type == "job_failed") ended = line;
    }
  }
  // Must come before the wait, since the engine leaves when its input ends.
  input->close();
  auto status = engine->wait_for(std::chrono::seconds(30));
  // The outer value says the wait itself worked, the inner one that the engine exited within 30
  // seconds. If either is absent, the process is killed so that it does not outlive the test.
  EXPECT_TRUE(status.has_value() && status->has_value());
  if (!status || !*status) (void)engine->kill();
  return ended;
}

TEST(StandInEngineOutput, AnOutputThatCannotBeWrittenFailsTheJobNamingTheOutput) {
  testing::TempHome home;
  const fs::path image = home.root() / "in.png";
  std::vector<unsigned char> pixels(40 * 24 * 3, 90);
  ASSERT_NE(stbi_write_png(image.c_str(), 40, 24, 3, pixels.data(), 40 * 3), 0);

  // The engine writes `.partial-<name>` in the scratch folder, then moves it to the output.
  // A link from there to /dev/full makes every write fail as on a full disk, even for root.
  const auto full_disk = [](const fs::path& scratch, const fs::path& partial) {
    // The link needs an existing parent folder, so the scratch folder is made first.
    fs::create_directories(scratch);
    fs::create_symlink("/dev/full", partial);
  };
  struct Case {
    // Serves as the output's file name, the case's folder name and the trace label.
    const char* name;
    std::function<void(const fs::path& scratch, const fs::path& partial)> arrange;
    const char* reason;
  };
  const Case cases[] = {
      {"out.png", full_disk, "No space left on device"},
      {"out.jpg", full_disk, "No space left on device"},
      {"out.bmp", full_disk, "No space left on device"},
      // The scratch "folder" is a file, so the partial output cannot even be created.
      {"unopenable.png",
       [](const fs::path& scratch, const fs::path&) { std::ofstream(scratch) << "a file"; },
       "Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate folder per case keeps one case's leftovers from affecting the next, for example
    // `out.png/out.png` beside `out.jpg/out.jpg`.
    const fs::path folder = home.root() / c.name;
    fs::create_directories(folder);
    const fs::path output = folder / c.name;
    const fs::path scratch = folder / "scratch";
    // Has to equal the name the engine picks, here `.partial-out.png` for `out.png`; otherwise the
    // link would not be hit and the write would succeed.
    const fs::path partial = scratch / (std::string(".partial-") + c.name);
    c.arrange(scratch, partial);

    const json ended = run_job_directly(image, output, scratch);
    ASSERT_TRUE(ended.is_object());
    EXPECT_EQ(ended["type"], "job_failed") << ended.dump();
    const std::string message = ended["data"].value("error_message", "");
    // The message must name the requested output, not the partial file where the write actually
    // failed.
    EXPECT_THAT(message, ::testing::StartsWith("could not write " + output.string()));
    EXPECT_THAT(message, ::testing::HasSubstr(c.reason));
    // symlink_status looks at the link itself, so a link moved to the output would be noticed
    // whatever it points to.
    EXPECT_FALSE(fs::exists(fs::symlink_status(output)));
    // When scratch is a plain file, this path lies below a non-folder, which counts as not
    // existing and does not throw.
    EXPECT_FALSE(fs::exists(fs::symlink_status(partial)));
  }
  // Removing the partial output must delete the link and not the device behind it, which matters
  // when the test runs as root.
  EXPECT_TRUE(fs::exists("/dev/full"));
}

}  // namespace
}  // namespace brivane
