#pragma once

// The benchmark's commands: starting a run on one of the engine's devices, and exporting the
// latest result to a new file.

#include <filesystem>

#include "app/app_state.h"
#include "base/app_error.h"
#include "benchmark/benchmark_records.h"
#include "host/app_handle.h"

namespace brivane {

// The catalog model the benchmark runs and the workload it asks for.
inline constexpr std::string_view kBenchmarkModelId = "span_photo_x4";
inline constexpr std::string_view kBenchmarkWorkload = "v2";
inline constexpr std::string_view kBenchmarkJobPrefix = "benchmark-";

// Holds the update-install lock throughout and refuses, in this order: an update installing,
// active jobs in the store, an engine that is not ready, a catalog without the benchmark model,
// the model not installed, an unknown device, work already with the engine. Then records the
// new run as the engine's current job, shows it preparing and sends one benchmark_request;
// after a failed send the record and the active job id are cleared again.
Status start_benchmark(AppState& state, AppHandle& app, const StartBenchmarkInput& input);

// Writes a copy of the latest result to `destination`, which must not exist yet. Emits nothing.
Status export_benchmark(AppState& state, const std::filesystem::path& destination,
                        LinkCall link_call = nullptr);

}  // namespace brivane
