#pragma once

// Row changes the job store refused (a full disk), kept in the order they came to be written once
// it takes writes again, and what the rows read meanwhile. A refused write must only delay its
// record: every writer of a change that matters later (a job's start and end, a cancel, a probe's
// answer, a removal) hands it here when refused, and every reader of those rows asks here, so
// what the lists show is what the store will hold.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/app_error.h"
#include "queue/job_status.h"

namespace brivane {

struct MediaItem;
struct Job;

// A job's end as the store writes it: status, output path, error and, for a completed job, the
// time it took.
struct JobOutcome {
  std::string job_id;
  JobStatus status = JobStatus::Failed;
  std::string output_path;
  std::string error;
  double elapsed_seconds = 0.0;

  bool operator==(const JobOutcome&) const = default;
};

// The outcome of a job that ended without an output: failed, cancelled or interrupted.
inline JobOutcome ended_without_output(std::string_view job_id, JobStatus status,
                                       std::string_view error) {
  return {std::string(job_id), status, std::string(), std::string(error), 0.0};
}

// A job's status changed while it goes on: running, cancelling.
struct JobStatusChange {
  std::string job_id;
  JobStatus status = JobStatus::Running;

  bool operator==(const JobStatusChange&) const = default;
};

// What the engine reports of one media file.
struct ProbeResult {
  std::string kind;
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t frame_count = 0;
  double fps = 0.0;
  double duration_seconds = 0.0;
  std::string preview_data_url;
  std::string hdr_format;
  std::string audio_warning;

  bool operator==(const ProbeResult&) const = default;
};

// A media row's probe answered (ready with `result`, or failed with `error`) or asked again
// (pending).
struct ProbeChange {
  enum class Kind { Ready, Failed, Pending };
  std::string path;
  Kind kind = Kind::Ready;
  ProbeResult result;
  std::string error;

  bool operator==(const ProbeChange&) const = default;
};

// A media row removed, with its jobs.
struct MediaRemoval {
  std::string id;
  std::string path;

  bool operator==(const MediaRemoval&) const = default;
};

using RowChange = std::variant<JobOutcome, JobStatusChange, ProbeChange, MediaRemoval>;

// What the status adds while changes are kept: the data folder's disk is full, and they are
// saved once space is freed.
std::string unsaved_changes_text(const std::filesystem::path& data_dir);

// For the log: "the outcome of job 42", "the probe answer for /m/a.png".
std::string describe_change(const RowChange& change);

class KeptChanges {
 public:
  bool empty() const { return changes_.empty(); }
  const std::vector<RowChange>& changes() const { return changes_; }
  // Moves on with every change to what is kept, so that a list made from the rows and the kept
  // changes is made again.
  uint64_t version() const { return version_; }

  // Whether a change to the same row as `change` is kept: a newer one must wait behind it.
  bool holds_row_of(const RowChange& change) const;
  // Drops the kept changes that `change` makes moot: a job's outcome sets everything an earlier
  // change of the job set, a probe answer everything an earlier one set, and a removal ends
  // every change of the row.
  void drop_superseded_by(const RowChange& change);
  void keep(RowChange change);
  // Writes the kept changes through `write`, oldest first; one refused stays, with every later
  // change of its row, and the first refusal is answered.
  Status write_through(const std::function<Status(const RowChange&)>& write);
  // Drops everything kept; answers how many changes went.
  std::size_t discard();

  // The job as it reads once the kept changes are written.
  void apply(Job& job) const;
  std::optional<JobStatus> status_of(std::string_view job_id,
                                     std::optional<JobStatus> stored) const;
  // The media row as it reads once the kept changes are written; false when it is removed.
  bool apply(MediaItem& media) const;
  bool removes_media(std::string_view media_id) const;
  // The probe status a kept change gives the path's row ("ready", "failed", "pending"), if any.
  std::optional<ProbeChange::Kind> probe_of(std::string_view path) const;
  // Whether a kept outcome completed a job with exactly this output path.
  bool completes_with(std::string_view output_path) const;

 private:
  std::vector<RowChange> changes_;
  uint64_t version_ = 0;
};

}  // namespace brivane
