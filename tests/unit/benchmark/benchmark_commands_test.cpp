// start_benchmark and export_benchmark on the real application state, with an engine link that
// records what would go to the engine.
#include <errno.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "benchmark/benchmark_commands.h"
#include "commands/dispatcher.h"
#include "engine/active_job.h"
#include "fakes/recording_app.h"
#include "json/writer.h"
#include "platform/files.h"
#include "support/temp_folders.h"

namespace brivane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Records the engine's current job as the engine client does, and keeps the sent lines.
class RecordingLink : public EngineLink {
 public:
  // Holds a plain reference, so the state must outlive each use of the link. The state owns the
  // link through a shared pointer; owning it back would form a cycle.
  explicit RecordingLink(AppState& state) : state_(state) {}
  Status send(const json& request) override {
    std::lock_guard held(mutex_);
    // Checked before the line is stored, so a refused request leaves no trace in lines().
    if (refusal_) return fail(*refusal_);
    // The qualified name is needed because plain json means the nlohmann type here.
    lines_.push_back(brivane::json::dump(request));
    return {};
  }
  JobPreparation prepare_job_scratch(std::string_view job_id, json& request) override {
    TRY_ASSIGN(auto record, lock_state(state_.engine_handles.active_job));
    // Without the qualifier the call would find this member function instead of the free one. The
    // record stays locked until the return.
    return brivane::prepare_job_scratch(*record, job_id, request);
  }
  Status finish_active_job() override {
    TRY_ASSIGN(auto record, lock_state(state_.engine_handles.active_job));
    return brivane::finish_active_job(*record);
  }
  // Once set, the refusal applies to each later send; nothing here resets it.
  void refuse(AppError error) { refusal_ = std::move(error); }
  // Returns a copy, so the caller can read it after the mutex is released.
  std::vector<std::string> lines() {
    std::lock_guard held(mutex_);
    return lines_;
  }

 private:
  AppState& state_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::optional<AppError> refusal_;
};

// Builds a fresh application state for each test, with the worker ready and the Quick model
// installed, so that a start succeeds unless the test breaks something. Commands run through the
// real dispatcher, while the engine link and the app only record.
class BenchmarkCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = create_app_state().value();
    link_ = std::make_shared<RecordingLink>(*state_);
    state_->engine_link = link_;
    register_benchmark_commands(table_);
    register_job_commands(table_);
    set_worker("ready");
    install_model(true);
  }

  void set_worker(const std::string& worker) { (*lock_state(state_->runtime))->worker = worker; }
  void set_active(const std::string& id) { (*lock_state(state_->runtime))->active_job_id = id; }
  // The copy is made while the temporary guard still holds the lock, so tests compare a snapshot.
  RuntimeStatus runtime() { return **lock_state(state_->runtime); }
  ActiveJobRecord record() { return **lock_state(state_->engine_handles.active_job); }
  // The reference points into the caller's catalog and is good only while the caller keeps its
  // guard.
  CatalogModel& quick_model(CatalogManifest& catalog) {
    for (auto& m : catalog.models)
      if (m.model_id == "span_photo_x4") return m;
    throw std::runtime_error("no Quick model in the built-in catalog");
  }
  void install_model(bool installed) {
    auto catalog = lock_state(state_->catalog).value();
    CatalogModel& m = quick_model(*catalog);
    m.installed = installed;
    m.installed_path =
        installed ? std::optional<std::string>("/models/" + m.filename) : std::nullopt;
  }
  // Renames the Quick model out of the catalog's way, or back.
  void rename_model(const std::string& from, const std::string& to) {
    auto catalog = lock_state(state_->catalog).value();
    for (auto& m : catalog->models)
      if (m.model_id == from) m.model_id = to;
  }
  // Replaces the whole device list; devices not named here are gone.
  void set_devices(std::vector<std::string> ids) {
    auto capabilities = lock_state(state_->capabilities).value();
    capabilities->devices.clear();
    for (auto& id : ids) {
      DeviceInfo device;
      device.id = id;
      capabilities->devices.push_back(device);
    }
  }
  std::string queue_a_job() {
    auto db = lock_state(state_->database).value();
    // The media row comes first because the job refers to it by the id "m".
    EXPECT_TRUE(insert_media(*db, "m", "/media/a.png", "a.png", "image").value());
    EXPECT_TRUE(insert_queued_job(*db, "j", "m", "{}"));
    return "j";
  }

  // The command's answer as the page receives it: the result, or the error's display text.
  json call(const std::string& name, const json& args) {
    CommandContext context{state_.get(), *app_};
    const CommandAnswer answer = table_.dispatch(context, name, args);
    return json::parse(answer.json);
  }
  // Wraps the value under the argument name the command expects; the value itself may have the
  // wrong shape, which the decoding test uses.
  json start(const json& input) { return call("start_benchmark", {{"input", input}}); }

  testing::TempHome home_;
  std::shared_ptr<testing::RecordingApp> app_ = std::make_shared<testing::RecordingApp>();
  std::shared_ptr<AppState> state_;
  std::shared_ptr<RecordingLink> link_;
  CommandTable table_;
};

