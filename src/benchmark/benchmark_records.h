#pragma once

// Placeholder until the benchmark records land.
#include "json/record.h"

namespace brivane {

struct BenchmarkResult {};
constexpr auto json_record(json::Tag<BenchmarkResult>) {
  return json::record<BenchmarkResult>("BenchmarkResult");
}

}  // namespace brivane
