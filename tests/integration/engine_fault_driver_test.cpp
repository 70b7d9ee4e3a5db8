// Engines that misbehave in ways that used to stall the queue or lose a result, each run through
// the headless driver with the stand-in engine in one of its fault modes. Every case ends with
// what the user sees: the status, the job rows, the next job running, the saved benchmark.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stb/stb_image_write.h>
#include <nlohmann/json.hpp>

#include "engine_test_support.h"
#include "platform/process.h"
#include "queue/sqlite.h"
#include "queue/work_queue.h"
#include "support/batch_input.h"
#include "support/driver_process.h"
#include "support/ended_process.h"
#include "support/temp_folders.h"

namespace brivane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::DriverProcess;

void write_png(const fs::path& path, int width, int height) {
  std::vector<unsigned char> pixels(static_cast<size_t>(width * height * 3));
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<unsigned char>(i * 7);
  ASSERT_NE(stbi_write_png(path.c_str(), width, height, 3, pixels.data(), width * 3), 0);
}

// True when this process may make a file immutable here (root, or CAP_LINUX_IMMUTABLE, on a file
// system that keeps the flag).
bool can_pin_files(const fs::path& folder) {
  const fs::path probe = folder / "pin-probe";
  std::ofstream(probe) << "x";
  const auto run = [&](const char* flag) {
    platform::SpawnOptions options;
    options.program = "chattr";
    options.args = {flag, probe.string()};
    options.stdin_mode = options.stdout_mode = options.stderr_mode = platform::Stdio::Null;
    auto child = platform::ChildProcess::spawn(options);
    if (!child) return false;
    auto status = child->wait();
    return status && status->success();
  };
  const bool pinned = run("+i");
  if (pinned) run("-i");
  fs::remove(probe);
  return pinned;
}

// Makes every file below `folder` deletable again, so the test's home can be removed.
void unpin_files(const fs::path& folder) {
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(folder, ec)) {
    if (!entry.is_regular_file()) continue;
    platform::SpawnOptions options;
    options.program = "chattr";
    options.args = {"-i", entry.path().string()};
    options.stdin_mode = options.stdout_mode = options.stderr_mode = platform::Stdio::Null;
    if (auto child = platform::ChildProcess::spawn(options)) (void)child->wait();
  }
}

class EngineFaultDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::install_quick_model(home_);
    fs::create_directories(media_);
    std::ofstream(checkpoint_) << "weights";
  }
  void TearDown() override { kill_orphans(); }
  // Children that escaped the engine's group are this test's to end.
  void kill_orphans() {
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("orphan ", 0) == 0) ::kill(std::stoi(line.substr(7)), SIGKILL);
  }

  static json snapshot(DriverProcess& driver) { return driver.call("get_snapshot", {})["ok"]; }
  static json runtime(DriverProcess& driver) { return snapshot(driver)["runtime"]; }
  static void wait_until_ready(DriverProcess& driver) {
    ASSERT_TRUE(driver.wait_for(testing::worker_message("engine_info")));
    ASSERT_TRUE(driver.wait_for(testing::worker_message("capabilities_info")));
    ASSERT_TRUE(testing::eventually([&] { return runtime(driver)["worker"] == "ready"; }));
  }
  // Waits until the engine holds no work; answers the runtime status then.
  static json when_idle(DriverProcess& driver) {
    json r;
    EXPECT_TRUE(testing::eventually([&] {
      r = runtime(driver);
      return r["active_job_id"] == "" && r["worker"] == "ready";
    }));
    return r;
  }
  static json run_benchmark(DriverProcess& driver) {
    const json answer = driver.call("start_benchmark", {{"input", {{"device", "cpu"}}}});
    EXPECT_TRUE(answer.contains("ok")) << answer.dump();
    return when_idle(driver);
  }
  // Adds the images (written here) and waits until each is probed; answers their ids.
  std::vector<std::string> add_images(DriverProcess& driver,
                                      const std::vector<std::string>& names) {
    std::vector<std::string> ids;
    for (const auto& name : names) {
      const fs::path path = fs::canonical(media_) / name;
      write_png(path, 16, 12);
      EXPECT_TRUE(testing::done(
          driver.call("add_media", {{"paths", {path.string()}}, {"replace", false}})));
      EXPECT_TRUE(testing::eventually([&] {
        const json media = snapshot(driver)["media"];
        for (const auto& item : media) {
          if (item["path"] == path.string() && item["probe_status"] == "ready") {
            ids.push_back(item["id"]);
            return true;
          }
        }
        return false;
      })) << name;
    }
    return ids;
  }
  // Adds the images (written here) in one call without waiting for their probes; answers their
  // paths.
  std::vector<fs::path> add_unprobed_images(DriverProcess& driver,
                                            const std::vector<std::string>& names) {
    std::vector<fs::path> paths;
    json texts = json::array();
    for (const auto& name : names) {
      paths.push_back(fs::canonical(media_) / name);
      write_png(paths.back(), 16, 12);
      texts.push_back(paths.back().string());
    }
    const json added = driver.call("add_media", {{"paths", texts}, {"replace", false}});
    EXPECT_TRUE(testing::done(added));
    return paths;
  }
  fs::path add_unprobed_image(DriverProcess& driver, const std::string& name) {
    return add_unprobed_images(driver, {name}).at(0);
  }
  static json media_at(DriverProcess& driver, const fs::path& path) {
    const json media = snapshot(driver)["media"];
    for (const auto& item : media)
      if (item["path"] == path.string()) return item;
    return nullptr;
  }
  // The job row of that media item.
  static json job_of(const json& jobs, const std::string& media_id) {
    for (const auto& job : jobs)
      if (job["media_id"] == media_id) return job;
    return nullptr;
  }
  void start_jobs(DriverProcess& driver, const std::vector<std::string>& ids) {
    const json started = driver.call(
        "start_jobs", {{"input", testing::checkpoint_batch_input(ids, checkpoint_, out_)}});
    EXPECT_TRUE(testing::done(started));
  }
  // Waits until no job is queued or with the engine (and `also` holds); answers the job rows then.
  // A line of 64 MiB takes its time on a busy machine, and a row that sends one waits longer.
  static json settled_jobs(DriverProcess& driver, const std::function<bool()>& also = {},
                           std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    json jobs;
    EXPECT_TRUE(testing::eventually(
        [&] {
          jobs = snapshot(driver)["jobs"];
          return std::none_of(jobs.begin(), jobs.end(),
                              [](const json& j) {
                                return j["status"] == "queued" || j["status"] == "starting" ||
                                       j["status"] == "running" || j["status"] == "cancelling";
                              }) &&
                 (!also || also());
        },
        timeout))
        << jobs;
    return jobs;
  }
  // Starts the media as one batch into out/ and waits until no job is queued or with the engine;
  // answers the job rows then.
  json run_jobs(DriverProcess& driver, const std::vector<std::string>& ids,
                std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    start_jobs(driver, ids);
    return settled_jobs(driver, {}, timeout);
  }
  static constexpr std::chrono::seconds kLongLineTimeout{180};
  // The job or benchmark requests the engine received while it held another.
  std::vector<std::string> requests_to_a_busy_engine() {
    std::vector<std::string> busy;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("busy ", 0) == 0) busy.push_back(line);
    return busy;
  }
  // Waits for the stand-in's `warning` that follows each start it wrote on purpose.
  static void wait_for_warnings(DriverProcess& driver, std::size_t count) {
    ASSERT_TRUE(driver.wait_for(
        [](const json& l) {
          return testing::worker_message("warning")(l) &&
                 l["payload"]["data"].value("message", "").starts_with("stand-in: ");
        },
        count));
  }
  // The requests of that type the engines received, in order.
  std::vector<json> received(const std::string& type) {
    std::vector<json> lines;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      json request = json::parse(line, nullptr, false);
      if (request.is_object() && request.value("type", "") == type)
        lines.push_back(std::move(request));
    }
    return lines;
  }
  // The engine's first process, as its log names it.
  pid_t first_engine() {
    const std::vector<std::string> starts = engine_starts();
    return starts.empty() ? 0 : std::stoi(starts.front().substr(8));
  }
  // The child the engine leaves in its group (orphan-child), as its log names it.
  pid_t orphan() {
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("orphan ", 0) == 0) return std::stoi(line.substr(7));
    return 0;
  }
  std::vector<std::string> engine_starts() {
    std::vector<std::string> starts;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("started ", 0) == 0) starts.push_back(line);
    return starts;
  }

  // The reports on work (stages, progress, tiles, video frames, previews) and the outcomes that
  // reached the page after their job's outcome had.
  static std::vector<json> messages_after_their_outcome(DriverProcess& driver) {
    static const std::set<std::string> kReports = {"stage_started",       "stage_progress",
                                                   "stage_completed",     "progress",
                                                   "tile_update",         "live_preview_frame",
                                                   "video_memory",        "video_frame_started",
                                                   "video_tile_progress", "video_frame_completed",
                                                   "video_stage_progress"};
    std::set<std::string> ended;
    std::vector<json> late;
    for (const json& line : driver.lines()) {
      if (line.value("event", "") != "worker-message") continue;
      const json& message = line["payload"];
      const std::string type = message.value("type", "");
      const json& data = message["data"];
      const std::string job = data.is_object() ? data.value("job_id", "") : "";
      const bool outcome =
          type == "job_completed" || type == "job_failed" || type == "job_cancelled";
      if ((outcome || kReports.contains(type)) && ended.contains(job)) late.push_back(message);
      if (outcome) ended.insert(job);
    }
    return late;
  }
  // Nothing of the stand-in's late reports shows in the status: the status is the outcome's.
  static void shows_only_the_outcome(const json& r, const json& outcome) {
    for (const auto& [key, value] : outcome.items()) EXPECT_EQ(r[key], value) << key << " in " << r;
    EXPECT_EQ(r["active_job_id"], "") << r;
    EXPECT_EQ(r["estimated_remaining_seconds"], 0.0) << r;
    EXPECT_NE(r["device_free_memory"], 7) << r;
    EXPECT_EQ(r["video_memory"], nullptr) << r;
    EXPECT_FALSE(r["result_preview_data_url"].get<std::string>().ends_with("//////////")) << r;
  }
  // Jobs about which the engine writes messages after their outcome (and then the stand-in's
  // warning): each job ends as `ended` checks, the status shows that outcome alone, and nothing
  // about a job reaches the page after its outcome.
  struct LateMessages {
    std::vector<std::string> images;
    // Checks a job's row; answers the fields of the status its outcome sets.
    std::function<json(const json& job)> ended;
    // Done once the images are probed, before the jobs start.
    std::function<void()> before_start = {};
    // Done once the jobs are started, before the late messages come.
    std::function<void(DriverProcess&)> meanwhile = {};
  };
  std::function<void(DriverProcess&)> late_messages(LateMessages row) {
    return [this, row = std::move(row)](DriverProcess& driver) {
      const std::vector<std::string> ids = add_images(driver, row.images);
      if (row.before_start) row.before_start();
      start_jobs(driver, ids);
      if (row.meanwhile) row.meanwhile(driver);
      wait_for_warnings(driver, ids.size());
      const json jobs = settled_jobs(driver);
      ASSERT_EQ(jobs.size(), ids.size());
      json shown;
      for (const auto& job : jobs) shown = row.ended(job);
      shows_only_the_outcome(when_idle(driver), shown);
      EXPECT_EQ(messages_after_their_outcome(driver), std::vector<json>{});
    };
  }

  // The job completed and its output is there.
  static void completed(const json& job) {
    ASSERT_TRUE(job.is_object()) << job;
    EXPECT_EQ(job["status"], "completed") << job;
    EXPECT_TRUE(job["status"] == "completed" && fs::exists(job["output_path"].get<std::string>()))
        << job;
  }

  struct Case {
    const char* name;
    const char* mode;
    std::function<void(DriverProcess&)> check;
    std::vector<std::pair<std::string, std::string>> env = {};
    // Whether the engine becomes ready before the check.
    bool ready = true;
    // Run on the same data folder once the driver has ended, with an engine that behaves.
    std::function<void(DriverProcess&)> after_restart = {};
    // The check ends the driver with SIGKILL.
    bool killed = false;
    // The driver's own arguments.
    std::vector<std::string> args = {};
  };
  // Runs each case on a fresh data folder through its own driver, with the stand-in engine in
  // the case's mode.
  void run_cases(std::span<const Case> cases) {
    const fs::path saved = home_.data_dir() / "benchmark-latest.json";
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      fs::remove(saved);
      fs::remove(home_.root() / "once");
      testing::ScopedEnv mode("BRIVANE_FAKE_ENGINE_MODE", c.mode);
      for (const auto& [name, value] : c.env) mode.set(name, value);
      DriverProcess driver(c.args);
      if (c.ready) wait_until_ready(driver);
      c.check(driver);
      // The driver's exit waits for the engine's threads and fails when they do not end.
      if (!c.killed) {
        EXPECT_EQ(driver.finish(), (platform::ExitStatus{0, std::nullopt}));
      }
      // The engine was never handed a job while it held another.
      EXPECT_EQ(requests_to_a_busy_engine(), std::vector<std::string>{});
      if (c.after_restart) {
        testing::ScopedEnv behaves("BRIVANE_FAKE_ENGINE_MODE", "");
        DriverProcess again;
        wait_until_ready(again);
        c.after_restart(again);
        EXPECT_EQ(again.finish(), (platform::ExitStatus{0, std::nullopt}));
      }
      kill_orphans();
      fs::remove(log_);
      fs::remove_all(out_);
      fs::remove_all(home_.data_dir());
    }
  }

  testing::TempHome home_;
  fs::path log_ = home_.root() / "engine.log";
  testing::ScopedEnv log_env_{"BRIVANE_FAKE_ENGINE_LOG", log_.string()};
  testing::ScopedEnv once_env_{"BRIVANE_FAKE_ENGINE_ONCE", (home_.root() / "once").string()};
  fs::path media_ = home_.root() / "media";
  fs::path out_ = home_.root() / "out";
  fs::path checkpoint_ = home_.root() / "net.safetensors";
};

