/*
 * Replays kept row changes over what the store holds, so that readers see a row as if the refused
 * writes had gone through. keep() drops what a newer change of the same row makes moot and then
 * appends it; write_through() later offers the list to the store in order. The apply and lookup
 * methods walk that same list from oldest to newest. The class takes no lock, so calls from
 * several threads need one outside it.
 */
#include "queue/kept_changes.h"

#include <cmath>
#include <set>
#include <utility>

#include "platform/path_text.h"
#include "queue/work_queue.h"

namespace brivane {

namespace {

// Which row a change is about: a job by its id, a media row by its path (unique, and what a
// probe answer names).
struct RowKey {
  // Keeps the two kinds of id apart: a job whose id happened to equal a path would otherwise match
  // that media row.
  bool job = false;
  // Borrowed from the change, so a key must not outlive it or be used once the change has been
  // moved from.
  std::string_view id;

  bool operator==(const RowKey&) const = default;
};

RowKey key_of(const RowChange& change) {
  struct Visitor {
    RowKey operator()(const JobOutcome& c) const { return {true, c.job_id}; }
    RowKey operator()(const JobStatusChange& c) const { return {true, c.job_id}; }
    RowKey operator()(const ProbeChange& c) const { return {false, c.path}; }
    RowKey operator()(const MediaRemoval& c) const { return {false, c.path}; }
  };
  return std::visit(Visitor{}, change);
}

// Whether writing `newer` sets everything that writing `older` (of the same row) set.
bool supersedes(const RowChange& newer, const RowChange& older) {
  if (std::holds_alternative<MediaRemoval>(newer)) return true;
  if (std::holds_alternative<JobOutcome>(newer)) return true;
  // A status says nothing of the output path or the error, so a kept outcome stays in front of it.
  if (std::holds_alternative<JobStatusChange>(newer))
    return std::holds_alternative<JobStatusChange>(older);
  if (const auto* probe = std::get_if<ProbeChange>(&newer)) {
    // An answer sets every probe column; asking again only the status and the error, so the
    // figures of an earlier answer must still be written.
    const auto* earlier = std::get_if<ProbeChange>(&older);
    // Ready then Pending keeps both; Failed then Pending keeps only Pending; a Ready or Failed
    // answer replaces any earlier probe change.
    return earlier &&
           (probe->kind != ProbeChange::Kind::Pending || earlier->kind != ProbeChange::Kind::Ready);
  }
  return false;
}

}  // namespace

std::string unsaved_changes_text(const std::filesystem::path& data_dir) {
  return "The disk of the data folder " + platform::path_to_text(data_dir) +
         " is full. Changes will be saved once space is freed.";
}

std::string describe_change(const RowChange& change) {
  struct Visitor {
    std::string operator()(const JobOutcome& c) const { return "the outcome of job " + c.job_id; }
    std::string operator()(const JobStatusChange& c) const {
      return "the status " + std::string(job_status_text(c.status)) + " of job " + c.job_id;
    }
    std::string operator()(const ProbeChange& c) const {
      return c.kind == ProbeChange::Kind::Pending ? "the new probe of " + c.path
                                                  : "the probe answer for " + c.path;
    }
    std::string operator()(const MediaRemoval& c) const { return "the removal of " + c.path; }
  };
  return std::visit(Visitor{}, change);
}

bool KeptChanges::holds_row_of(const RowChange& change) const {
  const RowKey key = key_of(change);
  for (const RowChange& kept : changes_)
    if (key_of(kept) == key) return true;
  return false;
}

void KeptChanges::drop_superseded_by(const RowChange& change) {
  const RowKey key = key_of(change);
  const auto dropped = std::erase_if(changes_, [&](const RowChange& kept) {
    return key_of(kept) == key && supersedes(change, kept);
  });
  if (dropped > 0) ++version_;
}

void KeptChanges::keep(RowChange change) {
  // Must come before the append, or a change such as a removal would match itself and be erased.
  // When something is dropped the version moves by two, so compare versions for difference, not as
  // a count.
  drop_superseded_by(change);
  changes_.push_back(std::move(change));
  ++version_;
}

// The callback must not alter this object, since changes_ is being walked. Say a probe answer for
// a.png, the outcome of job 7 and a new probe of a.png are kept: if the answer is refused, the
// outcome is still tried, but the new probe stays untried, because the old answer would otherwise
// be written over it later.
Status KeptChanges::write_through(const std::function<Status(const RowChange&)>& write) {
  if (changes_.empty()) return {};
  Status first_refusal;
  std::vector<RowChange> still;
  std::set<std::pair<bool, std::string>> blocked;
  for (RowChange& change : changes_) {
    const RowKey key = key_of(change);
    // An owned copy, because the set outlives this step and the change's own text may be moved
    // away below.
    std::pair<bool, std::string> owned(key.job, std::string(key.id));
    if (!blocked.contains(owned)) {
      Status written = write(change);
      if (written) continue;
      // A Status tests true on success, so this holds only until the first refusal is stored.
      if (first_refusal) first_refusal = std::move(written);
      blocked.insert(std::move(owned));
    }
    still.push_back(std::move(change));
  }
  // When all writes are refused the list is the same as before, and the version stays.
  if (still.size() != changes_.size()) ++version_;
  changes_ = std::move(still);
  return first_refusal;
}

std::size_t KeptChanges::discard() {
  const std::size_t count = changes_.size();
  if (count > 0) ++version_;
  changes_.clear();
  return count;
}

void KeptChanges::apply(Job& job) const {
  for (const RowChange& change : changes_) {
    if (const auto* outcome = std::get_if<JobOutcome>(&change)) {
      if (outcome->job_id != job.id) continue;
      const bool completed = outcome->status == JobStatus::Completed;
      job.status = std::string(job_status_text(outcome->status));
      job.progress = completed ? 100.0 : 0.0;
      job.output_path = outcome->output_path;
      job.error = outcome->error;
      // A job that did not complete, or a time that is zero, negative or not finite, leaves the
      // row's own elapsed time as it was.
      if (completed && std::isfinite(outcome->elapsed_seconds) && outcome->elapsed_seconds > 0.0)
        job.elapsed_seconds = outcome->elapsed_seconds;
    } else if (const auto* status = std::get_if<JobStatusChange>(&change)) {
      if (status->job_id == job.id) job.status = std::string(job_status_text(status->status));
    }
  }
}

std::optional<JobStatus> KeptChanges::status_of(std::string_view job_id,
                                                std::optional<JobStatus> stored) const {
  // A job without a stored row stays without one, whatever is kept for it.
  if (!stored) return stored;
  for (const RowChange& change : changes_) {
    if (const auto* outcome = std::get_if<JobOutcome>(&change)) {
      if (outcome->job_id == job_id) stored = outcome->status;
    } else if (const auto* status = std::get_if<JobStatusChange>(&change)) {
      if (status->job_id == job_id) stored = status->status;
    }
  }
  return stored;
}

bool KeptChanges::apply(MediaItem& media) const {
  for (const RowChange& change : changes_) {
    if (const auto* removal = std::get_if<MediaRemoval>(&change)) {
      if (removal->path == media.path) return false;
    } else if (const auto* probe = std::get_if<ProbeChange>(&change)) {
      if (probe->path != media.path) continue;
      switch (probe->kind) {
        case ProbeChange::Kind::Ready: {
          const ProbeResult& r = probe->result;
          media.kind = r.kind;
          media.width = r.width;
          media.height = r.height;
          media.frame_count = r.frame_count;
          media.fps = r.fps;
          media.duration_seconds = r.duration_seconds;
          media.preview_data_url = json::SharedString(r.preview_data_url);
          media.hdr_format = r.hdr_format;
          media.audio_warning = r.audio_warning;
          media.probe_status = "ready";
          media.error.clear();
          break;
        }
        // Failed and Pending leave the figures and preview alone, whether they came from the row
        // or from an earlier kept answer.
        case ProbeChange::Kind::Failed:
          media.probe_status = "failed";
          media.error = probe->error;
          break;
        case ProbeChange::Kind::Pending:
          media.probe_status = "pending";
          media.error.clear();
          break;
      }
    }
  }
  return true;
}

bool KeptChanges::removes_media(std::string_view media_id) const {
  for (const RowChange& change : changes_)
    if (const auto* removal = std::get_if<MediaRemoval>(&change);
        removal && removal->id == media_id)
      return true;
  return false;
}

std::optional<ProbeChange::Kind> KeptChanges::probe_of(std::string_view path) const {
  std::optional<ProbeChange::Kind> kind;
  // No early exit, as the newest change decides: Ready followed by Pending answers Pending.
  for (const RowChange& change : changes_)
    if (const auto* probe = std::get_if<ProbeChange>(&change); probe && probe->path == path)
      kind = probe->kind;
  return kind;
}

bool KeptChanges::completes_with(std::string_view output_path) const {
  for (const RowChange& change : changes_) {
    const auto* outcome = std::get_if<JobOutcome>(&change);
    // An empty path never matches, even against a completed outcome that recorded no output.
    if (outcome && outcome->status == JobStatus::Completed && !output_path.empty() &&
        outcome->output_path == output_path)
      return true;
  }
  return false;
}

}  // namespace brivane
