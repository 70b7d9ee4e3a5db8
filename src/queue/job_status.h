#pragma once

// A job's status: stored as its text in the job store and sent to the page as that text.

#include <array>
#include <optional>
#include <string_view>

namespace brivane {

enum class JobStatus {
  Queued,
  Starting,
  Running,
  Cancelling,
  Cancelled,
  Completed,
  Failed,
  Interrupted,
};

// "queued", "starting", "running", "cancelling", "cancelled", "completed", "failed",
// "interrupted".
std::string_view job_status_text(JobStatus status);
// The status of that text; none for any other text.
std::optional<JobStatus> job_status_from_text(std::string_view text);

// The active statuses: the job still holds its media and its output name, and the queue is
// busy while any job has one of them.
inline constexpr std::array<JobStatus, 4> kActiveJobStatuses = {
    JobStatus::Queued, JobStatus::Starting, JobStatus::Running, JobStatus::Cancelling};

bool is_active(JobStatus status);
// Active and already handed to the engine: only such a job can be interrupted or settled by an
// engine's outcome.
bool is_with_engine(JobStatus status);

}  // namespace brivane