TEST_F(EngineFaultDriver, EachFaultEndsWithTheQueueMovingOn) {
  const fs::path saved = home_.data_dir() / "benchmark-latest.json";
  const auto completed_shown = [](const json& job) {
    completed(job);
    return json{{"status_title", "Complete"},
                {"status_detail", "The output was written successfully."}};
  };
  const auto cancel_after_last_tile = [](DriverProcess& driver) {
    ASSERT_TRUE(driver.wait_for(testing::worker_message("stage_completed")));
    EXPECT_TRUE(testing::done(driver.call("cancel_jobs", json::object())));
  };
  const Case cases[] = {
      {"an outcome without a job id", "omit-job-id",
       [&](DriverProcess& driver) {
         // The benchmark's result is saved and shown, and the engine is free again.
         const json r = run_benchmark(driver);
         EXPECT_EQ(r["status_title"], "Benchmark complete");
         ASSERT_TRUE(fs::exists(saved));
         EXPECT_EQ(json::parse(testing::read_bytes(saved)), snapshot(driver)["latest_benchmark"]);
         // Both jobs complete with their outputs: the second started after the first.
         const json jobs = run_jobs(driver, add_images(driver, {"a.png", "b.png"}));
         ASSERT_EQ(jobs.size(), 2u);
         for (const auto& job : jobs) {
           EXPECT_EQ(job["status"], "completed") << job;
           EXPECT_TRUE(fs::exists(job["output_path"].get<std::string>())) << job;
         }
         EXPECT_EQ(when_idle(driver)["status_title"], "Complete");
       }},
      {"a result nested past the reader's limit", "deep-result",
       [&](DriverProcess& driver) {
         const json r = run_benchmark(driver);
         EXPECT_EQ(r["status_title"], "Benchmark failed");
         EXPECT_TRUE(r["status_detail"].get<std::string>().starts_with(
             "invalid JSON: recursion limit exceeded"))
             << r;
         EXPECT_FALSE(fs::exists(saved));
         const json jobs = run_jobs(driver, add_images(driver, {"a.png"}));
         EXPECT_EQ(jobs.at(0)["status"], "completed");
       }},
      {"an engine that stops reading its input", "close-input",
       [&](DriverProcess& driver) {
         // The probe's request cannot be written: the engine is restarted, and the new one
         // answers the probe that was still pending.
         const json jobs = run_jobs(driver, add_images(driver, {"a.png"}));
         EXPECT_EQ(jobs.at(0)["status"], "completed");
         EXPECT_EQ(engine_starts().size(), 2u);
         EXPECT_EQ(when_idle(driver)["worker"], "ready");
       }},
      {"an unreadable capabilities answer",
       "capabilities-lone-surrogate",
       [&](DriverProcess& driver) {
         // What could not be read is said, and the answer still ends the wait for it: media
         // added afterwards is probed and its job runs.
         ASSERT_TRUE(driver.wait_for([](const json& l) {
           return testing::worker_message("warning")(l) &&
                  l["payload"]["data"].value("message", "") ==
                      "The inference engine sent an invalid response.";
         }));
         const json r = when_idle(driver);
         EXPECT_EQ(r["status_title"], "Ready");
         EXPECT_EQ(r["status_detail"], "The isolated inference engine is ready.");
         completed(run_jobs(driver, add_images(driver, {"a.png"})).at(0));
         EXPECT_EQ(engine_starts().size(), 1u);
       },
       {},
       false},
      {"a capabilities answer that never comes",
       "capabilities-unanswered",
       [&](DriverProcess& driver) {
         // After a probe's turn the wait for it holds nothing back: media added is probed and
         // its job runs on the same engine.
         completed(run_jobs(driver, add_images(driver, {"a.png"})).at(0));
         EXPECT_EQ(engine_starts().size(), 1u);
       },
       {},
       false,
       {},
       false,
       {"--probe-turn-ms", "2000"}},
      {"a start after the job's outcome", "late-job-started",
       [&](DriverProcess& driver) {
         const json jobs = run_jobs(driver, add_images(driver, {"a.png", "b.png"}));
         wait_for_warnings(driver, 2);
         // The completed rows stay completed and the engine is free.
         for (const auto& job : settled_jobs(driver)) {
           EXPECT_EQ(job["status"], "completed") << job;
           EXPECT_TRUE(fs::exists(job["output_path"].get<std::string>())) << job;
         }
         EXPECT_EQ(jobs.size(), 2u);
         const json r = when_idle(driver);
         EXPECT_EQ(r["status_title"], "Complete");
         // Cancel finds nothing to stop, and the media list may change again.
         EXPECT_TRUE(testing::done(driver.call("cancel_jobs", json::object())));
         for (const auto& job : settled_jobs(driver)) EXPECT_EQ(job["status"], "completed") << job;
         EXPECT_EQ(add_images(driver, {"c.png"}).size(), 1u);
         EXPECT_TRUE(requests_to_a_busy_engine().empty());
       }},
      {"a start without a job id", "unnamed-job-started",
       [&](DriverProcess& driver) {
         const auto ids = add_images(driver, {"a.png", "b.png"});
         // b is started while the engine works on a, after the start without an id was read.
         for (const auto& id : ids) {
           const json started = driver.call(
               "start_jobs", {{"input", testing::checkpoint_batch_input({id}, checkpoint_, out_)}});
           EXPECT_TRUE(testing::done(started));
           if (id == ids[0]) wait_for_warnings(driver, 1);
         }
         const json jobs = settled_jobs(driver);
         ASSERT_EQ(jobs.size(), 2u);
         // a kept its scratch folder to the end, and b went to the engine only after a ended.
         for (const auto& job : jobs) {
           EXPECT_EQ(job["status"], "completed") << job;
           EXPECT_TRUE(fs::exists(job["output_path"].get<std::string>())) << job;
         }
         EXPECT_TRUE(requests_to_a_busy_engine().empty());
         EXPECT_EQ(when_idle(driver)["status_title"], "Complete");
       }},
      {"a cancel answered after completing", "complete-on-cancel",
       // Cancel is pressed as the job finishes: the engine completes it, then answers the
       // cancel. The completion stands, with its output.
       late_messages(
           {.images = {"a.png"}, .ended = completed_shown, .meanwhile = cancel_after_last_tile})},
      // The first job's late messages come while the second is held (or handed over), the
      // second's while nothing is.
      {"late outcomes for finished jobs", "late-outcome",
       late_messages({.images = {"a.png", "b.png"},
                      .ended =
                          [&](const json& job) {
                            EXPECT_EQ(job["error"], "") << job;
                            return completed_shown(job);
                          }})},
      {"late reports on finished jobs", "late-reports",
       late_messages({.images = {"a.png", "b.png"},
                      .ended =
                          [&](const json& job) {
                            EXPECT_EQ(job["progress"], 100.0) << job;
                            json shown = completed_shown(job);
                            shown["progress"] = 100.0;
                            return shown;
                          }})},
      {"late reports on a failed job", "late-reports",
       late_messages(
           {.images = {"a.png"},
            .ended =
                [&](const json& job) {
                  EXPECT_EQ(job["status"], "failed") << job;
                  const std::string error = job["error"];
                  EXPECT_TRUE(error.starts_with("could not decode ")) << error;
                  return json{{"status_title", "Could not finish"}, {"status_detail", error}};
                },
            // The engine cannot read the file any more when the job comes.
            .before_start =
                [&] { testing::write_bytes(fs::canonical(media_) / "a.png", "not an image"); }})},
      {"late reports on a cancelled job",
       "late-reports",
       // The job waits at the gate after its last tile until it is cancelled.
       late_messages({.images = {"a.png"},
                      .ended =
                          [&](const json& job) {
                            EXPECT_EQ(job["status"], "cancelled") << job;
                            return json{{"status_title", "Cancelled"},
                                        {"status_detail", "Temporary output was cleaned up."}};
                          },
                      .meanwhile = cancel_after_last_tile}),
       {{"BRIVANE_FAKE_ENGINE_JOB_GATE", (home_.root() / "never").string()}}},
  };
  run_cases(cases);
}

