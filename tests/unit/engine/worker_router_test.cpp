// The router's order, its filters, and what it does with outcomes of other jobs, late progress
// and messages that cannot be applied.

#include "engine/worker_router.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>
#include <utility>

#include "engine/message_handlers.h"
#include "queue/media_list.h"
#include "queue/queue_runner.h"
#include "router_fixture.h"

namespace brivane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Logs every call of the application handle together with the requests queued before it, so the
// order of events, requests and notifications can be read from one list. At the forwarded
// message it also notes what the state looked like.
class OrderedApp : public AppHandle {
 public:
  OrderedApp(AppState& state, RequestChannel& channel) : state_(state), channel_(channel) {}
  void emit(std::string_view name, const json& payload) override {
    drain();
    if (name == "worker-message") {
      log.push_back("worker-message " + payload["type"].get<std::string>());
      seen_record = **lock_state(state_.engine_handles.active_job);
      seen_runtime = **lock_state(state_.runtime);
    } else {
      log.push_back(std::string(name));
    }
  }
  void set_menu(const json&) override {}
  Status open(std::string_view) override { return {}; }
  void notify(std::string_view title, std::string_view body) override {
    drain();
    log.push_back("notify " + std::string(title) + " / " + std::string(body));
  }
  void focus_main_window() override {}
  void exit(int) override {}
  void drain() {
    while (auto text = channel_.try_pop()) {
      const json request = json::parse(*text);
      log.push_back("request " + request["type"].get<std::string>() + " " + request["data"].dump());
    }
  }

  std::vector<std::string> log;
  ActiveJobRecord seen_record;
  RuntimeStatus seen_runtime;

 private:
  AppState& state_;
  RequestChannel& channel_;
};

// The router's table decides what each type is; these are the facts the router, the throttle and
// the page rely on.
TEST(WorkerMessageTable, EachTypeOnceInConsistentClasses) {
  std::set<std::string_view> seen, terminal, handshake, reports;
  for (const WorkerMessageKind& kind : worker_message_kinds()) {
    SCOPED_TRACE(kind.type);
    EXPECT_FALSE(kind.type.empty());
    EXPECT_TRUE(seen.insert(kind.type).second) << "listed twice";
    EXPECT_EQ(&worker_message_kind(kind.type), &kind);
    // An outcome must end its job in the page's snapshot, and the handshake leads to it.
    EXPECT_FALSE(kind.terminal && kind.frequent);
    EXPECT_FALSE(kind.handshake && (kind.frequent || kind.terminal));
    // An outcome or handshake step that changed nothing would leave a job or the engine waiting.
    if (kind.terminal || kind.handshake) {
      EXPECT_NE(kind.apply, nullptr);
    }
    // A report on the held work is neither its end nor part of the handshake.
    EXPECT_FALSE(kind.reports_work && (kind.terminal || kind.handshake));
    if (kind.terminal) terminal.insert(kind.type);
    if (kind.handshake) handshake.insert(kind.type);
    if (kind.reports_work) reports.insert(kind.type);
  }
  EXPECT_EQ(reports,
            (std::set<std::string_view>{
                "stage_started", "stage_progress", "stage_completed", "progress", "tile_update",
                "live_preview_frame", "video_memory", "video_frame_started", "video_tile_progress",
                "video_frame_completed", "video_stage_progress", "benchmark_progress",
                "benchmark_tile", "benchmark_preview", "benchmark_stage_started",
                "benchmark_stage_progress", "benchmark_stage_completed"}));
  EXPECT_EQ(terminal, (std::set<std::string_view>{
                          "job_completed", "video_job_completed", "job_failed", "job_cancelled",
                          "benchmark_completed", "benchmark_failed", "benchmark_cancelled"}));
  EXPECT_EQ(handshake, (std::set<std::string_view>{"worker_ready", "engine_info", "protocol_error",
                                                   "capabilities_info"}));
  for (const char* type : {"progress", "tile_update", "video_memory", "video_frame_completed",
                           "benchmark_stage_progress", "live_preview_frame"})
    EXPECT_TRUE(is_frequent_worker_message(type)) << type;
  for (const char* type : {"job_started", "stage_started", "stage_completed", "media_info",
                           "preview_ready", "benchmark_started", "no_such_type"})
    EXPECT_FALSE(is_frequent_worker_message(type)) << type;

  // Unknown types, among them some with a known type's length and first and last bytes.
  for (std::string_view type :
       {"no_such_type", "", "x", "jxb_completed", "job_complet3d", "progres", "progresss",
        "pROGRESS", "engine_status", "benchmark_cancelle", "benchmark_cancelledd"}) {
    SCOPED_TRACE(type);
    const WorkerMessageKind& unknown = worker_message_kind(type);
    EXPECT_TRUE(unknown.type.empty());
    EXPECT_EQ(unknown.apply, nullptr);
    EXPECT_FALSE(unknown.terminal || unknown.handshake || unknown.frequent);
  }
}

class WorkerRouter : public testing::RouterFixture {
 protected:
  // A queued image job whose output goes to out/<id>.png, so it gets a scratch folder.
  void queue_job(const std::string& id) {
    fs::create_directories(home_.root() / "out");
    add_job(id, "queued",
            worker_request("job_request", {{"job_id", id}, {"output_path", output(id)}}));
  }
  std::string output(const std::string& id) {
    return (home_.root() / "out" / (id + ".png")).string();
  }
  // Runs the queue as the router would, and checks the job became the engine's.
  void start_next(const std::string& id) {
    ASSERT_TRUE(advance_queue(*state_, app_));
    ASSERT_EQ(record().job_id, id);
    ASSERT_TRUE(record().scratch_directory && fs::is_directory(*record().scratch_directory));
    (void)requests();
    route("job_started", {{"job_id", id}});
  }
  // The store refuses every `change` ("INSERT", "UPDATE" or "DELETE") of the table's rows, as a
  // full disk does, until allow_writes().
  void refuse_writes(const std::string& table, const std::string& change) {
    const std::string name = "full_" + table + "_" + change;
    auto store = lock_state(state_->database);
    ASSERT_TRUE((**store).db().execute("CREATE TRIGGER " + name + " BEFORE " + change + " ON " +
                                       table +
                                       " BEGIN SELECT RAISE(ABORT, 'database or disk is full'); "
                                       "END"));
    refused_.push_back(name);
  }
  void allow_writes() {
    auto store = lock_state(state_->database);
    for (const auto& name : std::exchange(refused_, {}))
      ASSERT_TRUE((**store).db().execute("DROP TRIGGER " + name));
  }
  // The scratch folders in out/.
  std::vector<fs::path> scratch_folders() {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(home_.root() / "out"))
      if (entry.path().filename().string().starts_with(kScratchPrefix)) found.push_back(entry);
    return found;
  }
  std::vector<std::string> refused_;
  // A report on the job that the router cannot apply (one too long to read): the router ends the
  // job by itself.
  void break_report_on(const std::string& id) {
    handle_overlong_line(*state_, app_, EnvelopeHead{"progress", id, ""},
                         state_->engine_handles.worker_generation);
  }
};

TEST_F(WorkerRouter, ACompletedJobIsStoredClearedForwardedPreviewedNotifiedThenTheNextStarts) {
  queue_job("job-1");
  queue_job("job-2");
  start_next("job-1");
  const fs::path scratch = *record().scratch_directory;

  OrderedApp app(*state_, *channel_);
  route("job_completed", {{"job_id", "job-1"}, {"output_path", output("job-1")}}, &app);
  app.drain();

  EXPECT_EQ(app.seen_record, ActiveJobRecord{});
  EXPECT_EQ(app.seen_runtime.status_title, "Complete");
  EXPECT_FALSE(fs::exists(scratch));
  const json preview = {{"image_path", output("job-1")}, {"max_dimension", 2048}};
  ASSERT_EQ(app.log.size(), 6u) << json(app.log).dump(1);
  EXPECT_EQ(app.log[0], "worker-message job_completed");
  EXPECT_EQ(app.log[1], "state-changed");
  EXPECT_EQ(app.log[2], "request preview_request " + preview.dump());
  EXPECT_EQ(app.log[3], "notify Brivane finished / Your enhanced media is ready.");
  EXPECT_TRUE(app.log[4].starts_with("request job_request ")) << app.log[4];
  EXPECT_NE(app.log[4].find("\"job_id\":\"job-2\""), std::string::npos);
  EXPECT_EQ(app.log[5], "state-changed");
  EXPECT_EQ(job("job-1")->status, "completed");
  EXPECT_EQ(job("job-2")->status, "starting");
  EXPECT_EQ(runtime().active_job_id, "job-2");
}

