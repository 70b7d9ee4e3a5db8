#pragma once

// The job store: the media list and the job queue in one SQLite file, "queue.sqlite3" in the
// data folder. Every operation runs on the one store connection, which callers hold under the
// store's lock for the whole operation.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/app_error.h"
#include "json/record.h"
#include "queue/job_status.h"
#include "queue/kept_changes.h"
#include "queue/sqlite.h"

namespace brivane {

// One media list entry as the page receives it.
struct MediaItem {
  std::string id;
  std::string path;
  std::string name;
  std::string kind;  // "image" or "video"
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t frame_count = 0;
  double fps = 0.0;
  double duration_seconds = 0.0;
  // Shared with the store's copy: a snapshot of 10,000 items would otherwise copy every preview.
  json::SharedString preview_data_url;
  std::string probe_status;  // "pending", "ready" or "failed"
  std::string hdr_format;
  std::string audio_warning;
  std::string error;
  bool selected = false;

  bool operator==(const MediaItem&) const = default;
};

// One job as the page receives it; work_key and work_units are derived on every read.
struct Job {
  std::string id;
  std::string media_id;
  std::string media_name;
  std::string media_kind;
  std::string status;  // job_status_text of the stored JobStatus
  double progress = 0.0;
  std::string output_path;
  std::string error;
  int64_t created_at = 0;
  std::string work_key;
  double work_units = 0.0;
  double elapsed_seconds = 0.0;

  bool operator==(const Job&) const = default;
};

constexpr auto json_record(json::Tag<MediaItem>) {
  using M = MediaItem;
  return json::record<M>(
      "MediaItem", json::field("id", &M::id), json::field("path", &M::path),
      json::field("name", &M::name), json::field("kind", &M::kind), json::field("width", &M::width),
      json::field("height", &M::height), json::field("frame_count", &M::frame_count),
      json::field("fps", &M::fps), json::field("duration_seconds", &M::duration_seconds),
      json::field("preview_data_url", &M::preview_data_url),
      json::field("probe_status", &M::probe_status), json::field("hdr_format", &M::hdr_format),
      json::field("audio_warning", &M::audio_warning), json::field("error", &M::error),
      json::field("selected", &M::selected));
}

constexpr auto json_record(json::Tag<Job>) {
  return json::record<Job>(
      "Job", json::field("id", &Job::id), json::field("media_id", &Job::media_id),
      json::field("media_name", &Job::media_name), json::field("media_kind", &Job::media_kind),
      json::field("status", &Job::status), json::field("progress", &Job::progress),
      json::field("output_path", &Job::output_path), json::field("error", &Job::error),
      json::field("created_at", &Job::created_at), json::field("work_key", &Job::work_key),
      json::field("work_units", &Job::work_units),
      json::field("elapsed_seconds", &Job::elapsed_seconds));
}

// A list as the page receives it: its compact JSON text, shared by every snapshot that sends
// it, and the number of items in it.
struct WrittenList {
  json::SharedFragment json;
  size_t size = 0;
};

// Each media row's preview as JSON text, by media id: read from the store once, then kept in
// step with it by the store functions below. Changes made inside an explicit transaction, which
// may still be rolled back, drop it instead; it is read again on next use.
struct PreviewCache {
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
  };
  std::unordered_map<std::string, json::SharedString, Hash, std::equal_to<>> by_id;
  bool loaded = false;
};

// A list as last written, with the connection's count of changed rows when it was read: any
// write through the connection raises the count, committed or rolled back, so the list is read
// again after every change without each writing function having to say so.
struct ListCache {
  std::optional<int64_t> changes;
  // The kept changes' version when it was read: they show in the list too.
  uint64_t kept_version = 0;
  WrittenList list;
};

// What the store functions keep of what they read, for this connection only. All of it is
// dropped when another connection has committed since (the store's data version moved).
struct StoreCache {
  PreviewCache previews;
  ListCache media;
  ListCache jobs;
  std::optional<int64_t> data_version;
};

// The store connection. Only open_work_queue makes one.
class WorkQueue {
 public:
  SqliteDb& db() { return db_; }
  // For the store functions.
  StoreCache& cache() { return *cache_; }
  PreviewCache& previews() { return cache_->previews; }
  // Row changes the store refused, to be written once it takes writes (see store_row_change).
  KeptChanges& kept() { return kept_; }