// Engines whose output outlives them, ends them or cannot be read: each ends with the queue moving
// on as well.
TEST_F(EngineFaultDriver, EachFaultOfAnEndingEngineEndsWithTheQueueMovingOn) {
  const Case cases[] = {
      {"a child in the engine's group when the program is killed",
       "orphan-child",
       [&](DriverProcess& driver) {
         // The engine is its group's leader, and its child is in that group.
         const pid_t engine = first_engine();
         ASSERT_GT(engine, 0);
         ASSERT_THAT(testing::live_processes_in_group(engine), ::testing::Contains(orphan()));
         const auto killed = driver.kill();
         ASSERT_TRUE(killed.has_value());

         EXPECT_EQ(killed->signal, SIGKILL);
         // Generous for a busy machine: a process left behind never ends here.
         EXPECT_TRUE(
             testing::eventually([&] { return testing::live_processes_in_group(engine).empty(); },
                                 std::chrono::seconds(60)))
             << ::testing::PrintToString(testing::live_processes_in_group(engine));
       },
       {},
       true,
       {},
       true},
      {"a child that holds the engine's output", "orphan-session",
       [&](DriverProcess& driver) {
         // The engine ends at the driver's exit while its child keeps the pipes open.
         const json jobs = run_jobs(driver, add_images(driver, {"a.png"}));
         EXPECT_EQ(jobs.at(0)["status"], "completed");
       }},
      {"an engine that stops reading its input before its outcome", "stop-reading-on-job",
       [&](DriverProcess& driver) {
         // The next job, handed over as the outcome is read, never reached the engine: it stays
         // queued and runs on the next one.
         const std::vector<std::string> ids = add_images(driver, {"a.png", "b.png"});
         const json jobs = run_jobs(driver, ids);
         ASSERT_EQ(jobs.size(), 2u);
         for (const auto& job : jobs) completed(job);
         EXPECT_TRUE(testing::eventually([&] {
           return engine_starts().size() == 2 && runtime(driver)["worker"] == "ready";
         })) << engine_starts().size();
       }},
      {"an engine that ends after each outcome",
       "last-words",
       [&](DriverProcess& driver) {
         // Each engine did its work: its end never counts toward giving up, however many come.
         const json jobs =
             run_jobs(driver, add_images(driver, {"a.png", "b.png", "c.png", "d.png", "e.png"}));
         ASSERT_EQ(jobs.size(), 5u);
         for (const auto& job : jobs) completed(job);
         EXPECT_TRUE(testing::eventually([&] {
           return engine_starts().size() == 6 && runtime(driver)["worker"] == "ready";
         })) << engine_starts().size();
       },
       {{"BRIVANE_FAKE_ENGINE_FLOOD_LINES", "1"}}},
      {"an outcome behind many lines, then the exit", "last-words",
       [&](DriverProcess& driver) {
         // Each outcome counts though its engine had ended when it was read; the next job runs
         // on the engine started after it. Thousands of lines take their time on a busy machine.
         const json jobs =
             run_jobs(driver, add_images(driver, {"a.png", "b.png"}), kLongLineTimeout);
         ASSERT_EQ(jobs.size(), 2u);
         for (const auto& job : jobs) completed(job);
         EXPECT_TRUE(testing::eventually(
             [&] { return engine_starts().size() == 3 && runtime(driver)["worker"] == "ready"; },
             kLongLineTimeout))
             << engine_starts().size();
       }},
      {"a file whose probe makes the engine crash",
       "crash-on-probe",
       [&](DriverProcess& driver) {
         // Every start probes the file again before it takes the next job.
         const std::vector<std::string> ids = add_images(driver, {"a.png", "b.png", "c.png"});
         const fs::path bad = add_unprobed_image(driver, "bad.png");
         start_jobs(driver, ids);
         const json jobs = settled_jobs(driver, [&] {
           const json item = media_at(driver, bad);
           return item.is_object() && item["probe_status"] != "pending";
         });
         // The engine stopped twice on the file: it is failed and not probed again, and the jobs
         // it was handed meanwhile ran on the next engine.
         ASSERT_EQ(jobs.size(), 3u);
         for (const auto& job : jobs) completed(job);
         const json item = media_at(driver, bad);
         ASSERT_TRUE(item.is_object()) << snapshot(driver).dump();
         EXPECT_EQ(item["probe_status"], "failed");
         EXPECT_EQ(item["error"], "The inference engine stopped twice while reading this file.");
         EXPECT_TRUE(testing::eventually([&] { return runtime(driver)["worker"] == "ready"; }));
         // Two exits laid at the file, and one laid at nothing when the engine had read the job
         // beside it.
         EXPECT_GE(engine_starts().size(), 3u);
         EXPECT_LE(engine_starts().size(), 4u);
       },
       {{"BRIVANE_FAKE_ENGINE_FAULT_FILE", "bad.png"},
        {"BRIVANE_FAKE_ENGINE_TILE_DELAY_MS", "200"}}},
      {"an engine that crashes after every handshake",
       "crash-after-handshake",
       [&](DriverProcess& driver) {
         json r;
         EXPECT_TRUE(testing::eventually([&] {
           r = runtime(driver);
           return r["worker"] == "failed";
         })) << r;
         EXPECT_EQ(r["status_title"], "Engine unavailable");
         EXPECT_EQ(r["status_detail"],
                   "The inference engine repeatedly stopped. Restart Brivane to try again.");
         EXPECT_EQ(engine_starts().size(), 4u);
       },
       {},
       false},
      {"an outcome longer than the reader takes", "overlong-outcome",
       [&](DriverProcess& driver) {
         const std::vector<std::string> ids = add_images(driver, {"a.png", "b.png"});
         const json jobs = run_jobs(driver, ids, kLongLineTimeout);
         ASSERT_EQ(jobs.size(), 2u);
         const json first = job_of(jobs, ids.at(0));
         EXPECT_EQ(first["status"], "failed") << first;
         EXPECT_EQ(first["error"],
                   "The inference engine's message was too long to read (over 64 MiB).");
         completed(job_of(jobs, ids.at(1)));
         EXPECT_EQ(when_idle(driver)["status_title"], "Complete");
         EXPECT_EQ(engine_starts().size(), 1u);
       }},
      {"a probe answer longer than the reader takes while a job is held",
       "overlong-probe-answer",
       [&](DriverProcess& driver) {
         // The probe is answered while the job is in hand, and the answer ends only the probe.
         const std::vector<std::string> ids = add_images(driver, {"a.png"});
         const fs::path bad = add_unprobed_image(driver, "bad.png");
         start_jobs(driver, ids);
         const json jobs = settled_jobs(
             driver,
             [&] {
               const json item = media_at(driver, bad);
               return item.is_object() && item["probe_status"] != "pending";
             },
             kLongLineTimeout);
         ASSERT_EQ(jobs.size(), 1u);
         completed(jobs.at(0));
         const json item = media_at(driver, bad);
         EXPECT_EQ(item["probe_status"], "failed") << item;
         EXPECT_EQ(item["error"],
                   "The inference engine's message was too long to read (over 64 MiB).");
         EXPECT_EQ(when_idle(driver)["status_title"], "Complete");
         EXPECT_EQ(engine_starts().size(), 1u);
       },
       {{"BRIVANE_FAKE_ENGINE_FAULT_FILE", "bad.png"}}},
      {"an outcome cut short by the engine's kill", "cut-by-kill",
       [&](DriverProcess& driver) {
         // What the engine wrote of its outcome is no message: the job is interrupted by the
         // exit, and the engine started again is ready.
         const std::vector<std::string> ids = add_images(driver, {"a.png"});
         const json jobs = run_jobs(driver, ids);
         ASSERT_EQ(jobs.size(), 1u);
         EXPECT_EQ(jobs.at(0)["status"], "interrupted") << jobs.at(0);
         EXPECT_EQ(jobs.at(0)["error"],
                   "The inference engine was terminated by signal 9 (SIGKILL). Last confirmed "
                   "stage: Enhancing.");
         EXPECT_TRUE(testing::eventually([&] {
           return engine_starts().size() == 2 && runtime(driver)["worker"] == "ready";
         })) << engine_starts().size();
       }},
      {"an outcome that is not UTF-8 from an engine that lives on", "outcome-not-utf8",
       [&](DriverProcess& driver) {
         // The engine whose output can no longer be read is stopped and started again.
         const std::vector<std::string> ids = add_images(driver, {"a.png", "b.png"});
         const json jobs = run_jobs(driver, ids);
         ASSERT_EQ(jobs.size(), 2u);
         const json first = job_of(jobs, ids.at(0));
         EXPECT_EQ(first["status"], "interrupted") << first;
         EXPECT_TRUE(first["error"].get<std::string>().starts_with(
             "The inference engine sent a line that is not UTF-8. Last confirmed stage: "))
             << first;
         completed(job_of(jobs, ids.at(1)));
         EXPECT_EQ(when_idle(driver)["worker"], "ready");
         EXPECT_EQ(engine_starts().size(), 2u);
       }},
      {"a probe answer with a lone surrogate",
       "probe-lone-surrogate",
       [&](DriverProcess& driver) {
         const fs::path bad = add_unprobed_image(driver, "bad.png");
         json item;
         EXPECT_TRUE(testing::eventually([&] {
           item = media_at(driver, bad);
           return item["probe_status"] == "failed";
         })) << item;
         EXPECT_TRUE(item["error"].get<std::string>().starts_with("invalid JSON: ")) << item;
         completed(run_jobs(driver, add_images(driver, {"a.png"})).at(0));
         EXPECT_EQ(engine_starts().size(), 1u);
       },
       {{"BRIVANE_FAKE_ENGINE_FAULT_FILE", "bad.png"}}},
  };
  run_cases(cases);
}

