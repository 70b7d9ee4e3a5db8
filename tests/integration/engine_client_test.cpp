#include "engine/engine_client.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>

#include <gtest/gtest.h>
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

#include "engine/worker_router.h"
#include "engine_test_support.h"
#include "fakes/recording_app.h"
#include "support/temp_folders.h"

namespace brivane {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::eventually;
using testing::fast_timings;
using testing::ScopedEnv;

class EngineClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = create_app_state();
    ASSERT_TRUE(created.has_value()) << format_app_error(created.error());
    state_ = *created;
    state_->engine_handles.config.resource_dir = testing::fake_engine_resource_dir();
    state_->engine_handles.config.timings = fast_timings();
  }
  void TearDown() override {
    shutdown_worker(*state_);
    EXPECT_TRUE(wait_for_worker_exit(*state_, std::chrono::seconds(30)));
  }

  // Starts the stand-in engine in this mode; the mode also applies to its restarts.
  void start(const std::string& mode) {
    mode_.emplace("BRIVANE_FAKE_ENGINE_MODE", mode);
    ASSERT_TRUE(start_worker(state_, app_).has_value());
  }
  RuntimeStatus runtime() { return **lock_state(state_->runtime); }
  bool worker_is(const std::string& worker) { return runtime().worker == worker; }
  testing::EngineLog log() { return testing::read_engine_log(log_path()); }
  fs::path log_path() const { return home_.root() / "engine.log"; }
  int count_events(const std::string& type) {
    int n = 0;
    for (const auto& r : app_->records())
      if (r.value("event", "") == "worker-message" && r["payload"]["type"] == type) ++n;
    return n;
  }
  std::optional<Job> job(const std::string& id) {
    auto store = lock_state(state_->database);
    auto jobs = list_jobs(**store);
    for (const auto& j : *jobs)
      if (j.id == id) return j;
    return std::nullopt;
  }

  // A running job of a 128 x 128 image in 64 tiles, the engine told to pause after each tile.
  std::string start_slow_job() {
    const fs::path image = home_.root() / "in.png";
    std::vector<unsigned char> pixels(128 * 128 * 3, 200);
    stbi_write_png(image.c_str(), 128, 128, 3, pixels.data(), 128 * 3);
    {
      auto store = lock_state(state_->database);
      EXPECT_TRUE(insert_media(**store, "media-1", image.string(), "in.png", "image").has_value());
      EXPECT_TRUE(insert_queued_job(**store, "job-1", "media-1", "{}").has_value());
      EXPECT_TRUE(set_job_status(**store, "job-1", JobStatus::Running).has_value());
    }
    // The engine's work, as the queue runner records it: only its messages change the job.
    (**lock_state(state_->engine_handles.active_job)).job_id = "job-1";
    (**lock_state(state_->runtime)).active_job_id = "job-1";
    const nlohmann::json request =
        worker_request("job_request", {{"job_id", "job-1"},
                                       {"image_path", image.string()},
                                       {"output_path", (home_.root() / "out.png").string()},
                                       {"output_scale", 2},
                                       {"tile_size", 16},
                                       {"preview_enabled", false}});
    EXPECT_TRUE(send_worker_request(*state_, request).has_value());
    return "job-1";
  }

  testing::TempHome home_;
  std::shared_ptr<testing::RecordingApp> app_ = std::make_shared<testing::RecordingApp>();
  ScopedEnv log_env_{"BRIVANE_FAKE_ENGINE_LOG", (home_.root() / "engine.log").string()};
  ScopedEnv delay_env_{"BRIVANE_FAKE_ENGINE_TILE_DELAY_MS", "20"};
  std::optional<ScopedEnv> mode_;
  std::shared_ptr<AppState> state_;
};