TEST_F(WorkerRouter, FollowUpsDependOnTheOutcomeAndItsOutputPath) {
  const struct {
    const char* type;
    json data;
    std::vector<std::string> requests;
    const char* notification;
  } cases[] = {
      {"video_job_completed",
       {{"job_id", "v"}, {"output_path", "/o/v.mp4"}},
       {R"({"data":{"max_dimension":2048,"media_path":"/o/v.mp4"},"type":"media_probe_request"})"},
       "Brivane finished"},
      {"job_completed", {{"job_id", "a"}}, {}, "Brivane finished"},
      {"job_completed", {{"job_id", "b"}, {"output_path", 7}}, {}, "Brivane finished"},
      {"job_failed",
       {{"job_id", "c"}, {"output_path", "/o/c.png"}},
       {},
       "Brivane could not finish"},
      {"job_cancelled", {{"job_id", "d"}}, {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.dump());
    make_current(c.data["job_id"]);
    mark();
    route(c.type, c.data);
    std::vector<std::string> sent;
    while (auto text = channel_->try_pop()) sent.push_back(*text);
    EXPECT_EQ(sent, c.requests);
    const auto shown = notifications();
    ASSERT_EQ(shown.size(), c.notification ? 1u : 0u);
    if (c.notification) {
      EXPECT_EQ(shown[0]["title"], c.notification);
    }
    if (c.type == std::string("job_failed")) {
      EXPECT_EQ(shown[0]["body"], "Open Brivane to review the error and diagnostics.");
    }
  }
}

TEST_F(WorkerRouter, FrequentTypesSkipTheSnapshotAndUnknownTypesChangeNothing) {
  make_current("job-1");
  const RuntimeStatus before = runtime();
  for (const char* type : {"warning", "engine_status", "live_preview_warning", "tile_update",
                           "stage_progress", "media_probe_progress", "no_such_type"}) {
    mark();
    route(type, {{"job_id", "job-1"}, {"message", "m"}});
    EXPECT_EQ(forwarded(), std::vector<std::string>{type});
    EXPECT_EQ(count("state-changed"), is_frequent_worker_message(type) ? 0 : 1) << type;
  }
  EXPECT_EQ(runtime(), before);
  make_current("benchmark-1");
  const RuntimeStatus running = runtime();
  for (const char* type : {"benchmark_tile", "benchmark_preview"}) {
    mark();
    route(type, {{"job_id", "benchmark-1"}, {"message", "m"}});
    EXPECT_EQ(forwarded(), std::vector<std::string>{type});
    EXPECT_EQ(count("state-changed"), 0) << type;
  }
  EXPECT_EQ(runtime(), running);
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(is_frequent_worker_message("progress"));
  EXPECT_FALSE(is_frequent_worker_message("job_started"));
}

// The page gets the envelope's members in the envelope's own order, not sorted by name.
TEST_F(WorkerRouter, TheForwardedTextKeepsTheEnvelopesOrder) {
  const struct {
    const char* type;
    json data;
    const char* payload;
  } cases[] = {
      {"engine_status",
       {{"message", "m"}, {"busy", false}},
       R"({"type":"engine_status","data":{"busy":false,"message":"m"}})"},
      {"warning", nullptr, R"({"type":"warning","data":null})"},
      {"progress",
       {{"job_id", "job-1"}, {"percentage", 12.5}},
       R"({"type":"progress","data":{"job_id":"job-1","percentage":12.5}})"},
  };
  make_current("job-1");
  add_job("job-1", "running");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    mark();
    route(c.type, c.data);
    ASSERT_EQ(forwarded(), std::vector<std::string>{c.type});
    const auto lines = app_.lines();
    EXPECT_EQ(lines.at(since_),
              std::string(R"({"event":"worker-message","payload":)") + c.payload + "}");
  }
}

TEST_F(WorkerRouter, WhileACancelIsPendingOnlyMemoryAndTheOutcomeOfThatJobGetThrough) {
  queue_job("job-1");
  queue_job("job-2");
  start_next("job-1");
  (**lock_state(state_->engine_handles.active_job)).cancel_requested_at =
      std::chrono::steady_clock::now();
  {
    auto store = lock_state(state_->database);
    ASSERT_TRUE(set_job_status(**store, "job-1", JobStatus::Cancelling));
  }
  mark();
  route("progress", {{"job_id", "job-1"}, {"percentage", 50}});
  route("stage_started", {{"job_id", "job-1"}, {"stage_kind", "upscale"}});
  EXPECT_TRUE(forwarded().empty());
  EXPECT_EQ(job("job-1")->status, "cancelling");
  route("engine_status", {{"message", "no job"}});
  route("video_memory", {{"job_id", "job-1"}, {"system_ram_available", 9}});
  EXPECT_EQ(runtime().live_system_ram_available, 9u);
  EXPECT_EQ(forwarded(), (std::vector<std::string>{"engine_status", "video_memory"}));

  route("job_cancelled", {{"job_id", "job-1"}});
  EXPECT_EQ(job("job-1")->status, "cancelled");
  EXPECT_EQ(record().job_id, "job-2");
  EXPECT_EQ(job("job-2")->status, "starting");
}

TEST_F(WorkerRouter, AForceStoppedEngineOrAnOlderProcessIsNotListenedTo) {
  make_current("job-1");
  add_job("job-1", "running");
  (**lock_state(state_->engine_handles.active_job)).force_stopped = true;
  route("job_cancelled", {{"job_id", "job-1"}});
  (**lock_state(state_->engine_handles.active_job)).force_stopped = false;
  handle_worker_message(*state_, app_, {"job_cancelled", {{"job_id", "job-1"}}},
                        state_->engine_handles.worker_generation + 1);
  EXPECT_TRUE(app_.records().empty());
  EXPECT_EQ(job("job-1")->status, "running");
  EXPECT_EQ(record().job_id, "job-1");
}

TEST_F(WorkerRouter, AnOutcomeWithoutAJobWhileNoneIsRecordedStillAdvances) {
  queue_job("job-1");
  route("job_failed", {{"error_message", "engine reset"}});
  EXPECT_EQ(record().job_id, "job-1");
  EXPECT_EQ(job("job-1")->status, "starting");
}