 private:
  friend Result<WorkQueue> open_work_queue(const std::filesystem::path& path);
  friend Status close_work_queue(WorkQueue& queue);
  explicit WorkQueue(SqliteDb db) : db_(std::move(db)) {}

  SqliteDb db_;
  KeptChanges kept_;
  // On the heap: the connection moves through Result<WorkQueue> and its guards cheaply.
  std::unique_ptr<StoreCache> cache_ = std::make_unique<StoreCache>();
};

// --- Opening and closing ---

// Creates the parent folder, opens (or creates) the file in WAL mode with foreign keys on and a
// 5-second busy timeout, creates the schema, adds the columns an older store lacks and marks
// the jobs that the last run left starting, running or cancelling as interrupted.
Result<WorkQueue> open_work_queue(const std::filesystem::path& path);
// Before an update: checkpoints the whole log into the file, then puts an empty in-memory
// database in the connection's place (every store statement fails from then on) and closes
// the file. A checkpoint that cannot finish fails and leaves the file connection in place.
Status close_work_queue(WorkQueue& queue);
Status recover_interrupted_jobs(WorkQueue& queue);
// One statement with exactly one parameter, `text` bound as ?1; answers the changed rows.
Result<int64_t> execute_with_param(WorkQueue& queue, std::string_view sql, std::string_view text);

// The store's clock: Unix milliseconds, 0 for a clock set before 1970.
int64_t now_unix_millis();

// --- Media ---

// Adds a row unless the id or the path is already present (then false). The first row of an
// empty list becomes the selected one.
Result<bool> insert_media(WorkQueue& queue, std::string_view id, std::string_view path,
                          std::string_view name, std::string_view kind);
// Deletes the row and its jobs. When it was the selected row the oldest remaining row is
// selected in the same transaction. An unknown id succeeds and changes nothing.
Status delete_media(WorkQueue& queue, std::string_view id);
Status delete_all_media(WorkQueue& queue);
// One media row to add.
struct NewMedia {
  std::string id;
  std::string path;
  std::string name;
  std::string kind;
};
// Adds the rows (after deleting every row when `replace`) in one transaction: all of it or, on
// any failure, nothing. Answers the paths of the rows added; a path already listed is skipped.
Result<std::vector<std::string>> add_media_rows(WorkQueue& queue, bool replace,
                                                const std::vector<NewMedia>& rows);
// Selects exactly this row; an unknown id fails ("Query returned no rows") and keeps the old
// selection.
Status mark_media_selected(WorkQueue& queue, std::string_view id);
// Oldest first.
Result<std::vector<MediaItem>> list_media(WorkQueue& queue);
// The same list as JSON, read and written again only after the store changed.
Result<WrittenList> written_media_list(WorkQueue& queue);
Result<std::optional<MediaItem>> media_by_id(WorkQueue& queue, std::string_view id);
Result<std::optional<MediaItem>> media_by_path(WorkQueue& queue, std::string_view path);
// Paths still waiting for a probe, oldest first.
Result<std::vector<std::string>> pending_probe_paths(WorkQueue& queue);
Status mark_probe_pending(WorkQueue& queue, std::string_view path);
Status mark_probe_failed(WorkQueue& queue, std::string_view path, std::string_view error);
// Every probe that failed with this error waits for a probe again.
Status retry_probes_failed_with(WorkQueue& queue, std::string_view error);

// Fills the row of that path and marks it ready; no row with the path changes nothing.
Status store_probe_result(WorkQueue& queue, std::string_view path, const ProbeResult& probe);

// --- Jobs ---

// A media id that names no row fails (foreign key).
Status insert_queued_job(WorkQueue& queue, std::string_view id, std::string_view media_id,
                         std::string_view request_json);
// One job of a batch to store queued.
struct NewJob {
  std::string id;
  std::string media_id;
  std::string request;
};
// Stores every job queued or, on any failure, none: one transaction.
Status insert_jobs(WorkQueue& queue, const std::vector<NewJob>& jobs);
// The oldest queued job's id and request text.
Result<std::optional<std::pair<std::string, std::string>>> zudu_queued_job(WorkQueue& queue);
// None for an unknown id (or a status text this program does not know).
Result<std::optional<JobStatus>> job_status(WorkQueue& queue, std::string_view id);
// The media id and request text of every active job.
Result<std::vector<std::pair<std::string, std::string>>> active_job_requests(WorkQueue& queue);
Status set_job_status(WorkQueue& queue, std::string_view id, JobStatus status);
// Progress is kept within 0 to 100; the job becomes running.
Status set_job_running_progress(WorkQueue& queue, std::string_view id, double progress);
// Writes only a finite value above 0, and only on a completed job.
Status set_job_elapsed(WorkQueue& queue, std::string_view id, double elapsed_seconds);
// Progress becomes 100 for "completed" and 0 for every other status.
Status update_job_outcome(WorkQueue& queue, std::string_view id, JobStatus status,
                          std::string_view output_path, std::string_view error);