TEST_F(EngineClientTest, TheHandshakeMakesTheEngineReady) {
  EXPECT_EQ(send_worker_request(*state_, worker_request("x")).error().text(),
            "the inference engine is not ready");
  start("");
  ASSERT_TRUE(eventually([&] { return worker_is("ready"); }));
  EXPECT_EQ(runtime().status_title, "Ready");
  EXPECT_EQ(runtime().status_detail, "The isolated inference engine is ready.");
  EXPECT_NE(state_->engine_handles.worker_pid, 0u);
  ASSERT_TRUE(eventually([&] {
    return (**lock_state(state_->capabilities)).devices.at(0).name == "CPU \u00b7 stand-in engine";
  }));
  EXPECT_EQ((**lock_state(state_->engine))->engine_id, "brivane.pytorch-spandrel");
  EXPECT_EQ(count_events("worker_ready"), 1);
  EXPECT_EQ(count_events("engine_info"), 1);

  // A second start while one runs starts nothing; the queue's link now reaches the engine.
  ASSERT_TRUE(start_worker(state_, app_).has_value());
  EXPECT_TRUE(state_->engine_link->send(worker_request("link_check")).has_value());
  ASSERT_TRUE(eventually([&] { return log().received.size() >= 3; }));
  EXPECT_EQ(log().starts.size(), 1u);
  EXPECT_EQ(log().received.back(), R"({"data":{},"type":"link_check"})");
}

TEST_F(EngineClientTest, NothingStartsAfterShutdown) {
  shutdown_worker(*state_);
  shutdown_worker(*state_);  // a second shutdown's request fails quietly
  EXPECT_TRUE(state_->playback_cache.closing);
  ASSERT_TRUE(start_worker(state_, app_).has_value());
  EXPECT_EQ(state_->engine_handles.worker_pid, 0u);
  EXPECT_FALSE(fs::exists(log_path()));
  EXPECT_EQ(send_worker_request(*state_, worker_request("x")).error().text(),
            "the inference engine is not ready");
}

TEST_F(EngineClientTest, RequestsReachTheEngineInSendingOrder) {
  start("");
  // Sent at once, before the engine has announced itself.
  for (int i = 0; i < 200; ++i)
    ASSERT_TRUE(send_worker_request(*state_, worker_request("marker", {{"n", i}})).has_value());
  ASSERT_TRUE(eventually([&] { return log().received.size() >= 201; }));
  std::vector<std::string> markers;
  for (const auto& line : log().received)
    if (line.find("\"marker\"") != std::string::npos) markers.push_back(line);
  ASSERT_EQ(markers.size(), 200u);
  for (int i = 0; i < 200; ++i)
    EXPECT_EQ(markers[i], R"({"data":{"n":)" + std::to_string(i) + R"(},"type":"marker"})");
}

TEST_F(EngineClientTest, ALineThatIsNotJsonGivesOneWarning) {
  start("invalid-line");
  ASSERT_TRUE(eventually([&] { return worker_is("ready"); }));
  EXPECT_EQ(count_events("warning"), 1);
  for (const auto& r : app_->records()) {
    if (r.value("event", "") == "worker-message" && r["payload"]["type"] == "warning") {
      EXPECT_EQ(r["payload"]["data"],
                nlohmann::json({{"message", "The inference engine sent an invalid response."}}));
    }
  }
}

// An engine that closes its input but stays alive is stopped at the first request that cannot
// be written, with the usual texts of an engine that stopped, and restarted.
TEST_F(EngineClientTest, AnEngineThatStopsReadingIsStoppedAndRestarted) {
  struct Seen {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> statuses;
  };
  auto seen = std::make_shared<Seen>();
  std::weak_ptr<AppState> weak_state = state_;
  app_ = std::make_shared<testing::RecordingApp>([seen, weak_state](const nlohmann::json& r) {
    auto state = weak_state.lock();
    if (!state || r.value("event", "") != "state-changed") return;
    auto runtime = lock_state(state->runtime);
    if (!runtime) return;
    std::lock_guard lock(seen->mutex);
    seen->statuses.emplace_back((*runtime)->status_title, (*runtime)->status_detail);
  });
  ScopedEnv once("BRIVANE_FAKE_ENGINE_ONCE", (home_.root() / "once").string());
  start("close-input");
  ASSERT_TRUE(eventually([&] { return count_events("capabilities_info") == 1; }));
  ASSERT_TRUE(worker_is("ready"));
  // Queued while the engine still runs; its writing fails.
  ASSERT_TRUE(send_worker_request(*state_, worker_request("marker")).has_value());
  ASSERT_TRUE(eventually([&] { return log().starts.size() == 2 && worker_is("ready"); }));
  const std::pair<std::string, std::string> stopped = {
      "Engine stopped",
      "The inference engine stopped reading its requests before the worker confirmed a "
      "processing stage. Restarting\u2026"};
  std::lock_guard lock(seen->mutex);
  EXPECT_NE(std::find(seen->statuses.begin(), seen->statuses.end(), stopped), seen->statuses.end());
}