// The engine works on one job at a time, so an outcome that names none is the outcome of the one
// it holds: applied to that job, its record cleared, and the next job handed out. The page still
// gets the message as the engine wrote it.
TEST_F(WorkerRouter, AnOutcomeWithoutAJobIdEndsTheEnginesJobAndTheNextStarts) {
  const struct {
    const char* type;
    json data;
    const char* status;
    const char* error;
    const char* title;
  } cases[] = {
      {"job_completed", {{"output_path", "out"}}, "completed", "", "Complete"},
      {"job_failed",
       {{"error_message", "out of memory"}},
       "failed",
       "out of memory",
       "Could not finish"},
      {"job_cancelled", nullptr, "cancelled", "Cancelled by the user.", "Cancelled"},
  };
  for (std::size_t i = 0; i <= std::size(cases); ++i) queue_job("job-" + std::to_string(i));
  start_next("job-0");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const std::string id = "job-" + std::to_string(i);
    const std::string next = "job-" + std::to_string(i + 1);
    SCOPED_TRACE(c.type);
    const fs::path scratch = *record().scratch_directory;
    mark();
    route(c.type, c.data);
    EXPECT_EQ(job(id)->status, c.status);
    EXPECT_EQ(job(id)->error, c.error);
    EXPECT_FALSE(fs::exists(scratch));
    ASSERT_EQ(forwarded(), std::vector<std::string>{c.type});
    EXPECT_EQ(app_.records().at(since_)["payload"]["data"], c.data);
    // The next job went to the engine.
    EXPECT_EQ(record().job_id, next);
    EXPECT_EQ(runtime().active_job_id, next);
    EXPECT_EQ(job(next)->status, "starting");
    if (c.type == std::string("job_completed")) {
      EXPECT_EQ(job(id)->output_path, "out");
    }
    route("job_started", {{"job_id", next}});
  }

  // A benchmark run ends the same way.
  ASSERT_EQ(job("job-3")->status, "running");
  route("job_completed", {{"job_id", "job-3"}});
  make_current("benchmark-1");
  route("benchmark_failed", {{"error_message", "device lost"}});
  EXPECT_EQ(record(), ActiveJobRecord{});
  EXPECT_TRUE(testing::has_fields(runtime_value(), {{"active_job_id", ""},
                                                    {"status_title", "Benchmark failed"},
                                                    {"status_detail", "device lost"},
                                                    {"worker", "ready"}}));
}

// A finished job stays finished: an outcome that comes after the job's own (a cancel answered
// after completing, a late failure), with nothing held or with the next job held, changes no row,
// is not shown, and leaves the next job, its folder and the status alone.
TEST_F(WorkerRouter, ALateOutcomeLeavesAFinishedJobAsItEnded) {
  const struct {
    const char* type;
    json data;
  } late[] = {
      {"job_cancelled", {{"job_id", "job-1"}}},
      {"job_failed", {{"job_id", "job-1"}, {"error_message", "late failure"}}},
      {"job_completed", {{"job_id", "job-1"}, {"output_path", "/elsewhere.png"}}},
      {"video_job_completed", {{"job_id", "job-1"}, {"output_path", "/elsewhere.mp4"}}},
  };
  for (const bool next_held : {false, true}) {
    SCOPED_TRACE(next_held ? "the next job held" : "nothing held");
    {
      auto store = lock_state(state_->database);
      ASSERT_TRUE(delete_all_media(**store));
    }
    queue_job("job-1");
    start_next("job-1");
    route("job_completed", {{"job_id", "job-1"}, {"output_path", output("job-1")}});
    ASSERT_EQ(record(), ActiveJobRecord{});
    if (next_held) {
      queue_job("job-2");
      start_next("job-2");
    }
    const ActiveJobRecord held = record();
    const json status = runtime_value();
    (void)requests();
    mark();
    for (const auto& l : late) route(l.type, l.data);
    EXPECT_EQ(job("job-1")->status, "completed");
    EXPECT_EQ(job("job-1")->output_path, output("job-1"));
    EXPECT_EQ(job("job-1")->error, "");
    EXPECT_EQ(record(), held);
    if (held.scratch_directory) {
      EXPECT_TRUE(fs::is_directory(*held.scratch_directory));
    }
    EXPECT_EQ(runtime_value(), status);
    if (next_held) {
      EXPECT_EQ(job("job-2")->status, "running");
    }
    EXPECT_TRUE(forwarded().empty());
    EXPECT_TRUE(notifications().empty());
    EXPECT_TRUE(requests().empty());
    route("job_completed", {{"job_id", held.job_id}});
  }
}

// Cancel pressed as the job finishes: the engine completes it (its output written) and then
// answers the cancel. The completion stands, with its output.
TEST_F(WorkerRouter, ACancelAnsweredAfterCompletingKeepsTheCompletion) {
  queue_job("job-1");
  start_next("job-1");
  ASSERT_TRUE(cancel_jobs(*state_, app_));
  ASSERT_EQ(job("job-1")->status, "cancelling");
  mark();
  route("job_completed", {{"job_id", "job-1"}, {"output_path", output("job-1")}});
  route("job_cancelled", {{"job_id", "job-1"}});
  EXPECT_EQ(job("job-1")->status, "completed");
  EXPECT_EQ(job("job-1")->output_path, output("job-1"));
  EXPECT_EQ(job("job-1")->error, "");
  EXPECT_EQ(runtime().status_title, "Complete");
  EXPECT_EQ(record(), ActiveJobRecord{});
  EXPECT_EQ(forwarded(), std::vector<std::string>{"job_completed"});
}

// A benchmark run is ended only by a benchmark outcome and a job only by a job's: an outcome that
// names nothing but is of the other kind, or that comes after the run ended, changes nothing.
TEST_F(WorkerRouter, AnOutcomeEndsOnlyHeldWorkOfItsKind) {
  queue_job("job-1");
  start_next("job-1");
  mark();
  route("benchmark_completed", json::object());
  route("benchmark_cancelled", nullptr);
  EXPECT_EQ(record().job_id, "job-1");
  EXPECT_EQ(job("job-1")->status, "running");
  EXPECT_EQ(runtime().active_job_id, "job-1");
  EXPECT_TRUE(forwarded().empty());
  route("job_completed", {{"job_id", "job-1"}, {"output_path", output("job-1")}});

  make_current("benchmark-1");
  set_runtime([](RuntimeStatus& r) { r.status_title = "Benchmark running"; });
  route("job_failed", {{"error_message", "not a job"}});
  EXPECT_EQ(record().job_id, "benchmark-1");
  EXPECT_EQ(runtime().status_title, "Benchmark running");
  route("benchmark_cancelled", json::object());
  EXPECT_EQ(record(), ActiveJobRecord{});
  EXPECT_EQ(runtime().status_title, "Benchmark cancelled");
  // A result that comes after the cancel is not saved.
  mark();
  route("benchmark_completed", {{"job_id", "benchmark-1"}, {"result", json::object()}});
  route("benchmark_failed", {{"error_message", "late"}});
  EXPECT_EQ(runtime().status_title, "Benchmark cancelled");
  EXPECT_EQ(runtime().worker, "ready");
  EXPECT_FALSE((**lock_state(state_->latest_benchmark)).has_value());
  EXPECT_TRUE(forwarded().empty());
}

// An outcome the reader could not take whole (nested past its limit) still ends the work it
// names, failed with the reader's text, and leaves the engine ready for the next.
TEST_F(WorkerRouter, AnUnreadableOutcomeEndsItsWorkFailed) {
  const std::string text = "invalid JSON: recursion limit exceeded at line 1 column 170";
  make_current("benchmark-1");
  set_runtime([](RuntimeStatus& r) { r.status_title = "Benchmark preparing"; });
  mark();
  handle_unreadable_outcome(*state_, app_, {"benchmark_completed", "", ""}, text,
                            state_->engine_handles.worker_generation);
  EXPECT_EQ(record(), ActiveJobRecord{});
  EXPECT_TRUE(testing::has_fields(runtime_value(), {{"active_job_id", ""},
                                                    {"status_title", "Benchmark failed"},
                                                    {"status_detail", text},
                                                    {"worker", "ready"}}));
  EXPECT_EQ(count("state-changed"), 1);
  EXPECT_FALSE((**lock_state(state_->latest_benchmark)).has_value());

  // A job's row fails with the text, and the queue moves on.
  queue_job("job-1");
  queue_job("job-2");
  start_next("job-1");
  handle_unreadable_outcome(*state_, app_, {"job_completed", "job-1", ""}, text,
                            state_->engine_handles.worker_generation);
  EXPECT_EQ(job("job-1")->status, "failed");
  EXPECT_EQ(job("job-1")->error, text);
  EXPECT_EQ(record().job_id, "job-2");
  EXPECT_EQ(job("job-2")->status, "starting");

  // Anything but an outcome, and anything of an older process, is left to the warning alone.
  route("job_started", {{"job_id", "job-2"}});
  handle_unreadable_outcome(*state_, app_, {"progress", "job-2", ""}, text,
                            state_->engine_handles.worker_generation);
  handle_unreadable_outcome(*state_, app_, {"job_failed", "job-2", ""}, text,
                            state_->engine_handles.worker_generation + 1);
  EXPECT_EQ(job("job-2")->status, "running");
  EXPECT_EQ(record().job_id, "job-2");
}