// Writes a change to one row. One the store refuses (a full disk) is kept, behind any kept for
// the same row, and written by store_kept_changes; the refusal is still answered. A change waits
// behind the kept ones of its row, so nothing newer about a row is written before them; the
// readers below show the rows as they will read once written.
Status store_row_change(WorkQueue& queue, RowChange change);
Status store_job_outcome(WorkQueue& queue, const JobOutcome& outcome);
// Writes a change to one row after the kept ones of that row, or, when the store refuses either,
// not at all: for a change that must hold before the work goes on.
Status write_row_change_now(WorkQueue& queue, const RowChange& change);
// Writes the kept changes, oldest first; one refused stays, with the later ones of its row, and
// the first refusal is answered.
Status store_kept_changes(WorkQueue& queue);
// Copies the write-ahead log into the store's file and truncates the log, giving its space back:
// on a full disk the log may be most of what is on it.
Status shrink_store_log(WorkQueue& queue);
// A job handed to the engine that never confirmed it (still starting) is queued again as it was
// before; false when the job is not starting.
Result<bool> requeue_unstarted_job(WorkQueue& queue, std::string_view id);
// Only a starting, running or cancelling job becomes interrupted.
Status mark_job_interrupted(WorkQueue& queue, std::string_view id, std::string_view error);
// Every queued job becomes cancelled with "Cancelled before starting.".
Status cancel_queued_jobs(WorkQueue& queue);
// The ids of the queued jobs, oldest first.
Result<std::vector<std::string>> queued_job_ids(WorkQueue& queue);
// A starting job whose request never reached the engine ends as a queued job's cancel ends it;
// false when the job is not starting.
Result<bool> cancel_unsent_job(WorkQueue& queue, std::string_view id);
// Every starting, running or cancelling job but `held` (the one the engine holds, or empty)
// becomes cancelled with "Cancelled by the user.": the engine works on none of them, so nothing
// else would end them.
Status cancel_jobs_not_held(WorkQueue& queue, std::string_view held);
// Cancel's changes to the rows: every queued job ends "Cancelled before starting." and every other
// job with the engine but `held` "Cancelled by the user.". Changes the store refuses are kept per
// row (see store_row_change) and the first refusal is answered.
Status store_cancels(WorkQueue& queue, std::string_view held);
// A starting job whose request never reached the engine ends as a queued job's cancel ends it;
// kept when refused.
Status store_unsent_cancel(WorkQueue& queue, std::string_view id);
// Whether any job is active. Kept outcomes are written first where the store takes them, so a
// job the engine has ended does not count.
Result<bool> queue_has_active_jobs(WorkQueue& queue);

// The jobs' scratch folders (path text) that may still exist beside their outputs: noted when
// made, forgotten once removed. Those a run leaves behind (a job in flight at its exit, a
// removal that failed) are removed at the next start. Noting a noted path changes nothing.
Status note_scratch_folder(WorkQueue& queue, std::string_view path);
Status forget_scratch_folder(WorkQueue& queue, std::string_view path);
Result<std::vector<std::string>> noted_scratch_folders(WorkQueue& queue);
Result<std::optional<std::string>> latest_completed_output(WorkQueue& queue,
                                                           std::string_view media_id);
// Whether a completed job stored exactly this output path text.
Result<bool> is_completed_output(WorkQueue& queue, std::string_view path);
// Every active job, the 200 newest jobs and each media entry's newest completed job, newest
// first; one unreadable row fails the whole list.
Result<std::vector<Job>> list_jobs(WorkQueue& queue);
// The same list as JSON, read and written again only after the store changed.
Result<WrittenList> written_job_list(WorkQueue& queue);

// --- Copies ---

// A compacted copy of the store file at `store` written to `target` through a connection of its
// own, which waits up to 10 seconds for locks held elsewhere. Errors name the store file.
Status backup_store_into(const std::filesystem::path& store, const std::filesystem::path& target);

}  // namespace brivane