// Lines that are not JSON: the first is told at once, the rest are counted into later warnings,
// the last of them when the stream ends; every line is accounted for.
TEST_F(EngineClientTest, LinesThatAreNotJsonAreToldAFewTimesAndCounted) {
  std::string bytes;
  for (int i = 0; i < 3000; ++i) bytes += "not json " + std::to_string(i) + "\n";
  EXPECT_EQ(worker_stdout_reader(*state_, *app_, testing::pipe_holding(bytes),
                                 state_->engine_handles.worker_generation),
            ReaderEnd::EndOfStream);
  std::vector<std::string> messages;
  for (const auto& r : app_->records())
    if (r.value("event", "") == "worker-message")
      messages.push_back(r["payload"]["data"]["message"]);
  // Read in one go, they arrive at one instant: one warning at once, one count at the end.
  EXPECT_EQ(messages,
            (std::vector<std::string>{
                "The inference engine sent an invalid response.",
                "The inference engine sent 2,999 more lines that were not valid messages."}));
}

TEST_F(EngineClientTest, ALineThatIsNotUtf8EndsTheReading) {
  const uint64_t generation = state_->engine_handles.worker_generation;
  // The reader says so, and the engine whose output is no longer read is then stopped.
  EXPECT_EQ(worker_stdout_reader(*state_, *app_,
                                 testing::pipe_holding("{\"type\":\"first\"}\r\n"
                                                       "not json\n"
                                                       "{\"type\":\"second\"}\n"
                                                       "{\"type\":\"x\xff\"}\n"
                                                       "{\"type\":\"third\"}"),
                                 generation),
            ReaderEnd::NotUtf8);
  EXPECT_EQ(count_events("first"), 1);
  EXPECT_EQ(count_events("warning"), 1);
  EXPECT_EQ(count_events("second"), 1);
  EXPECT_EQ(count_events("third"), 0);
}

// Messages the router only forwards reach the page with the text that reading the whole line
// and writing it gives, whether or not the line's own data could be used; a line that is
// invalid only near its end is still the warning.
TEST_F(EngineClientTest, ForwardedMessagesKeepTheTextOfTheWholeMessage) {
  const std::vector<std::string> lines = {
      R"({"data":{"device_free_memory":8589934592,"elapsed_seconds":1.5,"job_id":"j",)"
      R"("message":"Working on tile 1"},"type":"engine_status"})",
      R"({"type":"engine_status","data":{"message":"m","busy":false}})",
      R"({ "type" : "engine_status" , "data" : { "a" : [ 1 , 2.50 , -0 ] } })",
      R"({"type":"engine_status","data":{"a":"\u00e9\ud83d\ude00\/\u001F","b":"q\"\\\n"}})",
      R"({"type":"engine_status","data":{"n":[1e2,1.5E-7,0.1000000000000000055511,-0.0]}})",
      R"({"type":"engine_status","data":{"x":{"b":[{"d":1,"c":2}],"a":null},"x":{"z":1}}})",
      R"({"type":"engine_status","data":{"message":"late","value":[1,2,3]]}})",
      R"({"type":"tile_update","data":{"job_id":"j","phase":"started","tile":{"y":0,"x":1}}})",
      R"(["engine_status",{"message":"array form"}])",
      R"({"type":"warning"})",
      R"({"type":"engine_st\u0061tus","data":{"message":"escaped type"}})",
  };
  std::string bytes;
  std::vector<std::string> expected;
  for (const auto& line : lines) {
    bytes += line + "\n";
    const auto whole = worker_envelope_from_json(line);
    expected.push_back(envelope_text(whole ? *whole : invalid_response_warning()));
  }
  // The tile update is about the job the engine holds.
  (**lock_state(state_->engine_handles.active_job)).job_id = "j";
  worker_stdout_reader(*state_, *app_, testing::pipe_holding(bytes),
                       state_->engine_handles.worker_generation);
  std::vector<std::string> forwarded;
  const std::string prefix = R"({"event":"worker-message","payload":)";
  for (const auto& line : app_->lines()) {
    if (line.rfind(prefix, 0) == 0)
      forwarded.push_back(line.substr(prefix.size(), line.size() - prefix.size() - 1));
  }
  EXPECT_EQ(forwarded, expected);
  // Every message but the tile update and the invalid line asks for a new snapshot.
  const std::vector<std::string> events = app_->events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "state-changed"),
            static_cast<std::ptrdiff_t>(lines.size()) - 2);
}