// A finished job's folder that cannot be removed is named in the status and given up; the job
// keeps its outcome and the next job goes to the engine.
TEST_F(WorkerRouter, AFolderThatCannotBeRemovedIsNamedAndTheNextJobStarts) {
  std::ofstream(home_.root() / "file") << "x";
  const fs::path stuck = home_.root() / "file" / ".brivane-job-x";
  queue_job("job-1");
  queue_job("job-2");
  start_next("job-1");
  fs::remove_all(*record().scratch_directory);
  (**lock_state(state_->engine_handles.active_job)).scratch_directory = stuck;
  route("job_completed", {{"job_id", "job-1"}, {"output_path", output("job-1")}});
  EXPECT_EQ(job("job-1")->status, "completed");
  EXPECT_EQ(record().job_id, "job-2");
  EXPECT_EQ(job("job-2")->status, "starting");
  EXPECT_EQ(runtime().worker, "ready");

  // With nothing queued the report stays in the status.
  route("job_started", {{"job_id", "job-2"}});
  (**lock_state(state_->engine_handles.active_job)).scratch_directory = stuck;
  route("job_cancelled", {{"job_id", "job-2"}});
  EXPECT_EQ(job("job-2")->status, "cancelled");
  EXPECT_EQ(runtime().status_title, "Cancelled");
  EXPECT_EQ(runtime().status_detail,
            "Work stopped. Temporary output cleanup failed: I/O error: the temporary folder " +
                stuck.string() + " could not be removed: Not a directory (os error 20)");
  EXPECT_EQ(record(), ActiveJobRecord{});
  EXPECT_EQ(runtime().worker, "ready");
}

// A late or repeated outcome names a job the engine no longer holds for us. Taking it for the
// current job's would clear the current job, hand a second job to a busy engine and delete the
// running job's scratch folder; applying it to its own row would rewrite a finished job, or a row
// the engine was never handed by this run.
TEST_F(WorkerRouter, OutcomesOfOtherJobsLeaveEveryRowAlone) {
  queue_job("job-1");
  queue_job("job-2");
  queue_job("job-3");
  start_next("job-1");
  route("job_completed", {{"job_id", "job-1"}, {"output_path", output("job-1")}});
  ASSERT_EQ(record().job_id, "job-2");
  const fs::path scratch = *record().scratch_directory;
  route("job_started", {{"job_id", "job-2"}});
  (void)requests();
  add_job("stale", "running");  // a row that no engine holds

  mark();
  route("job_completed", {{"job_id", "job-1"}, {"output_path", output("job-1")}});  // repeated
  route("job_cancelled", {{"job_id", "job-1"}});
  route("job_failed", {{"job_id", "stale"}, {"error_message", "late"}});

  EXPECT_EQ(record().job_id, "job-2");
  EXPECT_TRUE(fs::is_directory(scratch));
  EXPECT_EQ(runtime().active_job_id, "job-2");
  EXPECT_EQ(runtime().status_title, "Processing");
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(job("job-3")->status, "queued");
  EXPECT_EQ(job("job-1")->status, "completed");
  EXPECT_EQ(job("job-1")->output_path, output("job-1"));
  EXPECT_EQ(job("stale")->status, "running");
  EXPECT_TRUE(forwarded().empty());
  EXPECT_TRUE(notifications().empty());
}

// Only the work the engine holds can start. A start for an ended or unknown job, or one that
// names none, used to turn a finished row back to running, or to blank the engine's current job
// so that the queue handed a second job to the busy engine.
TEST_F(WorkerRouter, AStartChangesOnlyTheWorkTheEngineHolds) {
  queue_job("job-1");
  queue_job("job-2");
  start_next("job-1");
  ASSERT_EQ(job("job-1")->status, "running");
  const json running = runtime_value();
  mark();
  route("job_started", json::object());
  route("job_started", nullptr);
  route("job_started", {{"job_id", ""}});
  route("job_started", {{"job_id", "unknown"}});
  route("benchmark_started", {{"job_id", "benchmark-x"}});
  EXPECT_EQ(runtime_value(), running);
  EXPECT_EQ(record().job_id, "job-1");
  EXPECT_EQ(job("job-2")->status, "queued");
  // Not shown either: the page would take it for the running work.
  EXPECT_TRUE(recorded().empty());

  // A start that comes after the job's outcome, while the next job is being handed over.
  route("job_completed", {{"job_id", "job-1"}, {"output_path", output("job-1")}});
  ASSERT_EQ(record().job_id, "job-2");
  route("job_started", {{"job_id", "job-1"}});
  EXPECT_EQ(job("job-1")->status, "completed");
  EXPECT_EQ(job("job-2")->status, "starting");
  EXPECT_EQ(runtime().active_job_id, "job-2");
  route("job_started", {{"job_id", "job-2"}});
  EXPECT_EQ(job("job-2")->status, "running");
  route("job_completed", {{"job_id", "job-2"}, {"output_path", output("job-2")}});

  // And one with nothing held.
  const json idle = runtime_value();
  mark();
  route("job_started", {{"job_id", "job-2"}});
  EXPECT_EQ(job("job-2")->status, "completed");
  EXPECT_EQ(runtime_value(), idle);
  EXPECT_EQ(record(), ActiveJobRecord{});
  EXPECT_TRUE(recorded().empty());
}

TEST_F(WorkerRouter, ProgressAfterTheOutcomeDoesNotReviveTheJob) {
  queue_job("job-1");
  start_next("job-1");
  route("job_completed", {{"job_id", "job-1"}, {"output_path", output("job-1")}});
  route("progress", {{"job_id", "job-1"}, {"percentage", 80}});
  route("video_frame_completed",
        {{"job_id", "job-1"}, {"frames_processed", 1}, {"total_frames", 2}});
  EXPECT_EQ(job("job-1")->status, "completed");
  EXPECT_EQ(job("job-1")->progress, 100.0);
  add_job("job-2", "cancelled");
  route("progress", {{"job_id", "job-2"}, {"percentage", 80}});
  EXPECT_EQ(job("job-2")->status, "cancelled");
}