// Engines that end on some of what they were given: the exit is laid only at a request the engine
// held alone, so no good file is failed, no job is left queued for good, and exits whose cause was
// found do not give the engine up.
TEST_F(EngineFaultDriver, EachExitIsLaidWhereItBelongs) {
  const Case cases[] = {
      {"an engine that exits right after its capabilities",
       "crash-after-ready",
       [&](DriverProcess& driver) {
         // Added while the engines come and go: none of them ended on it, so it is not failed.
         const fs::path good = add_unprobed_image(driver, "good.png");
         json r;
         EXPECT_TRUE(testing::eventually([&] {
           r = runtime(driver);
           return r["worker"] == "failed";
         })) << r;
         EXPECT_EQ(r["status_detail"],
                   "The inference engine repeatedly stopped. Restart Brivane to try again.");
         const json item = media_at(driver, good);
         EXPECT_EQ(item["probe_status"], "pending") << item;
         EXPECT_EQ(item["error"], "") << item;
       },
       {},
       false,
       [&](DriverProcess& driver) {
         // The next start with an engine that works probes it, and it can be enhanced.
         const fs::path good = fs::canonical(media_) / "good.png";
         json item;
         EXPECT_TRUE(testing::eventually([&] {
           item = media_at(driver, good);
           return item["probe_status"] == "ready";
         })) << item;
         completed(run_jobs(driver, {item["id"].get<std::string>()}).at(0));
       }},
      {"a probe answered late beside a probe that ends the engine",
       "late-probe,crash-on-probe",
       [&](DriverProcess& driver) {
         const std::vector<fs::path> added = add_unprobed_images(driver, {"slow.png", "bad.png"});
         const fs::path& slow = added.at(0);
         const fs::path& bad = added.at(1);
         json slow_item;
         json bad_item;
         EXPECT_TRUE(testing::eventually([&] {
           slow_item = media_at(driver, slow);
           bad_item = media_at(driver, bad);
           return slow_item["probe_status"] != "pending" && bad_item["probe_status"] != "pending";
         })) << slow_item
             << bad_item;
         // Only the file the engine ended on is failed; the other is read and usable.
         EXPECT_EQ(slow_item["probe_status"], "ready") << slow_item;
         EXPECT_EQ(bad_item["probe_status"], "failed") << bad_item;
         EXPECT_EQ(bad_item["error"],
                   "The inference engine stopped twice while reading this file.");
         EXPECT_EQ(when_idle(driver)["worker"], "ready");
         completed(run_jobs(driver, {slow_item["id"].get<std::string>()}).at(0));
       },
       {{"BRIVANE_FAKE_ENGINE_FAULT_FILE", "bad.png"},
        {"BRIVANE_FAKE_ENGINE_LATE_FILE", "slow.png"}}},
      // The next two end an engine with a job and a probe out (an exit laid at nothing), so the
      // next engine gets them one at a time; the probe is answered only long after the test.
      {"a job cancelled while it waits its turn behind a probe",
       "late-probe,crash-on-job",
       [&](DriverProcess& driver) {
         const std::vector<std::string> ids = add_images(driver, {"a.png"});
         add_unprobed_image(driver, "slow.png");
         start_jobs(driver, ids);
         // The second engine was given the probe and holds the job back behind it.
         json job;
         EXPECT_TRUE(testing::eventually([&] {
           job = snapshot(driver)["jobs"].at(0);
           return engine_starts().size() == 2 && job["status"] == "starting";
         })) << job;
         const json answer = driver.call("cancel_jobs", {});
         EXPECT_TRUE(testing::done(answer));
         job = snapshot(driver)["jobs"].at(0);
         EXPECT_EQ(job["status"], "cancelled") << job;
         EXPECT_EQ(job["error"], "Cancelled before starting.") << job;
         EXPECT_EQ(when_idle(driver)["status_title"], "Cancelled");
       },
       {{"BRIVANE_FAKE_ENGINE_LATE_FILE", "slow.png"}, {"BRIVANE_FAKE_ENGINE_LATE_MS", "600000"}},
       true,
       [&](DriverProcess& driver) {
         // Every engine has ended and logged what it read: only the first, which ended on it, was
         // sent the job, and none was sent a cancel for a job it did not know.
         EXPECT_EQ(received("job_request").size(), 1u);
         EXPECT_EQ(received("cancel_request"), std::vector<json>{});
         EXPECT_EQ(snapshot(driver)["jobs"].at(0)["status"], "cancelled");
       }},
      {"a file removed while its probe is out when the engine ends",
       "late-probe,crash-on-job",
       [&](DriverProcess& driver) {
         const std::vector<std::string> ids = add_images(driver, {"a.png"});
         const fs::path slow = add_unprobed_image(driver, "slow.png");
         const json removed = driver.call("remove_media", {{"id", media_at(driver, slow)["id"]}});
         EXPECT_TRUE(testing::done(removed));
         // The job ends the engine with the removed file's probe out, then twice alone, and is
         // set aside.
         const json job = run_jobs(driver, ids).at(0);
         EXPECT_EQ(job["status"], "interrupted") << job;
         // Nothing waits for the removed file's probe, which no engine is asked again: of two
         // files added now, one is read while the other's probe is out.
         const std::vector<fs::path> added = add_unprobed_images(driver, {"late.png", "quick.png"});
         const fs::path& late = added.at(0);
         const fs::path& quick = added.at(1);
         json item;
         EXPECT_TRUE(testing::eventually([&] {
           item = media_at(driver, quick);
           return item["probe_status"] == "ready";
         })) << item;
         EXPECT_EQ(media_at(driver, late)["probe_status"], "pending");
       },
       {{"BRIVANE_FAKE_ENGINE_LATE_FILE", "slow.png,late.png"},
        {"BRIVANE_FAKE_ENGINE_LATE_MS", "600000"}}},
  };
  run_cases(cases);
}

