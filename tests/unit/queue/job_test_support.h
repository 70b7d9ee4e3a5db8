/*
 * Lets tests run the job commands through the real command table while requests meant for the
 * engine are kept for inspection. The fixture builds an AppState, puts a recording link and a
 * fixed catalog into it and registers the commands. A test then adds media rows, calls commands by
 * name and compares the answers, the stored job rows and the recorded requests. Link and fixture
 * share that one AppState and reach its guarded parts through lock_state. A failure has to be
 * armed on the link before the command that should meet it.
 */
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/uuid.h"
#include "commands/dispatcher.h"
#include "engine/engine_client.h"
#include "fakes/recording_app.h"
#include "queue/engine_link.h"
#include "support/batch_input.h"
#include "support/temp_folders.h"

namespace brivane::testing {

// The engine client's own link with every call recorded. Requests are kept instead of sent, and
// sending or preparing can be made to fail; preparing and finishing a job's scratch folder are
// the client's own, over the state's active-job record.
class JobLink : public EngineLink {
 public:
  // The wrapped client is built over the same state, so the scratch folder it prepares shows up in
  // the record that scratch() reads.
  explicit JobLink(AppState& state) : state_(state), client_(make_engine_link(state)) {}
  Status send(const nlohmann::json& request) override {
    std::lock_guard<std::mutex> held(mutex_);
    // Kept before any failure is chosen, so sent() also lists refused requests.
    sent_.push_back(request);
    // Takes precedence over refuse_sends. The runtime lock is taken while mutex_ is held, so a
    // thread holding the runtime lock must not call sent(), prepared() or finished() while another
    // may be sending: each could wait for the other.
    if (end_engine_at_send_) {
      // The engine ends as the request is sent, as the engine client marks it then.
      (*lock_state(state_.runtime))->worker = "unavailable";
      return fail(AppError::worker("the inference engine is not ready"));
    }
    if (send_error_) return fail(*send_error_);
    return {};
  }
  JobPreparation prepare_job_scratch(std::string_view job_id, nlohmann::json& request) override {
    {
      // The block releases mutex_ before the client does its own work. An armed error returns from
      // inside it: the id is recorded, but the client is not asked and the active-job record stays
      // as it was.
      std::lock_guard<std::mutex> held(mutex_);
      prepared_.emplace_back(job_id);
      if (prepare_error_) return fail(*prepare_error_);
    }
    return client_->prepare_job_scratch(job_id, request);
  }
  Status finish_active_job() override {
    {
      // Counted before the client is called, so a finish that fails still counts.
      std::lock_guard<std::mutex> held(mutex_);
      ++finished_;
    }
    return client_->finish_active_job();
  }

  // The three setters take no lock, so they belong before any other thread uses the link. Nothing
  // disarms them: once set, later calls fail too.
  void refuse_sends(AppError error) { send_error_ = std::move(error); }
  void end_engine_at_send() { end_engine_at_send_ = true; }
  void refuse_preparation(AppError error) { prepare_error_ = std::move(error); }
  std::vector<nlohmann::json> sent() const {
    std::lock_guard<std::mutex> held(mutex_);
    return sent_;
  }
  std::vector<std::string> prepared() const {
    std::lock_guard<std::mutex> held(mutex_);
    return prepared_;
  }
  int finished() const {
    std::lock_guard<std::mutex> held(mutex_);
    return finished_;
  }
  // The current job's scratch folder.
  std::optional<std::filesystem::path> scratch() const {
    return (*lock_state(state_.engine_handles.active_job))->scratch_directory;
  }

