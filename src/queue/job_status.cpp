/*
 * Converts job statuses to and from their stored text and sorts them into active and engine-held
 * ones; reading goes through the writing function, so the words are spelled in one place.
 */
#include "queue/job_status.h"

#include <algorithm>

namespace brivane {

namespace {

// A status missing here would still be written but could not be read back.
constexpr std::array<JobStatus, 8> kAllStatuses = {
    JobStatus::Queued,    JobStatus::Starting,  JobStatus::Running, JobStatus::Cancelling,
    JobStatus::Cancelled, JobStatus::Completed, JobStatus::Failed,  JobStatus::Interrupted};

}  // namespace

std::string_view job_status_text(JobStatus status) {
  switch (status) {
    case JobStatus::Queued:
      return "queued";
    case JobStatus::Starting:
      return "starting";
    case JobStatus::Running:
      return "running";
    case JobStatus::Cancelling:
      return "cancelling";
    case JobStatus::Cancelled:
      return "cancelled";
    case JobStatus::Completed:
      return "completed";
    case JobStatus::Failed:
      return "failed";
    case JobStatus::Interrupted:
      return "interrupted";
  }
  // Reached only by a value outside the enumerators, for instance from a cast.
  return "failed";
}

std::optional<JobStatus> job_status_from_text(std::string_view text) {
  for (JobStatus status : kAllStatuses)
    if (job_status_text(status) == text) return status;
  return std::nullopt;
}

bool is_active(JobStatus status) {
  return std::find(kActiveJobStatuses.begin(), kActiveJobStatuses.end(), status) !=
         kActiveJobStatuses.end();
}

// Built on is_active, so a new active status counts as engine-held unless excluded here.
bool is_with_engine(JobStatus status) {
  return is_active(status) && status != JobStatus::Queued;
}

}  // namespace brivane