// Reports on work (stages, progress, tiles, video frames, memory, previews) that the engine no
// longer holds for us, however it ended, used to set the status again ("Upscaling · stage 1/0")
// as if the work still ran. They are neither applied nor forwarded; the held work's own reports,
// also those that name no job, still count.
TEST_F(WorkerRouter, ReportsOnWorkTheEngineDoesNotHoldChangeNothing) {
  const auto reports = [](const std::string& id) {
    const auto with = [&](json more) {
      json data = more;
      if (!id.empty()) data["job_id"] = id;
      return data;
    };
    return std::vector<std::pair<std::string, json>>{
        {"stage_started", with({{"stage_kind", "upscale"}, {"model_id", "span_photo_x4"}})},
        {"stage_progress", with({{"stage_kind", "upscale"}})},
        {"stage_completed", with({{"stage_kind", "upscale"}})},
        {"progress", with({{"percentage", 40}, {"completed_tiles", 2}, {"total_tiles", 5}})},
        {"tile_update", with({{"phase", "started"}})},
        {"live_preview_frame", with({{"preview_kind", "video"}, {"jpeg_base64", "late"}})},
        {"video_memory", with({{"system_ram_available", 7}})},
        {"video_frame_started", with({{"frame_index", 3}, {"total_frames", 9}})},
        {"video_tile_progress", with({{"frame_index", 3}, {"total_frames", 9}})},
        {"video_frame_completed",
         with({{"frames_processed", 4}, {"total_frames", 9}, {"jpeg_base64", "late"}})},
        {"video_stage_progress", with({{"stage", "encoding"}})},
        {"benchmark_progress", with({{"percentage", 40}})},
        {"benchmark_stage_started", with({{"stage", "warmup"}})},
        {"benchmark_tile", with({{"phase", "started"}})},
    };
  };
  // How the job ended; each leaves its own status.
  const struct {
    const char* name;
    std::function<void(const std::string&)> end;
  } ends[] = {
      {"completed",
       [&](const std::string& id) {
         route("job_completed", {{"job_id", id}, {"output_path", output(id)}});
       }},
      {"failed",
       [&](const std::string& id) {
         route("job_failed", {{"job_id", id}, {"error_message", "bad"}});
       }},
      {"cancelled",
       [&](const std::string& id) {
         route("job_cancelled", {{"job_id", id}});
       }},
      {"failed by the router", [&](const std::string& id) { break_report_on(id); }},
  };
  int n = 0;
  for (const auto& end : ends) {
    for (const bool next_held : {false, true}) {
      SCOPED_TRACE(std::string(end.name) + (next_held ? ", the next job held" : ", nothing held"));
      const std::string id = "job-" + std::to_string(++n);
      queue_job(id);
      if (next_held) queue_job(id + "-next");
      start_next(id);
      route("stage_started", {{"job_id", id}, {"stage_kind", "upscale"}, {"stage_count", 1}});
      end.end(id);
      (void)requests();
      const json status = runtime_value();
      const auto row = job(id);
      const ActiveJobRecord held = record();
      ASSERT_EQ(held.job_id, next_held ? id + "-next" : "");
      mark();
      for (const auto& [type, data] : reports(id)) route(type, data);
      // Naming nothing while nothing is held.
      if (!next_held)
        for (const auto& [type, data] : reports("")) route(type, data);
      EXPECT_EQ(runtime_value(), status);
      EXPECT_EQ(job(id), row);
      EXPECT_EQ(record(), held);
      EXPECT_TRUE(recorded().empty()) << recorded().size();
      EXPECT_TRUE(requests().empty());
      if (next_held) route("job_cancelled", {{"job_id", id + "-next"}});
    }
  }

  // The held job's reports count, whether they name it or nothing; a benchmark's do not.
  queue_job("held");
  start_next("held");
  mark();
  route("stage_started", {{"stage_kind", "upscale"}, {"stage_count", 2}, {"model_id", "m"}});
  EXPECT_EQ(runtime().status_title, "Upscaling \u00b7 stage 1/2");
  route("progress", {{"job_id", "held"}, {"percentage", 40}});
  EXPECT_EQ(runtime().progress, 40.0);
  route("benchmark_progress", {{"percentage", 90}});
  EXPECT_EQ(runtime().progress, 40.0);
  EXPECT_EQ(forwarded(), (std::vector<std::string>{"stage_started", "progress"}));
}

// A message that cannot be applied used to leave the engine marked failed with the job still
// running and nothing that would make the engine ready again.
TEST_F(WorkerRouter, AMessageThatCannotBeAppliedEndsItsJobAndTheQueueGoesOn) {
  queue_job("job-1");
  queue_job("job-2");
  start_next("job-1");
  mark();
  break_report_on("job-1");

  const auto failed = job("job-1");
  EXPECT_EQ(failed->status, "failed");
  EXPECT_EQ(failed->error, kOverlongMessageText);
  EXPECT_TRUE(forwarded().empty());
  EXPECT_EQ(runtime().worker, "ready");
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], json::parse(R"({"type":"cancel_request","data":{"job_id":"job-1"}})"));
  EXPECT_EQ(sent[1]["type"], "job_request");
  EXPECT_EQ(record().job_id, "job-2");
  EXPECT_EQ(runtime().active_job_id, "job-2");
  EXPECT_EQ(job("job-2")->status, "starting");

  // The engine's later answer for the job it was told to stop changes nothing.
  route("job_cancelled", {{"job_id", "job-1"}});
  EXPECT_EQ(job("job-1")->status, "failed");
  EXPECT_EQ(record().job_id, "job-2");
}