TEST_F(EngineClientTest, LinesOfAStaleProcessAreDropped) {
  auto read_flood = [&](uint64_t generation) {
    ScopedEnv mode("BRIVANE_FAKE_ENGINE_MODE", "flood");
    ScopedEnv lines("BRIVANE_FAKE_ENGINE_FLOOD_LINES", "5");
    platform::SpawnOptions options;
    options.program = testing::fake_engine_path().string();
    options.stdin_mode = platform::Stdio::Null;
    options.stderr_mode = platform::Stdio::Null;
    auto child = platform::ChildProcess::spawn(options);
    ASSERT_TRUE(child.has_value());
    worker_stdout_reader(*state_, *app_, *child->take_stdout(), generation);
    (void)child->wait();
  };
  const uint64_t current = state_->engine_handles.worker_generation;
  // The flood is the progress of the job the engine holds.
  (**lock_state(state_->engine_handles.active_job)).job_id = "flood";
  read_flood(current + 1);
  EXPECT_TRUE(app_->records().empty());
  read_flood(current);
  // The first and the completing progress message pass the throttle and are forwarded.
  EXPECT_EQ(count_events("progress"), 2);

  // The router checks again: a stale generation or a force-stopped engine changes nothing.
  const size_t before = app_->records().size();
  handle_worker_message(*state_, *app_, {"protocol_error", {{"message", "m"}}}, current + 1);
  (**lock_state(state_->engine_handles.active_job)).force_stopped = true;
  handle_worker_message(*state_, *app_, {"protocol_error", {{"message", "m"}}}, current);
  EXPECT_EQ(app_->records().size(), before);
  EXPECT_NE(runtime().status_title, "Engine incompatible");
}

TEST_F(EngineClientTest, RestartsAfterOneTwoThreeUnitsThenGivesUp) {
  start("crash-at-start");
  ASSERT_TRUE(eventually([&] {
    const RuntimeStatus r = runtime();
    return r.worker == "failed" && r.status_title == "Engine unavailable";
  }));
  EXPECT_EQ(runtime().status_detail,
            "The inference engine repeatedly stopped. Restart Brivane to try again.");
  EXPECT_EQ(state_->engine_handles.worker_restart_count, 4u);
  EXPECT_EQ(state_->engine_handles.worker_pid, 0u);
  const auto starts = log().starts;
  ASSERT_EQ(starts.size(), 4u);
  for (size_t n = 1; n < starts.size(); ++n)
    EXPECT_GE(starts[n] - starts[n - 1], n * fast_timings().restart_unit) << "restart " << n;
  // Nothing starts it again.
  std::this_thread::sleep_for(5 * fast_timings().restart_unit);
  EXPECT_EQ(log().starts.size(), 4u);
}

// Exits close together give up whatever handshakes came between them: an engine that fails on
// what every start gives it would otherwise be restarted for ever.
TEST_F(EngineClientTest, ExitsCloseTogetherGiveUpThoughHandshakesCameBetween) {
  start("crash-after-ready");
  // Caught between an exit and the restart that follows it one unit later; read in one look,
  // because the restart may replace it at any moment.
  RuntimeStatus stopped;
  ASSERT_TRUE(eventually([&] {
    stopped = runtime();
    return stopped.status_title == "Engine stopped";
  }));
  EXPECT_EQ(stopped.worker, "unavailable");
  EXPECT_EQ(stopped.status_detail,
            "The inference engine exited with exit code: 1 before the worker confirmed a "
            "processing stage. Restarting\u2026");
  ASSERT_TRUE(eventually([&] { return worker_is("failed"); }));
  EXPECT_EQ(runtime().status_detail,
            "The inference engine repeatedly stopped. Restart Brivane to try again.");
  EXPECT_EQ(log().starts.size(), 4u);
  EXPECT_EQ(state_->engine_handles.worker_restart_count, 4u);
}

TEST_F(EngineClientTest, ExitsFartherApartThanTheWindowNeverGiveUp) {
  // Every restart waits at least one unit, longer than the window.
  state_->engine_handles.config.timings.exit_window = fast_timings().restart_unit / 2;
  start("crash-after-ready");
  ASSERT_TRUE(eventually([&] { return log().starts.size() >= 6; }));
  EXPECT_NE(runtime().worker, "failed");
  EXPECT_EQ(state_->engine_handles.worker_restart_count, 1u);
}