TEST_F(BenchmarkCommands, RefusalsComeInOrderAndChangeNothing) {
  // Everything wrong at once; each step mends the fault that was reported.
  state_->update_state.update_installing = true;
  // A job that is merely queued already counts as an active queue.
  const std::string job = queue_a_job();
  set_worker("negotiating");
  rename_model("span_photo_x4", "span_photo_x4-renamed");
  set_devices({"cuda"});
  set_active("job-elsewhere");
  const json input = {{"device", "CUDA"}};

  struct Step {
    const char* answer;
    std::function<void()> mend;
  };
  // The rows follow the order of the command's checks. As all faults are present from the start,
  // each answer shows that its check runs before those of the rows below; a new check needs its
  // row at the matching place.
  const Step steps[] = {
      {"An update is being installed", [&] { state_->update_state.update_installing = false; }},
      {"the processing queue is already active; cancel it before starting another batch",
       [&] {
         // A fatal assertion leaves only this lambda, not the test; the next step would then
         // report the same refusal again.
         ASSERT_TRUE(set_job_status(**lock_state(state_->database), job, JobStatus::Failed));
       }},
      {"wait for the inference worker to become ready", [&] { set_worker("ready"); }},
      {"benchmark model is missing from the catalog",
       [&] {
         // Bringing the model back uninstalled uncovers the next refusal.
         rename_model("span_photo_x4-renamed", "span_photo_x4");
         install_model(false);
       }},
      {"download and verify the Quick model before running the benchmark",
       [&] { install_model(true); }},
      {"the selected benchmark device is unavailable",
       [&] {
         // The list already held "cuda" when the refusal came: the fault lies in the spelling
         // "CUDA" of the input, which stays as it is for the whole loop.
         set_devices({"cpu", "cuda"});
       }},
  };
  // What a start writes into the live status.
  const auto shown = [this] {
    const RuntimeStatus r = runtime();
    return std::vector<std::string>{r.active_job_id, r.status_title, r.status_detail,
                                    std::to_string(r.progress)};
  };
  // Taken after the set-up, so it includes "job-elsewhere" as the active id, which the refusals
  // must not overwrite.
  const auto before = shown();
  for (const auto& step : steps) {
    SCOPED_TRACE(step.answer);
    EXPECT_EQ(start(input), step.answer);
    EXPECT_TRUE(link_->lines().empty());
    EXPECT_EQ(shown(), before);
    EXPECT_EQ(record(), ActiveJobRecord{});
    // Mended only after the checks, so they see the state exactly as the refusal left it.
    step.mend();
  }
  // "CUDA" is not "cuda".
  EXPECT_EQ(start({{"device", "cuda"}}), "wait for the current work to finish before benchmarking");
  EXPECT_TRUE(link_->lines().empty());
  EXPECT_TRUE(app_->events().empty());
  // The foreign job was the last obstacle; the same input now starts a run and sends exactly one
  // request.
  set_active("");
  EXPECT_TRUE(start({{"device", "cuda"}}).is_null());
  EXPECT_EQ(link_->lines().size(), 1u);
}

TEST_F(BenchmarkCommands, TheMissingModelIsAConfigError) {
  rename_model("span_photo_x4", "span_photo_x4-renamed");
  // Called directly because the dispatched answer carries only the text, not the kind of error.
  const Status started = start_benchmark(*state_, *app_, {"cpu"});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), AppError::config("benchmark model is missing from the catalog"));
}