// The store fills while a job is held and the job ends: the engine is done with it, so the record
// and its folder are cleared and the status no longer names it, the outcome is kept, and the next
// job stays queued with nothing held (the engine stays ready). The next advance once the store
// takes writes stores the outcome and hands the next job over.
TEST_F(WorkerRouter, AnOutcomeTheStoreRefusesIsKeptAndTheNextAdvanceStoresIt) {
  const struct {
    const char* type;
    json data;  // the job id and, for a completed job, its output are added
    const char* status;
    const char* error;  // a part of the stored error
    bool shown;         // whether the message reaches the page
    bool stopped;       // whether the engine is asked to stop the job
  } cases[] = {
      {"job_completed", {{"elapsed_seconds", 2.5}}, "completed", "", true, false},
      {"video_job_completed", {{"elapsed_seconds", 2.5}}, "completed", "", true, false},
      {"job_failed", {{"error_message", "out of memory"}}, "failed", "out of memory", true, false},
      {"job_cancelled", json::object(), "cancelled", "Cancelled by the user.", true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const std::string id = "job-" + std::to_string(++n);
    const std::string next = "next-" + std::to_string(n);
    queue_job(id);
    queue_job(next);
    start_next(id);
    const bool completed = c.status == std::string("completed");
    json data = c.data;
    data["job_id"] = id;
    if (completed) data["output_path"] = output(id);

    refuse_writes("jobs", "UPDATE");
    mark();
    route(c.type, data);
    EXPECT_EQ(record(), ActiveJobRecord{});
    EXPECT_EQ(scratch_folders(), std::vector<fs::path>{});
    const RuntimeStatus r = runtime();
    EXPECT_EQ(r.active_job_id, "");
    EXPECT_EQ(r.worker, "ready");
    EXPECT_EQ(r.status_title, "Queue paused");
    EXPECT_NE(r.status_detail.find("database or disk is full"), std::string::npos)
        << r.status_detail;
    // The list shows what the store will hold once it takes the kept outcome.
    EXPECT_EQ(job(id)->status, c.status);
    EXPECT_EQ(job(next)->status, "queued");
    EXPECT_EQ(forwarded(), c.shown ? std::vector<std::string>{c.type} : std::vector<std::string>{});
    std::vector<std::string> sent = request_types();
    EXPECT_EQ(std::ranges::count(sent, "cancel_request"), c.stopped ? 1 : 0);
    EXPECT_EQ(std::ranges::count(sent, "job_request"), 0);

    allow_writes();
    ASSERT_TRUE(advance_queue(*state_, app_));
    const auto stored = job(id);
    EXPECT_EQ(stored->status, c.status);
    EXPECT_NE(stored->error.find(c.error), std::string::npos) << stored->error;
    EXPECT_EQ(stored->output_path, completed ? output(id) : "");
    EXPECT_EQ(stored->elapsed_seconds, completed ? 2.5 : 0.0);
    EXPECT_EQ(job(next)->status, "starting");
    EXPECT_EQ(record().job_id, next);
    EXPECT_EQ(runtime().active_job_id, next);
    route("job_completed", {{"job_id", next}, {"output_path", output(next)}});
    (void)requests();
  }
}

// The store fills while a job runs: a report it refuses does not end the job. The live status
// still moves, the engine is not asked to stop, the job's start waits in the store's keeping and
// its outcome behind it, and once the store takes writes the row reads as if nothing was refused.
// A queue paused by a refused start ends with the retry that follows the freed space: the next
// job starts, or, with nothing left to start (its jobs were ended meanwhile), the status no longer
// says the queue is paused.
TEST_F(WorkerRouter, TheRetryAfterAPauseStartsWhatIsLeftOrEndsThePause) {
  for (const bool left : {true, false}) {
    SCOPED_TRACE(left ? "a job left" : "nothing left");
    const std::string id = std::string("first-") + (left ? "a" : "b");
    const std::string next = std::string("next-") + (left ? "a" : "b");
    queue_job(id);
    queue_job(next);
    start_next(id);
    refuse_writes("jobs", "UPDATE");
    route("job_completed", {{"job_id", id}, {"output_path", output(id)}});
    ASSERT_EQ(runtime().status_title, "Queue paused");
    allow_writes();
    if (!left) {
      auto store = lock_state(state_->database);
      ASSERT_TRUE(set_job_status(**store, next, JobStatus::Cancelled));
    }
    (void)requests();
    retry_store_writes(*state_, app_);
    EXPECT_EQ(job(id)->status, "completed");
    const RuntimeStatus r = runtime();
    EXPECT_EQ(r.worker, "ready");
    if (left) {
      EXPECT_EQ(record().job_id, next);
      EXPECT_EQ(r.status_title, "Queued");
      EXPECT_EQ(request_types(), std::vector<std::string>{"job_request"});
      route("job_completed", {{"job_id", next}, {"output_path", output(next)}});
      EXPECT_EQ(job(next)->status, "completed");
    } else {
      EXPECT_EQ(record().job_id, "");
      EXPECT_EQ(r.status_title, "Ready");
      EXPECT_EQ(r.status_detail, "The isolated inference engine is ready.");
      EXPECT_EQ(request_types(), std::vector<std::string>{});
      EXPECT_EQ(job(next)->status, "cancelled");
    }
  }
}

TEST_F(WorkerRouter, AReportTheStoreRefusesChangesNothingOfTheWork) {
  const struct {
    const char* type;
    json data;
    std::function<bool(const RuntimeStatus&)> moved;
  } cases[] = {
      {"job_started", json::object(),
       [](const RuntimeStatus& r) { return r.status_title == "Processing"; }},
      {"progress",
       {{"percentage", 40}, {"completed_tiles", 2}, {"total_tiles", 5}},
       [](const RuntimeStatus& r) { return r.progress == 40.0; }},
      {"stage_completed",
       {{"stage_kind", "upscale"}},
       [](const RuntimeStatus& r) { return r.status_detail == "Upscaling stage complete."; }},
      {"video_frame_completed",
       {{"frames_processed", 1}, {"total_frames", 4}},
       [](const RuntimeStatus& r) { return r.progress == 25.0; }},
      {"video_stage_progress",
       {{"stage", "encoding"}, {"frames_processed", 3}, {"total_frames", 4}},
       [](const RuntimeStatus& r) { return r.progress == 75.0; }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const std::string id = "job-" + std::to_string(++n);
    queue_job(id);
    const bool start_refused = c.type == std::string("job_started");
    if (start_refused) {
      ASSERT_TRUE(advance_queue(*state_, app_));
      (void)requests();
      refuse_writes("jobs", "UPDATE");
    } else {
      start_next(id);
      refuse_writes("jobs", "UPDATE");
    }
    json data = c.data;
    data["job_id"] = id;
    mark();
    route(c.type, data);
    EXPECT_TRUE(c.moved(runtime())) << runtime_value();
    route("progress", {{"job_id", id}, {"percentage", 80}});
    EXPECT_EQ(runtime().progress, 80.0);
    EXPECT_EQ(record().job_id, id);
    EXPECT_EQ(runtime().active_job_id, id);
    EXPECT_EQ(runtime().worker, "ready");
    EXPECT_TRUE(requests().empty());
    EXPECT_EQ(forwarded(), (std::vector<std::string>{c.type, "progress"}));
    EXPECT_EQ(job(id)->status, "running");

    route("job_completed", {{"job_id", id}, {"output_path", output(id)}, {"elapsed_seconds", 2.5}});
    EXPECT_EQ(job(id)->status, "completed");
    allow_writes();
    ASSERT_TRUE(advance_queue(*state_, app_));
    auto store = lock_state(state_->database);
    EXPECT_TRUE((**store).kept().empty());
    auto stmt = (**store).db().prepare(
        "SELECT status || ' ' || output_path || ' ' || "
        "elapsed_seconds FROM jobs WHERE id = ?1");
    ASSERT_TRUE(stmt && stmt->bind_text(1, id) && stmt->step().value_or(false));
    EXPECT_EQ(stmt->column_text(0).value_or(""), "completed " + output(id) + " 2.5");
  }
}

// A job's scratch folder that the store could not note (it is then not looked for at the next
// start) is still removed when the job ends, however it ends.
TEST_F(WorkerRouter, AScratchFolderWhoseNoteTheStoreRefusedIsRemovedWhenItsJobEnds) {
  const struct {
    const char* name;
    // The store refuses the job's row from here on.
    bool refuse_row;
    const char* type;
    const char* status;
  } cases[] = {
      {"its outcome", false, "job_completed", "completed"},
      {"its outcome, refused too", true, "job_completed", "completed"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "job-" + std::to_string(++n);
    queue_job(id);
    refuse_writes("scratch_folders", "INSERT");
    start_next(id);
    const fs::path scratch = *record().scratch_directory;
    EXPECT_EQ(noted_scratch_folders(**lock_state(state_->database)), std::vector<std::string>{});
    if (c.refuse_row) refuse_writes("jobs", "UPDATE");
    route(c.type, {{"job_id", id}, {"output_path", output(id)}, {"percentage", 50}});
    EXPECT_FALSE(fs::exists(scratch));
    EXPECT_EQ(record(), ActiveJobRecord{});
    EXPECT_EQ(job(id)->status, c.status);
    allow_writes();
    (void)requests();
  }

  // The next job's folder, made before the store refused to mark the job starting: the job stays
  // queued and the folder goes with the record.
  queue_job("last");
  refuse_writes("scratch_folders", "INSERT");
  refuse_writes("jobs", "UPDATE");
  const auto advanced = advance_queue(*state_, app_);
  ASSERT_FALSE(advanced);
  EXPECT_NE(format_app_error(advanced.error()).find("database or disk is full"), std::string::npos);
  EXPECT_EQ(record(), ActiveJobRecord{});
  EXPECT_EQ(scratch_folders(), std::vector<fs::path>{});
  EXPECT_EQ(runtime().active_job_id, "");
  EXPECT_EQ(job("last")->status, "queued");
  EXPECT_TRUE(requests().empty());
}

// With nothing else queued, the record is empty when the engine answers the router's stop: the
// answer still leaves the failure, its reason and the status as they were.
TEST_F(WorkerRouter, TheAnswerToTheRoutersOwnStopKeepsTheFailureWithNothingQueued) {
  queue_job("job-1");
  start_next("job-1");
  break_report_on("job-1");
  const auto failed = job("job-1");
  ASSERT_EQ(failed->status, "failed");
  ASSERT_EQ(record().job_id, "");
  const RuntimeStatus before = runtime();

  for (const char* answer : {"job_cancelled", "job_failed"}) {
    SCOPED_TRACE(answer);
    route(answer, {{"job_id", "job-1"}, {"error_message", "stopped"}});
    EXPECT_EQ(job("job-1")->status, "failed");
    EXPECT_EQ(job("job-1")->error, failed->error);
    EXPECT_EQ(runtime().status_title, before.status_title);
    EXPECT_EQ(runtime().status_detail, before.status_detail);
  }
}

// A line longer than the reader takes ends only the work it was about, known by the head read
// from it: a probe answer fails its file's probe, a message about the held job fails that job (the
// engine is asked to stop it unless it was the job's outcome), and anything else is dropped.
TEST_F(WorkerRouter, ALineTooLongToReadEndsOnlyTheWorkItWasAbout) {
  const std::string text(kOverlongMessageText);
  const struct {
    const char* name;
    EnvelopeHead head;
    const char* job_status;  // of the held job-1 afterwards
    bool cancel;             // whether the engine is asked to stop job-1
    const char* probe;       // of /m/b.png afterwards
  } cases[] = {
      {"a probe answer for another file",
       {"media_info", "", "/m/b.png"},
       "running",
       false,
       "failed"},
      {"a failed probe answer", {"media_probe_failed", "", "/m/b.png"}, "running", false, "failed"},
      {"a probe answer that names no file", {"media_info", "", ""}, "running", false, "pending"},
      {"progress of the held job", {"progress", "job-1", ""}, "failed", true, "pending"},
      {"the held job's outcome", {"job_completed", "job-1", ""}, "failed", false, "pending"},
      {"an outcome that names no job", {"job_completed", "", ""}, "failed", false, "pending"},
      {"an outcome of another job", {"job_failed", "job-0", ""}, "running", false, "pending"},
      {"a benchmark's outcome", {"benchmark_completed", "", ""}, "running", false, "pending"},
      {"a preview of an earlier output", {"preview_ready", "", ""}, "running", false, "pending"},
      {"nothing known", {"", "", ""}, "running", false, "pending"},
  };
  const uint64_t generation = state_->engine_handles.worker_generation;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto store = lock_state(state_->database);
      ASSERT_TRUE(delete_all_media(**store));
      ASSERT_TRUE(insert_media(**store, "mb", "/m/b.png", "b.png", "image"));
    }
    queue_job("job-1");
    queue_job("job-2");
    start_next("job-1");
    const fs::path scratch = *record().scratch_directory;
    // An older process's line changes nothing.
    handle_overlong_line(*state_, app_, c.head, generation + 1);
    EXPECT_EQ(job("job-1")->status, "running");
    handle_overlong_line(*state_, app_, c.head, generation);
    EXPECT_EQ(job("job-1")->status, c.job_status);
    EXPECT_EQ(media_by_path(**lock_state(state_->database), "/m/b.png").value()->probe_status,
              c.probe);
    const auto sent = request_types();
    if (c.job_status == std::string("failed")) {
      EXPECT_EQ(job("job-1")->error, text);
      EXPECT_FALSE(fs::exists(scratch));
      // The queue went on: the next job is the engine's.
      EXPECT_EQ(sent, (c.cancel ? std::vector<std::string>{"cancel_request", "job_request"}
                                : std::vector<std::string>{"job_request"}));
      EXPECT_EQ(record().job_id, "job-2");
      EXPECT_EQ(runtime().worker, "ready");
    } else {
      EXPECT_TRUE(sent.empty());
      EXPECT_EQ(record().job_id, "job-1");
      EXPECT_TRUE(fs::is_directory(scratch));
      EXPECT_EQ(runtime().active_job_id, "job-1");
    }
    if (c.probe == std::string("failed")) {
      EXPECT_EQ(media_by_path(**lock_state(state_->database), "/m/b.png").value()->error, text);
    }
    // Whatever is held is ended, so the next case starts from an idle engine.
    while (!record().job_id.empty()) route("job_completed", {{"job_id", record().job_id}});
    (void)requests();
  }

  // A benchmark run the engine holds ends as a benchmark does.
  make_current("benchmark-1");
  handle_overlong_line(*state_, app_, {"benchmark_completed", "", ""}, generation);
  EXPECT_EQ(record(), ActiveJobRecord{});
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(testing::has_fields(
      runtime_value(),
      {{"active_job_id", ""}, {"status_title", "Benchmark failed"}, {"status_detail", text}}));
}

// Engine output `bytes` read by the standard-output reader, written into a pipe by a thread of its
// own so that it may be longer than the pipe holds.
ReaderEnd read_output(AppState& state, AppHandle& app, std::string bytes) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  std::thread writer([fd = fds[1], bytes = std::move(bytes)] {
    platform::PipeWriter out{platform::UniqueFd(fd)};
    (void)out.write_all(bytes);
  });
  const ReaderEnd end =
      worker_stdout_reader(state, app, platform::PipeReader(platform::UniqueFd(fds[0])),
                           state.engine_handles.worker_generation);
  writer.join();
  return end;
}