// What an engine wrote before it ended is handled before its exit is recorded: an outcome behind
// thousands of lines, written just before the exit, counts.
TEST_F(EngineClientTest, AnOutcomeWrittenJustBeforeTheExitCounts) {
  start("last-words");
  ASSERT_TRUE(eventually([&] { return worker_is("ready"); }));
  const std::string id = start_slow_job();
  ASSERT_TRUE(eventually([&] { return log().starts.size() == 2 && worker_is("ready"); }));
  EXPECT_EQ(job(id)->status, "completed") << job(id)->error;
  EXPECT_TRUE(fs::exists(home_.root() / "out.png"));
  EXPECT_EQ(runtime().active_job_id, "");
}

// A job handed to an engine that ended before confirming it goes back to the queue once and runs
// on the next engine; when that engine too ends before confirming it, it is interrupted.
TEST_F(EngineClientTest, AJobTheEngineNeverConfirmedIsQueuedAgainOnce) {
  // The stand-in engine reads the job's request and never takes it up.
  start("ignore-jobs");
  ASSERT_TRUE(eventually([&] { return worker_is("ready"); }));
  {
    auto store = lock_state(state_->database);
    ASSERT_TRUE(insert_media(**store, "media-1", "/m/a.png", "a.png", "image"));
    // Probed already: a probe still out when the engine is killed would be what it ended on.
    ASSERT_TRUE(store_probe_result(**store, "/m/a.png", ProbeResult{}));
    ASSERT_TRUE(insert_queued_job(**store, "job-1", "media-1",
                                  R"({"type":"job_request","data":{"job_id":"job-1"}})"));
  }
  ASSERT_TRUE(advance_queue(*state_, *app_));
  ASSERT_EQ(job("job-1")->status, "starting");
  // How many engines have read the job's request: "starting" is set before the request is
  // written, so an engine killed then may never have had it.
  const auto requests_read = [&] {
    const auto received = log().received;
    return std::count_if(received.begin(), received.end(), [](const std::string& line) {
      return line.find("\"job_request\"") != std::string::npos;
    });
  };
  const auto kill_engine = [&] {
    const uint32_t pid = state_->engine_handles.worker_pid;
    ASSERT_NE(pid, 0u);
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  };
  ASSERT_TRUE(eventually([&] { return requests_read() == 1; }));
  kill_engine();
  // Queued again, and handed to the next engine once it is ready.
  ASSERT_TRUE(eventually([&] { return log().starts.size() == 2 && requests_read() == 2; }));
  EXPECT_EQ(job("job-1")->status, "starting");
  EXPECT_EQ(job("job-1")->error, "");
  EXPECT_EQ(runtime().active_job_id, "job-1");
  kill_engine();
  ASSERT_TRUE(eventually([&] { return job("job-1")->status == "interrupted"; }));
  EXPECT_TRUE(job("job-1")->error.starts_with("The inference engine was "));
  EXPECT_TRUE(job("job-1")->error.ends_with(" before the worker confirmed a processing stage."))
      << job("job-1")->error;
}

// A start still under way when shutdown comes (a restart after a crash, say) leaves no engine
// behind whose request writer would wait for ever. The start is held before it looks for the
// engine, and let go once the shutdown has run.
TEST_F(EngineClientTest, AStartUnderWayWhenShutdownComesLeavesNoEngine) {
  std::promise<void> reached;
  std::promise<void> go;
  std::once_flag first;
  state_->engine_handles.config.before_launch = [&, let_go = go.get_future().share()] {
    std::call_once(first, [&] { reached.set_value(); });
    let_go.wait();
  };
  Status started;
  std::thread starting([&] { started = start_worker(state_, app_); });
  const bool held =
      reached.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  shutdown_worker(*state_);
  go.set_value();
  starting.join();
  ASSERT_TRUE(held);
  EXPECT_TRUE(started.has_value()) << format_app_error(started.error());
  EXPECT_TRUE(wait_for_worker_exit(*state_, std::chrono::seconds(30)));
  EXPECT_EQ(state_->engine_handles.worker_pid, 0u);
  const Status sent = send_worker_request(*state_, worker_request("x"));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().text(), "the inference engine is not ready");
}

TEST_F(EngineClientTest, TheFirstRestartWaitsOneSecond) {
  state_->engine_handles.config.timings = EngineTimings{};
  start("crash-at-start");
  ASSERT_TRUE(eventually([&] { return log().starts.size() >= 2; }));
  const auto starts = log().starts;
  EXPECT_GE(starts[1] - starts[0], std::chrono::seconds(1));
}

