#pragma once

// The latest benchmark result: the fields the engine's benchmark messages read and show. The
// benchmark's own code adds the per-device results and history and replaces the two operations
// at the bottom.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/app_error.h"
#include "json/record.h"
#include "platform/files.h"

namespace brivane {

struct BenchmarkResult {
  std::string workload_version;
  double score = 0.0;
  double end_to_end_fps = 0.0;
  double total_elapsed_seconds = 0.0;
  std::optional<double> system_score;
  std::optional<double> cpu_score;
  bool stable = false;
  std::optional<double> cv_percent;
  std::string thermal_state;

  bool operator==(const BenchmarkResult&) const = default;
};

constexpr auto json_record(json::Tag<BenchmarkResult>) {
  using R = BenchmarkResult;
  return json::record<R>(
      "BenchmarkResult", json::field("workload_version", &R::workload_version),
      json::field("score", &R::score), json::field("end_to_end_fps", &R::end_to_end_fps),
      json::field("total_elapsed_seconds", &R::total_elapsed_seconds),
      json::field("system_score", &R::system_score).optional(),
      json::field("cpu_score", &R::cpu_score).optional(), json::field("stable", &R::stable),
      json::field("cv_percent", &R::cv_percent).optional(),
      json::field("thermal_state", &R::thermal_state));
}

// Carries the per-device history of the previous result over to a new one of the same workload
// and stamps the completion time. The result holds no per-device lists yet, so there is nothing
// to carry.
inline void merge_device_history(BenchmarkResult& /*result*/,
                                 const std::optional<BenchmarkResult>& /*previous*/,
                                 std::optional<int64_t> /*completed_at_unix*/) {}

// Writes the result as indented JSON in place of the file, keeping the old file until the new
// one is complete.
inline Status save_benchmark_result(const std::filesystem::path& file,
                                    const BenchmarkResult& result) {
  return platform::replace_file(file, json::to_json(result, json::Style::Indented));
}

}  // namespace brivane