// Requests given to an engine one at a time after an end laid at nothing, or at one of them: none
// holds the others back for good, a file is failed only for ends it caused alone, and an engine
// that answers nothing is given up rather than failing every file.
TEST_F(EngineFaultDriver, NoRequestHoldsTheOthersBackForGood) {
  // The first engine ends as it takes up the job, with the slow probe out: the next one gets them
  // one at a time, the probe first, which it never answers.
  const auto end_with_both_out = [&](DriverProcess& driver) {
    const std::vector<std::string> ids = add_images(driver, {"a.png"});
    const fs::path slow = add_unprobed_image(driver, "slow.png");
    start_jobs(driver, ids);
    json job;
    EXPECT_TRUE(testing::eventually([&] {
      job = snapshot(driver)["jobs"].at(0);
      return engine_starts().size() == 2 && job["status"] == "starting" &&
             runtime(driver)["worker"] == "ready";
    })) << job;
    return std::pair(ids, slow);
  };
  const std::vector<std::pair<std::string, std::string>> slow_probe = {
      {"BRIVANE_FAKE_ENGINE_LATE_FILE", "slow.png"}, {"BRIVANE_FAKE_ENGINE_LATE_MS", "600000"}};
  // Every engine ends on the probe it is given: the engine is at fault, not the files.
  const auto ends_on_every_probe = [&](DriverProcess& driver) {
    const std::vector<fs::path> added =
        add_unprobed_images(driver, {"1.png", "2.png", "3.png", "4.png", "5.png", "6.png"});
    json r;
    EXPECT_TRUE(testing::eventually([&] {
      r = runtime(driver);
      return r["worker"] == "failed";
    })) << r;
    EXPECT_EQ(r["status_detail"],
              "The inference engine repeatedly stopped. Restart Brivane to try again.");
    // The engine is at fault, not the files.
    for (const fs::path& path : added) {
      const json item = media_at(driver, path);
      EXPECT_EQ(item["probe_status"], "pending") << item;
      EXPECT_EQ(item["error"], "") << item;
    }
    EXPECT_EQ(engine_starts().size(), 4u);
  };
  const Case cases[] = {
      {"a probe never answered after an end laid at nothing",
       "late-probe,crash-on-first-job",
       [&](DriverProcess& driver) {
         const auto [ids, slow] = end_with_both_out(driver);
         // Once the probe's turn is up the job runs, and a file added then is read at once;
         // the probe stays pending.
         completed(settled_jobs(driver).at(0));
         const fs::path good = add_unprobed_image(driver, "good.png");
         json item;
         EXPECT_TRUE(testing::eventually([&] {
           item = media_at(driver, good);
           return item["probe_status"] == "ready";
         })) << item;
         EXPECT_EQ(media_at(driver, slow)["probe_status"], "pending");
         EXPECT_EQ(engine_starts().size(), 2u);
       },
       slow_probe,
       true,
       {},
       false,
       {"--probe-turn-ms", "2000"}},
      {"a probe never answered after an end laid at nothing, and its file removed",
       "late-probe,crash-on-first-job",
       [&](DriverProcess& driver) {
         const auto [ids, slow] = end_with_both_out(driver);
         // Its turn outlasts the test: only its withdrawal lets the job go.
         EXPECT_TRUE(testing::done(driver.call("cancel_jobs", {})));
         const json removed = driver.call("remove_media", {{"id", media_at(driver, slow)["id"]}});
         EXPECT_TRUE(testing::done(removed));
         const json jobs = run_jobs(driver, ids);
         ASSERT_EQ(jobs.size(), 2u);
         const auto with_status = [&](const char* status) {
           return std::ranges::count_if(jobs, [&](const json& j) { return j["status"] == status; });
         };
         EXPECT_EQ(with_status("cancelled"), 1) << jobs;
         EXPECT_EQ(with_status("completed"), 1) << jobs;
         EXPECT_EQ(engine_starts().size(), 2u);
       },
       slow_probe,
       true,
       {},
       false,
       {"--probe-turn-ms", "600000"}},
      {"an engine that ends on every probe",
       "crash-on-probe",
       ends_on_every_probe,
       {{"BRIVANE_FAKE_ENGINE_FAULT_FILE", "1.png,2.png,3.png,4.png,5.png,6.png"}}},
      {"an engine slow to start that ends on every probe",
       "crash-on-probe",
       ends_on_every_probe,
       {{"BRIVANE_FAKE_ENGINE_FAULT_FILE", "1.png,2.png,3.png,4.png,5.png,6.png"}},
       true,
       {},
       false,
       // Its ends come farther apart than the window: those with probes out count in a row.
       {"--exit-window-ms", "1"}},
      {"a probe answered and then the engine's end",
       "late-probe,crash-after-probe",
       [&](DriverProcess& driver) {
         // The slow file's probe is the only one out when the first engine ends: the next engine
         // gets it alone, and the file added meanwhile, which ends that engine too, after it.
         const std::vector<fs::path> added = add_unprobed_images(driver, {"good.png", "bad1.png"});
         // The second engine has the slow file's probe when the next file is added.
         EXPECT_TRUE(testing::eventually([&] {
           const auto probes = received("media_probe_request");
           return std::ranges::count_if(probes, [&](const json& r) {
                    return r["data"]["media_path"] == added.at(0).string();
                  }) == 2;
         }));
         const fs::path bad2 = add_unprobed_image(driver, "bad2.png");
         for (const fs::path& path : {added.at(0), added.at(1), bad2}) {
           json item;
           EXPECT_TRUE(testing::eventually([&] {
             item = media_at(driver, path);
             return item["probe_status"] != "pending";
           })) << item;
           EXPECT_EQ(item["probe_status"], "ready") << item;
         }
         EXPECT_EQ(when_idle(driver)["status_title"], "Ready");
       },
       {{"BRIVANE_FAKE_ENGINE_LATE_FILE", "good.png"},
        {"BRIVANE_FAKE_ENGINE_LATE_MS", "3000"},
        {"BRIVANE_FAKE_ENGINE_FAULT_FILE", "bad1.png,bad2.png"}}},
  };
  run_cases(cases);
}