TEST_F(BenchmarkCommands, AStartRecordsTheRunAndSendsOneRequest) {
  // The extra field must be ignored, not refused.
  ASSERT_TRUE(start({{"device", "cpu"}, {"unrelated", 1}}).is_null());
  const RuntimeStatus status = runtime();
  const std::string id = status.active_job_id;
  EXPECT_TRUE(std::regex_match(
      id,
      std::regex("benchmark-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  // "benchmark-" has 10 characters and the UUID 36.
  EXPECT_EQ(id.size(), 46u);
  EXPECT_EQ(status.status_title, "Benchmark preparing");
  EXPECT_EQ(status.status_detail, "Loading the fixed Brivane benchmark workload.");
  EXPECT_EQ(status.progress, 0.0);
  // No scratch folder for a benchmark, and the record knows it holds a benchmark run.
  ActiveJobRecord expected_record;
  // All other fields keep their defaults, so the comparison also fails if a start fills in
  // something else.
  expected_record.job_id = id;
  expected_record.benchmark = true;
  EXPECT_EQ(record(), expected_record);

  std::string name;
  {
    // The scope releases the catalog before the later commands run.
    auto catalog = lock_state(state_->catalog).value();
    name = quick_model(*catalog).name;
  }
  // The whole line is compared, so the order of the keys counts: they are sorted by name at both
  // levels.
  std::string expected = R"({"data":{"device":"cpu","job_id":")" + id +
                         R"(","model_id":"span_photo_x4","model_name":)";
  // The name comes from the catalog, so it is written with JSON quoting instead of being pasted
  // in.
  brivane::json::append_string(expected, name);
  expected += R"(,"model_path":"/models/4xNomosUni_span_multijpg.pth","workload":"v2"},)"
              R"("type":"benchmark_request"})";
  EXPECT_EQ(link_->lines(), std::vector<std::string>{expected});
  EXPECT_EQ(app_->events(), std::vector<std::string>{"state-changed"});

  // A run in progress is what cancel_jobs stops.
  EXPECT_TRUE(call("cancel_jobs", json::object()).is_null());
  ASSERT_EQ(link_->lines().size(), 2u);
  // The cancel request names the running benchmark, and the record notes that a cancel was asked
  // for.
  EXPECT_EQ(link_->lines()[1], R"({"data":{"job_id":")" + id + R"("},"type":"cancel_request"})");
  EXPECT_TRUE(record().cancel_requested_at.has_value());

  // A second start is refused while this one runs, and gets a new id once it has ended.
  EXPECT_EQ(start(json::array({"cpu"})), "wait for the current work to finish before benchmarking");
  // The refused start must not replace the record of the run in progress.
  EXPECT_EQ(record().job_id, id);
  // The run ends as the router ends it: the record is cleared with the status.
  set_active("");
  **lock_state(state_->engine_handles.active_job) = ActiveJobRecord{};
  ASSERT_TRUE(start(json::array({"cpu"})).is_null());
  EXPECT_NE(runtime().active_job_id, id);
  EXPECT_TRUE(runtime().active_job_id.starts_with("benchmark-"));
}

// The remaining title and detail show that the run is recorded before the send. When the send
// fails, the active id and the job record are cleared again, so a later start is not blocked, and
// no event is emitted.
TEST_F(BenchmarkCommands, AFailedSendClearsTheRun) {
  link_->refuse(AppError::worker("the inference engine connection closed"));
  EXPECT_EQ(start({{"device", "cpu"}}), "the inference engine connection closed");
  const RuntimeStatus status = runtime();
  EXPECT_EQ(status.active_job_id, "");
  EXPECT_EQ(status.status_title, "Benchmark preparing");
  EXPECT_EQ(status.status_detail, "Loading the fixed Brivane benchmark workload.");
  EXPECT_EQ(record(), ActiveJobRecord{});
  EXPECT_TRUE(app_->events().empty());
}

TEST_F(BenchmarkCommands, TheInputIsDecodedBeforeAnyCheck) {
  // The engine is not ready: only a decoded input reaches that check.
  set_worker("starting");
  const std::string prefix = "invalid args `input` for command `start_benchmark`: ";
  // The first two rows decode and so reach the worker check; the others must stop earlier. An
  // array is read as the fields in order, so it needs exactly one element: none is too short and
  // two are too many.
  const std::pair<json, std::string> cases[] = {
      {json::array({"cpu"}), "wait for the inference worker to become ready"},
      {{{"device", "cpu"}, {"other", true}}, "wait for the inference worker to become ready"},
      {json::object(), prefix + "missing field `device`"},
      {json::array(),
       prefix + "invalid length 0, expected struct StartBenchmarkInput with 1 element"},
      {json::array({"cpu", "cuda"}), prefix + "invalid length 2, expected fewer elements in array"},
      {json::array({1}), prefix + "invalid type: integer `1`, expected a string"},
      {"cpu", prefix + R"(invalid type: string "cpu", expected struct StartBenchmarkInput)"},
  };
  for (const auto& [input, answer] : cases) {
    SCOPED_TRACE(input.dump());
    EXPECT_EQ(start(input), answer);
  }
}

TEST_F(BenchmarkCommands, ExportWritesTheLatestResultAndEmitsNothing) {
  const fs::path out = home_.root() / "exports";
  fs::create_directories(out);
  // "/" is no usable filename either, yet the lack of a result is reported first. The same
  // destination gets the filename error further down, once a result exists.
  EXPECT_EQ(call("export_benchmark", {{"destination", "/"}}),
            "run a benchmark before exporting it");

  BenchmarkResult result;
  result.workload_version = "brivane-benchmark-v2";
  result.reference_label = "desk";
  **lock_state(state_->latest_benchmark) = result;
  EXPECT_TRUE(call("export_benchmark", {{"destination", (out / "run.json").string()}}).is_null());
  // The exported file holds exactly the text that benchmark_file_text produces.
  EXPECT_EQ(platform::read_file(out / "run.json").value(), benchmark_file_text(result));
  // An existing file is refused, not overwritten, even with the same content.
  EXPECT_EQ(call("export_benchmark", {{"destination", (out / "run.json").string()}}),
            "the chosen benchmark file already exists; choose a new name");
  EXPECT_EQ(call("export_benchmark", {{"destination", "/"}}), "choose a benchmark JSON filename");
  EXPECT_EQ(**lock_state(state_->latest_benchmark), result);
  EXPECT_TRUE(app_->events().empty());

  // The last argument is a step the test supplies; here it fails with EXDEV, the error for a link
  // or rename across file systems. The export must pass it on as an Io error.
  const Status unsupported = export_benchmark(*state_, out / "other.json",
                                              [](const fs::path&, const fs::path&) -> Result<bool> {
                                                return fail(AppError::io_errno(EXDEV));
                                              });
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().kind(), ErrorKind::Io);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(out)) left.push_back(e.path().filename().string());
  // Neither "other.json" nor a temporary file may stay behind after the failed export.
  EXPECT_EQ(left, std::vector<std::string>{"run.json"});
}

