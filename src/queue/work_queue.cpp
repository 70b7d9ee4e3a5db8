#include "queue/work_queue.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "base/clock.h"
#include "platform/files.h"
#include "platform/path_text.h"
#include "queue/work_estimate.h"

namespace brivane {

namespace {

// The columns hdr_format, audio_warning and elapsed_seconds came later: the migration adds
// them, so a new store and an upgraded one end with the same columns in the same order.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS media (
  id TEXT PRIMARY KEY,
  path TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  kind TEXT NOT NULL,
  width INTEGER NOT NULL DEFAULT 0,
  height INTEGER NOT NULL DEFAULT 0,
  frame_count INTEGER NOT NULL DEFAULT 0,
  fps REAL NOT NULL DEFAULT 0,
  duration_seconds REAL NOT NULL DEFAULT 0,
  preview_data_url TEXT NOT NULL DEFAULT '',
  probe_status TEXT NOT NULL DEFAULT 'pending',
  error TEXT NOT NULL DEFAULT '',
  selected INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS media_created_idx ON media(created_at);
CREATE TABLE IF NOT EXISTS jobs (
  id TEXT PRIMARY KEY,
  media_id TEXT NOT NULL REFERENCES media(id) ON DELETE CASCADE,
  status TEXT NOT NULL,
  request_json TEXT NOT NULL,
  progress REAL NOT NULL DEFAULT 0,
  output_path TEXT NOT NULL DEFAULT '',
  error TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS jobs_queue_idx ON jobs(status, created_at);
CREATE TABLE IF NOT EXISTS scratch_folders (
  path TEXT PRIMARY KEY
);
)sql";

// The preview comes from the cache; inside a transaction it is read with the row instead. Both
// keep the columns at the same places, which errors name.
constexpr std::string_view kMediaColumns =
    "SELECT id, path, name, kind, width, height, frame_count, fps, duration_seconds, "
    "'' AS preview_data_url, probe_status, error, selected, hdr_format, audio_warning FROM media";
constexpr std::string_view kMediaColumnsWithPreview =
    "SELECT id, path, name, kind, width, height, frame_count, fps, duration_seconds, "
    "preview_data_url, probe_status, error, selected, hdr_format, audio_warning FROM media";
constexpr int kPreviewColumn = 9;

constexpr int64_t kU32Max = std::numeric_limits<uint32_t>::max();

// A status as an SQL text literal: "'queued'".
std::string sql_text(JobStatus status) {
  return fmt::format("'{}'", job_status_text(status));
}

// The active statuses that pass `keep` as an SQL list: "('queued','starting',...)".
std::string sql_status_list(bool (*keep)(JobStatus)) {
  std::string list;
  for (JobStatus status : kActiveJobStatuses) {
    if (!keep(status)) continue;
    list += list.empty() ? "(" : ",";
    list += sql_text(status);
  }
  return list + ")";
}

// Each statement is made once; the statuses' texts come from their one definition.
const std::string& active_list() {
  static const std::string list = sql_status_list(is_active);
  return list;
}
const std::string& with_engine_list() {
  static const std::string list = sql_status_list(is_with_engine);
  return list;
}

// The first column of a query's one row, as a flag; `text` is bound as ?1 when given.
Result<bool> query_flag(SqliteDb& db, std::string_view sql,
                        std::optional<std::string_view> text = std::nullopt) {
  TRY_ASSIGN(auto stmt, db.prepare(sql));
  if (text) TRY(stmt.bind_text(1, *text));
  TRY_ASSIGN(bool row, stmt.step());
  if (!row) return fail(AppError::database("Query returned no rows"));
  TRY_ASSIGN(int64_t value, stmt.column_int64(0));
  return value != 0;
}

// The first column of every row a query answers, as text, in the query's order.
Result<std::vector<std::string>> query_texts(SqliteDb& db, std::string_view sql) {
  TRY_ASSIGN(auto stmt, db.prepare(sql));
  std::vector<std::string> texts;
  for (;;) {
    TRY_ASSIGN(bool row, stmt.step());
    if (!row) return texts;
    TRY_ASSIGN(auto text, stmt.column_text(0));
    texts.push_back(std::move(text));
  }
}

Status migrate(SqliteDb& db) {
  for (const char* column : {"hdr_format", "audio_warning"}) {
    TRY_ASSIGN(
        bool present,
        query_flag(db, "SELECT EXISTS(SELECT 1 FROM pragma_table_info('media') WHERE name=?1)",
                   column));
    if (!present) {
      TRY(db.execute(std::string("ALTER TABLE media ADD COLUMN ") + column +
                     " TEXT NOT NULL DEFAULT ''"));
    }
  }
  TRY_ASSIGN(bool has_elapsed,
             query_flag(db,
                        "SELECT EXISTS(SELECT 1 FROM pragma_table_info('jobs') WHERE "
                        "name='elapsed_seconds')"));
  if (!has_elapsed)
    TRY(db.execute("ALTER TABLE jobs ADD COLUMN elapsed_seconds REAL NOT NULL DEFAULT 0"));
  // Every listed column but the preview, so that the list is read from this index alone: the
  // table row holds its preview before the later columns, and reading those walks its overflow
  // pages. Made after the columns it names exist.
  TRY(db.execute(
      "CREATE INDEX IF NOT EXISTS media_list_idx ON media(created_at, id, path, name, kind, "
      "width, height, frame_count, fps, duration_seconds, probe_status, error, selected, "
      "hdr_format, audio_warning)"));
  return {};
}

constexpr std::string_view kCheckHeading = "*** in database main ***\n";

// SQLite's quick integrity check: none when the file is sound, else its first findings.
Result<std::optional<std::string>> quick_check(SqliteDb& db) {
  TRY_ASSIGN(auto stmt, db.prepare("PRAGMA quick_check(5)"));
  std::string findings;
  for (;;) {
    TRY_ASSIGN(bool row, stmt.step());
    if (!row) break;
    TRY_ASSIGN(const std::string line, stmt.column_text(0));
    if (line == "ok") return std::optional<std::string>{};
    // One line of text for the start-up message.
    std::string_view rest = line;
    if (rest.starts_with(kCheckHeading)) rest.remove_prefix(kCheckHeading.size());
    for (char c : rest) {
      if (c == '\n') {
        findings += "; ";
      } else {
        findings += c;
      }
    }
    findings += "; ";
  }
  if (findings.empty()) return std::optional<std::string>{};
  findings.resize(findings.size() - 2);
  return std::optional<std::string>(std::move(findings));
}

constexpr std::string_view kMapStore = "PRAGMA mmap_size=268435456";

Status prepare_store(WorkQueue& queue) {
  SqliteDb& db = queue.db();
  TRY(db.execute("PRAGMA journal_mode=WAL"));
  // In WAL mode NORMAL keeps the file consistent through a power loss, which may take only the
  // last commits; a killed program loses nothing. FULL would flush on every commit, and every
  // progress report of a running job is one.
  TRY(db.execute("PRAGMA synchronous=NORMAL"));
  // The log is copied into the database every 256 pages (about 1 MiB) rather than SQLite's
  // 1000, and cut back to 1 MiB when it starts over: left at its default it grows to 4 MiB and
  // keeps that size on the disk, which on a small data disk is enough to fill it with nothing
  // but this store's own log.
  TRY(db.execute("PRAGMA wal_autocheckpoint=256"));
  TRY(db.execute("PRAGMA journal_size_limit=1048576"));
  TRY(db.execute("PRAGMA foreign_keys=ON"));
  // A media row stores its preview before the columns that follow it, so a read of those
  // columns from the table (a job list row's media) walks the preview's overflow pages; mapped
  // pages spare a read call and a copy per page.
  TRY(db.execute(kMapStore));
  TRY(db.execute(kSchema));
  TRY(migrate(db));
  return recover_interrupted_jobs(queue);
}

// Whether reads may use the preview cache and writes may update it: not inside a transaction,
// which may still be rolled back.
bool cache_usable(WorkQueue& queue) {
  return !queue.db().in_transaction();
}

// A preview change inside a transaction drops the cache; it is read again on next use.
void drop_previews(WorkQueue& queue) {
  PreviewCache& cache = queue.previews();
  cache.by_id.clear();
  cache.loaded = false;
}

Status read_previews(WorkQueue& queue) {
  PreviewCache& cache = queue.previews();
  // No WHERE on the preview: comparing it would read each one a second time. Each is escaped
  // straight from SQLite's buffer, with no copy in between.
  TRY_ASSIGN(auto stmt, queue.db().prepare("SELECT id, preview_data_url FROM media"));
  for (;;) {
    TRY_ASSIGN(bool row, stmt.step());
    if (!row) break;
    TRY_ASSIGN(const std::string_view preview, stmt.column_text_view(1));
    if (preview.empty()) continue;
    json::SharedString shared(preview);
    TRY_ASSIGN(auto id, stmt.column_text(0));
    cache.by_id.insert_or_assign(std::move(id), std::move(shared));
  }
  cache.loaded = true;
  return {};
}

// Reads every row's preview once, outside a transaction. Through SQLite's own small page cache
// rather than the mapping: each preview page is read only here, and mapped it would stay
// resident beside the cache made from it, half again the memory of a large first snapshot.
Status load_previews(WorkQueue& queue) {
  PreviewCache& cache = queue.previews();
  if (cache.loaded) return {};
  cache.by_id.clear();
  TRY(queue.db().execute("PRAGMA mmap_size=0"));
  Status read = read_previews(queue);
  Status mapped = queue.db().execute(kMapStore);
  if (!read) return read;
  return mapped;
}

// Drops everything kept when another connection has committed since it was read: its changes
// neither raise this connection's change count nor pass through the functions here that keep
// the previews in step.
Status follow_other_connections(WorkQueue& queue) {
  TRY_ASSIGN(const int64_t version, queue.db().data_version());
  StoreCache& cache = queue.cache();
  if (cache.data_version == version) return {};
  cache = StoreCache{};
  cache.data_version = version;
  return {};
}

// The statement's first part, and whether its rows carry the preview: outside a transaction the
// cache has it.
Result<std::pair<std::string_view, bool>> media_select(WorkQueue& queue) {
  if (!cache_usable(queue)) return std::pair(kMediaColumnsWithPreview, true);
  TRY(follow_other_connections(queue));
  TRY(load_previews(queue));
  return std::pair(kMediaColumns, false);
}

// Reads a row of kMediaColumns, or of kMediaColumnsWithPreview when `with_preview`.
Result<MediaItem> media_from_row(WorkQueue& queue, const SqliteStatement& row, bool with_preview) {
  MediaItem m;
  TRY_ASSIGN(m.id, row.column_text(0));
  TRY_ASSIGN(m.path, row.column_text(1));
  TRY_ASSIGN(m.name, row.column_text(2));
  TRY_ASSIGN(m.kind, row.column_text(3));
  TRY_ASSIGN(int64_t width, row.column_int64_in(4, 0, kU32Max));
  TRY_ASSIGN(int64_t height, row.column_int64_in(5, 0, kU32Max));
  TRY_ASSIGN(int64_t frames, row.column_int64(6));
  TRY_ASSIGN(m.fps, row.column_double(7));
  TRY_ASSIGN(m.duration_seconds, row.column_double(8));
  TRY_ASSIGN(m.probe_status, row.column_text(10));
  TRY_ASSIGN(m.error, row.column_text(11));
  TRY_ASSIGN(int64_t selected, row.column_int64(12));
  TRY_ASSIGN(m.hdr_format, row.column_text(13));
  TRY_ASSIGN(m.audio_warning, row.column_text(14));
  if (with_preview) {
    TRY_ASSIGN(const std::string preview, row.column_text(kPreviewColumn));
    m.preview_data_url = json::SharedString(preview);
  } else {
    const auto& cached = queue.previews().by_id;
    if (auto it = cached.find(m.id); it != cached.end()) m.preview_data_url = it->second;
  }
  m.width = static_cast<uint32_t>(width);
  m.height = static_cast<uint32_t>(height);
  m.frame_count = frames < 0 ? 0 : static_cast<uint64_t>(frames);
  m.selected = selected != 0;
  return m;
}

template <class T>
WrittenList write_list(const std::vector<T>& items) {
  json::Writer writer;
  json::write(writer, items);
  return {writer.take_fragment(), items.size()};
}

// The list `read` answers, written as JSON; outside a transaction kept until the store changes.
template <class T>
Result<WrittenList> written_list(WorkQueue& queue, ListCache StoreCache::*kept,
                                 Result<std::vector<T>> (*read)(WorkQueue&)) {
  if (!cache_usable(queue)) {
    TRY_ASSIGN(const auto items, read(queue));
    return write_list(items);
  }
  // Both taken before the read: a commit elsewhere during it leaves the version behind, so the
  // list is read again next time rather than kept past that commit.
  TRY(follow_other_connections(queue));
  const int64_t changes = queue.db().total_changes();
  const uint64_t kept_version = queue.kept().version();
  ListCache& cached = queue.cache().*kept;
  if (cached.changes == changes && cached.kept_version == kept_version) return cached.list;
  TRY_ASSIGN(const auto items, read(queue));
  cached.list = write_list(items);
  cached.changes = changes;
  cached.kept_version = kept_version;
  return cached.list;
}

// The row as stored, without the changes kept for it.
Result<std::optional<MediaItem>> stored_media(WorkQueue& queue, std::string_view where,
                                              std::string_view value) {
  TRY_ASSIGN(const auto select, media_select(queue));
  TRY_ASSIGN(auto stmt, queue.db().prepare(std::string(select.first) + std::string(where)));
  TRY(stmt.bind_text(1, value));
  TRY_ASSIGN(bool row, stmt.step());
  if (!row) return std::optional<MediaItem>{};
  TRY_ASSIGN(auto item, media_from_row(queue, stmt, select.second));
  return std::optional<MediaItem>(std::move(item));
}

// The row as it reads once the kept changes are written.
Result<std::optional<MediaItem>> one_media(WorkQueue& queue, std::string_view where,
                                           std::string_view value) {
  TRY_ASSIGN(auto item, stored_media(queue, where, value));
  if (item && !queue.kept().apply(*item)) item.reset();
  return item;
}

// Reads a row of the job list statement. The request and the media's probe results come
// first: they only feed the estimate and are not part of the Job.
Result<Job> job_from_row(const SqliteStatement& row) {
  TRY_ASSIGN(std::string request, row.column_text(9));
  TRY_ASSIGN(int64_t width, row.column_int64_in(10, 0, kU32Max));
  TRY_ASSIGN(int64_t height, row.column_int64_in(11, 0, kU32Max));
  TRY_ASSIGN(int64_t frames, row.column_int64(12));
  TRY_ASSIGN(std::string hdr_format, row.column_text(13));
  WorkEstimate estimate =
      job_work_estimate(request, static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                        frames < 0 ? 0 : static_cast<uint64_t>(frames), hdr_format);
  Job job;
  TRY_ASSIGN(job.id, row.column_text(0));
  TRY_ASSIGN(job.media_id, row.column_text(1));
  TRY_ASSIGN(job.media_name, row.column_text(2));
  TRY_ASSIGN(job.media_kind, row.column_text(3));
  TRY_ASSIGN(job.status, row.column_text(4));
  TRY_ASSIGN(job.progress, row.column_double(5));
  TRY_ASSIGN(job.output_path, row.column_text(6));
  TRY_ASSIGN(job.error, row.column_text(7));
  TRY_ASSIGN(job.created_at, row.column_int64(8));
  TRY_ASSIGN(job.elapsed_seconds, row.column_double(14));
  job.work_key = std::move(estimate.work_key);
  job.work_units = estimate.work_units;
  return job;
}

}  // namespace

int64_t now_unix_millis() {
  return std::max<int64_t>(unix_millis(), 0);
}

// --- Opening and closing ---

Result<WorkQueue> open_work_queue(const std::filesystem::path& path) {
  if (path.has_parent_path()) TRY(platform::create_dirs(path.parent_path()));
  // Every failure from here names the file: the user has to find it to restore or remove it.
  const auto named = [&](std::string_view what, const AppError& e) {
    return AppError::database(
        fmt::format("the job store {} {}: {}", platform::path_to_text(path), what, e.text()));
  };
  // A full disk reaches SQLite's text only as "disk I/O error" when it stops the log's
  // shared-memory file: the cause is named, since freeing space is what lets the store open.
  const auto unopened = [&](const AppError& e, const SqliteDb* db) {
    std::error_code no_answer;
    const bool full =
        (db && db->out_of_space()) ||
        (path.has_parent_path() &&
         std::filesystem::space(path.parent_path(), no_answer).available == 0 && !no_answer);
    if (!full) return named("cannot be opened", e);
    return named("cannot be opened", AppError::database(fmt::format(
                                         "the disk of the data folder is full ({})", e.text())));
  };
  auto db = SqliteDb::open(path);
  if (!db) return fail(unopened(db.error(), nullptr));
  if (auto set = db->set_busy_timeout(5000); !set) return fail(unopened(set.error(), &*db));
  WorkQueue queue(std::move(*db));
  // A damaged file would otherwise open as a list that fails on the next write.
  auto damage = quick_check(queue.db());
  if (!damage) return fail(unopened(damage.error(), &queue.db()));
  if (*damage) return fail(named("is damaged", AppError::database(**damage)));
  // On failure the connection closes with `queue`; what was already written stays.
  if (auto prepared = prepare_store(queue); !prepared)
    return fail(unopened(prepared.error(), &queue.db()));
  return queue;
}

Status close_work_queue(WorkQueue& queue) {
  TRY(queue.db_.checkpoint_truncate());
  TRY_ASSIGN(auto memory, SqliteDb::open(":memory:"));
  *queue.cache_ = StoreCache{};
  SqliteDb file = std::exchange(queue.db_, std::move(memory));
  return file.close();
}

Status recover_interrupted_jobs(WorkQueue& queue) {
  static const std::string sql = fmt::format(
      "UPDATE jobs SET status = {}, error = 'The desktop host stopped before the job finished.', "
      "updated_at = ?1 WHERE status IN {}",
      sql_text(JobStatus::Interrupted), with_engine_list());
  TRY_ASSIGN(auto stmt, queue.db().prepare(sql));
  TRY(stmt.bind_int64(1, now_unix_millis()));
  return stmt.run();
}

Result<int64_t> execute_with_param(WorkQueue& queue, std::string_view sql, std::string_view text) {
  return queue.db().execute_with_param(sql, text);
}

// --- Media ---

Result<bool> insert_media(WorkQueue& queue, std::string_view id, std::string_view path,
                          std::string_view name, std::string_view kind) {
  SqliteDb& db = queue.db();
  TRY_ASSIGN(bool empty, query_flag(db,
                                    "SELECT CASE WHEN EXISTS(SELECT 1 FROM media) THEN 0 "
                                    "ELSE 1 END"));
  TRY_ASSIGN(auto stmt, db.prepare("INSERT OR IGNORE INTO media (id, path, name, kind, selected, "
                                   "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
  TRY(stmt.bind_text(1, id));
  TRY(stmt.bind_text(2, path));
  TRY(stmt.bind_text(3, name));
  TRY(stmt.bind_text(4, kind));
  TRY(stmt.bind_int64(5, empty ? 1 : 0));
  TRY(stmt.bind_int64(6, now_unix_millis()));
  TRY(stmt.run());
  return db.changes() == 1;
}

Status delete_media(WorkQueue& queue, std::string_view id) {
  SqliteDb& db = queue.db();
  // One transaction, so a crash cannot leave a non-empty list with nothing selected.
  TRY_ASSIGN(auto transaction, db.begin());
  TRY_ASSIGN(auto existing, stored_media(queue, " WHERE id = ?1", id));
  if (!existing) return {};
  TRY_ASSIGN(auto remove, db.prepare("DELETE FROM media WHERE id = ?1"));
  TRY(remove.bind_text(1, id));
  TRY(remove.run());
  if (existing->selected) {
    TRY(
        db.execute("UPDATE media SET selected = 1 WHERE id = (SELECT id FROM media ORDER BY "
                   "created_at, rowid LIMIT 1)"));
  }
  TRY(transaction.commit());
  auto& cached = queue.previews().by_id;
  if (auto it = cached.find(id); it != cached.end()) cached.erase(it);
  return {};
}

Status delete_all_media(WorkQueue& queue) {
  TRY(queue.db().execute("DELETE FROM media"));
  if (cache_usable(queue)) {
    queue.previews().by_id.clear();
  } else {
    drop_previews(queue);
  }
  return {};
}

Result<std::vector<std::string>> add_media_rows(WorkQueue& queue, bool replace,
                                                const std::vector<NewMedia>& rows) {
  TRY_ASSIGN(auto transaction, queue.db().begin());
  if (replace) TRY(delete_all_media(queue));
  std::vector<std::string> added;
  for (const NewMedia& row : rows) {
    TRY_ASSIGN(bool inserted, insert_media(queue, row.id, row.path, row.name, row.kind));
    if (inserted) added.push_back(row.path);
  }
  TRY(transaction.commit());
  return added;
}

Status mark_media_selected(WorkQueue& queue, std::string_view id) {
  SqliteDb& db = queue.db();
  TRY_ASSIGN(auto transaction, db.begin());
  TRY(db.execute("UPDATE media SET selected = 0"));
  TRY_ASSIGN(auto stmt, db.prepare("UPDATE media SET selected = 1 WHERE id = ?1"));
  TRY(stmt.bind_text(1, id));
  TRY(stmt.run());
  if (db.changes() == 0) return fail(AppError::database("Query returned no rows"));
  return transaction.commit();
}

Result<std::vector<MediaItem>> list_media(WorkQueue& queue) {
  TRY_ASSIGN(const auto select, media_select(queue));
  // Named, since the planner prefers media_created_idx for the order; with it, only rows of
  // equal created_at are sorted by rowid.
  const std::string_view index = select.second ? "" : " INDEXED BY media_list_idx";
  TRY_ASSIGN(auto stmt, queue.db().prepare(std::string(select.first) + std::string(index) +
                                           " ORDER BY created_at, rowid"));
  std::vector<MediaItem> items;
  const KeptChanges& kept = queue.kept();
  for (;;) {
    TRY_ASSIGN(bool row, stmt.step());
    if (!row) return items;
    TRY_ASSIGN(auto item, media_from_row(queue, stmt, select.second));
    if (!kept.empty() && !kept.apply(item)) continue;
    items.push_back(std::move(item));
  }
}

Result<WrittenList> written_media_list(WorkQueue& queue) {
  return written_list(queue, &StoreCache::media, list_media);
}

Result<std::optional<MediaItem>> media_by_id(WorkQueue& queue, std::string_view id) {
  return one_media(queue, " WHERE id = ?1", id);
}

Result<std::optional<MediaItem>> media_by_path(WorkQueue& queue, std::string_view path) {
  return one_media(queue, " WHERE path = ?1", path);
}

Result<std::vector<std::string>> pending_probe_paths(WorkQueue& queue) {
  const KeptChanges& kept = queue.kept();
  if (kept.empty()) {
    return query_texts(queue.db(),
                       "SELECT path FROM media WHERE probe_status='pending' ORDER BY created_at, "
                       "rowid");
  }
  // A kept answer settles a row the store still shows pending, and a kept new ask makes one
  // pending again; a kept removal ends it.
  TRY_ASSIGN(auto stmt, queue.db().prepare("SELECT path, id, probe_status FROM media INDEXED BY "
                                           "media_list_idx ORDER BY created_at, rowid"));
  std::vector<std::string> paths;
  for (;;) {
    TRY_ASSIGN(bool row, stmt.step());
    if (!row) return paths;
    TRY_ASSIGN(auto path, stmt.column_text(0));
    TRY_ASSIGN(auto id, stmt.column_text(1));
    TRY_ASSIGN(auto status, stmt.column_text(2));
    if (kept.removes_media(id)) continue;
    const auto probe = kept.probe_of(path);
    const bool pending =
        probe ? *probe == ProbeChange::Kind::Pending : status == std::string_view("pending");
    if (pending) paths.push_back(std::move(path));
  }
}

Status mark_probe_pending(WorkQueue& queue, std::string_view path) {
  TRY(execute_with_param(queue, "UPDATE media SET probe_status='pending', error='' WHERE path=?1",
                         path));
  return {};
}

Status mark_probe_failed(WorkQueue& queue, std::string_view path, std::string_view error) {
  TRY_ASSIGN(auto stmt,
             queue.db().prepare("UPDATE media SET probe_status='failed', error=?2 WHERE path=?1"));
  TRY(stmt.bind_text(1, path));
  TRY(stmt.bind_text(2, error));
  return stmt.run();
}

Status retry_probes_failed_with(WorkQueue& queue, std::string_view error) {
  // Every start asks, and almost always nothing matches: the look goes through the list's
  // covering index, where the update's own scan would read every stored preview.
  TRY_ASSIGN(
      bool found,
      query_flag(queue.db(),
                 "SELECT EXISTS(SELECT 1 FROM media WHERE probe_status='failed' AND error=?1)",
                 error));
  if (!found) return {};
  TRY(execute_with_param(
      queue,
      "UPDATE media SET probe_status='pending', error='' WHERE probe_status='failed' AND error=?1",
      error));
  return {};
}

Status store_probe_result(WorkQueue& queue, std::string_view path, const ProbeResult& probe) {
  TRY_ASSIGN(auto stmt,
             queue.db().prepare(
                 "UPDATE media SET kind=?2, width=?3, height=?4, frame_count=?5, fps=?6, "
                 "duration_seconds=?7, preview_data_url=?8, hdr_format=?9, audio_warning=?10, "
                 "probe_status='ready', error='' WHERE path=?1 RETURNING id"));
  constexpr uint64_t kI64Max = std::numeric_limits<int64_t>::max();
  TRY(stmt.bind_text(1, path));
  TRY(stmt.bind_text(2, probe.kind));
  TRY(stmt.bind_int64(3, probe.width));
  TRY(stmt.bind_int64(4, probe.height));
  TRY(stmt.bind_int64(5, static_cast<int64_t>(std::min(probe.frame_count, kI64Max))));
  TRY(stmt.bind_double(6, probe.fps));
  TRY(stmt.bind_double(7, probe.duration_seconds));
  TRY(stmt.bind_text(8, probe.preview_data_url));
  TRY(stmt.bind_text(9, probe.hdr_format));
  TRY(stmt.bind_text(10, probe.audio_warning));
  TRY_ASSIGN(bool row, stmt.step());
  if (!row) return {};
  TRY_ASSIGN(std::string id, stmt.column_text(0));
  // The change is committed only once the statement has finished.
  TRY_ASSIGN(bool more, stmt.step());
  if (more) return fail(AppError::database("two media rows have the same path"));
  if (!cache_usable(queue)) {
    drop_previews(queue);
  } else if (probe.preview_data_url.empty()) {
    queue.previews().by_id.erase(id);
  } else {
    // Escaped here, once, rather than on every snapshot.
    queue.previews().by_id.insert_or_assign(std::move(id),
                                            json::SharedString(probe.preview_data_url));
  }
  return {};
}

// --- Jobs ---

Status insert_queued_job(WorkQueue& queue, std::string_view id, std::string_view media_id,
                         std::string_view request_json) {
  static const std::string sql = fmt::format(
      "INSERT INTO jobs (id, media_id, status, request_json, created_at, updated_at) VALUES (?1, "
      "?2, {}, ?3, ?4, ?4)",
      sql_text(JobStatus::Queued));
  TRY_ASSIGN(auto stmt, queue.db().prepare(sql));
  TRY(stmt.bind_text(1, id));
  TRY(stmt.bind_text(2, media_id));
  TRY(stmt.bind_text(3, request_json));
  TRY(stmt.bind_int64(4, now_unix_millis()));
  return stmt.run();
}

Status insert_jobs(WorkQueue& queue, const std::vector<NewJob>& jobs) {
  TRY_ASSIGN(auto transaction, queue.db().begin());
  for (const NewJob& job : jobs) TRY(insert_queued_job(queue, job.id, job.media_id, job.request));
  return transaction.commit();
}

Result<std::optional<std::pair<std::string, std::string>>> zudu_queued_job(WorkQueue& queue) {
  using Found = std::optional<std::pair<std::string, std::string>>;
  static const std::string first = fmt::format(
      "SELECT id, request_json FROM jobs WHERE status={} ORDER BY created_at, rowid LIMIT 1",
      sql_text(JobStatus::Queued));
  static const std::string all =
      fmt::format("SELECT id, request_json FROM jobs WHERE status={} ORDER BY created_at, rowid",
                  sql_text(JobStatus::Queued));
  // A queued job whose cancel is kept is not queued any more.
  const KeptChanges& kept = queue.kept();
  TRY_ASSIGN(auto stmt, queue.db().prepare(kept.empty() ? first : all));
  for (;;) {
    TRY_ASSIGN(bool row, stmt.step());
    if (!row) return Found{};
    TRY_ASSIGN(auto id, stmt.column_text(0));
    if (kept.status_of(id, JobStatus::Queued) != JobStatus::Queued) continue;
    TRY_ASSIGN(auto request, stmt.column_text(1));
    return Found(std::pair(std::move(id), std::move(request)));
  }
}

Result<std::optional<JobStatus>> job_status(WorkQueue& queue, std::string_view id) {
  TRY_ASSIGN(auto stmt, queue.db().prepare("SELECT status FROM jobs WHERE id = ?1"));
  TRY(stmt.bind_text(1, id));
  TRY_ASSIGN(bool found, stmt.step());
  if (!found) return std::optional<JobStatus>{};
  TRY_ASSIGN(auto text, stmt.column_text(0));
  return queue.kept().status_of(id, job_status_from_text(text));
}

Result<std::vector<std::pair<std::string, std::string>>> active_job_requests(WorkQueue& queue) {
  static const std::string sql = fmt::format(
      "SELECT media_id, request_json, id, status FROM jobs WHERE status IN {}", active_list());
  TRY_ASSIGN(auto stmt, queue.db().prepare(sql));
  std::vector<std::pair<std::string, std::string>> found;
  const KeptChanges& kept = queue.kept();
  for (;;) {
    TRY_ASSIGN(bool row, stmt.step());
    if (!row) return found;
    if (!kept.empty()) {
      TRY_ASSIGN(auto id, stmt.column_text(2));
      TRY_ASSIGN(auto status, stmt.column_text(3));
      const auto shown = kept.status_of(id, job_status_from_text(status));
      if (!shown || !is_active(*shown)) continue;
    }
    TRY_ASSIGN(auto media_id, stmt.column_text(0));
    TRY_ASSIGN(auto request, stmt.column_text(1));
    found.emplace_back(std::move(media_id), std::move(request));
  }
}

Status set_job_status(WorkQueue& queue, std::string_view id, JobStatus status) {
  TRY_ASSIGN(auto stmt, queue.db().prepare("UPDATE jobs SET status=?2, updated_at=?3 WHERE id=?1"));
  TRY(stmt.bind_text(1, id));
  TRY(stmt.bind_text(2, job_status_text(status)));
  TRY(stmt.bind_int64(3, now_unix_millis()));
  return stmt.run();
}

Status set_job_running_progress(WorkQueue& queue, std::string_view id, double progress) {
  const double kept = std::clamp(progress, 0.0, 100.0);
  static const std::string sql =
      fmt::format("UPDATE jobs SET status={}, progress=?2, updated_at=?3 WHERE id=?1",
                  sql_text(JobStatus::Running));
  TRY_ASSIGN(auto stmt, queue.db().prepare(sql));
  TRY(stmt.bind_text(1, id));
  TRY(stmt.bind_double(2, kept));
  TRY(stmt.bind_int64(3, now_unix_millis()));
  return stmt.run();
}

Status set_job_elapsed(WorkQueue& queue, std::string_view id, double elapsed_seconds) {
  if (!std::isfinite(elapsed_seconds) || elapsed_seconds <= 0.0) return {};
  static const std::string sql =
      fmt::format("UPDATE jobs SET elapsed_seconds=?2 WHERE id=?1 AND status={}",
                  sql_text(JobStatus::Completed));
  TRY_ASSIGN(auto stmt, queue.db().prepare(sql));
  TRY(stmt.bind_text(1, id));
  TRY(stmt.bind_double(2, elapsed_seconds));
  return stmt.run();
}

Status update_job_outcome(WorkQueue& queue, std::string_view id, JobStatus status,
                          std::string_view output_path, std::string_view error) {
  TRY_ASSIGN(auto stmt,
             queue.db().prepare("UPDATE jobs SET status=?2, progress=?3, output_path=?4, "
                                "error=?5, updated_at=?6 WHERE id=?1"));
  TRY(stmt.bind_text(1, id));
  TRY(stmt.bind_text(2, job_status_text(status)));
  TRY(stmt.bind_double(3, status == JobStatus::Completed ? 100.0 : 0.0));
  TRY(stmt.bind_text(4, output_path));
  TRY(stmt.bind_text(5, error));
  TRY(stmt.bind_int64(6, now_unix_millis()));
  return stmt.run();
}

namespace {

Status write_outcome(WorkQueue& queue, const JobOutcome& outcome) {
  TRY(update_job_outcome(queue, outcome.job_id, outcome.status, outcome.output_path,
                         outcome.error));
  if (outcome.status != JobStatus::Completed) return {};
  return set_job_elapsed(queue, outcome.job_id, outcome.elapsed_seconds);
}

Status write_change(WorkQueue& queue, const RowChange& change) {
  if (const auto* outcome = std::get_if<JobOutcome>(&change)) return write_outcome(queue, *outcome);
  if (const auto* status = std::get_if<JobStatusChange>(&change))
    return set_job_status(queue, status->job_id, status->status);
  if (const auto* removal = std::get_if<MediaRemoval>(&change))
    return delete_media(queue, removal->id);
  const auto& probe = std::get<ProbeChange>(change);
  switch (probe.kind) {
    case ProbeChange::Kind::Ready:
      return store_probe_result(queue, probe.path, probe.result);
    case ProbeChange::Kind::Failed:
      return mark_probe_failed(queue, probe.path, probe.error);
    case ProbeChange::Kind::Pending:
      return mark_probe_pending(queue, probe.path);
  }
  return {};
}

}  // namespace

Status store_row_change(WorkQueue& queue, RowChange change) {
  KeptChanges& kept = queue.kept();
  kept.drop_superseded_by(change);
  if (kept.holds_row_of(change)) {
    // Older changes of the row go first; while one is still refused, this one waits behind it.
    Status older = store_kept_changes(queue);
    if (kept.holds_row_of(change)) {
      kept.keep(std::move(change));
      if (!older) return older;
      return fail(AppError::database("an earlier change of the row is not stored yet"));
    }
  }
  Status written = write_change(queue, change);
  if (!written) kept.keep(std::move(change));
  return written;
}

Status write_row_change_now(WorkQueue& queue, const RowChange& change) {
  KeptChanges& kept = queue.kept();
  if (kept.holds_row_of(change)) {
    Status older = store_kept_changes(queue);
    if (!older && kept.holds_row_of(change)) return older;
  }
  return write_change(queue, change);
}

Status store_job_outcome(WorkQueue& queue, const JobOutcome& outcome) {
  return store_row_change(queue, outcome);
}

Status store_kept_changes(WorkQueue& queue) {
  return queue.kept().write_through(
      [&](const RowChange& change) { return write_change(queue, change); });
}

Status shrink_store_log(WorkQueue& queue) {
  return queue.db().checkpoint_truncate();
}

namespace {

// Moves one job the engine never confirmed (still starting) to `to` with `error`; false when
// the job is not starting.
Result<bool> move_starting_job(WorkQueue& queue, std::string_view id, JobStatus to,
                               std::string_view error) {
  static const std::string sql = fmt::format(
      "UPDATE jobs SET status=?3, progress=0, error=?4, updated_at=?2 WHERE id=?1 AND status={}",
      sql_text(JobStatus::Starting));
  TRY_ASSIGN(auto stmt, queue.db().prepare(sql));
  TRY(stmt.bind_text(1, id));
  TRY(stmt.bind_int64(2, now_unix_millis()));
  TRY(stmt.bind_text(3, job_status_text(to)));
  TRY(stmt.bind_text(4, error));
  TRY(stmt.run());
  return queue.db().changes() > 0;
}

}  // namespace

Result<bool> requeue_unstarted_job(WorkQueue& queue, std::string_view id) {
  return move_starting_job(queue, id, JobStatus::Queued, "");
}

Status mark_job_interrupted(WorkQueue& queue, std::string_view id, std::string_view error) {
  static const std::string sql =
      fmt::format("UPDATE jobs SET status={}, error=?2, updated_at=?3 WHERE id=?1 AND status IN {}",
                  sql_text(JobStatus::Interrupted), with_engine_list());
  TRY_ASSIGN(auto stmt, queue.db().prepare(sql));
  TRY(stmt.bind_text(1, id));
  TRY(stmt.bind_text(2, error));
  TRY(stmt.bind_int64(3, now_unix_millis()));
  return stmt.run();
}

Status cancel_queued_jobs(WorkQueue& queue) {
  static const std::string sql = fmt::format(
      "UPDATE jobs SET status={}, error='Cancelled before starting.', updated_at=?1 WHERE "
      "status={}",
      sql_text(JobStatus::Cancelled), sql_text(JobStatus::Queued));
  TRY_ASSIGN(auto stmt, queue.db().prepare(sql));
  TRY(stmt.bind_int64(1, now_unix_millis()));
  return stmt.run();
}

Result<std::vector<std::string>> queued_job_ids(WorkQueue& queue) {
  static const std::string sql =
      fmt::format("SELECT id FROM jobs WHERE status={} ORDER BY created_at, rowid",
                  sql_text(JobStatus::Queued));
  TRY_ASSIGN(auto ids, query_texts(queue.db(), sql));
  const KeptChanges& kept = queue.kept();
  if (!kept.empty()) {
    std::erase_if(ids, [&](const std::string& id) {
      return kept.status_of(id, JobStatus::Queued) != JobStatus::Queued;
    });
  }
  return ids;
}

Result<bool> cancel_unsent_job(WorkQueue& queue, std::string_view id) {
  return move_starting_job(queue, id, JobStatus::Cancelled, "Cancelled before starting.");
}

Status cancel_jobs_not_held(WorkQueue& queue, std::string_view held) {
  static const std::string sql = fmt::format(
      "UPDATE jobs SET status={}, progress=0, error='Cancelled by the user.', updated_at=?2 WHERE "
      "status IN {} AND id != ?1",
      sql_text(JobStatus::Cancelled), with_engine_list());
  TRY_ASSIGN(auto stmt, queue.db().prepare(sql));
  TRY(stmt.bind_text(1, held));
  TRY(stmt.bind_int64(2, now_unix_millis()));
  return stmt.run();
}

Status note_scratch_folder(WorkQueue& queue, std::string_view path) {
  TRY(execute_with_param(queue, "INSERT OR IGNORE INTO scratch_folders (path) VALUES (?1)", path));
  return {};
}

Status forget_scratch_folder(WorkQueue& queue, std::string_view path) {
  TRY(execute_with_param(queue, "DELETE FROM scratch_folders WHERE path=?1", path));
  return {};
}

Result<std::vector<std::string>> noted_scratch_folders(WorkQueue& queue) {
  return query_texts(queue.db(), "SELECT path FROM scratch_folders ORDER BY path");
}

namespace {

// The jobs `sql` lists (their id, then their status) that `counts` takes by the status they will
// read once the kept changes are written, in the listing's order.
template <class Counts>
Result<std::vector<std::string>> jobs_as_kept(WorkQueue& queue, const std::string& sql,
                                              Counts counts) {
  TRY_ASSIGN(auto stmt, queue.db().prepare(sql));
  std::vector<std::string> ids;
  for (;;) {
    TRY_ASSIGN(bool row, stmt.step());
    if (!row) return ids;
    TRY_ASSIGN(auto id, stmt.column_text(0));
    TRY_ASSIGN(auto status, stmt.column_text(1));
    const auto shown = queue.kept().status_of(id, job_status_from_text(status));
    if (shown && counts(id, *shown)) ids.push_back(std::move(id));
  }
}

// The jobs with the engine as they will read once the kept changes are written, but `held`.
Result<std::vector<std::string>> with_engine_ids(WorkQueue& queue, std::string_view held) {
  static const std::string sql =
      fmt::format("SELECT id, status FROM jobs WHERE status IN {} ORDER BY created_at, rowid",
                  with_engine_list());
  return jobs_as_kept(queue, sql, [&](std::string_view id, JobStatus shown) {
    return id != held && is_with_engine(shown);
  });
}

}  // namespace

Status store_cancels(WorkQueue& queue, std::string_view held) {
  if (queue.kept().empty()) {
    // One statement each, so that a long queue ends at once.
    Status queued = cancel_queued_jobs(queue);
    if (queued && cancel_jobs_not_held(queue, held)) return {};
  }
  // Row by row, each behind what is kept of it.
  TRY_ASSIGN(const auto queued, queued_job_ids(queue));
  TRY_ASSIGN(const auto others, with_engine_ids(queue, held));
  Status first;
  const auto cancel = [&](const std::string& id, std::string_view error) {
    Status stored = store_row_change(queue, ended_without_output(id, JobStatus::Cancelled, error));
    if (!stored && first) first = std::move(stored);
  };
  for (const std::string& id : queued) cancel(id, "Cancelled before starting.");
  for (const std::string& id : others) cancel(id, "Cancelled by the user.");
  return first;
}

Status store_unsent_cancel(WorkQueue& queue, std::string_view id) {
  if (queue.kept().empty()) {
    if (cancel_unsent_job(queue, id)) return {};
  }
  TRY_ASSIGN(const auto status, job_status(queue, id));
  if (status != JobStatus::Starting) return {};
  return store_row_change(
      queue, ended_without_output(id, JobStatus::Cancelled, "Cancelled before starting."));
}

Result<bool> queue_has_active_jobs(WorkQueue& queue) {
  static const std::string sql =
      fmt::format("SELECT EXISTS(SELECT 1 FROM jobs WHERE status IN {})", active_list());
  static const std::string rows =
      fmt::format("SELECT id, status FROM jobs WHERE status IN {}", active_list());
  (void)store_kept_changes(queue);
  const KeptChanges& kept = queue.kept();
  if (kept.empty()) return query_flag(queue.db(), sql);
  // A job whose end is kept counts as its end says.
  TRY_ASSIGN(const auto active, jobs_as_kept(queue, rows, [](std::string_view, JobStatus shown) {
               return is_active(shown);
             }));
  return !active.empty();
}

Result<std::optional<std::string>> latest_completed_output(WorkQueue& queue,
                                                           std::string_view media_id) {
  static const std::string sql = fmt::format(
      "SELECT output_path FROM jobs WHERE media_id=?1 AND status={} AND output_path != '' ORDER "
      "BY updated_at DESC, rowid DESC LIMIT 1",
      sql_text(JobStatus::Completed));
  static const std::string of_media = "SELECT 1 FROM jobs WHERE id=?1 AND media_id=?2";
  // A completion the store has not taken yet is newer than any it holds: the newest of those
  // that belong to this file is its latest output.
  if (queue.kept().removes_media(media_id)) return std::optional<std::string>{};
  const auto& kept = queue.kept().changes();
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    const auto* outcome = std::get_if<JobOutcome>(&*it);
    if (!outcome || outcome->status != JobStatus::Completed || outcome->output_path.empty())
      continue;
    TRY_ASSIGN(auto owner, queue.db().prepare(of_media));
    TRY(owner.bind_text(1, outcome->job_id));
    TRY(owner.bind_text(2, media_id));
    TRY_ASSIGN(bool owned, owner.step());
    if (owned) return std::optional<std::string>(outcome->output_path);
  }
  TRY_ASSIGN(auto stmt, queue.db().prepare(sql));
  TRY(stmt.bind_text(1, media_id));
  TRY_ASSIGN(bool row, stmt.step());
  if (!row) return std::optional<std::string>{};
  TRY_ASSIGN(auto path, stmt.column_text(0));
  return std::optional<std::string>(std::move(path));
}

Result<bool> is_completed_output(WorkQueue& queue, std::string_view path) {
  static const std::string sql = fmt::format(
      "SELECT 1 FROM jobs WHERE status={} AND output_path != '' AND output_path=?1 LIMIT 1",
      sql_text(JobStatus::Completed));
  if (queue.kept().completes_with(path)) return true;
  TRY_ASSIGN(auto stmt, queue.db().prepare(sql));
  TRY(stmt.bind_text(1, path));
  return stmt.step();
}

Result<std::vector<Job>> list_jobs(WorkQueue& queue) {
  static const std::string sql = fmt::format(
      "SELECT jobs.id, jobs.media_id, media.name, media.kind, jobs.status, jobs.progress, "
      "jobs.output_path, jobs.error, jobs.created_at, jobs.request_json, media.width, "
      "media.height, media.frame_count, media.hdr_format, jobs.elapsed_seconds FROM jobs JOIN "
      "media ON media.id = jobs.media_id WHERE jobs.status IN {} OR jobs.rowid IN (SELECT rowid "
      "FROM jobs ORDER BY created_at DESC, rowid DESC LIMIT 200) OR jobs.rowid IN (SELECT "
      "MAX(rowid) FROM jobs WHERE status={} GROUP BY media_id) ORDER BY jobs.created_at DESC, "
      "jobs.rowid DESC",
      active_list(), sql_text(JobStatus::Completed));
  TRY_ASSIGN(auto stmt, queue.db().prepare(sql));
  std::vector<Job> jobs;
  const KeptChanges& kept = queue.kept();
  for (;;) {
    TRY_ASSIGN(bool row, stmt.step());
    if (!row) return jobs;
    TRY_ASSIGN(auto job, job_from_row(stmt));
    if (!kept.empty()) {
      if (kept.removes_media(job.media_id)) continue;
      kept.apply(job);
    }
    jobs.push_back(std::move(job));
  }
}

Result<WrittenList> written_job_list(WorkQueue& queue) {
  return written_list(queue, &StoreCache::jobs, list_jobs);
}

// --- Copies ---

Status backup_store_into(const std::filesystem::path& store, const std::filesystem::path& target) {
  const auto named = [&](const AppError& e) {
    return AppError::database(fmt::format("the job store {} cannot be copied: {}",
                                          platform::path_to_text(store), e.text()));
  };
  // A connection of its own that waits for locks held elsewhere, and a copy written by the
  // store itself so that changes still in the write-ahead log are included.
  auto db = SqliteDb::open(store);
  if (!db) return fail(named(db.error()));
  if (auto set = db->set_busy_timeout(10000); !set) return fail(named(set.error()));
  auto copied = db->execute_with_param("VACUUM INTO ?1", platform::path_to_text(target));
  if (!copied) return fail(named(copied.error()));
  return {};
}

}  // namespace brivane