TEST_F(EngineClientTest, AJobInHandWhenTheEngineDiesIsInterrupted) {
  start("crash-mid-job");
  ASSERT_TRUE(eventually([&] { return worker_is("ready"); }));
  (**lock_state(state_->runtime)).status_title = "Upscaling";
  const std::string id = start_slow_job();
  ASSERT_TRUE(eventually([&] { return job(id) && job(id)->status == "interrupted"; }));
  // The stage named is the last status title the engine's messages left (its wording is tested
  // with the exit texts).
  EXPECT_EQ(job(id)->error.rfind(
                "The inference engine exited with exit code: 1. Last confirmed stage: ", 0),
            0u)
      << job(id)->error;
  EXPECT_EQ(runtime().active_job_id, "");
  ASSERT_TRUE(eventually([&] { return log().starts.size() == 2 && worker_is("ready"); }));
}

TEST_F(EngineClientTest, AnUnansweredCancelStopsTheEngineOnce) {
  // The second case's folder cannot be removed (a path through a file): the job is still
  // settled, and the restarted engine must not be stopped again for the old cancel.
  std::ofstream(home_.root() / "file") << "x";
  struct Case {
    const char* name;
    fs::path scratch;
    std::string detail;
  };
  const Case cases[] = {
      {"folder removed", home_.root() / ".brivane-job-a",
       "Work stopped; temporary output removed. Restarting engine\u2026"},
      {"folder kept", home_.root() / "file" / ".brivane-job-b",
       "Work stopped. Could not remove its temporary directory: I/O error: the temporary folder " +
           (home_.root() / "file" / ".brivane-job-b").string() +
           " could not be removed: Not a directory (os error 20). Restarting engine\u2026"},
  };
  state_->engine_handles.config.timings.restart_unit = milliseconds(1000);
  start("ignore-cancel");
  // Each restart waits until the stopped engine's status has been read: on a busy machine the
  // restart delay alone may pass before the test looks.
  struct Restarts {
    std::mutex mutex;
    std::condition_variable changed;
    int asked = 0;
    int allowed = 0;
    void allow(int count) {
      {
        std::lock_guard held(mutex);
        allowed += count;
      }
      changed.notify_all();
    }
  };
  // Shared with the hook, which outlives this body; let go however the body ends.
  const auto restarts = std::make_shared<Restarts>();
  struct LetGo {
    std::shared_ptr<Restarts> restarts;
    ~LetGo() { restarts->allow(1000); }
  } let_go{restarts};
  state_->engine_handles.config.before_launch = [restarts] {
    std::unique_lock held(restarts->mutex);
    const int mine = ++restarts->asked;
    restarts->changed.wait(held, [&] { return restarts->allowed >= mine; });
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::create_directories(c.scratch, ec);
    ASSERT_TRUE(eventually([&] { return worker_is("ready"); }));
    const size_t starts_before = log().starts.size();
    if (job("job-1")) {
      auto store = lock_state(state_->database);
      ASSERT_TRUE(delete_all_media(**store).has_value());
    }
    const std::string id = start_slow_job();
    {
      auto record = lock_state(state_->engine_handles.active_job);
      (*record)->job_id = id;
      (*record)->scratch_directory = c.scratch;
      (*record)->cancel_requested_at = std::chrono::steady_clock::now();
    }
    ASSERT_TRUE(send_worker_request(*state_, worker_request("cancel_request", {{"job_id", id}})));

    // The status is read in one look (the restart replaces it); the job is settled just after.
    RuntimeStatus stopped;
    ASSERT_TRUE(eventually([&] {
      stopped = runtime();
      return stopped.status_title == "Cancelled";
    }));
    EXPECT_EQ(stopped.status_detail, c.detail);
    EXPECT_EQ(stopped.worker, "unavailable");
    restarts->allow(1);
    ASSERT_TRUE(eventually([&] { return job(id) && job(id)->status == "cancelled"; }));
    EXPECT_EQ(job(id)->error, "Cancelled by the user; inference engine restarted.");
    EXPECT_FALSE(fs::exists(c.scratch));
    EXPECT_EQ(**lock_state(state_->engine_handles.active_job), ActiveJobRecord{});
    EXPECT_EQ(state_->engine_handles.worker_restart_count, 0u);

    // One restart after the forced stop, and that engine stays.
    ASSERT_TRUE(eventually([&] {
      return log().starts.size() == starts_before + 1 && worker_is("ready");
    })) << log().starts.size()
        << " starts after " << starts_before << ", " << runtime().worker << ": "
        << runtime().status_detail;
    std::this_thread::sleep_for(3 * fast_timings().cancel_deadline);
    EXPECT_EQ(log().starts.size(), starts_before + 1);
    EXPECT_TRUE(worker_is("ready"));
  }
}

