#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brivane {

// What the page needs to estimate a job's duration: jobs with equal keys do the same work per
// unit, and the units count one job's share. No estimate is the empty key with 0 units.
struct WorkEstimate {
  std::string work_key;
  double work_units = 0.0;

  bool operator==(const WorkEstimate&) const = default;
};

// Derives the estimate from a job's stored request text and its media's probe results. Never
// fails: a request it cannot make sense of gives no estimate.
WorkEstimate job_work_estimate(std::string_view request_json, uint32_t width, uint32_t height,
                               uint64_t frame_count, std::string_view hdr_format);

}  // namespace brivane