// Engines that end on some of the work they were given beside other work: the job or the files
// they ended on are set aside after two exits, whatever else was out, and the engine is not given
// up for exits whose cause was found.
TEST_F(EngineFaultDriver, ExitsWhoseCauseWasFoundDoNotUseUpTheEngine) {
  const Case cases[] = {
      {"a job that ends the engine before it starts while a probe is out",
       "late-probe,crash-on-job",
       [&](DriverProcess& driver) {
         const std::vector<std::string> ids = add_images(driver, {"a.png"});
         // Its probe is answered late: the job ends the engine meanwhile.
         const fs::path slow = add_unprobed_image(driver, "slow.png");
         const json jobs = run_jobs(driver, ids);
         // The job went back to the queue once, then was set aside; the other file is read.
         const json job = jobs.at(0);
         EXPECT_EQ(job["status"], "interrupted") << job;
         EXPECT_TRUE(job["error"].get<std::string>().ends_with(
             " before the worker confirmed a processing stage."))
             << job;
         json item;
         EXPECT_TRUE(testing::eventually([&] {
           item = media_at(driver, slow);
           return item["probe_status"] != "pending";
         })) << item;
         EXPECT_EQ(item["probe_status"], "ready") << item;
         EXPECT_EQ(when_idle(driver)["worker"], "ready");
       },
       {{"BRIVANE_FAKE_ENGINE_LATE_FILE", "slow.png"}},
       true,
       [&](DriverProcess& driver) {
         // Not failed at the next start either.
         const json item = media_at(driver, fs::canonical(media_) / "slow.png");
         EXPECT_EQ(item["probe_status"], "ready") << item;
       }},
      {"two files that end the engine beside two jobs",
       "crash-on-probe",
       [&](DriverProcess& driver) {
         const std::vector<std::string> ids = add_images(driver, {"a.png", "b.png"});
         const std::vector<fs::path> added = add_unprobed_images(driver, {"bad1.png", "bad2.png"});
         const fs::path& bad1 = added.at(0);
         const fs::path& bad2 = added.at(1);
         start_jobs(driver, ids);
         // Each exit found its cause: the engine is not given up and the jobs complete.
         const json jobs = settled_jobs(driver, [&] {
           return media_at(driver, bad1)["probe_status"] != "pending" &&
                  media_at(driver, bad2)["probe_status"] != "pending";
         });
         ASSERT_EQ(jobs.size(), 2u);
         for (const auto& job : jobs) completed(job);
         for (const fs::path& bad : {bad1, bad2}) {
           const json item = media_at(driver, bad);
           EXPECT_EQ(item["probe_status"], "failed") << item;
           EXPECT_EQ(item["error"], "The inference engine stopped twice while reading this file.");
         }
         EXPECT_EQ(when_idle(driver)["worker"], "ready");
       },
       {{"BRIVANE_FAKE_ENGINE_FAULT_FILE", "bad1.png,bad2.png"}},
       true,
       [&](DriverProcess& driver) {
         // Probed again at the next start: the engine that stopped may have been at fault.
         for (const char* name : {"bad1.png", "bad2.png"}) {
           json item;
           EXPECT_TRUE(testing::eventually([&] {
             item = media_at(driver, fs::canonical(media_) / name);
             return item["probe_status"] == "ready";
           })) << item;
         }
       }},
  };
  run_cases(cases);
}

// A job still with the engine when the application closes leaves its scratch folder beside its
// output; the next start removes that folder and touches nothing else in the output folder.
TEST_F(EngineFaultDriver, TheNextStartRemovesTheFolderOfAJobInFlightAtTheClose) {
  fs::create_directories(out_);
  const fs::path own_file = out_ / "notes.txt";
  const fs::path look_alike = out_ / ".brivane-job-00000000-0000-4000-8000-000000000000";
  testing::write_bytes(own_file, "mine");
  testing::write_bytes(look_alike / "kept", "mine too");
  const auto scratch_folders = [&] {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(out_))
      if (entry.path().filename().string().starts_with(".brivane-job-") &&
          entry.path() != look_alike)
        found.push_back(entry.path());
    return found;
  };
  std::string job_id;
  {
    // One tile that takes a minute: the job is still running at the close.
    testing::ScopedEnv delay("BRIVANE_FAKE_ENGINE_TILE_DELAY_MS", "60000");
    DriverProcess driver;
    wait_until_ready(driver);
    const auto ids = add_images(driver, {"a.png"});
    const json started = driver.call(
        "start_jobs", {{"input", testing::checkpoint_batch_input(ids, checkpoint_, out_)}});
    ASSERT_TRUE(testing::done(started));
    ASSERT_TRUE(driver.wait_for(testing::worker_message("progress")));
    ASSERT_EQ(scratch_folders().size(), 1u);
    job_id = snapshot(driver)["jobs"].at(0)["id"];
    EXPECT_EQ(driver.finish(), (platform::ExitStatus{0, std::nullopt}));
  }
  ASSERT_EQ(scratch_folders().size(), 1u);

  DriverProcess driver;
  wait_until_ready(driver);
  const json jobs = snapshot(driver)["jobs"];
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["id"], job_id);
  EXPECT_EQ(jobs[0]["status"], "interrupted");
  EXPECT_TRUE(scratch_folders().empty());
  EXPECT_EQ(testing::read_bytes(own_file), "mine");
  EXPECT_EQ(testing::read_bytes(look_alike / "kept"), "mine too");
  EXPECT_EQ(driver.finish(), (platform::ExitStatus{0, std::nullopt}));
}

// An engine that ends in the middle of a job: the job's scratch folder is removed and no longer
// listed in the store, so nothing looks for it again.
TEST_F(EngineFaultDriver, AScratchFolderRemovedAtAnExitIsForgotten) {
  testing::ScopedEnv mode("BRIVANE_FAKE_ENGINE_MODE", "crash-mid-job");
  DriverProcess driver;
  wait_until_ready(driver);
  const json jobs = run_jobs(driver, add_images(driver, {"a.png"}));
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["status"], "interrupted") << jobs[0];
  EXPECT_EQ(when_idle(driver)["worker"], "ready");
  EXPECT_EQ(driver.finish(), (platform::ExitStatus{0, std::nullopt}));
  for (const auto& entry : fs::directory_iterator(out_))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".brivane-job-")) << entry.path();
  auto store = open_work_queue(home_.data_dir() / "queue.sqlite3");
  ASSERT_TRUE(store.has_value()) << format_app_error(store.error());
  const auto noted = noted_scratch_folders(*store);
  ASSERT_TRUE(noted.has_value());
  EXPECT_EQ(*noted, std::vector<std::string>{});
}

// Lines that are not JSON reach the page a few times a second: every line is counted in some
// warning, and far fewer warnings than lines are sent.
TEST_F(EngineFaultDriver, LinesThatAreNotJsonAreCountedIntoAFewWarnings) {
  constexpr long kLines = 20000;
  testing::ScopedEnv mode("BRIVANE_FAKE_ENGINE_MODE", "text-flood");
  testing::ScopedEnv lines("BRIVANE_FAKE_ENGINE_FLOOD_LINES", std::to_string(kLines));
  DriverProcess driver;
  wait_until_ready(driver);
  EXPECT_EQ(driver.finish(), (platform::ExitStatus{0, std::nullopt}));

  const std::regex counted(
      R"(and ([0-9,]+) more lines? (that were not valid messages|that was not a valid message)\.$)");
  const std::regex left(
      R"(^The inference engine sent ([0-9,]+) more lines? (that were not valid messages|that was not a valid message)\.$)");
  long accounted = 0;
  long warnings = 0;
  for (const json& line : driver.lines()) {
    if (!testing::worker_message("warning")(line)) continue;
    ++warnings;
    const std::string text = line["payload"]["data"]["message"];
    std::smatch m;
    std::string digits;
    if (std::regex_search(text, m, left)) {
      digits = m[1];
    } else {
      ++accounted;  // the line that brought this warning
      if (std::regex_search(text, m, counted))
        digits = m[1];
      else
        EXPECT_EQ(text, "The inference engine sent an invalid response.");
    }
    std::erase(digits, ',');
    if (!digits.empty()) accounted += std::stol(digits);
  }
  EXPECT_EQ(accounted, kLines);
  EXPECT_LT(warnings, kLines / 20);
}

// A file in the job's scratch folder that cannot be deleted: the folder is given up and named,
// the job keeps its outcome, and the next job runs on the same, ready engine.
TEST_F(EngineFaultDriver, AScratchFolderThatCannotBeRemovedDoesNotBlockTheQueue) {
  fs::create_directories(out_);
  if (!can_pin_files(out_)) {
    GTEST_SKIP() << "chattr +i is not allowed here (it needs root or CAP_LINUX_IMMUTABLE and a "
                    "file system that keeps the flag)";
  }
  testing::ScopedEnv mode("BRIVANE_FAKE_ENGINE_MODE", "pin-scratch-file");
  struct Unpin {
    fs::path folder;
    ~Unpin() { unpin_files(folder); }
  } unpin{out_};
  DriverProcess driver;
  wait_until_ready(driver);
  const json jobs = run_jobs(driver, add_images(driver, {"a.png", "b.png"}));
  ASSERT_EQ(jobs.size(), 2u);
  for (const auto& job : jobs) EXPECT_EQ(job["status"], "completed") << job;

  const json r = when_idle(driver);
  EXPECT_EQ(r["status_title"], "Complete");
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(out_))
    if (entry.path().filename().string().starts_with(".brivane-job-")) left.push_back(entry.path());
  ASSERT_EQ(left.size(), 2u);
  const std::string detail = r["status_detail"];
  const std::string prefix =
      "Work stopped. Temporary output cleanup failed: I/O error: the temporary folder ";
  EXPECT_TRUE(detail.starts_with(prefix)) << detail;
  EXPECT_TRUE(detail.ends_with(" could not be removed: Operation not permitted (os error 1)"))
      << detail;
  EXPECT_TRUE(std::ranges::any_of(left, [&](const fs::path& p) {
    return detail.find(p.string()) != std::string::npos;
  })) << detail;
  EXPECT_EQ(driver.finish(), (platform::ExitStatus{0, std::nullopt}));

  // The folders given up are tried again at the next start, which removes them once it can.
  unpin_files(out_);
  DriverProcess again;
  wait_until_ready(again);
  for (const auto& folder : left) EXPECT_FALSE(fs::exists(folder)) << folder;
  for (const auto& job : jobs)
    EXPECT_TRUE(fs::exists(job["output_path"].get<std::string>())) << job;
  EXPECT_EQ(again.finish(), (platform::ExitStatus{0, std::nullopt}));
}