// What later tests build on: the stand-in engine really reads, resamples and writes images.
TEST_F(EngineClientTest, TheStandInEngineProbesAndProcessesARealImage) {
  ScopedEnv no_delay("BRIVANE_FAKE_ENGINE_TILE_DELAY_MS", "0");
  start("");
  const fs::path image = home_.root() / "in.png";
  std::vector<unsigned char> pixels(40 * 30 * 3);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<unsigned char>(i * 7);
  ASSERT_NE(stbi_write_png(image.c_str(), 40, 30, 3, pixels.data(), 40 * 3), 0);
  const fs::path output = home_.root() / "out" / "in_x3.png";
  fs::create_directories(output.parent_path());
  // The engine's work, as the queue runner records it: only its outcome is the job's.
  (**lock_state(state_->engine_handles.active_job)).job_id = "real";
  ASSERT_TRUE(send_worker_request(
      *state_, worker_request("media_probe_request", {{"media_path", image.string()},
                                                      {"max_dimension", 2048},
                                                      {"external_ffmpeg", ""}})));
  ASSERT_TRUE(send_worker_request(
      *state_,
      worker_request("job_request", {{"job_id", "real"},
                                     {"image_path", image.string()},
                                     {"output_path", output.string()},
                                     {"output_scale", 3},
                                     {"tile_size", 16},
                                     {"preview_enabled", true},
                                     {"stages", {{{"kind", "upscale"}, {"model_id", "m"}}}}})));
  ASSERT_TRUE(eventually([&] { return count_events("job_completed") == 1; }));

  nlohmann::json info, completed;
  int tiles = 0;
  for (const auto& r : app_->records()) {
    if (r.value("event", "") != "worker-message") continue;
    const auto& payload = r["payload"];
    if (payload["type"] == "media_info") info = payload["data"];
    if (payload["type"] == "job_completed") completed = payload["data"];
    if (payload["type"] == "tile_update") ++tiles;
  }
  EXPECT_EQ(info["width"], 40);
  EXPECT_EQ(info["height"], 30);
  EXPECT_EQ(info["media_kind"], "image");
  EXPECT_FALSE(info["jpeg_base64"].get<std::string>().empty());
  EXPECT_EQ(completed["output_path"], output.string());
  EXPECT_GT(tiles, 0);
  int width = 0, height = 0, channels = 0;
  ASSERT_NE(stbi_info(output.c_str(), &width, &height, &channels), 0);
  EXPECT_EQ(width, 120);
  EXPECT_EQ(height, 90);
  // Nothing but the output is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(output.parent_path()), fs::directory_iterator()),
            1);
}

TEST_F(EngineClientTest, ShutdownStopsAnEngineThatStaysWithoutRecordingIt) {
  start("ignore-shutdown");
  ASSERT_TRUE(eventually([&] { return worker_is("ready"); }));
  shutdown_worker(*state_);
  ASSERT_TRUE(wait_for_worker_exit(*state_, std::chrono::seconds(30)));
  EXPECT_EQ(state_->engine_handles.worker_pid, 0u);
  EXPECT_EQ(runtime().worker, "ready");
  EXPECT_EQ(log().starts.size(), 1u);
  EXPECT_EQ(log().received.back(), R"({"data":{},"type":"shutdown_request"})");
}

// An update installation stops the engine while it holds the queue runner's lock, which the
// output reader takes to advance the queue after the engine's handshake answer: the engine's end
// is seen once the process has gone, although the reader cannot finish before the lock is let go.
TEST_F(EngineClientTest, AShutdownEngineIsSeenGoneWhileItsReaderWaitsForTheQueueRunner) {
  auto runner = lock_state(state_->queue_runner_lock);
  ASSERT_TRUE(runner.has_value());
  start("");
  // Handed to the page just before the reader asks for the lock.
  ASSERT_TRUE(eventually([&] { return count_events("engine_info") == 1; }));
  const pid_t pid = static_cast<pid_t>(state_->engine_handles.worker_pid.load());
  ASSERT_NE(pid, 0);
  shutdown_worker(*state_);
  EXPECT_TRUE(eventually([&] { return state_->engine_handles.worker_pid == 0u; }));
  EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH);
}

