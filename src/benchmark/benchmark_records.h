#pragma once

// The benchmark's result records, the per-device history of one workload, the latest result's
// file in the data folder and the export file.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/app_error.h"
#include "engine/engine_records.h"
#include "json/record.h"

namespace brivane {

// One scene of the workload measured on one device. The engine's values are carried, never
// interpreted.
struct BenchmarkSceneResult {
  std::string scene_id;
  std::string purpose;
  uint32_t input_width = 0;
  uint32_t input_height = 0;
  uint32_t output_width = 0;
  uint32_t output_height = 0;
  uint32_t iterations = 0;
  double median_ms = 0.0;
  double p05_ms = 0.0;
  double p95_ms = 0.0;
  std::optional<double> cv_percent;
  double megapixels_per_second = 0.0;
  std::optional<double> encode_ms;
  // Whatever JSON the engine sent; null means none.
  std::optional<nlohmann::json> preview;

  bool operator==(const BenchmarkSceneResult&) const = default;
};

// What one run measured on one device.
struct BenchmarkDeviceResult {
  // Seconds since 1970 when the run was applied; ours, whatever the engine sent.
  uint64_t completed_at_unix = 0;
  std::string device;
  std::string device_type;
  std::string device_name;
  std::string thermal_state;
  uint32_t warmup_iterations = 0;
  std::optional<uint64_t> peak_memory_bytes;
  std::optional<uint64_t> peak_device_memory_bytes;
  bool stable = false;
  std::optional<double> cv_percent;
  double score = 0.0;
  std::vector<BenchmarkSceneResult> scenes;

  bool operator==(const BenchmarkDeviceResult&) const = default;
};

// One benchmark run with its devices and the latest measurement of every device under the same
// workload version.
struct BenchmarkResult {
  std::string workload_version;
  std::string backend;
  std::string device;
  std::string model_id;
  std::string model_name;
  uint32_t scale = 0;
  uint32_t input_width = 0;
  uint32_t input_height = 0;
  uint32_t warmup_count = 0;
  uint32_t measured_frame_count = 0;
  double median_inference_ms = 0.0;
  double p95_inference_ms = 0.0;
  double end_to_end_fps = 0.0;
  double processed_megapixels_per_second = 0.0;
  double total_elapsed_seconds = 0.0;
  std::optional<uint64_t> peak_memory_bytes;
  double score = 0.0;
  std::vector<BenchmarkDeviceResult> device_results;
  std::vector<BenchmarkDeviceResult> device_history;
  std::optional<double> system_score;
  std::optional<double> cpu_score;
  bool stable = false;
  std::optional<double> cv_percent;
  double result_elapsed_seconds = 0.0;
  std::string thermal_state;
  std::optional<std::string> reference_label;
  std::optional<double> reference_ratio;

  bool operator==(const BenchmarkResult&) const = default;
};

// The argument of start_benchmark: one of the devices the engine reported.
struct StartBenchmarkInput {
  std::string device;