// Text without a line end when the engine's output ends was cut short by the engine's end (a kill
// in the middle of a write): it is no message, whatever it begins like, so the job it was about
// is left to the exit, which interrupts it with the exit's own text.
TEST_F(WorkerRouter, TheReaderDropsALineCutShortByTheEndOfTheOutput) {
  queue_job("job-1");
  start_next("job-1");
  const std::string stage =
      R"({"data":{"job_id":"job-1","stage_kind":"upscale"},"type":"stage_completed"})";
  for (const std::string& cut :
       {R"({"data":{"job_id":"job-1","output_path":")" + output("job-1") + R"(","padding":"xx)",
        R"({"data":{"job_id":"job-1","output_path":")" + output("job-1") +
            R"("},"type":"job_completed"})"}) {
    SCOPED_TRACE(cut);
    mark();
    EXPECT_EQ(read_output(*state_, app_, stage + "\n" + cut), ReaderEnd::EndOfStream);
    EXPECT_EQ(forwarded(), std::vector<std::string>{"stage_completed"});
    EXPECT_EQ(job("job-1")->status, "running");
    EXPECT_EQ(job("job-1")->error, "");
    EXPECT_EQ(record().job_id, "job-1");
    EXPECT_EQ(runtime().active_job_id, "job-1");
  }
}

// A line too long to keep is known by what it was as it streamed past: a probe answer for another
// file fails that file's probe and leaves the held job running; the next line is read as usual.
TEST_F(WorkerRouter, TheReaderKnowsALineTooLongToKeepByWhatItWas) {
  {
    auto store = lock_state(state_->database);
    ASSERT_TRUE(insert_media(**store, "mb", "/m/b.png", "b.png", "image"));
  }
  queue_job("job-1");
  start_next("job-1");
  const fs::path scratch = *record().scratch_directory;
  std::string bytes = R"({"data":{"height":12,"jpeg_base64":")";
  bytes.append(kMaxEngineLineBytes + 4096, 'A');
  bytes += R"(","media_kind":"image","media_path":"/m/b.png","width":16},"type":"media_info"})"
           "\n"
           R"({"data":{"job_id":"job-1","output_path":")" +
           output("job-1") +
           R"("},"type":"job_completed"})"
           "\n";
  mark();
  EXPECT_EQ(read_output(*state_, app_, std::move(bytes)), ReaderEnd::EndOfStream);
  const auto item = media_by_path(**lock_state(state_->database), "/m/b.png").value();
  EXPECT_EQ(item->probe_status, "failed");
  EXPECT_EQ(item->error, kOverlongMessageText);
  // The job was not failed nor told to stop for it: its own outcome completed it.
  EXPECT_EQ(job("job-1")->status, "completed");
  EXPECT_EQ(job("job-1")->output_path, output("job-1"));
  EXPECT_FALSE(fs::exists(scratch));
  EXPECT_EQ(request_types(), std::vector<std::string>{"preview_request"});
}

// A probe answer refused by the reader still ends the probe of the file it names, with the
// reader's text; an older process's answer changes nothing.
TEST_F(WorkerRouter, AnUnreadableProbeAnswerFailsTheProbe) {
  {
    auto store = lock_state(state_->database);
    ASSERT_TRUE(insert_media(**store, "m1", "/m/a.png", "a.png", "image"));
  }
  const auto item = [&] { return *media_by_path(**lock_state(state_->database), "/m/a.png"); };
  const std::string text = "invalid JSON: lone leading surrogate in hex escape at line 1 column 40";
  const uint64_t generation = state_->engine_handles.worker_generation;
  handle_unreadable_probe_answer(*state_, app_, {"media_probe_failed", "", "/m/a.png"}, text,
                                 generation + 1);
  EXPECT_EQ(item()->probe_status, "pending");
  mark();
  handle_unreadable_probe_answer(*state_, app_, {"media_probe_failed", "", "/m/a.png"}, text,
                                 generation);
  EXPECT_EQ(item()->probe_status, "failed");
  EXPECT_EQ(item()->error, text);
  EXPECT_EQ(count("state-changed"), 1);
}