// A store that refuses every change to its rows, as one on a full disk does: triggers that a
// connection of the test's own adds while the driver runs and drops again to free the space.
class FullStore {
 public:
  explicit FullStore(const fs::path& file) {
    auto db = SqliteDb::open(file);
    EXPECT_TRUE(db.has_value()) << format_app_error(db.error());
    if (!db) return;
    db_.emplace(std::move(*db));
    EXPECT_TRUE(db_->set_busy_timeout(30000));
  }
  void fill() {
    for (const char* table : {"media", "jobs", "scratch_folders"})
      for (const char* change : {"INSERT", "UPDATE", "DELETE"}) fill_when(table, change, "1");
  }
  // Refuses only the changes of the table's rows that `when` picks.
  void fill_when(const std::string& table, const std::string& change, const std::string& when) {
    const std::string name = fmt::format("full_{}_{}", table, change);
    run(
        fmt::format("CREATE TRIGGER {} BEFORE {} ON {} WHEN {} BEGIN SELECT RAISE(ABORT, "
                    "'database or disk is full'); END;",
                    name, change, table, when));
    triggers_.push_back(name);
  }
  void free() {
    for (const std::string& name : std::exchange(triggers_, {})) run("DROP TRIGGER " + name);
  }
  // The rows as stored: one text per row of the query, joined by "; ".
  std::string rows(const std::string& sql) {
    std::string text;
    if (!db_) return text;
    auto stmt = db_->prepare(sql);
    EXPECT_TRUE(stmt.has_value()) << sql;
    while (stmt && stmt->step().value_or(false))
      text += (text.empty() ? "" : "; ") + stmt->column_text(0).value_or("<not text>");
    return text;
  }

 private:
  void run(const std::string& sql) {
    ASSERT_TRUE(db_);
    const Status done = db_->execute(sql);
    ASSERT_TRUE(done) << format_app_error(done.error());
  }
  std::optional<SqliteDb> db_;
  std::vector<std::string> triggers_;
};

// The store fills while a job is held and the job ends then: its outcome is kept and stored once
// the store takes writes again, the engine stays ready and holds nothing, no scratch folder is
// left, and the queue goes on by itself once the space is freed; what the page shows as running
// is ended by Cancel, a media change or the close if they come first, after which media can be
// changed again.
TEST_F(EngineFaultDriver, AnOutcomeTheFullStoreRefusedIsStoredOnceItTakesWritesAgain) {
  const fs::path gate = home_.root() / "gate";
  testing::ScopedEnv gate_env("BRIVANE_FAKE_ENGINE_JOB_GATE", gate.string());
  // What the user does once the space is freed.
  enum class Then { Wait, Cancel, ChangeMedia, Close };
  struct Case {
    const char* name;
    std::vector<std::string> images;
    Then then;
  };
  const Case cases[] = {
      {"three jobs, then nothing", {"a.png", "b.png", "c.png"}, Then::Wait},
      {"three jobs, then Cancel", {"a.png", "b.png", "c.png"}, Then::Cancel},
      {"one job, then a media change", {"a.png"}, Then::ChangeMedia},
      {"one job, then the close", {"a.png"}, Then::Close},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(gate);
    DriverProcess driver;
    wait_until_ready(driver);
    const auto ids = add_images(driver, c.images);
    ASSERT_EQ(ids.size(), c.images.size());
    start_jobs(driver, ids);
    // The job has reported its last tile and waits at the gate.
    json held;
    ASSERT_TRUE(testing::eventually([&] {
      held = job_of(snapshot(driver)["jobs"], ids[0]);
      return held.is_object() && held["status"] == "running" && held["progress"] == 100.0;
    })) << held;

    FullStore store(home_.data_dir() / "queue.sqlite3");
    store.fill();
    testing::write_bytes(gate, "");
    ASSERT_TRUE(driver.wait_for(testing::worker_message("job_completed")));
    json r;
    ASSERT_TRUE(testing::eventually([&] {
      r = runtime(driver);
      return r["active_job_id"] == "";
    })) << r;
    EXPECT_EQ(r["worker"], "ready") << r;
    json jobs = snapshot(driver)["jobs"];
    // The list shows what the store will hold once it takes the kept outcome.
    EXPECT_EQ(job_of(jobs, ids[0])["status"], "completed") << jobs;
    for (std::size_t i = 1; i < ids.size(); ++i)
      EXPECT_EQ(job_of(jobs, ids[i])["status"], "queued") << jobs;
    // Jobs still queued hold the list; otherwise the list waits for the kept outcome.
    const json refused = driver.call("add_media", {{"paths", json::array()}, {"replace", false}});
    EXPECT_EQ(refused["err"],
              ids.size() > 1
                  ? "wait for the current queue to finish or cancel it before changing media"
                  : "database error: database or disk is full");

    store.free();
    if (c.then == Then::Close) {
      EXPECT_EQ(driver.finish(), (platform::ExitStatus{0, std::nullopt}));
      auto reopened = open_work_queue(home_.data_dir() / "queue.sqlite3");
      ASSERT_TRUE(reopened.has_value()) << format_app_error(reopened.error());
      const auto rows = list_jobs(*reopened);
      ASSERT_TRUE(rows.has_value() && rows->size() == 1u);
      EXPECT_EQ(rows->at(0).status, "completed");
      EXPECT_TRUE(fs::exists(rows->at(0).output_path)) << rows->at(0).output_path;
    } else if (c.then == Then::Wait) {
      // Freeing the space is all it takes: every job ends completed.
      ASSERT_TRUE(testing::eventually([&] {
        jobs = snapshot(driver)["jobs"];
        return std::ranges::all_of(
            ids, [&](const std::string& id) { return job_of(jobs, id)["status"] == "completed"; });
      })) << jobs;
      for (const auto& id : ids) completed(job_of(jobs, id));
      EXPECT_EQ(driver.finish(), (platform::ExitStatus{0, std::nullopt}));
    } else {
      if (c.then == Then::Cancel) {
        EXPECT_TRUE(testing::done(driver.call("cancel_jobs", {})));
      }
      const fs::path more = fs::canonical(media_) / "more.png";
      write_png(more, 16, 12);
      const json added = driver.call("add_media", {{"paths", {more.string()}}, {"replace", false}});
      EXPECT_TRUE(testing::done(added));

      jobs = snapshot(driver)["jobs"];
      completed(job_of(jobs, ids[0]));
      // The queue may have gone on before the Cancel: a job it reached ends completed or
      // cancelled by the user, one it did not cancelled before starting.
      for (std::size_t i = 1; i < ids.size(); ++i) {
        const json job = job_of(jobs, ids[i]);
        if (job["status"] == "completed") {
          completed(job);
        } else {
          EXPECT_EQ(job["status"], "cancelled") << job;
          EXPECT_THAT(job["error"].get<std::string>(),
                      ::testing::AnyOf("Cancelled before starting.", "Cancelled by the user."))
              << job;
        }
      }
      r = runtime(driver);
      EXPECT_EQ(r["active_job_id"], "") << r;
      EXPECT_EQ(r["worker"], "ready") << r;
      EXPECT_EQ(driver.finish(), (platform::ExitStatus{0, std::nullopt}));
    }
    for (const auto& entry : fs::directory_iterator(out_))
      EXPECT_FALSE(entry.path().filename().string().starts_with(".brivane-job-")) << entry.path();
    // Nothing was held, so nothing was stopped: the engine was neither asked (unless Cancel met a
    // job the queue went on to) nor restarted.
    EXPECT_EQ(engine_starts().size(), 1u);
    if (c.then != Then::Cancel) {
      for (const auto& line : testing::read_engine_log(log_).received)
        EXPECT_EQ(line.find("cancel_request"), std::string::npos) << line;
    }
    fs::remove(log_);
    fs::remove_all(out_);
    fs::remove_all(media_);
    fs::create_directories(media_);
    fs::remove_all(home_.data_dir());
  }
}