// A start that overlapped another leaves the first process's threads stale; when that process
// ends, its supervisor must leave the newer engine's record alone.
TEST_F(EngineClientTest, AStaleSupervisorKeepsTheNewerEnginesPid) {
  start("");
  ASSERT_TRUE(eventually([&] { return worker_is("ready"); }));
  const pid_t first = static_cast<pid_t>(state_->engine_handles.worker_pid.load());
  // What the overlapping start does: a newer generation takes the sending end. Once the second
  // engine runs, the first one's input is dropped: it reaches the end of its input and leaves.
  std::shared_ptr<EngineInput> first_input =
      std::exchange(**lock_state(state_->engine_handles.worker_stdin), nullptr);
  ++state_->engine_handles.worker_generation;
  ASSERT_TRUE(start_worker(state_, app_).has_value());
  const uint32_t second = state_->engine_handles.worker_pid;
  ASSERT_NE(second, 0u);
  ASSERT_NE(second, static_cast<uint32_t>(first));
  first_input.reset();
  // Reaped by its supervisor, which records the exit right afterwards.
  ASSERT_TRUE(eventually([&] { return ::kill(first, 0) != 0 && errno == ESRCH; }));
  EXPECT_FALSE(
      eventually([&] { return state_->engine_handles.worker_pid != second; }, milliseconds(1000)));
}

// The owner of the state may stop waiting for the engine's threads (the window waits only a
// while); the threads then keep the state and the handle until they end, and the engine still
// gets its grace and then its kill.
TEST(EngineThreadsTest, ThreadsThatOutliveTheWaitKeepTheStateAndTheHandle) {
  testing::TempHome home;
  ScopedEnv mode("BRIVANE_FAKE_ENGINE_MODE", "ignore-shutdown");
  auto state = create_app_state();
  ASSERT_TRUE(state.has_value()) << format_app_error(state.error());
  (*state)->engine_handles.config.resource_dir = testing::fake_engine_resource_dir();
  EngineTimings timings = fast_timings();
  timings.shutdown_grace = milliseconds(500);
  (*state)->engine_handles.config.timings = timings;
  auto app = std::make_shared<testing::RecordingApp>();
  ASSERT_TRUE(start_worker(*state, app).has_value());
  ASSERT_TRUE(eventually([&] { return (**lock_state((*state)->runtime)).worker == "ready"; }));
  const pid_t engine = static_cast<pid_t>((*state)->engine_handles.worker_pid.load());

  shutdown_worker(**state);
  EXPECT_FALSE(wait_for_worker_exit(**state, milliseconds(0)));
  std::weak_ptr<AppState> kept_state = *state;
  std::weak_ptr<AppHandle> kept_app = app;
  state->reset();
  app.reset();
  EXPECT_FALSE(kept_state.expired());
  EXPECT_FALSE(kept_app.expired());
  // Killed after its grace, reaped, and then the last thread lets both go.
  ASSERT_TRUE(eventually([&] { return kept_state.expired() && kept_app.expired(); }));
  EXPECT_EQ(::kill(engine, 0), -1);
}

TEST_F(EngineClientTest, TheConverterCommandNamesFfmpegOnlyWhenSet) {
  auto command = build_engine_command(*state_);
  ASSERT_TRUE(command.has_value());
  EXPECT_EQ(command->program,
            (testing::fake_engine_resource_dir() / "engine" / "brivane-worker").string());
  using Env = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(command->env, (Env{{"PYTHONUNBUFFERED", "1"}}));
  (**lock_state(state_->settings)).external_ffmpeg_path = "/usr/bin/ffmpeg";
  EXPECT_EQ(build_engine_command(*state_)->env,
            (Env{{"PYTHONUNBUFFERED", "1"}, {"BRIVANE_EXTERNAL_FFMPEG", "/usr/bin/ffmpeg"}}));
  EXPECT_EQ(current_worker_launch(*state_).value(), fs::path(command->program));
}

TEST_F(EngineClientTest, AMissingEngineFailsTheStart) {
  state_->engine_handles.config.resource_dir = home_.root();
  auto started = start_worker(state_, app_);
  // The test program's own folder holds no engine either.
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(),
            AppError::worker("the packaged application is missing its bundled inference engine"));
}

}  // namespace
}  // namespace brivane