TEST_F(BenchmarkCommands, TheLatestResultLoadsAtStartUp) {
  BenchmarkResult result;
  result.workload_version = "brivane-benchmark-v2";
  result.cpu_score = 2.0;
  // Copied now because the state that holds the path is destroyed before the file is used again.
  const fs::path file = state_->paths.benchmark_path;
  ASSERT_TRUE(save_benchmark_result(file, result));
  // The new state is created under the same temporary home, so it finds the file saved above. The
  // fixture's link belongs to the first state and is not attached to this one.
  state_.reset();
  state_ = create_app_state().value();
  EXPECT_EQ(**lock_state(state_->latest_benchmark), result);

  // An unreadable file is no result, and is left as it is.
  std::ofstream(file, std::ios::binary | std::ios::app) << "\n}";
  // The appended second closing brace makes the file invalid JSON. Its text is kept to show that
  // start-up neither repairs nor removes it.
  const std::string damaged = platform::read_file(file).value();
  state_.reset();
  state_ = create_app_state().value();
  // Damage does not stop start-up: create_app_state still succeeds and simply has no latest
  // result.
  EXPECT_EQ(**lock_state(state_->latest_benchmark), std::nullopt);
  EXPECT_EQ(platform::read_file(file).value(), damaged);
}

}  // namespace
}  // namespace brivane