// The store refuses writes at one point of the work; once it takes them again everything ends as
// it would have without the refusal: a refused write only delays its record. Meanwhile the lists
// show what will be stored and the status says why it is not yet.
TEST_F(EngineFaultDriver, AFullStoreDelaysRecordsAndChangesNoWork) {
  const fs::path start_gate = home_.root() / "start-gate";
  const fs::path job_gate = home_.root() / "job-gate";
  const fs::path probe_gate = home_.root() / "probe-gate";
  testing::ScopedEnv start_env("BRIVANE_FAKE_ENGINE_START_GATE", start_gate.string());
  testing::ScopedEnv job_env("BRIVANE_FAKE_ENGINE_JOB_GATE", job_gate.string());
  testing::ScopedEnv probe_env("BRIVANE_FAKE_ENGINE_PROBE_GATE", probe_gate.string());
  testing::ScopedEnv mode("BRIVANE_FAKE_ENGINE_MODE", "video-reports");
  enum class Point {
    Progress,       // the store fills once the job has started and frees before its end
    StageMessages,  // the same, but the store frees only after the job's end
    JobStarted,     // the store refuses only the job's start
    ProbeAnswers,
    CancelHeld,
    CancelPaused,  // Cancel after the held job ended and the next could not be started
    AddFolder,     // the store refuses the third file of the folder
  };
  const struct {
    const char* name;
    Point point;
  } cases[] = {
      {"progress", Point::Progress},
      {"stage messages", Point::StageMessages},
      {"job_started", Point::JobStarted},
      {"probe answers", Point::ProbeAnswers},
      {"Cancel while a job is held", Point::CancelHeld},
      {"Cancel after an outcome with the queue paused", Point::CancelPaused},
      {"adding a folder", Point::AddFolder},
  };
  const fs::path store_file = home_.data_dir() / "queue.sqlite3";
  const auto open_gate = [](const fs::path& gate) { testing::write_bytes(gate, ""); };
  const auto job_rows = [](FullStore& store) {
    return store.rows("SELECT status || ' ' || error FROM jobs ORDER BY created_at, rowid");
  };
  const std::string unsaved = "The disk of the data folder " + home_.data_dir().string() +
                              " is full. Changes will be saved once space is freed.";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& gate : {start_gate, job_gate, probe_gate}) fs::remove(gate);
    if (c.point != Point::ProbeAnswers) open_gate(probe_gate);
    DriverProcess driver;
    wait_until_ready(driver);
    FullStore store(store_file);

    switch (c.point) {
      case Point::Progress:
      case Point::StageMessages:
      case Point::JobStarted: {
        const auto ids = add_images(driver, {"a.png"});
        ASSERT_EQ(ids.size(), 1u);
        if (c.point == Point::JobStarted) {
          store.fill_when("jobs", "UPDATE", "NEW.status = 'running'");
          open_gate(start_gate);
        }
        start_jobs(driver, ids);
        ASSERT_TRUE(driver.wait_for(testing::worker_message("job_started")));
        if (c.point != Point::JobStarted) {
          store.fill();
          open_gate(start_gate);
        }
        ASSERT_TRUE(driver.wait_for(testing::worker_message("stage_completed")));
        json r = runtime(driver);
        EXPECT_EQ(r["active_job_id"], job_of(snapshot(driver)["jobs"], ids[0])["id"]) << r;
        EXPECT_EQ(job_of(snapshot(driver)["jobs"], ids[0])["status"], "running");
        if (c.point == Point::StageMessages) {
          open_gate(job_gate);
          ASSERT_TRUE(driver.wait_for(testing::worker_message("job_completed")));
          ASSERT_TRUE(testing::eventually([&] {
            r = runtime(driver);
            return r["active_job_id"] == "";
          }));
          EXPECT_EQ(r["status_detail"], "The output was written successfully. " + unsaved);
          completed(job_of(snapshot(driver)["jobs"], ids[0]));
          EXPECT_EQ(job_rows(store), "running ");
          store.free();
        } else {
          store.free();
          open_gate(job_gate);
        }
        json jobs;
        ASSERT_TRUE(testing::eventually([&] {
          jobs = snapshot(driver)["jobs"];
          return job_rows(store) == "completed " && job_of(jobs, ids[0])["status"] == "completed";
        })) << jobs
            << job_rows(store);
        completed(job_of(jobs, ids[0]));
        ASSERT_TRUE(testing::eventually([&] {
          return runtime(driver)["status_detail"] == "The output was written successfully.";
        })) << runtime(driver);
        EXPECT_EQ(received("cancel_request").size(), 0u);
        break;
      }
      case Point::ProbeAnswers: {
        const auto paths = add_unprobed_images(
            driver, {"p0.png", "p1.png", "p2.png", "p3.png", "p4.png", "p5.png"});
        store.fill();
        open_gate(probe_gate);
        ASSERT_TRUE(driver.wait_for(testing::worker_message("media_info"), paths.size()));
        json media;
        ASSERT_TRUE(testing::eventually([&] {
          media = snapshot(driver)["media"];
          return std::ranges::all_of(media,
                                     [](const json& m) { return m["probe_status"] == "ready"; });
        })) << media;
        EXPECT_EQ(runtime(driver)["worker"], "ready");
        EXPECT_EQ(store.rows("SELECT count(*) || '' FROM media WHERE probe_status = 'pending'"),
                  "6");
        store.free();
        ASSERT_TRUE(testing::eventually([&] {
          return store.rows("SELECT count(*) || '' FROM media WHERE probe_status = 'ready'") == "6";
        }));
        // Every file can be started: none waits for its preview.
        open_gate(start_gate);
        open_gate(job_gate);
        const json jobs = run_jobs(driver, {media[0]["id"].get<std::string>()});
        completed(job_of(jobs, media[0]["id"]));
        break;
      }
      case Point::CancelHeld:
      case Point::CancelPaused: {
        open_gate(start_gate);
        const auto ids = add_images(driver, {"a.png", "b.png"});
        ASSERT_EQ(ids.size(), 2u);
        start_jobs(driver, ids);
        json held;
        ASSERT_TRUE(testing::eventually([&] {
          held = job_of(snapshot(driver)["jobs"], ids[0]);
          return held.is_object() && held["status"] == "running" && held["progress"] == 100.0;
        })) << held;
        store.fill();
        if (c.point == Point::CancelPaused) {
          open_gate(job_gate);
          ASSERT_TRUE(driver.wait_for(testing::worker_message("job_completed")));
          ASSERT_TRUE(testing::eventually([&] {
            return runtime(driver)["status_title"] == "Queue paused";
          })) << runtime(driver);
        }
        EXPECT_TRUE(testing::done(driver.call("cancel_jobs", {})));
        if (c.point == Point::CancelHeld) {
          ASSERT_TRUE(driver.wait_for(testing::worker_message("job_cancelled")));
        }
        const json jobs = snapshot(driver)["jobs"];
        EXPECT_EQ(job_of(jobs, ids[0])["status"],
                  c.point == Point::CancelHeld ? "cancelled" : "completed")
            << jobs;
        EXPECT_EQ(job_of(jobs, ids[1])["status"], "cancelled") << jobs;
        EXPECT_EQ(job_rows(store), "running ; queued ");
        store.free();
        const std::string first =
            c.point == Point::CancelHeld ? "cancelled Cancelled by the user." : "completed ";
        ASSERT_TRUE(testing::eventually([&] {
          return job_rows(store) == first + "; cancelled Cancelled before starting.";
        })) << job_rows(store);
        EXPECT_EQ(when_idle(driver)["active_job_id"], "");
        EXPECT_EQ(received("job_request").size(), 1u);
        EXPECT_EQ(received("cancel_request").size(), c.point == Point::CancelHeld ? 1u : 0u);
        break;
      }
      case Point::AddFolder: {
        const fs::path folder = fs::canonical(media_) / "folder";
        fs::create_directories(folder);
        for (const char* name : {"a.png", "b.png", "c.png", "d.png", "e.png"})
          write_png(folder / name, 16, 12);
        store.fill_when("media", "INSERT", "NEW.name = 'c.png'");
        const json refused =
            driver.call("add_media", {{"paths", {folder.string()}}, {"replace", false}});
        EXPECT_EQ(refused["err"], "database error: database or disk is full") << refused;
        EXPECT_EQ(snapshot(driver)["media"], json::array());
        EXPECT_EQ(store.rows("SELECT count(*) || '' FROM media"), "0");
        store.free();
        EXPECT_TRUE(testing::done(
            driver.call("add_media", {{"paths", {folder.string()}}, {"replace", false}})));
        EXPECT_EQ(snapshot(driver)["media"].size(), 5u);
        break;
      }
    }
    EXPECT_EQ(runtime(driver)["worker"], "ready");
    EXPECT_EQ(driver.finish(), (platform::ExitStatus{0, std::nullopt}));
    EXPECT_EQ(engine_starts().size(), 1u);
    fs::remove(log_);
    fs::remove_all(out_);
    fs::remove_all(media_);
    fs::create_directories(media_);
    fs::remove_all(home_.data_dir());
  }
}

}  // namespace
}  // namespace brivane