 private:
  AppState& state_;
  std::shared_ptr<EngineLink> client_;
  mutable std::mutex mutex_;
  std::vector<nlohmann::json> sent_;
  std::vector<std::string> prepared_;
  int finished_ = 0;
  std::optional<AppError> send_error_;
  std::optional<AppError> prepare_error_;
  bool end_engine_at_send_ = false;
};

// A launcher that fails every time with the system's text.
class FailingLauncherApp : public RecordingApp {
 public:
  Status open(std::string_view target) override {
    RecordingApp::open(target);
    return fail(AppError::io("No application is registered for this file"));
  }
};

inline std::filesystem::path write_file(const std::filesystem::path& path,
                                        const std::string& bytes = "x") {
  write_bytes(path, bytes);
  return path;
}

// A small catalog whose installed files are plain paths; nothing reads them.
inline CatalogManifest test_catalog() {
  const auto image = [](std::string id, uint32_t scale, std::vector<std::string> purposes,
                        bool installed, std::string pair_with = "") {
    CatalogModel m;
    m.model_id = id;
    m.native_scale = scale;
    m.purposes = std::move(purposes);
    m.installed = installed;
    if (installed) m.installed_path = "/lib/" + id + ".pth";
    m.pair_with = std::move(pair_with);
    return m;
  };
  CatalogManifest catalog;
  catalog.catalog_revision = "test";
  // The pairs cover three situations: up4, up2 and up2face name face4, which is installed;
  // up4lostface names face4gone, which is listed but not installed; up4missingface names an id
  // that no entry has.
  catalog.models = {
      image("up4", 4, {"upscale"}, true, "face4"),
      image("up2", 2, {"upscale"}, true, "face4"),
      image("face4", 4, {"face"}, true),
      image("face2", 2, {"face"}, true),
      image("up2face", 2, {"upscale"}, true, "face4"),
      image("up4missingface", 4, {"upscale"}, true, "nosuchface"),
      image("up4lostface", 4, {"upscale"}, true, "face4gone"),
      image("face4gone", 4, {"face"}, false),
      image("up4gone", 4, {"upscale"}, false),
      image("fbcnn_color", 1, {"restore"}, true),
      image("restore1", 1, {"restore"}, true),
      image("restore1gone", 1, {"restore"}, false),
      image("faceclean1", 1, {"face"}, true),
  };
  CatalogVideoModel temporal;
  temporal.model_id = "temporal2";
  temporal.engine_kind = "vsr_bundle";
  temporal.temporal_window = 7;
  temporal.temporal_overlap = 3;
  temporal.installed = true;
  temporal.installed_path = "/lib/temporal";
  // A copy, so the two bundles differ only in id and installation; the copied path has to be
  // cleared along with the flag.
  CatalogVideoModel gone = temporal;
  gone.model_id = "temporalgone";
  gone.installed = false;
  gone.installed_path.reset();
  catalog.video_models = {temporal, gone};
  return catalog;
}

// The application state under a private home, with the job commands, the test catalog and a
// recording engine link; the engine starts out not ready.
class JobsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = create_app_state();
    ASSERT_TRUE(created.has_value()) << format_app_error(created.error());
    state_ = *created;
    // The link refers to the state, so the state must exist first.
    link_ = std::make_shared<JobLink>(*state_);
    state_->engine_link = link_;
    **lock_state(state_->catalog) = test_catalog();
    register_job_commands(table_);
    // canonical() fails on a path that does not exist, so the folders are made first. out_ is only
    // named here, not created.
    std::filesystem::create_directories(home_.root() / "media");
    root_ = std::filesystem::canonical(home_.root());
    out_ = root_ / "out";
  }

  nlohmann::json call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    CommandContext context{state_.get(), *app_};
    // The whole answer stays in last_ for tests that also need its ok flag; the return value is
    // just the parsed JSON.
    last_ = table_.dispatch(context, name, args);
    return nlohmann::json::parse(last_.json);
  }
  nlohmann::json start(const nlohmann::json& input) {
    return call("start_jobs", {{"input", input}});
  }

  // A valid upscale batch of these items with the 4x model into out_.
  nlohmann::json batch(std::vector<std::string> ids) { return batch_input(ids, out_); }

  // A media file and its row, probed as `status`.
  std::string add_media(const std::string& name, const std::string& status = "ready",
                        uint32_t width = 640, uint32_t height = 480) {
    const auto path = write_file(root_ / "media" / name);
    // Only these two endings, in lower case, make a video row; any other name, clip.MP4 included,
    // becomes an image.
    const std::string kind =
        path.extension() == ".mp4" || path.extension() == ".mov" ? "video" : "image";
    const std::string id = new_uuid_v4();
    auto db = lock_state(state_->database);
    EXPECT_TRUE(insert_media(**db, id, path.string(), name, kind).value());
    // A status other than ready or failed leaves the row as inserted; width and height count only
    // for ready.
    if (status == "ready") {
      ProbeResult probe;
      probe.kind = kind;
      probe.width = width;
      probe.height = height;
      EXPECT_TRUE(store_probe_result(**db, path.string(), probe));
    } else if (status == "failed") {
      EXPECT_TRUE(mark_probe_failed(**db, path.string(), "unsupported codec"));
    }
    return id;
  }

  void set_worker(const std::string& worker) { (*lock_state(state_->runtime))->worker = worker; }
  RuntimeStatus runtime() { return **lock_state(state_->runtime); }

  struct StoredJob {
    std::string id, media_id, status, error, output_path;
    nlohmann::json request;
  };
  // Every job in insertion order.
  std::vector<StoredJob> stored_jobs() {
    auto db = lock_state(state_->database);
    // Declared after db, so the statement is gone before the lock is released. Request text that
    // is not JSON gives a discarded value rather than an exception.
    auto stmt = (*db)
                    ->db()
                    .prepare(
                        "SELECT id, media_id, status, error, output_path, request_json "
                        "FROM jobs ORDER BY rowid")
                    .value();
    std::vector<StoredJob> jobs;
    while (stmt.step().value()) {
      jobs.push_back({stmt.column_text(0).value(), stmt.column_text(1).value(),
                      stmt.column_text(2).value(), stmt.column_text(3).value(),
                      stmt.column_text(4).value(),
                      nlohmann::json::parse(stmt.column_text(5).value(), nullptr, false)});
    }
    return jobs;
  }
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (const auto& job : stored_jobs()) out.push_back(job.status);
    return out;
  }
  std::vector<std::string> output_names() {
    std::vector<std::string> out;
    for (const auto& job : stored_jobs()) {
      // The output is named under output_path or, failing that, output_video_path. The json is
      // const here, so looking up a missing key would not add it and the key is tested for first.
      // A path ending in out/a.png gives a.png.
      const auto& data = job.request["data"];
      const std::string path =
          data.contains("output_path") ? data["output_path"] : data["output_video_path"];
      out.push_back(std::filesystem::path(path).filename().string());
    }
    return out;
  }

  // First of the members, so it is destroyed last, after the state that works under it.
  TempHome home_;
  std::shared_ptr<RecordingApp> app_ = std::make_shared<RecordingApp>();
  std::shared_ptr<JobLink> link_;
  CommandTable table_;
  std::shared_ptr<AppState> state_;
  std::filesystem::path root_;
  std::filesystem::path out_;
  CommandAnswer last_;
};

}  // namespace brivane::testing