  bool operator==(const StartBenchmarkInput&) const = default;
};

// Optional: null or a missing member is no value, but an array must still reach the element.
// Defaulted: a missing member or a short array keeps the default; null only for optionals.
constexpr auto json_record(json::Tag<BenchmarkSceneResult>) {
  using S = BenchmarkSceneResult;
  return json::record<S>(
             "BenchmarkSceneResult", json::field("scene_id", &S::scene_id),
             json::field("purpose", &S::purpose), json::field("input_width", &S::input_width),
             json::field("input_height", &S::input_height),
             json::field("output_width", &S::output_width),
             json::field("output_height", &S::output_height),
             json::field("iterations", &S::iterations), json::field("median_ms", &S::median_ms),
             json::field("p05_ms", &S::p05_ms), json::field("p95_ms", &S::p95_ms),
             json::field("cv_percent", &S::cv_percent).optional(),
             json::field("megapixels_per_second", &S::megapixels_per_second),
             json::field("encode_ms", &S::encode_ms).defaulted().omit_when_absent(),
             json::field("preview", &S::preview).defaulted().omit_when_absent())
      .with_array_form();
}

constexpr auto json_record(json::Tag<BenchmarkDeviceResult>) {
  using D = BenchmarkDeviceResult;
  return json::record<D>(
             "BenchmarkDeviceResult",
             json::field("completed_at_unix", &D::completed_at_unix).defaulted(),
             json::field("device", &D::device), json::field("device_type", &D::device_type),
             json::field("device_name", &D::device_name),
             json::field("thermal_state", &D::thermal_state),
             json::field("warmup_iterations", &D::warmup_iterations),
             json::field("peak_memory_bytes", &D::peak_memory_bytes).defaulted(),
             json::field("peak_device_memory_bytes", &D::peak_device_memory_bytes).defaulted(),
             json::field("stable", &D::stable),
             json::field("cv_percent", &D::cv_percent).optional(),
             json::field("score", &D::score).defaulted(), json::field("scenes", &D::scenes))
      .with_array_form();
}

constexpr auto json_record(json::Tag<BenchmarkResult>) {
  using R = BenchmarkResult;
  return json::record<R>(
             "BenchmarkResult", json::field("workload_version", &R::workload_version),
             json::field("backend", &R::backend), json::field("device", &R::device),
             json::field("model_id", &R::model_id), json::field("model_name", &R::model_name),
             json::field("scale", &R::scale), json::field("input_width", &R::input_width),
             json::field("input_height", &R::input_height),
             json::field("warmup_count", &R::warmup_count),
             json::field("measured_frame_count", &R::measured_frame_count),
             json::field("median_inference_ms", &R::median_inference_ms),
             json::field("p95_inference_ms", &R::p95_inference_ms),
             json::field("end_to_end_fps", &R::end_to_end_fps),
             json::field("processed_megapixels_per_second", &R::processed_megapixels_per_second),
             json::field("total_elapsed_seconds", &R::total_elapsed_seconds),
             json::field("peak_memory_bytes", &R::peak_memory_bytes).optional(),
             json::field("score", &R::score),
             json::field("device_results", &R::device_results).defaulted(),
             json::field("device_history", &R::device_history).defaulted(),
             json::field("system_score", &R::system_score).defaulted().omit_when_absent(),
             json::field("cpu_score", &R::cpu_score).defaulted().omit_when_absent(),
             json::field("stable", &R::stable).defaulted(),
             json::field("cv_percent", &R::cv_percent).defaulted(),
             json::field("result_elapsed_seconds", &R::result_elapsed_seconds).defaulted(),
             json::field("thermal_state", &R::thermal_state).defaulted(),
             json::field("reference_label", &R::reference_label).defaulted().omit_when_absent(),
             json::field("reference_ratio", &R::reference_ratio).defaulted().omit_when_absent())
      .with_array_form();
}

constexpr auto json_record(json::Tag<StartBenchmarkInput>) {
  return json::record<StartBenchmarkInput>("StartBenchmarkInput",
                                           json::field("device", &StartBenchmarkInput::device))
      .with_array_form();
}

// Whole seconds since 1970-01-01 UTC at `now`; 0 for a clock that stands before 1970.
uint64_t unix_seconds(std::chrono::system_clock::time_point now);

// Gives a newly completed run its history: every device of its workload version ever measured,
// each with its latest measurement, sorted by device in byte order. Stamps this run's devices
// with `completed_at_unix`. `previous` is only read.
void merge_device_history(BenchmarkResult& result, const std::optional<BenchmarkResult>& previous,
                          uint64_t completed_at_unix);

// The indented form the file and the export hold.
std::string benchmark_file_text(const BenchmarkResult& result);

// Writes the result in place of `file` (creating its folder), flushed, keeping the old file
// until the new one has replaced it. On failure the old file is as it was.
Status save_benchmark_result(const std::filesystem::path& file, const BenchmarkResult& result);

// The stored result, or none for a file that is missing, unreadable, not UTF-8 or not exactly one
// result (white space aside). Never reports, never touches the file.
std::optional<BenchmarkResult> load_benchmark_result(const std::filesystem::path& file);

// Whether a device with exactly this id (bytes compared, no case folding) is among `devices`.
bool find_device_by_id(const std::vector<DeviceInfo>& devices, std::string_view id);

// How the export makes its second name (false: the name is taken); the platform's link_new_name
// unless a test injects a failure.
using LinkCall = Result<bool> (*)(const std::filesystem::path& existing,
                                  const std::filesystem::path& name);

// Creates `destination` holding exactly `content`, never replacing anything there: the content
// goes to a new, flushed temporary sibling that then gets the destination as a second name.
// Validation errors for an unusable destination, Io for the file work; the temporary sibling is
// gone afterwards whatever happened (unless removing it failed too).
Status write_new_benchmark_file(const std::filesystem::path& destination, std::string_view content,
                                LinkCall link_call = nullptr);

}  // namespace brivane