TEST_F(WorkerRouter, AnUnreadableBenchmarkResultEndsTheRun) {
  make_current("benchmark-1");
  route("benchmark_completed", {{"job_id", "benchmark-1"}, {"result", {{"score", "high"}}}});
  EXPECT_EQ(runtime().worker, "ready");
  EXPECT_EQ(runtime().active_job_id, "");
  EXPECT_EQ(runtime().status_title, "Benchmark failed");
  EXPECT_TRUE(runtime().status_detail.starts_with("invalid JSON: ")) << runtime().status_detail;
  EXPECT_EQ(record(), ActiveJobRecord{});
  EXPECT_TRUE(requests().empty());
  EXPECT_FALSE((**lock_state(state_->latest_benchmark)).has_value());
}

// After an exit laid at nothing, the requests that were out go to the engine one at a time: while
// any of them is unanswered, the engine gets a probe or work request only once it has answered
// everything it was sent.
class OneAtATime : public WorkerRouter {
 protected:
  // A fresh ledger in which `key` was out at such an exit.
  void suspect(const EngineRequestKey& key) {
    auto ledger = lock_state(state_->engine_handles.requests);
    **ledger = EngineRequestLedger{};
    (**ledger).memory.one_at_a_time = {key};
  }
  EngineRequestLedger ledger() { return **lock_state(state_->engine_handles.requests); }
  void send_probe(const std::string& path) {
    ASSERT_TRUE(send_worker_request(*state_, build_media_probe_request(*state_, path)));
  }
  // The requests queued since the last call, each as its type and the file or work it names.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (const json& r : requests()) {
      const json& data = r["data"];
      out.push_back(r["type"].get<std::string>() + " " +
                    data.value("media_path", data.value("job_id", std::string())));
    }
    return out;
  }
  std::string media_path(const std::string& name) { return (home_.root() / name).string(); }
};

// One of those requests that will never be sent again (its file left the list, its job was
// cancelled or failed before it was sent) leaves that mode at once, and a copy of it waiting its
// turn is dropped: the requests behind it are no longer held back.
TEST_F(OneAtATime, ARequestThatWillNeverBeSentNoLongerHoldsTheOthersBack) {
  struct Case {
    const char* name;
    EngineRequestKind kind;
    // A copy of it waits its turn behind the request the engine has.
    bool waiting;
    std::function<void(const std::string& id)> withdraw;
  };
  const auto remove = [&](const std::string& id) {
    ASSERT_TRUE(remove_media(*state_, app_, "media-" + id));
  };
  const Case cases[] = {
      {"its file removed while its probe waits", EngineRequestKind::Probe, true, remove},
      {"its file removed before it was asked for", EngineRequestKind::Probe, false, remove},
      {"the list cleared while its probe waits", EngineRequestKind::Probe, true,
       [&](const std::string&) { ASSERT_TRUE(clear_media(*state_, app_)); }},
      {"its job cancelled while queued", EngineRequestKind::Work, false,
       [&](const std::string&) { ASSERT_TRUE(cancel_jobs(*state_, app_)); }},
      {"its queued job failed before it was sent", EngineRequestKind::Work, false,
       [&](const std::string& id) {
         {
           auto store = lock_state(state_->database);
           ASSERT_TRUE((**store).db().execute("UPDATE jobs SET request_json = '{' WHERE id = '" +
                                              id + "'"));
         }
         ASSERT_TRUE(advance_queue(*state_, app_));
         EXPECT_EQ(job(id)->status, "failed");
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "s" + std::to_string(++n);
    const std::string other = media_path("other-" + id + ".png");
    const std::string later = media_path("later-" + id + ".png");
    const bool probe = c.kind == EngineRequestKind::Probe;
    const std::string key = probe ? media_path(id + ".png") : id;
    if (probe) {
      auto store = lock_state(state_->database);
      ASSERT_TRUE(insert_media(**store, "media-" + id, key, id + ".png", "image"));
    } else {
      add_job(id, "queued", worker_request("job_request", {{"job_id", id}}));
    }
    suspect({c.kind, key});
    // The engine has another file's probe in hand.
    send_probe(other);
    if (c.waiting) send_probe(key);
    EXPECT_EQ(sent(), std::vector<std::string>{"media_probe_request " + other});

    c.withdraw(id);
    send_probe(later);
    EXPECT_EQ(sent(), std::vector<std::string>{"media_probe_request " + later});
    const EngineRequestLedger l = ledger();
    EXPECT_TRUE(l.memory.one_at_a_time.empty());
    EXPECT_TRUE(l.held.empty());
    // What the engine answers sends nothing more: the dropped copy is gone for good.
    note_probe_answered(*state_, other);
    note_probe_answered(*state_, later);
    EXPECT_EQ(sent(), std::vector<std::string>{});
  }
}

// The user's cancel of work whose request is still waiting its turn never reaches the engine
// (which would get a cancel for work it does not know, and then the work): the request is dropped
// and the work ends as a queued job's cancel ends it, and the queue moves on. Work the engine has
// gets the cancel as ever.
TEST_F(OneAtATime, ACancelOfWorkWaitingItsTurnNeverReachesTheEngine) {
  struct Case {
    const char* name;
    bool benchmark;
    // The engine was given the work before the cancel.
    bool sent;
  };
  const Case cases[] = {
      {"a job waiting its turn", false, false},
      {"a benchmark run waiting its turn", true, false},
      {"a job the engine has", false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string suffix = std::to_string(++n);
    const std::string out_probe = media_path("out-" + suffix + ".png");
    suspect({EngineRequestKind::Probe, out_probe});
    send_probe(out_probe);
    if (c.sent) note_probe_answered(*state_, out_probe);
    const std::string id = (c.benchmark ? "benchmark-" : "job-") + suffix;
    std::optional<fs::path> scratch;
    if (c.benchmark) {
      make_current(id);
      ASSERT_TRUE(
          send_worker_request(*state_, worker_request("benchmark_request", {{"job_id", id}})));
    } else {
      queue_job(id);
      ASSERT_TRUE(advance_queue(*state_, app_));
      ASSERT_EQ(record().job_id, id);
      scratch = record().scratch_directory;
      ASSERT_TRUE(scratch && fs::is_directory(*scratch));
    }
    const std::vector<std::string> before = sent();
    ASSERT_EQ(before.size(), c.sent ? 2u : 1u);
    EXPECT_EQ(before.back() == "job_request " + id, c.sent);

    ASSERT_TRUE(cancel_jobs(*state_, app_));
    if (c.sent) {
      EXPECT_EQ(sent(), std::vector<std::string>{"cancel_request " + id});
      EXPECT_EQ(job(id)->status, "cancelling");
      EXPECT_EQ(record().job_id, id);
      route("job_cancelled", {{"job_id", id}});
      continue;
    }
    EXPECT_EQ(sent(), std::vector<std::string>{});
    if (!c.benchmark) {
      EXPECT_EQ(job(id)->status, "cancelled");
      EXPECT_EQ(job(id)->error, "Cancelled before starting.");
      EXPECT_FALSE(fs::exists(*scratch));
    }
    EXPECT_EQ(record(), ActiveJobRecord{});
    EXPECT_EQ(runtime().active_job_id, "");
    EXPECT_EQ(runtime().status_title, c.benchmark ? "Benchmark cancelled" : "Cancelled");
    const EngineRequestLedger l = ledger();
    EXPECT_TRUE(l.held.empty());
    // The probe the engine has is still to be answered before anything else goes.
    EXPECT_EQ(l.memory.one_at_a_time,
              (std::set<EngineRequestKey>{{EngineRequestKind::Probe, out_probe}}));

    // The next job becomes the engine's and goes once the probe is answered.
    const std::string next = "next-" + suffix;
    queue_job(next);
    ASSERT_TRUE(advance_queue(*state_, app_));
    EXPECT_EQ(record().job_id, next);
    EXPECT_EQ(sent(), std::vector<std::string>{});
    note_probe_answered(*state_, out_probe);
    EXPECT_EQ(sent(), std::vector<std::string>{"job_request " + next});
    route("job_cancelled", {{"job_id", next}});
  }
}

}  // namespace
}  // namespace brivane
