// Benchmark run messages: status texts while the fixed workload runs, and the result saved as
// the latest one when it completes.

#include <chrono>

#include <fmt/format.h>

#include "engine/message_handlers.h"
#include "engine/protocol.h"

namespace brivane {

namespace {

// A prefix test, so a version with more text after "v2" still counts; an empty version falls to
// the first generation.
bool second_generation(std::string_view workload_version) {
  return workload_version.starts_with("brivane-benchmark-v2");
}

// The order of the checks matters: the spread is dereferenced further down only because a result
// without one has already returned.
std::string completed_detail(const BenchmarkResult& r) {
  if (!second_generation(r.workload_version)) {
    return fmt::format("Score {:.2f} \u00b7 {:.2f} frames/s \u00b7 local result saved.", r.score,
                       r.end_to_end_fps);
  }
  if (!r.cv_percent)
    return "Measurements saved. Too few repetitions to assess consistency on this device.";
  if (!r.stable) {
    return fmt::format("Unstable run ({:.1f}% spread) \u2014 close background apps and retry.",
                       *r.cv_percent);
  }
  // The GPU score wins when both are present; without either, the CPU text shows 0.00.
  if (r.system_score) {
    return fmt::format("GPU score {:.2f} output MP/s \u00b7 stable ({:.1f}% spread).",
                       *r.system_score, *r.cv_percent);
  }
  return fmt::format("CPU score {:.2f} output MP/s \u00b7 stable ({:.1f}% spread).",
                     r.cpu_score.value_or(0.0), *r.cv_percent);
}

std::string replace_colons(std::string_view stage) {
  std::string label;
  for (char c : stage) {
    if (c == ':')
      label += " \u00b7 ";
    else
      label += c;
  }
  return label;
}

}  // namespace

Status apply_benchmark_started(AppState& state, const nlohmann::json& data) {
  // The same field is worded as a number of stages for the second generation and as a number of
  // frames for the first.
  const uint64_t measured = read_u64_field(data, "measured_frame_count");
  std::string detail = second_generation(read_text_field(data, "workload_version"))
                           ? fmt::format("Benchmark \u00b7 {} stages \u00b7 warming up.", measured)
                           : fmt::format("Warming up {} iteration(s), then measuring {} frames.",
                                         read_u64_field(data, "warmup_count"), measured);
  // Taken after the text is built, so the lock is held only for the assignments.
  TRY_ASSIGN(auto runtime, lock_state(state.runtime));
  runtime->active_job_id = read_text_field(data, "job_id");
  runtime->status_title = "Benchmark running";
  runtime->status_detail = std::move(detail);
  runtime->progress = 0.0;
  // Cleared so that figures from earlier work do not show during the warm-up.
  runtime->estimated_remaining_seconds = 0.0;
  runtime->throughput = 0.0;
  runtime->throughput_unit = "frames/s";
  return {};
}

Status apply_benchmark_progress(AppState& state, const nlohmann::json& data) {
  const std::string stage = read_text_field(data, "stage");
  const uint64_t done = read_u64_field(data, "completed_frames");
  const uint64_t total = read_u64_field(data, "total_frames");
  TRY_ASSIGN(auto runtime, lock_state(state.runtime));
  runtime->progress = read_f64_field(data, "percentage");
  runtime->status_title = "Benchmark running";
  // A message without a stage name gets the plain frame count; the percentage is shown as the
  // engine sent it.
  runtime->status_detail = stage.empty()
                               ? fmt::format("Measured {} of {} frames.", done, total)
                               : fmt::format("Phase {} \u00b7 {} of {}.", stage, done, total);
  return {};
}

// Expects a type that starts with "benchmark_stage_": the prefix is cut by length without being
// compared, and a shorter type would be undefined behaviour. "benchmark_stage_progress" leaves
// "progress".
Status apply_benchmark_stage(AppState& state, std::string_view type, const nlohmann::json& data) {
  std::string_view phase = type;
  phase.remove_prefix(std::string_view("benchmark_stage_").size());
  const std::string label = replace_colons(read_text_field(data, "stage"));
  const uint64_t units = read_u64_field(data, "completed_units");
  const uint64_t total = read_u64_field(data, "total_units");
  std::string detail;
  // With 3 units of 5 the text ends in "iteration 3 of 5."; a total of 0 means it is not known,
  // and "of" is left out. Progress with no finished unit falls to the other branch and shows the
  // phase word, as other phases do.
  if (phase == "progress" && units != 0) {
    detail = total != 0 ? fmt::format("{} \u00b7 iteration {} of {}.", label, units, total)
                        : fmt::format("{} \u00b7 iteration {}.", label, units);
  } else {
    detail = fmt::format("{} \u00b7 {}.", label, phase);
  }
  TRY_ASSIGN(auto runtime, lock_state(state.runtime));
  runtime->progress = read_f64_field(data, "percentage");
  runtime->status_title = "Benchmark running";
  runtime->status_detail = std::move(detail);
  return {};
}

// Works in a fixed order: read the result, merge the device history from the previous one, save,
// replace the one in memory, then report. An error at any step returns at once, so the status says
// complete only after the result is stored.
Status apply_benchmark_completed(AppState& state, const nlohmann::json& data) {
  // Indexing a const object by a key it lacks is undefined in nlohmann::json, so the key is
  // checked first and a missing result goes to the reader as null.
  const nlohmann::json result_value =
      data.is_object() && data.contains("result") ? data["result"] : nlohmann::json();
  TRY_ASSIGN(BenchmarkResult result, json::from_value<BenchmarkResult>(result_value));
  {
    // The inner scope releases the lock before the file is written, so other users of the latest
    // result do not wait for the disk.
    TRY_ASSIGN(auto latest, lock_state(state.latest_benchmark));
    merge_device_history(result, *latest, unix_seconds(std::chrono::system_clock::now()));
  }
  // Saved before it replaces the result in memory, so a failed save changes nothing.
  TRY(save_benchmark_result(state.paths.benchmark_path, result));
  {
    // Scoped again, so this lock is released before the runtime lock is taken and the two are
    // never held together here.
    TRY_ASSIGN(auto latest, lock_state(state.latest_benchmark));
    *latest = result;
  }
  TRY_ASSIGN(auto runtime, lock_state(state.runtime));
  runtime->active_job_id.clear();
  runtime->progress = 100.0;
  runtime->status_title = "Benchmark complete";
  runtime->status_detail = completed_detail(result);
  runtime->elapsed_seconds = result.total_elapsed_seconds;
  if (second_generation(result.workload_version)) {
    // Same preference as in completed_detail, so the figure matches the score in the text of a
    // stable run.
    runtime->throughput = result.system_score.value_or(result.cpu_score.value_or(0.0));
    runtime->throughput_unit = "output MP/s";
    runtime->thermal_status = result.thermal_state;
  } else {
    // The first generation reports no thermal state here, so the earlier value stays.
    runtime->throughput = result.end_to_end_fps;
    runtime->throughput_unit = "frames/s";
  }
  return {};
}

// Touches only the runtime status; the latest benchmark, in memory and on disk, stays as it was.
// The message's error text becomes the detail line.
Status apply_benchmark_failed(AppState& state, const nlohmann::json& data) {
  TRY_ASSIGN(auto runtime, lock_state(state.runtime));
  runtime->active_job_id.clear();
  runtime->progress = 0.0;
  runtime->status_title = "Benchmark failed";
  runtime->status_detail = read_text_field(data, "error_message");
  return {};
}

// Clears the active job as the completed and failed handlers do, and puts progress back to 0
// instead of leaving it where the run stopped.
Status apply_benchmark_cancelled(AppState& state) {
  TRY_ASSIGN(auto runtime, lock_state(state.runtime));
  runtime->active_job_id.clear();
  runtime->progress = 0.0;
  runtime->status_title = "Benchmark cancelled";
  runtime->status_detail = "No partial benchmark result was stored.";
  return {};
}

}  // namespace brivane
