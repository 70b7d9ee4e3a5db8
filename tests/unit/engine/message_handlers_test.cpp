// Each engine message type from message to job row, live status and events.

#include "engine/message_handlers.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <thread>

#include "host/version.h"
#include "platform/files.h"
#include "router_fixture.h"

namespace brivane {
namespace {

using nlohmann::json;
using testing::has_fields;

// Rounding comes before the choice of form: 59.4 stays "59s", while 59.5 becomes 60 and so reads
// "1:00". From an hour on the smaller units are dropped, not rounded: 86399 is 23h 59m 59s and
// shows "23h 59m", and 90061 is 1d 1h 1m 1s and shows "1d 1h". 1e30 is capped at the largest
// unsigned 64-bit count of seconds. Zero, negative, infinite and NaN inputs give no suffix, but
// 0.4 is still positive and shows "0s".
TEST(FormatEtaSuffix, RoundsAndPicksTheForm) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double seconds;
    const char* text;
  } cases[] = {
      {59.4, " \u00b7 ETA 59s"},
      {59.5, " \u00b7 ETA 1:00"},
      {75, " \u00b7 ETA 1:15"},
      {65, " \u00b7 ETA 1:05"},
      {3599.4, " \u00b7 ETA 59:59"},
      {3600, " \u00b7 ETA \u2248 1h 0m"},
      {86399, " \u00b7 ETA \u2248 23h 59m"},
      {90061, " \u00b7 ETA \u2248 1d 1h"},
      {0.4, " \u00b7 ETA 0s"},
      {1e30, " \u00b7 ETA \u2248 213503982334601d 7h"},  // saturates
      {0, ""},
      {-5, ""},
      {inf, ""},
      {-inf, ""},
      {std::nan(""), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(format_eta_suffix(c.seconds), c.text) << c.seconds;
}

// Kinds match exactly and by case, so "Upscale" gets the fallback although "upscale" has a name. A
// kind without a name of its own, such as "denoise", still yields a usable title.
TEST(StageDisplayName, NamesEachKindAndFallsBack) {
  const std::pair<const char*, const char*> cases[] = {{"edit", "Preparing edit"},
                                                       {"face_restore", "Restoring faces"},
                                                       {"deblock", "Removing JPEG artifacts"},
                                                       {"restore", "Restoring"},
                                                       {"upscale", "Upscaling"},
                                                       {"denoise", "Processing"},
                                                       {"", "Processing"},
                                                       {"Upscale", "Processing"}};
  for (const auto& [kind, name] : cases) EXPECT_EQ(stage_display_name(kind), name) << kind;
}

// One message applied to a job "job-1" (current, in the given status) and the live status.
struct MessageCase {
  // Put into the failure trace, since all the cases of a table run through the same assertions.
  const char* name;
  const char* status;  // of job-1 before the message
  const char* type;
  // May leave out job_id. The message then applies to whatever work is current.
  json data;
  // Only the fields listed are compared, so an empty object checks nothing about the row.
  json job;      // expected fields of job-1 afterwards
  json runtime;  // expected fields of the live status afterwards
  // Whether one "state-changed" event is due. It is ignored for a message about other work, which
  // must raise none.
  bool state_changed;
};

// Runs table cases against a real row and live status. Each case rebuilds both first, so cases can
// be added, removed or moved without affecting their neighbours.
class MessageTable : public testing::RouterFixture {
 protected:
  // Sets up the row, the status and the current work, routes one message, then checks the row, the
  // status and the events in turn. An ASSERT here leaves only this call, so the remaining cases of
  // the table still run.
  void run(const MessageCase& c) {
    SCOPED_TRACE(c.name);
    // From the second case on, a job-1 row is left over from the case before. It has to go before
    // add_job can use the id again. The store lock is held only within this block.
    if (job("job-1")) {
      auto store = lock_state(state_->database);
      ASSERT_TRUE(delete_all_media(**store));
    }
    add_job("job-1", c.status);
    // The starting values are distinctive on purpose. A case that expects 37.0, 5.0 or "data:old"
    // afterwards proves that the message left that field alone, which a zero or empty start could
    // not show.
    set_runtime([](RuntimeStatus& r) {
      r = initial_runtime_status();
      r.worker = "ready";
      r.progress = 37.0;
      r.elapsed_seconds = 3.0;
      r.throughput = 5.0;
      r.throughput_unit = "tiles/s";
      r.result_preview_data_url = "data:old";
      r.device_free_memory = 11;
      r.device_allocated_memory = 12;
    });
    // A run starts only as the engine's current work, and a benchmark's messages count only
    // while a run is.
    const std::string type = c.type;
    // benchmark_started also begins with "benchmark_", so it has to be tested first for its own
    // job_id to be used. The other benchmark messages in the table carry no id and run under the
    // fixed "benchmark-1".
    const std::string held = type == "benchmark_started"      ? c.data["job_id"].get<std::string>()
                             : type.starts_with("benchmark_") ? std::string("benchmark-1")
                                                              : std::string("job-1");
    // Has to come before the message is routed, because a message naming work that is not current
    // is dropped.
    make_current(held);
    // Starts the window for the event checks below, so events from earlier cases are not counted
    // in this one.
    mark();
    route(c.type, c.data);
    // The row is read back from the store and compared as JSON, so the check covers what was saved
    // and not just what the handler computed.
    EXPECT_TRUE(has_fields(json::parse(brivane::json::to_json(*job("job-1"))), c.job));
    EXPECT_TRUE(has_fields(runtime_value(), c.runtime));
    // A message about other work is not shown either.
    const bool about_held = !c.data.contains("job_id") || c.data["job_id"] == held;
    // The whole list is compared, so an extra forwarded event fails the case just as a missing one
    // does.
    EXPECT_EQ(forwarded(),
              about_held ? std::vector<std::string>{c.type} : std::vector<std::string>{});
    EXPECT_EQ(count("state-changed"), about_held && c.state_changed ? 1 : 0);
  }
};

// Covers the life of an image job. Start, stage and end messages announce a state change, while
// progress and previews update the live status without one. The messages that end a job also clear
// active_job_id, and a failure puts the same text in the row's error and in the status detail.
TEST_F(MessageTable, JobMessages) {
  // In "editing steps" the unit picks the title "Editing", and throughput is 12 steps / 6.0 s =
  // 2.0 steps/s. With elapsed time 0 it is 0.0 and nothing is divided. A tile size of 4294967296 +
  // 256 keeps its low 32 bits, giving 256. A percentage sent as the string "50" reads as 0, like
  // an absent number. On completion the row takes elapsed_seconds (12.5) and the live status takes
  // inference_seconds (14.0). A preview is shown only if its kind is "video" and its job is the
  // current one.
  const MessageCase cases[] = {
      {"started",
       "starting",
       "job_started",
       {{"job_id", "job-1"}},
       {{"status", "running"}},
       {{"active_job_id", "job-1"},
        {"status_title", "Processing"},
        {"status_detail", "Preparing the selected model."},
        {"progress", 37.0},
        {"elapsed_seconds", 0.0},
        {"throughput", 0.0},
        {"throughput_unit", "tiles/s"},
        {"result_preview_data_url", ""},
        {"video_memory", nullptr}},
       true},
      {"first stage",
       "running",
       "stage_started",
       {{"job_id", "job-1"},
        {"stage_kind", "denoise"},
        {"stage_index", 0},
        {"stage_count", 2},
        {"model_id", "m-1"}},
       {{"status", "running"}},
       {{"status_title", "Processing \u00b7 stage 1/2"}, {"status_detail", "Preparing m-1."}},
       true},
      {"stage done",
       "running",
       "stage_completed",
       {{"stage_kind", "face_restore"}},
       {{"status", "running"}},
       {{"status_detail", "Restoring faces stage complete."}},
       true},
      {"editing steps",
       "running",
       "progress",
       {{"job_id", "job-1"},
        {"percentage", 40},
        {"unit", "steps"},
        {"completed_tiles", 12},
        {"total_tiles", 30},
        {"elapsed_seconds", 6.0},
        {"estimated_remaining_seconds", 75},
        {"active_tile_size", 4294967296 + 256},
        {"device_free_memory", 1},
        {"device_allocated_memory", 2},
        {"system_ram_available", 3},
        {"system_memory_pressure_percent", 4.5}},
       {{"status", "running"}, {"progress", 40.0}},
       {{"progress", 40.0},
        {"status_title", "Editing"},
        {"status_detail", "12 of 30 steps \u00b7 ETA 1:15"},
        {"throughput", 2.0},
        {"throughput_unit", "steps/s"},
        {"elapsed_seconds", 6.0},
        {"estimated_remaining_seconds", 75.0},
        {"active_tile_size", 256},
        {"device_free_memory", 1},
        {"device_allocated_memory", 2},
        {"live_system_ram_available", 3},
        {"live_memory_pressure_percent", 4.5}},
       false},
      {"engine detail, no time yet",
       "starting",
       "progress",
       {{"job_id", "job-1"},
        {"percentage", 12.5},
        {"detail", "Tile 3 of 24"},
        {"completed_tiles", 3},
        {"elapsed_seconds", 0}},
       {{"status", "running"}, {"progress", 12.5}},
       {{"status_title", "Enhancing"},
        {"status_detail", "Tile 3 of 24"},
        {"throughput", 0.0},
        {"throughput_unit", "tiles/s"}},
       false},
      {"members missing",
       "running",
       "progress",
       {{"job_id", "job-1"}, {"percentage", "50"}},
       {{"progress", 0.0}},
       {{"progress", 0.0}, {"status_detail", "0 of 0 tiles"}, {"device_free_memory", 0}},
       false},
      {"video preview of the job",
       "running",
       "live_preview_frame",
       {{"job_id", "job-1"}, {"preview_kind", "video"}, {"jpeg_base64", "QUJD"}},
       json::object(),
       {{"result_preview_data_url", "data:image/jpeg;base64,QUJD"}},
       false},
      {"tile preview",
       "running",
       "live_preview_frame",
       {{"job_id", "job-1"}, {"preview_kind", "tile"}, {"jpeg_base64", "QUJD"}},
       json::object(),
       {{"result_preview_data_url", "data:old"}},
       false},
      {"video preview of another job",
       "running",
       "live_preview_frame",
       {{"job_id", "job-2"}, {"preview_kind", "video"}, {"jpeg_base64", "QUJD"}},
       json::object(),
       {{"result_preview_data_url", "data:old"}},
       false},
      {"completed",
       "running",
       "job_completed",
       {{"job_id", "job-1"},
        {"output_path", "/out/a.png"},
        {"elapsed_seconds", 12.5},
        {"inference_seconds", 14.0}},
       {{"status", "completed"},
        {"progress", 100.0},
        {"output_path", "/out/a.png"},
        {"elapsed_seconds", 12.5},
        {"error", ""}},
       {{"active_job_id", ""},
        {"progress", 100.0},
        {"status_title", "Complete"},
        {"status_detail", "The output was written successfully."},
        {"elapsed_seconds", 14.0},
        {"last_output_path", "/out/a.png"},
        {"result_preview_data_url", ""},
        {"estimated_remaining_seconds", 0.0}},
       true},
      {"completed without timing",
       "running",
       "video_job_completed",
       {{"job_id", "job-1"}, {"output_path", "/out/v.mp4"}, {"elapsed_seconds", 0}},
       {{"status", "completed"}, {"elapsed_seconds", 0.0}},
       {{"status_title", "Complete"}, {"elapsed_seconds", 0.0}, {"last_output_path", "/out/v.mp4"}},
       true},
      {"failed",
       "running",
       "job_failed",
       {{"job_id", "job-1"}, {"error_message", "out of memory"}},
       {{"status", "failed"}, {"progress", 0.0}, {"error", "out of memory"}, {"output_path", ""}},
       {{"active_job_id", ""},
        {"status_title", "Could not finish"},
        {"status_detail", "out of memory"},
        {"estimated_remaining_seconds", 0.0}},
       true},
      {"cancelled",
       "cancelling",
       "job_cancelled",
       {{"job_id", "job-1"}},
       {{"status", "cancelled"}, {"error", "Cancelled by the user."}},
       {{"active_job_id", ""},
        {"status_title", "Cancelled"},
        {"status_detail", "Temporary output was cleaned up."}},
       true},
  };
  // The first progress message also moves a row from "starting" to "running", which is why some
  // cases begin in that status.
  for (const auto& c : cases) run(c);
}

// Covers video jobs, whose progress is counted in frames and partly finished frames. Frame indexes
// in the messages start at 0 and are shown from 1, while frames_processed is already a count and
// is shown unchanged.
TEST_F(MessageTable, VideoMessages) {
  // A tile message with frame_index 4 and 3 of 12 tiles done, out of 10 frames, gives (4 + 3/12) /
  // 10 = 42.5 percent. Zero totals give 0.0 and no division. Four frames in 2.0 s give 2.0
  // frames/s, but with no frame done the old time, throughput and preview stay. Reading 50 of 200
  // frames is 25 percent, while encoding with total_frames 0 keeps the 37.0. Device memory is
  // taken only when gpu_sample_available is true; system memory is taken either way and reads 0 if
  // absent.
  const MessageCase cases[] = {
      {"tile inside a frame, no estimate",
       "running",
       "video_tile_progress",
       {{"frame_index", 4},
        {"completed_tiles", 3},
        {"total_tiles", 12},
        {"total_frames", 10},
        {"elapsed_seconds", 8.0},
        {"active_tile_size", 192}},
       {{"status", "running"}},
       {{"progress", 42.5},
        {"status_title", "Enhancing video"},
        {"status_detail", "Frame 5 of 10 \u00b7 Tile 3 / 12 \u00b7 Finishing frame"},
        {"elapsed_seconds", 8.0},
        {"active_tile_size", 192}},
       false},
      {"first tile",
       "running",
       "video_tile_progress",
       {{"frame_index", 0}, {"completed_tiles", 0}, {"total_tiles", 12}, {"total_frames", 10}},
       json::object(),
       {{"progress", 0.0},
        {"status_detail",
         "Frame 1 of 10 \u00b7 Tile 0 / 12 \u00b7 ETA: measuring first tile\u2026"}},
       false},
      {"tile with an estimate, zero totals",
       "running",
       "video_tile_progress",
       {{"frame_index", 2}, {"estimated_remaining_seconds", 75}},
       json::object(),
       {{"progress", 0.0},
        {"estimated_remaining_seconds", 75.0},
        {"status_detail", "Frame 3 of 0 \u00b7 Tile 0 / 0 \u00b7 ETA 1:15"}},
       false},
      {"frame started before any estimate",
       "running",
       "video_frame_started",
       {{"frame_index", 0}, {"total_frames", 10}},
       json::object(),
       {{"status_title", "Enhancing video \u00b7 Labs"},
        {"status_detail", "Frame 1 of 10 \u00b7 ETA: measuring first tile\u2026"}},
       false},
      {"frame completed",
       "running",
       "video_frame_completed",
       {{"job_id", "job-1"},
        {"frames_processed", 4},
        {"total_frames", 10},
        {"elapsed_seconds", 2.0},
        {"estimated_remaining_seconds", 30},
        {"jpeg_base64", "RkY="}},
       {{"status", "running"}, {"progress", 40.0}},
       {{"progress", 40.0},
        {"status_title", "Enhancing video \u00b7 Labs"},
        {"status_detail", "Frame 4 of 10 \u00b7 ETA 30s"},
        {"elapsed_seconds", 2.0},
        {"estimated_remaining_seconds", 30.0},
        {"throughput", 2.0},
        {"throughput_unit", "frames/s"},
        {"result_preview_data_url", "data:image/jpeg;base64,RkY="}},
       false},
      {"no frame done yet, no total",
       "running",
       "video_frame_completed",
       {{"job_id", "job-1"},
        {"frames_processed", 0},
        {"total_frames", 0},
        {"elapsed_seconds", 9.0}},
       {{"progress", 0.0}},
       {{"progress", 0.0},
        {"status_detail", "Frame 0 of 0"},
        {"elapsed_seconds", 3.0},
        {"throughput", 5.0},
        {"throughput_unit", "tiles/s"},
        {"result_preview_data_url", "data:old"}},
       false},
      {"encoding clips",
       "running",
       "video_stage_progress",
       {{"job_id", "job-1"},
        {"stage", "encoding"},
        {"completed", 2},
        {"total", 5},
        {"total_frames", 0},
        {"estimated_remaining_seconds", 42},
        {"elapsed_seconds", 7.5}},
       json::object(),
       {{"status_title", "Encoding clip"},
        {"status_detail", "2 / 5 \u00b7 ETA 42s"},
        {"progress", 37.0},
        {"elapsed_seconds", 7.5},
        {"throughput", 5.0},
        {"throughput_unit", "frames/s"}},
       false},
      {"reading frames",
       "running",
       "video_stage_progress",
       {{"job_id", "job-1"},
        {"stage", "reading_frames"},
        {"frames_processed", 50},
        {"total_frames", 200},
        {"frame_index", 9}},
       json::object(),
       {{"status_title", "Reading video frames"},
        {"progress", 25.0},
        {"status_detail", "From frame 10 of 200 \u00b7 ETA: measuring first clip\u2026"}},
       false},
      {"saving",
       "running",
       "video_stage_progress",
       {{"job_id", "job-1"}, {"stage", "saving"}, {"estimated_remaining_seconds", 3}},
       json::object(),
       {{"status_title", "Saving video"},
        {"status_detail", "Finalizing video timing and audio\u2026"}},
       false},
      {"unknown stage",
       "running",
       "video_stage_progress",
       {{"job_id", "job-1"}, {"stage", "Encoding"}},
       json::object(),
       {{"status_title", "Processing video"}},
       false},
      {"stage of another job",
       "running",
       "video_stage_progress",
       {{"job_id", "job-2"}, {"stage", "saving"}},
       json::object(),
       {{"status_title", "Starting"}, {"progress", 37.0}},
       false},
      {"memory without a device sample",
       "running",
       "video_memory",
       {{"job_id", "job-1"}, {"device_free_memory", 5}, {"system_ram_available", 6}},
       json::object(),
       {{"video_memory",
         {{"job_id", "job-1"}, {"device_free_memory", 5}, {"system_ram_available", 6}}},
        {"device_free_memory", 11},
        {"device_allocated_memory", 12},
        {"live_system_ram_available", 6}},
       false},
      {"memory with a device sample",
       "running",
       "video_memory",
       {{"job_id", "job-1"},
        {"gpu_sample_available", true},
        {"device_free_memory", 5},
        {"device_allocated_memory", 7}},
       json::object(),
       {{"device_free_memory", 5},
        {"device_allocated_memory", 7},
        {"live_system_ram_available", 0}},
       false},
      {"memory of another job",
       "running",
       "video_memory",
       {{"job_id", "job-2"}, {"gpu_sample_available", true}, {"device_free_memory", 5}},
       json::object(),
       {{"video_memory", nullptr}, {"device_free_memory", 11}},
       false},
  };
  // Stage names match by case, so "Encoding" gets the general title "Processing video". The saving
  // stage shows fixed text even when the message brings an estimate.
  for (const auto& c : cases) run(c);

  // A frame start shows the estimate the last tile message left.
  route("video_tile_progress",
        {{"frame_index", 1}, {"total_frames", 10}, {"estimated_remaining_seconds", 42}});
  // job-1 is still current from the last case, and neither message names a job, so both apply to
  // it. This one brings no estimate of its own.
  route("video_frame_started", {{"frame_index", 2}, {"total_frames", 10}});
  EXPECT_EQ(runtime().status_detail, "Frame 3 of 10 \u00b7 ETA 42s");
}

// Covers what the live status shows while a benchmark runs. Only the start message announces a
// state change; the later ones just refresh progress and detail. The expected job fields are empty
// because a benchmark is not the job-1 row that run() adds.
TEST_F(MessageTable, BenchmarkProgressMessages) {
  // The workload version decides how measured_frame_count is worded: for v2.1 the 6 is shown as
  // stages, for v1 the 10 is shown as frames. Colons in a stage name become separators, so "a:b:c"
  // reads as three parts. An iteration is named only once completed_units is above zero, and "of
  // 5" is added only when a total is known. With a total but no finished unit the text is just
  // "progress."
  const MessageCase cases[] = {
      {"started, current workload",
       "running",
       "benchmark_started",
       {{"job_id", "benchmark-1"},
        {"workload_version", "brivane-benchmark-v2.1"},
        {"warmup_count", 2},
        {"measured_frame_count", 6}},
       json::object(),
       {{"active_job_id", "benchmark-1"},
        {"status_title", "Benchmark running"},
        {"status_detail", "Benchmark \u00b7 6 stages \u00b7 warming up."},
        {"progress", 0.0},
        {"throughput", 0.0},
        {"throughput_unit", "frames/s"}},
       true},
      {"started, older workload",
       "running",
       "benchmark_started",
       {{"job_id", "benchmark-1"},
        {"workload_version", "brivane-benchmark-v1"},
        {"warmup_count", 2},
        {"measured_frame_count", 10}},
       json::object(),
       {{"status_detail", "Warming up 2 iteration(s), then measuring 10 frames."}},
       true},
      {"progress without a stage",
       "running",
       "benchmark_progress",
       {{"percentage", 30}, {"completed_frames", 3}, {"total_frames", 10}},
       json::object(),
       {{"progress", 30.0}, {"status_detail", "Measured 3 of 10 frames."}},
       false},
      {"progress with a stage",
       "running",
       "benchmark_progress",
       {{"percentage", 30}, {"stage", "warmup"}, {"completed_frames", 3}, {"total_frames", 10}},
       json::object(),
       {{"status_detail", "Phase warmup \u00b7 3 of 10."}},
       false},
      {"stage started",
       "running",
       "benchmark_stage_started",
       {{"percentage", 5}, {"stage", "s1-classroom:gpu"}},
       json::object(),
       {{"progress", 5.0},
        {"status_title", "Benchmark running"},
        {"status_detail", "s1-classroom \u00b7 gpu \u00b7 started."}},
       false},
      {"stage iteration of a total",
       "running",
       "benchmark_stage_progress",
       {{"stage", "s2"}, {"completed_units", 2}, {"total_units", 5}},
       json::object(),
       {{"status_detail", "s2 \u00b7 iteration 2 of 5."}},
       false},
      {"stage iteration without a total",
       "running",
       "benchmark_stage_progress",
       {{"stage", "s2"}, {"completed_units", 2}},
       json::object(),
       {{"status_detail", "s2 \u00b7 iteration 2."}},
       false},
      {"stage progress before any unit",
       "running",
       "benchmark_stage_progress",
       {{"stage", "s2"}, {"total_units", 5}},
       json::object(),
       {{"status_detail", "s2 \u00b7 progress."}},
       false},
      {"stage completed",
       "running",
       "benchmark_stage_completed",
       {{"stage", "a:b:c"}, {"percentage", 100}},
       json::object(),
       {{"status_detail", "a \u00b7 b \u00b7 c \u00b7 completed."}},
       false},
  };
  for (const auto& c : cases) run(c);
}

// Covers the messages that end a benchmark, with "benchmark-1" already current when a test begins.
// An outcome has to release the current work, so a test that routes a second one must make new
// work current first.
class BenchmarkOutcome : public testing::RouterFixture {
 protected:
  // The base SetUp has to run first, since it prepares the state that make_current changes.
  void SetUp() override {
    RouterFixture::SetUp();
    make_current("benchmark-1");
  }
  // Builds a complete result from stable defaults, so a case lists only what it is about. The
  // defaults leave out system_score, cpu_score and cv_percent, because whether those are present
  // decides which verdict is shown.
  static json result(json fields) {
    json r = {{"workload_version", "brivane-benchmark-v2"},
              {"backend", "b"},
              {"device", "cpu"},
              {"model_id", "span_photo_x4"},
              {"model_name", "Quick"},
              {"scale", 4},
              {"input_width", 64},
              {"input_height", 48},
              {"warmup_count", 1},
              {"measured_frame_count", 3},
              {"median_inference_ms", 20.5},
              {"p95_inference_ms", 23.0},
              {"processed_megapixels_per_second", 1.5},
              {"score", 0.0},
              {"end_to_end_fps", 0.0},
              {"total_elapsed_seconds", 61.5},
              {"stable", true},
              {"thermal_state", "nominal"}};
    // Replaces keys that exist and adds those that do not, so a case can override "stable" as well
    // as bring in "cv_percent".
    r.update(fields);
    return r;
  }
};

// A finished run has to agree in three places: the live status, the result held in memory and the
// file on disk. The current work must be released as well.
TEST_F(BenchmarkOutcome, CompletedRunsShowTheirVerdictAndAreSaved) {
  // A system_score makes it a GPU score. If it is null or absent the CPU wording is used, with
  // 0.00 when there is no cpu_score either. Scores show two decimals and the spread one, so 12.346
  // reads 12.35 and 1.26 reads 1.3, while throughput keeps the full 12.346. Without cv_percent no
  // claim about consistency is made, even though "stable" is true. The v1 workload reports
  // end_to_end_fps as its throughput and leaves the thermal status as it was, ignoring "hot".
  const struct {
    const char* name;
    json result;
    const char* detail;
    double throughput;
    const char* unit;
    const char* thermal;
  } cases[] = {
      {"stable GPU run", result({{"system_score", 12.346}, {"cv_percent", 1.26}}),
       "GPU score 12.35 output MP/s \u00b7 stable (1.3% spread).", 12.346, "output MP/s",
       "nominal"},
      {"stable CPU run", result({{"cpu_score", 3.5}, {"cv_percent", 0.96}}),
       "CPU score 3.50 output MP/s \u00b7 stable (1.0% spread).", 3.5, "output MP/s", "nominal"},
      {"CPU run without a score", result({{"system_score", nullptr}, {"cv_percent", 2.0}}),
       "CPU score 0.00 output MP/s \u00b7 stable (2.0% spread).", 0.0, "output MP/s", "nominal"},
      {"too few repetitions", result({{"system_score", 9.0}}),
       "Measurements saved. Too few repetitions to assess consistency on this device.", 9.0,
       "output MP/s", "nominal"},
      {"unstable", result({{"system_score", 9.0}, {"cv_percent", 7.04}, {"stable", false}}),
       "Unstable run (7.0% spread) \u2014 close background apps and retry.", 9.0, "output MP/s",
       "nominal"},
      {"older workload",
       result({{"workload_version", "brivane-benchmark-v1"},
               {"score", 101.5},
               {"end_to_end_fps", 3.254},
               {"thermal_state", "hot"}}),
       "Score 101.50 \u00b7 3.25 frames/s \u00b7 local result saved.", 3.254, "frames/s",
       "Not exposed by this backend"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before ended by releasing the current work, so it has to be claimed again or the
    // next completion would be ignored.
    make_current("benchmark-1");
    // Reset for each case. Otherwise the "nominal" of an earlier case would still be there and
    // hide whether the v1 result leaves this field alone.
    set_runtime([](RuntimeStatus& r) { r.thermal_status = "Not exposed by this backend"; });
    route("benchmark_completed", {{"job_id", "benchmark-1"}, {"result", c.result}});
    EXPECT_TRUE(has_fields(runtime_value(), {{"active_job_id", ""},
                                             {"progress", 100.0},
                                             {"status_title", "Benchmark complete"},
                                             {"status_detail", c.detail},
                                             {"elapsed_seconds", 61.5},
                                             {"throughput", c.throughput},
                                             {"throughput_unit", c.unit},
                                             {"thermal_status", c.thermal}}));
    // Copies the stored value out. The lock is a temporary that ends with this statement, so the
    // checks below run without holding it.
    const auto stored = **lock_state(state_->latest_benchmark);
    ASSERT_TRUE(stored.has_value());
    // Compared with the case's JSON converted to the same type, so the fields the status text
    // never shows are covered too.
    EXPECT_EQ(*stored, brivane::json::from_value<BenchmarkResult>(c.result).value());
    auto file = platform::read_text_file(state_->paths.benchmark_path);
    ASSERT_TRUE(file.has_value());
    // Reading the file back shows that the saved form loses nothing the type holds, including
    // optional scores that are absent.
    EXPECT_EQ(brivane::json::from_json<BenchmarkResult>(*file).value(), *stored);
    // A default record means that no work is current any more.
    EXPECT_EQ(record(), ActiveJobRecord{});
  }
  // One event for each of the six cases. The count runs over the whole test, so it has to change
  // when a case is added.
  EXPECT_EQ(count("state-changed"), 6);
}

// The result in memory may change only if the file could be written. Otherwise the app would show
// a result that is gone after a restart.
TEST_F(BenchmarkOutcome, AFailedSaveKeepsThePreviousResult) {
  route("benchmark_completed", {{"job_id", "benchmark-1"}, {"result", result(json::object())}});
  const auto before = **lock_state(state_->latest_benchmark);
  ASSERT_TRUE(before.has_value());
  // A folder in the file's place makes the replace fail.
  std::filesystem::remove(state_->paths.benchmark_path);
  // The inner folder keeps the one at the file's path from being empty. A file cannot be renamed
  // over a folder that has contents.
  std::filesystem::create_directories(state_->paths.benchmark_path / "x");
  make_current("benchmark-2");
  // The score of 99.0 sets this result apart from the first one, so the comparison below would
  // notice if it had been kept.
  route("benchmark_completed",
        {{"job_id", "benchmark-2"}, {"result", result({{"system_score", 99.0}})}});
  EXPECT_EQ(**lock_state(state_->latest_benchmark), before);
  EXPECT_EQ(runtime().status_title, "Benchmark failed");
  // A failed save is a failure of the benchmark, not of the engine, which stays available for
  // other work.
  EXPECT_EQ(runtime().worker, "ready");
  EXPECT_EQ(runtime().active_job_id, "");
  // Two completions were routed but one event is expected, so a completion that could not be saved
  // is not passed on.
  EXPECT_EQ(forwarded(), std::vector<std::string>{"benchmark_completed"});
}

// Neither outcome may leave a result behind, in memory or on disk, yet each one frees the current
// work and announces one state change.
TEST_F(BenchmarkOutcome, FailedAndCancelledRunsStoreNothing) {
  route("benchmark_failed", {{"job_id", "benchmark-1"}, {"error_message", "device lost"}});
  EXPECT_TRUE(has_fields(runtime_value(), {{"active_job_id", ""},
                                           {"progress", 0.0},
                                           {"status_title", "Benchmark failed"},
                                           {"status_detail", "device lost"}}));
  // The failure above released benchmark-1. The cancellation has to name work that is current or
  // it would have no effect.
  make_current("benchmark-2");
  route("benchmark_cancelled", {{"job_id", "benchmark-2"}});
  EXPECT_TRUE(
      has_fields(runtime_value(), {{"active_job_id", ""},
                                   {"status_title", "Benchmark cancelled"},
                                   {"status_detail", "No partial benchmark result was stored."}}));
  EXPECT_FALSE((**lock_state(state_->latest_benchmark)).has_value());
  EXPECT_FALSE(std::filesystem::exists(state_->paths.benchmark_path));
  EXPECT_EQ(count("state-changed"), 2);
}

// --- Handshake ---

json engine_info(uint32_t minimum, uint32_t maximum) {
  // The engine supports the protocols from minimum to maximum, both included, and the app's own
  // version has to lie in that range. The lists stay empty because the handshake tests do not
  // depend on them.
  return {{"protocol_version", maximum},
          {"minimum_protocol_version", minimum},
          {"engine_id", "e"},
          {"engine_version", "1.0"},
          {"features", json::array()},
          {"model_formats", json::array()},
          {"video_engines", json::array()}};
}

// Reports one device per id, in the order given; the order matters because the first accelerator
// is the one picked.
json capabilities(std::vector<std::string> ids) {
  json devices = json::array();
  for (const auto& id : ids) {
    // The type is "gpu" even for the id "cpu". The tests below still expect "cpu" to be passed
    // over, so the choice has to rest on the id and not on this field.
    devices.push_back({{"id", id},
                       {"type", "gpu"},
                       {"name", id},
                       {"total_memory", 1},
                       {"free_memory", 1},
                       {"supports_fp16", true},
                       {"recommended_tile_sizes", {256}}});
  }
  return {{"system_ram_total", 1},
          {"system_ram_available", 1},
          {"system_memory_pressure_percent", 0.0},
          {"system_memory_pressure_level", "normal"},
          {"system_compressed_memory", 0},
          {"system_swap_total", 0},
          {"system_swap_used", 0},
          {"devices", devices}};
}

using Handshake = testing::RouterFixture;

// The engine's input is dropped by a shutdown while its handshake is still being answered: the
// requests that answer cannot be sent, and that is the shutdown, not an engine to give up on.
TEST_F(Handshake, AShutdownDuringTheHandshakeDoesNotFailTheEngine) {
  set_runtime([](RuntimeStatus& r) { r.worker = "negotiating"; });
  // With this flag set, a request that cannot be written does not mark the engine as failed. The
  // status moves on as usual: engine_info still leads to "ready" and worker_ready to
  // "negotiating".
  state_->engine_handles.worker_shutting_down = true;
  **lock_state(state_->engine_handles.worker_stdin) = nullptr;
  route("engine_info", engine_info(1, 3));
  EXPECT_EQ(runtime_value()["worker"], "ready");
  // This answer needs a request of its own, the handshake, so it tries the second path on which a
  // write can fail.
  route("worker_ready", json::object());
  EXPECT_EQ(runtime_value()["worker"], "negotiating");
}

// Follows the start in order: worker_ready sends the handshake, and a compatible engine_info then
// asks for the devices and for a probe of each media row that has none.
TEST_F(Handshake, ReadyNegotiatesAndACompatibleEngineIsAskedForItsDevicesAndProbes) {
  set_runtime([](RuntimeStatus& r) { r.worker = "starting"; });
  route("worker_ready", json::object());
  EXPECT_TRUE(has_fields(runtime_value(),
                         {{"worker", "negotiating"},
                          {"status_title", "Checking engine"},
                          {"status_detail", "Negotiating a compatible inference protocol."}}));
  // The version macro is spliced between two raw strings, so the expected request follows the
  // build's version. Calling requests() also empties the list, which is why the handshake is
  // absent when it is read again below.
  EXPECT_EQ(requests(), std::vector<json>{json::parse(R"({"type":"handshake_request","data":
      {"client_name":"Brivane","client_version":")" BRIVANE_VERSION
                                                      R"(","protocol_version":1}})")});

  {
    auto store = lock_state(state_->database);
    // The ids are inserted out of alphabetical order, so probes sent by creation time (c, then b)
    // can be told from probes sorted by path.
    for (const char* id : {"c", "a", "b"}) {
      ASSERT_TRUE(insert_media(**store, id, std::string("/m/") + id, id, "image"));
      std::this_thread::sleep_for(std::chrono::milliseconds(3));  // distinct creation times
    }
    // /m/a now has a probe result, so it must not be asked for again.
    ASSERT_TRUE(store_probe_result(**store, "/m/a", ProbeResult{}));
  }
  (**lock_state(state_->settings)).external_ffmpeg_path = "/opt/ffmpeg";
  // Any value above zero will do, as the check below is that a successful handshake does not reset
  // it.
  state_->engine_handles.worker_restart_count = 3;
  route("engine_info", engine_info(1, 3));
  EXPECT_TRUE(
      has_fields(runtime_value(), {{"worker", "ready"},
                                   {"status_title", "Ready"},
                                   {"status_detail", "The isolated inference engine is ready."}}));
  // Exits close together count toward giving up whatever handshakes come between them.
  EXPECT_EQ(state_->engine_handles.worker_restart_count, 3u);
  // The engine's own newest version is recorded, not the version 1 the app asked for.
  EXPECT_EQ((**lock_state(state_->engine))->protocol_version, 3u);
  const auto sent = requests();
  // One request for capabilities and two for probes. This is an ASSERT because the lines below
  // index into the list.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], json::parse(R"({"type":"capabilities_request","data":{}})"));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(sent[i + 1]["type"], "media_probe_request");
    // The probe carries the ffmpeg path from the settings, so a path set before the handshake
    // already applies to the first probes.
    EXPECT_EQ(sent[i + 1]["data"], json({{"media_path", i == 0 ? "/m/c" : "/m/b"},
                                         {"max_dimension", 2048},
                                         {"external_ffmpeg", "/opt/ffmpeg"}}));
  }
  EXPECT_EQ(forwarded(), (std::vector<std::string>{"worker_ready", "engine_info"}));
}

// An engine that cannot talk to the app has to leave no trace beyond the failed status: no
// recorded engine, no requests, no forwarded message and no job started.
TEST_F(Handshake, AnEngineOutsideOurProtocolIsNotForwarded) {
  // The app speaks version 1. In the first case that is below the engine's minimum of 2, in the
  // second it is above the maximum of 0, so both ends of the range are tested.
  const struct {
    uint32_t minimum, maximum;
    const char* detail;
  } cases[] = {
      {2, 3, "inference protocol mismatch: app 1, engine 2\u20133"},
      {0, 0, "inference protocol mismatch: app 1, engine 0\u20130"},
  };
  // A waiting job shows whether the queue is wrongly started on an engine that was refused.
  add_job("queued-1", "queued");
  for (const auto& c : cases) {
    route("engine_info", engine_info(c.minimum, c.maximum));
    EXPECT_TRUE(has_fields(runtime_value(), {{"worker", "failed"},
                                             {"status_title", "Engine unavailable"},
                                             {"status_detail", c.detail}}));
    // Put back to "ready" so that the next case has to set "failed" itself and cannot pass on what
    // this one left.
    set_runtime([](RuntimeStatus& r) { r.worker = "ready"; });
  }
  EXPECT_TRUE(forwarded().empty());
  EXPECT_FALSE((**lock_state(state_->engine)).has_value());
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(job("queued-1")->status, "queued");

  route("engine_info", json::array({1, 1}));  // too short
  // Only the prefix is checked, since the rest of the text comes from the JSON reader.
  EXPECT_TRUE(runtime().status_detail.starts_with("invalid JSON: ")) << runtime().status_detail;
  // Without an error text the detail is empty, which has to replace the text left by the message
  // before. Unlike a refused engine_info, this message is forwarded.
  route("protocol_error", json::object());
  EXPECT_TRUE(has_fields(
      runtime_value(),
      {{"worker", "failed"}, {"status_title", "Engine incompatible"}, {"status_detail", ""}}));
  EXPECT_EQ(forwarded(), std::vector<std::string>{"protocol_error"});
}

// Only the first device report of a first run may change the chosen device. Later reports update
// the known devices but leave the setting alone, so a choice is not overturned while the app is in
// use.
TEST_F(Handshake, TheFirstRunPicksTheFirstAcceleratorOnce) {
  // In "first run" cuda:0 wins over cuda by order, and the second report with mps changes nothing.
  // In "no accelerator at first" the cpu-only report uses up the one chance, so cuda:0 in the
  // second comes too late. A device the user chose is kept even when, like cuda:1, the report does
  // not list it.
  const struct {
    const char* name;
    bool first_run;
    const char* chosen;
    std::vector<std::vector<std::string>> reports;
    const char* device;
  } cases[] = {
      {"first run", true, "cpu", {{"cpu", "cuda:0", "cuda"}, {"mps"}}, "cuda:0"},
      {"no accelerator at first", true, "cpu", {{"cpu"}, {"cpu", "cuda:0"}}, "cpu"},
      {"user already chose", true, "cuda:1", {{"cpu", "mps"}}, "cuda:1"},
      {"later run", false, "cpu", {{"cpu", "mps"}}, "cpu"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is removed for each case, so whether it exists afterwards tells if this case saved
    // the settings.
    std::filesystem::remove(state_->paths.settings_path);
    (**lock_state(state_->settings)).device_id = c.chosen;
    state_->pick_accelerator_pending = c.first_run;
    for (const auto& ids : c.reports) route("capabilities_info", capabilities(ids));
    EXPECT_EQ((**lock_state(state_->settings)).device_id, c.device);
    // The last report replaces the known devices, even when it has no say in the setting.
    EXPECT_EQ((**lock_state(state_->capabilities)).devices.back().id, c.reports.back().back());
    // The flag is cleared by the first report whether or not a device was picked.
    EXPECT_FALSE(state_->pick_accelerator_pending);
    // The settings are written only if the device changed. Making one side a std::string compares
    // the text; two const char pointers would compare addresses.
    const bool saved = std::string(c.chosen) != c.device;
    // An ASSERT, because the block below reads the file and needs it to exist.
    ASSERT_EQ(std::filesystem::exists(state_->paths.settings_path), saved);
    if (saved) {
      auto text = platform::read_text_file(state_->paths.settings_path);
      // The searched text has a space after the colon, so this also depends on the layout in which
      // the settings are written.
      EXPECT_NE(text->find(std::string("\"device_id\": \"") + c.device + "\""), std::string::npos);
    }
  }
  EXPECT_EQ(runtime().worker, "ready");
}

// --- Media and previews ---

using MediaMessages = testing::RouterFixture;

// A probe answer goes to the media row with the same path. If the path is also that of the last
// output, and no work is running, its picture becomes the result preview.
TEST_F(MediaMessages, ProbeAnswersFillTheRowsAndTheLastOutputsPreview) {
  {
    auto store = lock_state(state_->database);
    ASSERT_TRUE(insert_media(**store, "a", "/m/a.mp4", "a.mp4", "video"));
    ASSERT_TRUE(insert_media(**store, "b", "/m/b.png", "b.png", "image"));
  }
  set_runtime([](RuntimeStatus& r) { r.last_output_path = "/out/v.mp4"; });
  // Compared after the three answers below to show that filling media rows leaves the live status
  // untouched.
  const RuntimeStatus before = runtime();
  // The width is 4294967296 + 1920 and keeps its low 32 bits, so the row holds 1920. No picture is
  // sent, which leaves the row's preview empty.
  route("media_info", {{"media_path", "/m/a.mp4"},
                       {"media_kind", "video"},
                       {"width", 4294967296 + 1920},
                       {"height", 1080},
                       {"frame_count", 240},
                       {"fps", 23.976},
                       {"duration_seconds", 10.01},
                       {"hdr_format", "PQ"},
                       {"audio_warning", "w"}});
  route("media_probe_failed", {{"media_path", "/m/b.png"}, {"error_message", "bad file"}});
  // No row has this path. The answer is accepted without adding one or changing the status, as a
  // row may be gone by the time its probe is answered.
  route("media_probe_failed", {{"media_path", "/m/none.png"}, {"error_message", "x"}});
  EXPECT_EQ(runtime(), before);
  {
    auto store = lock_state(state_->database);
    // The first value() takes the outcome of the query and the second the row, which is absent if
    // the path is unknown.
    auto a = media_by_path(**store, "/m/a.mp4").value().value();
    EXPECT_TRUE(has_fields(json::parse(brivane::json::to_json(a)), {{"probe_status", "ready"},
                                                                    {"width", 1920},
                                                                    {"height", 1080},
                                                                    {"frame_count", 240},
                                                                    {"fps", 23.976},
                                                                    {"preview_data_url", ""},
                                                                    {"hdr_format", "PQ"},
                                                                    {"audio_warning", "w"},
                                                                    {"kind", "video"}}));
    auto b = media_by_path(**store, "/m/b.png").value().value();
    EXPECT_EQ(b.probe_status, "failed");
    EXPECT_EQ(b.error, "bad file");
  }

  // The probe of a finished video's output, answered while a next job runs and then while idle.
  make_current("job-2");
  // The path matches the last output, but job-2 is running and the preview area belongs to it, so
  // the picture is not shown.
  route("media_info", {{"media_path", "/out/v.mp4"}, {"jpeg_base64", "SlBH"}});
  EXPECT_EQ(runtime().result_preview_data_url, "");
  make_current("");
  // Idle now, but the path is not the last output's, so this separates the two conditions: both
  // have to hold before the picture is taken.
  route("media_info", {{"media_path", "/out/other.mp4"}, {"jpeg_base64", "SlBH"}});
  EXPECT_EQ(runtime().result_preview_data_url, "");
  route("media_info", {{"media_path", "/out/v.mp4"}, {"jpeg_base64", "SlBH"}});
  EXPECT_EQ(runtime().result_preview_data_url, "data:image/jpeg;base64,SlBH");
  // Six probe answers were routed and each gives one event, including those that matched no row or
  // showed no picture.
  EXPECT_EQ(count("state-changed"), 6);
}

// One preview answer can serve two views, the comparison and the result, each of which matches it
// by its own path. The steps build on each other, so their order matters.
TEST_F(MediaMessages, PreviewAnswersCompleteTheComparisonAndTheResult) {
  // Both paths are the same, so a single answer has to fill both views.
  set_runtime([](RuntimeStatus& r) {
    r.comparison_output_path = "/out/a.png";
    r.last_output_path = "/out/a.png";
  });
  // A failure is reported only in the comparison; the result preview has no error field and stays
  // empty.
  route("preview_failed", {{"image_path", "/out/a.png"}, {"error_message", "decode failed"}});
  EXPECT_TRUE(has_fields(runtime_value(), {{"comparison_preview_data_url", ""},
                                           {"comparison_error", "decode failed"},
                                           {"result_preview_data_url", ""}}));
  // An answer without image data is not taken as a success, so the earlier error has to stay
  // visible.
  route("preview_ready", {{"image_path", "/out/a.png"}, {"jpeg_base64", ""}});
  EXPECT_EQ(runtime().comparison_error, "decode failed");
  // A real image fills both views and clears the error from the earlier failure.
  route("preview_ready", {{"image_path", "/out/a.png"}, {"jpeg_base64", "QQ=="}});
  EXPECT_TRUE(
      has_fields(runtime_value(), {{"comparison_preview_data_url", "data:image/jpeg;base64,QQ=="},
                                   {"comparison_error", ""},
                                   {"result_preview_data_url", "data:image/jpeg;base64,QQ=="}}));
  // A failed preview of the last output keeps the result preview; while a job runs, a ready
  // preview only completes the comparison.
  set_runtime([](RuntimeStatus& r) { r.comparison_output_path = "/out/b.png"; });
  // The comparison has moved to b.png, so this path matches only the last output, whose picture
  // from the step before has to survive.
  route("preview_failed", {{"image_path", "/out/a.png"}, {"error_message", "x"}});
  make_current("job-9");
  // Pointed back at a.png, so the next answer matches both paths again and only the running job
  // keeps it out of the result.
  set_runtime([](RuntimeStatus& r) { r.comparison_output_path = "/out/a.png"; });
  route("preview_ready", {{"image_path", "/out/a.png"}, {"jpeg_base64", "Qg=="}});
  // The two pictures differ, which shows that the comparison took the new one while the result
  // kept the old one through both the failure and the running job.
  EXPECT_TRUE(
      has_fields(runtime_value(), {{"comparison_preview_data_url", "data:image/jpeg;base64,Qg=="},
                                   {"result_preview_data_url", "data:image/jpeg;base64,QQ=="}}));
}

}  // namespace
}  // namespace brivane
