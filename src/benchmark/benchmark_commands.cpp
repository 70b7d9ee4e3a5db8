#include "benchmark/benchmark_commands.h"

#include <algorithm>

#include "base/path_join.h"
#include "base/uuid.h"
#include "queue/media_list.h"

namespace brivane {

Status start_benchmark(AppState& state, AppHandle& app, const StartBenchmarkInput& input) {
  // Held to the end, so no job is queued between the queue check and the send, and two starts
  // never interleave.
  TRY_ASSIGN(auto update_guard, lock_state(state.queue_runner_lock));
  if (state.update_state.update_installing)
    return fail(validation_error("An update is being installed"));
  TRY(ensure_queue_idle(state));
  {
    TRY_ASSIGN(auto runtime, lock_state(state.runtime));
    if (runtime->worker != "ready")
      return fail(validation_error("wait for the inference worker to become ready"));
  }
  std::string model_name;
  std::string model_path;
  {
    TRY_ASSIGN(auto catalog, lock_state(state.catalog));
    const auto& models = catalog->models;
    const auto model = std::find_if(models.begin(), models.end(), [](const CatalogModel& m) {
      return m.model_id == kBenchmarkModelId;
    });
    if (model == models.end())
      return fail(AppError::config("benchmark model is missing from the catalog"));
    if (!model->installed) {
      return fail(
          validation_error("download and verify the Quick model before running the benchmark"));
    }
    model_name = model->name;
    model_path = model->installed_path.value_or("");
  }
  {
    TRY_ASSIGN(auto capabilities, lock_state(state.capabilities));
    if (!find_device_by_id(capabilities->devices, input.device))
      return fail(validation_error("the selected benchmark device is unavailable"));
  }

  const std::string job_id = std::string(kBenchmarkJobPrefix) + new_uuid_v4();
  nlohmann::json request = {{"type", "benchmark_request"},
                            {"data",
                             {{"device", input.device},
                              {"job_id", job_id},
                              {"model_id", kBenchmarkModelId},
                              {"model_name", model_name},
                              {"model_path", model_path},
                              {"workload", kBenchmarkWorkload}}}};
  {
    // The record says what the engine holds; the status may not show it (yet).
    TRY_ASSIGN(auto record, lock_state(state.engine_handles.active_job));
    TRY_ASSIGN(auto runtime, lock_state(state.runtime));
    if (!record->job_id.empty() || !runtime->active_job_id.empty())
      return fail(validation_error("wait for the current work to finish before benchmarking"));
  }
  // A benchmark has no folder of its own: this only clears the previous job's and records ours.
  TRY_ASSIGN(auto prepared, state.engine_link->prepare_job_scratch(job_id, request));
  if (prepared) return fail(AppError::io(prepared->text));
  {
    TRY_ASSIGN(auto runtime, lock_state(state.runtime));
    runtime->active_job_id = job_id;
    runtime->status_title = "Benchmark preparing";
    runtime->status_detail = "Loading the fixed Brivane benchmark workload.";
    runtime->progress = 0.0;
  }
  Status sent = state.engine_link->send(request);
  if (!sent) {
    // The run never started: nothing may keep pointing at it. The status texts stay.
    TRY(state.engine_link->finish_active_job());
    TRY_ASSIGN(auto runtime, lock_state(state.runtime));
    runtime->active_job_id.clear();
    return sent;
  }
  emit_state_changed(app);
  return {};
}

Status export_benchmark(AppState& state, const std::filesystem::path& destination,
                        LinkCall link_call) {
  // The file is written through calls that stop at a NUL: a path cut short there names another
  // file, which the clean-up of the temporary copy would remove.
  TRY(check_path_argument("destination", destination.native()));
  std::optional<BenchmarkResult> latest;
  {
    TRY_ASSIGN(auto part, lock_state(state.latest_benchmark));
    latest = *part;
  }
  if (!latest) return fail(validation_error("run a benchmark before exporting it"));
  return write_new_benchmark_file(destination, benchmark_file_text(*latest), link_call);
}

}  // namespace brivane
