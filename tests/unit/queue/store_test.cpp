/*
 * Tests the work queue's store against real SQLite files in a temporary folder: opening and
 * upgrading it, the media and job lists, outcomes held back while writes fail, checkpoints and
 * disk space. Tests act through the queue functions and then mostly read the rows back with raw
 * SQL on the same connection, so what is checked is what was stored and not only what a call
 * answered. Opening the same path again plays the part of a restart. Where order or timestamps
 * matter, a scoped clock fixes the time, and it has to be set before the rows are written. The
 * last two tests need no store and check the status texts and the JSON of the records.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/uuid.h"
#include "queue/work_queue.h"
#include "support/temp_folders.h"

namespace brivane {
namespace {

namespace fs = std::filesystem;

class StoreTest : public ::testing::Test {
 protected:
  // Each call makes a new connection to the same path, so a test restarts the store by letting one
  // queue go out of scope and calling this again. The check is an EXPECT because gtest's ASSERT
  // macros return without a value and do not compile in a function that returns one.
  WorkQueue open() {
    auto queue = open_work_queue(path_);
    EXPECT_TRUE(queue.has_value()) << format_app_error(queue.error());
    return std::move(*queue);
  }

  // The names come in the table's column order, which lets callers compare the whole list at once.
  // The table name is pasted into the SQL as it is, so pass plain literals.
  static std::vector<std::string> column_names(WorkQueue& q, const char* table) {
    auto stmt = q.db().prepare(std::string("SELECT name FROM pragma_table_info('") + table + "')");
    // The loop ends at the last row and also at an error, so a failed query gives a short or empty
    // list that then differs from the expected one.
    std::vector<std::string> names;
    while (stmt && stmt->step().value_or(false)) names.push_back(stmt->column_text(0).value());
    return names;
  }
  // Failures come back as text in angle brackets, so a broken query shows up as a readable
  // mismatch in the caller's EXPECT_EQ. Callers wrap numbers in printf to get text.
  static std::string text_of(WorkQueue& q, const std::string& sql) {
    auto stmt = q.db().prepare(sql);
    if (!stmt || !stmt->step().value_or(false)) return "<no row>";
    auto text = stmt->column_text(0);
    return text ? *text : "<" + text.error().text() + ">";
  }
  // A missing row and an unreadable value both give -999, so no test may use that number as an
  // expected value.
  static int64_t int_of(WorkQueue& q, const std::string& sql) {
    auto stmt = q.db().prepare(sql);
    if (!stmt || !stmt->step().value_or(false)) return -999;
    return stmt->column_int64(0).value_or(-999);
  }
  // ASSERT_TRUE returns from this helper alone: after a failure the calling test is marked as
  // failed but still runs its next lines.
  static void run(WorkQueue& q, const std::string& sql) {
    auto done = q.db().execute(sql);
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().text();
  }
  // The path must be new to the store, since an insert that adds nothing fails the check just as
  // an error does. The kind is "image" whatever the extension, and the name is the last part of
  // the path, "a.png" for "/m/a.png".
  static std::string add(WorkQueue& q, const std::string& path) {
    std::string id = new_uuid_v4();
    auto inserted = insert_media(q, id, path, fs::path(path).filename().string(), "image");
    EXPECT_TRUE(inserted.value_or(false)) << path;
    return id;
  }
  // Gives the first selected row only; that there is no second one has to be counted separately.
  static std::string selected_path(WorkQueue& q) {
    return text_of(q, "SELECT path FROM media WHERE selected = 1");
  }

  // Members are initialized in the order they are declared, and each of these is built from the
  // one before it, so the order must stay. The "nested" folder is not created here, which makes
  // every plain open() also a test that opening creates the missing folder.
  testing::TempDir temp_{"brivane-store-"};
  fs::path dir_ = temp_.path();
  fs::path path_ = dir_ / "nested" / "queue.sqlite3";
};

// The order is part of the check. SQLite's ADD COLUMN appends, so hdr_format and audio_warning
// have to stay last for an upgraded store to match a new one.
const std::vector<std::string> kMediaColumns = {"id",
                                                "path",
                                                "name",
                                                "kind",
                                                "width",
                                                "height",
                                                "frame_count",
                                                "fps",
                                                "duration_seconds",
                                                "preview_data_url",
                                                "probe_status",
                                                "error",
                                                "selected",
                                                "created_at",
                                                "hdr_format",
                                                "audio_warning"};
// elapsed_seconds is last for the same reason: the older jobs table ends at updated_at.
const std::vector<std::string> kJobColumns = {
    "id",          "media_id", "status",     "request_json", "progress",
    "output_path", "error",    "created_at", "updated_at",   "elapsed_seconds"};

TEST_F(StoreTest, NewStoreHasEveryColumnInOrderAndReopeningChangesNothing) {
  // The queue closes at the end of each round, so the second round opens the file that the first
  // one made and must find the same layout.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    WorkQueue q = open();
    EXPECT_EQ(column_names(q, "media"), kMediaColumns);
    EXPECT_EQ(column_names(q, "jobs"), kJobColumns);
    EXPECT_EQ(text_of(q, "PRAGMA journal_mode"), "wal");
    // NORMAL (1): a commit is not flushed on its own; the log is flushed at each checkpoint.
    EXPECT_EQ(int_of(q, "PRAGMA synchronous"), 1);
    // SQLite remembers WAL mode in the file, but foreign_keys and synchronous belong to the
    // connection. The second round therefore shows that every open sets them again.
    EXPECT_EQ(int_of(q, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(int_of(q,
                     "SELECT count(*) FROM sqlite_master WHERE type='index' AND name IN "
                     "('media_created_idx', 'media_list_idx', 'jobs_queue_idx')"),
              3);
  }
}

TEST_F(StoreTest, AFileWhereTheFolderBelongsFailsTheOpenWithAnIoError) {
  fs::create_directories(dir_);
  // The temporary stream closes at the end of the statement, so a regular file named "nested" is
  // in place before the open tries to use that name as a folder.
  std::ofstream(dir_ / "nested").put('x');
  auto queue = open_work_queue(path_);
  ASSERT_FALSE(queue.has_value());
  EXPECT_EQ(queue.error().kind(), ErrorKind::Io);
}

// A damaged store stops the open with the file and the cause, rather than opening as a list
// that fails on the next write.
TEST_F(StoreTest, ADamagedStoreFailsTheOpenNamingTheFileAndTheCause) {
  // Writes at least 200 * 1500 = 300,000 bytes of previews, so the file has many pages to damage.
  // The queue closes when the lambda returns, and as the last connection it moves its log into the
  // database file; the damage then hits the data itself and not a file the log could still repair.
  const auto fill = [&] {
    WorkQueue q = open();
    ProbeResult probe;
    probe.kind = "image";
    probe.preview_data_url = std::string(1500, 'p');
    auto transaction = q.db().begin();
    for (int i = 0; i < 200; ++i) {
      const std::string path = "/m/" + std::to_string(i) + ".png";
      add(q, path);
      ASSERT_TRUE(store_probe_result(q, path, probe));
    }
    ASSERT_TRUE(transaction->commit());
  };
  // Opening for both reading and writing keeps the present content; a stream opened for output
  // alone would empty the file first.
  const auto overwrite = [&](std::streamoff at, const std::string& bytes) {
    std::fstream file(path_, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(at);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  };
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string error;  // after "the job store <path> "
  };
  const Case cases[] = {
      {"not a database",
       [&] {
         // The folder was removed before the case began and no store is opened here to create it
         // again.
         fs::create_directories(path_.parent_path());
         std::ofstream(path_, std::ios::binary) << std::string(10000, 'x');
       },
       "cannot be opened: file is not a database"},
      {"truncated",
       [&] {
         fill();
         fs::resize_file(path_, fs::file_size(path_) / 2);
       },
       "cannot be opened: database disk image is malformed"},
      {"corrupted page",
       [&] {
         fill();
         // With pages of 4096 bytes this starts at byte 81,928, eight bytes into the 21st page,
         // and ends at 83,928, still inside that page. The start of the file stays whole, so
         // SQLite accepts it as a database and the damage has to be found by a check of the
         // content. Only the fixed start of that message is compared.
         overwrite(4096 * 20 + 8, std::string(2000, '\x55'));
       },
       "is damaged: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's database together with any log beside it, which would otherwise
    // be applied to the next file.
    fs::remove_all(dir_);
    c.damage();
    auto queue = open_work_queue(path_);
    ASSERT_FALSE(queue.has_value());
    EXPECT_EQ(queue.error().kind(), ErrorKind::Database);
    // rfind with position 0 can match only at the start, so this asks whether the text begins with
    // the expected words; whatever follows them is left open.
    EXPECT_EQ(queue.error().text().rfind("the job store " + path_.string() + " " + c.error, 0), 0u)
        << queue.error().text();
  }
}

TEST_F(StoreTest, OlderStoreGainsTheLaterColumnsAndKeepsItsRows) {
  {
    // The block closes this connection before the store opens the file. SqliteDb is used directly
    // because open_work_queue would create the current tables at once.
    fs::create_directories(path_.parent_path());
    auto db = SqliteDb::open(path_);
    ASSERT_TRUE(db.has_value());
    // The older layout: media without hdr_format and audio_warning, jobs without elapsed_seconds,
    // and no indexes. One row in each table shows that the upgrade adds columns in place and does
    // not rebuild the tables empty.
    ASSERT_TRUE(db->execute(R"sql(
      CREATE TABLE media (id TEXT PRIMARY KEY, path TEXT NOT NULL UNIQUE, name TEXT NOT NULL,
        kind TEXT NOT NULL, width INTEGER NOT NULL DEFAULT 0, height INTEGER NOT NULL DEFAULT 0,
        frame_count INTEGER NOT NULL DEFAULT 0, fps REAL NOT NULL DEFAULT 0,
        duration_seconds REAL NOT NULL DEFAULT 0, preview_data_url TEXT NOT NULL DEFAULT '',
        probe_status TEXT NOT NULL DEFAULT 'pending', error TEXT NOT NULL DEFAULT '',
        selected INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL);
      CREATE TABLE jobs (id TEXT PRIMARY KEY,
        media_id TEXT NOT NULL REFERENCES media(id) ON DELETE CASCADE, status TEXT NOT NULL,
        request_json TEXT NOT NULL, progress REAL NOT NULL DEFAULT 0,
        output_path TEXT NOT NULL DEFAULT '', error TEXT NOT NULL DEFAULT '',
        created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
      INSERT INTO media (id, path, name, kind, width, height, selected, created_at)
        VALUES ('m1', '/old/a.png', 'a.png', 'image', 640, 480, 1, 5);
      INSERT INTO jobs (id, media_id, status, request_json, created_at, updated_at)
        VALUES ('j1', 'm1', 'completed', '{}', 6, 7);)sql"));
  }
  WorkQueue q = open();
  EXPECT_EQ(column_names(q, "media"), kMediaColumns);
  EXPECT_EQ(column_names(q, "jobs"), kJobColumns);
  auto media = list_media(q);
  ASSERT_TRUE(media.has_value()) << media.error().text();
  ASSERT_EQ(media->size(), 1u);
  EXPECT_EQ((*media)[0].path, "/old/a.png");
  EXPECT_EQ((*media)[0].width, 640u);
  // Rows written before a column existed read as its default, empty text here and 0.0 for a job's
  // elapsed time, and must not fail the list as a null of the wrong type.
  EXPECT_EQ((*media)[0].hdr_format, "");
  EXPECT_EQ((*media)[0].audio_warning, "");
  EXPECT_TRUE((*media)[0].selected);
  auto jobs = list_jobs(q);
  ASSERT_TRUE(jobs.has_value()) << jobs.error().text();
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ((*jobs)[0].elapsed_seconds, 0.0);
  EXPECT_EQ((*jobs)[0].status, "completed");
}

TEST_F(StoreTest, OpeningMarksJobsTheLastRunLeftUnfinishedAsInterrupted) {
  struct Case {
    const char* before;
    const char* after;
  };
  // Only the three states that need a running engine change. A queued job has not begun and can
  // still run after the restart, and finished jobs keep their result.
  const Case cases[] = {{"queued", "queued"},       {"starting", "interrupted"},
                        {"running", "interrupted"}, {"cancelling", "interrupted"},
                        {"cancelled", "cancelled"}, {"completed", "completed"},
                        {"failed", "failed"},       {"interrupted", "interrupted"}};
  {
    // The first run happens at time 1000 and the second at 2000, so updated_at later tells which
    // rows the second open touched. The block ends both the clock and the connection.
    ScopedClock at([] { return int64_t{1000}; });
    WorkQueue q = open();
    const std::string media = add(q, "/m/a.png");
    for (const Case& c : cases) {
      // The status text doubles as the job's id, which lets the later loop find each row by its
      // starting state.
      ASSERT_TRUE(insert_queued_job(q, c.before, media, "{}"));
      ASSERT_TRUE(set_job_status(q, c.before, *job_status_from_text(c.before)));
    }
  }
  ScopedClock at([] { return int64_t{2000}; });
  WorkQueue q = open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    const std::string where = std::string(" FROM jobs WHERE id = '") + c.before + "'";
    EXPECT_EQ(text_of(q, "SELECT status" + where), c.after);
    // A job that was already interrupted counts as not recovered: its error stays empty and its
    // time stays 1000, so repeated restarts do not rewrite old rows.
    const bool recovered = std::string(c.before) != c.after;
    EXPECT_EQ(text_of(q, "SELECT error" + where),
              recovered ? "The desktop host stopped before the job finished." : "");
    EXPECT_EQ(int_of(q, "SELECT updated_at" + where), recovered ? 2000 : 1000);
  }
}

TEST_F(StoreTest, ExactlyOneEntryIsSelectedWhileTheListIsNotEmpty) {
  // Every row gets the same created_at, so which entry is the oldest can be decided only by
  // insertion order.
  ScopedClock same_millisecond([] { return int64_t{42}; });
  WorkQueue q = open();
  const std::string a = add(q, "/m/a.png");
  const std::string b = add(q, "/m/b.png");
  const std::string c = add(q, "/m/c.png");
  // The first entry added to an empty list becomes the selected one, and later additions leave it
  // so.
  EXPECT_EQ(selected_path(q), "/m/a.png");

  // A path already listed, or an id already used, adds nothing; letter case makes a new path.
  EXPECT_EQ(insert_media(q, new_uuid_v4(), "/m/b.png", "b.png", "image").value_or(true), false);
  // The default given to value_or is the opposite of the expected answer, so an error fails the
  // check just as a wrong answer does.
  EXPECT_EQ(insert_media(q, a, "/m/other.png", "other.png", "image").value_or(true), false);
  EXPECT_EQ(insert_media(q, new_uuid_v4(), "/m/B.png", "B.png", "image").value_or(false), true);
  // The four are a, b, c and the capital B; the two refused inserts left nothing behind.
  EXPECT_EQ(int_of(q, "SELECT count(*) FROM media"), 4);

  ASSERT_TRUE(mark_media_selected(q, c));
  EXPECT_EQ(selected_path(q), "/m/c.png");
  // Selecting an unknown id is an error and must also leave the old selection in place. Clearing
  // the old mark and then failing to set a new one would leave the list with none.
  auto unknown = mark_media_selected(q, "no-such-id");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(format_app_error(unknown.error()), "database error: Query returned no rows");
  EXPECT_EQ(selected_path(q), "/m/c.png");

  // Unselected and unknown entries leave the selection alone.
  ASSERT_TRUE(delete_media(q, b));
  // Deleting an id that is not there counts as success, unlike selecting one.
  ASSERT_TRUE(delete_media(q, "no-such-id"));
  EXPECT_EQ(selected_path(q), "/m/c.png");
  // Removing the selected entry selects the oldest remaining one, ties by insertion order.
  ASSERT_TRUE(delete_media(q, c));
  EXPECT_EQ(selected_path(q), "/m/a.png");
  EXPECT_EQ(int_of(q, "SELECT count(*) FROM media WHERE selected = 1"), 1);

  ASSERT_TRUE(delete_all_media(q));
  EXPECT_EQ(int_of(q, "SELECT count(*) FROM media"), 0);
  // Emptying the list leaves no trace of the old selection: the next entry is selected as in a new
  // store.
  add(q, "/m/d.png");
  EXPECT_EQ(selected_path(q), "/m/d.png");
}

TEST_F(StoreTest, RemovingAnEntryRemovesItsJobsAndJobsNeedAnEntry) {
  WorkQueue q = open();
  const std::string a = add(q, "/m/a.png");
  const std::string b = add(q, "/m/b.png");
  ASSERT_TRUE(insert_queued_job(q, "ja", a, "{}"));
  ASSERT_TRUE(insert_queued_job(q, "jb", b, "{}"));
  // The missing entry is refused by the foreign key, which SQLite enforces only on connections
  // that have switched it on.
  auto orphan = insert_queued_job(q, "jx", "no-such-media", "{}");
  ASSERT_FALSE(orphan.has_value());
  EXPECT_EQ(orphan.error().kind(), ErrorKind::Database);
  EXPECT_EQ(orphan.error().text(), "FOREIGN KEY constraint failed");

  ASSERT_TRUE(delete_media(q, a));
  EXPECT_EQ(int_of(q, "SELECT count(*) FROM jobs"), 1);
  EXPECT_EQ(text_of(q, "SELECT id FROM jobs"), "jb");
  ASSERT_TRUE(delete_all_media(q));
  EXPECT_EQ(int_of(q, "SELECT count(*) FROM jobs"), 0);
  EXPECT_EQ(int_of(q, "SELECT count(*) FROM media"), 0);
}

TEST_F(StoreTest, JobUpdatesKeepProgressAndElapsedTimeSensible) {
  WorkQueue q = open();
  const std::string m = add(q, "/m/a.png");
  // Puts status and progress into one text, such as "running 100.0", so a single comparison covers
  // both columns.
  const auto progress = [&](const char* id) {
    return text_of(q, std::string("SELECT printf('%s %.1f', status, progress) FROM jobs WHERE "
                                  "id = '") +
                          id + "'");
  };
  const auto elapsed = [&](const char* id) {
    return text_of(
        q, std::string("SELECT printf('%.2f', elapsed_seconds) FROM jobs WHERE id = '") + id + "'");
  };
  for (const char* id : {"high", "low", "done", "failed", "busy"})
    ASSERT_TRUE(insert_queued_job(q, id, m, "{}"));

  // Progress is held within 0 to 100: 150 is stored as 100 and -5 as 0.
  ASSERT_TRUE(set_job_running_progress(q, "high", 150));
  ASSERT_TRUE(set_job_running_progress(q, "low", -5));
  EXPECT_EQ(progress("high"), "running 100.0");
  EXPECT_EQ(progress("low"), "running 0.0");

  // The failed job first reaches 60 so that the reset to 0 can be seen. The other goes straight
  // from queued to completed and still ends at 100.
  ASSERT_TRUE(set_job_running_progress(q, "failed", 60));
  ASSERT_TRUE(update_job_outcome(q, "failed", JobStatus::Failed, "", "engine fault"));
  ASSERT_TRUE(update_job_outcome(q, "done", JobStatus::Completed, "/out/a.png", ""));
  EXPECT_EQ(progress("failed"), "failed 0.0");
  EXPECT_EQ(progress("done"), "completed 100.0");

  // Times that are zero, negative, infinite or not a number are accepted without an error and
  // change nothing, so a bad measurement cannot fail a finished job.
  const double nothing[] = {0.0, -3.0, std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::quiet_NaN()};
  for (double value : nothing) ASSERT_TRUE(set_job_elapsed(q, "done", value)) << value;
  EXPECT_EQ(elapsed("done"), "0.00");
  ASSERT_TRUE(set_job_elapsed(q, "busy", 4.5));  // queued: not completed
  EXPECT_EQ(elapsed("busy"), "0.00");
  ASSERT_TRUE(set_job_elapsed(q, "done", 12.25));
  EXPECT_EQ(elapsed("done"), "12.25");

  // A completed job keeps its result even when it is told that the engine stopped; the call
  // succeeds but changes nothing. The running job takes both the status and the message.
  ASSERT_TRUE(mark_job_interrupted(q, "done", "engine stopped"));
  ASSERT_TRUE(mark_job_interrupted(q, "high", "engine stopped"));
  EXPECT_EQ(progress("done"), "completed 100.0");
  EXPECT_EQ(text_of(q, "SELECT status || ':' || error FROM jobs WHERE id = 'high'"),
            "interrupted:engine stopped");

  // The result holds an optional inside it: an error means the query failed, an empty optional
  // that the entry has no completed output.
  auto output = latest_completed_output(q, m);
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(output->value_or(""), "/out/a.png");
}

// A full disk refuses a job's outcome: the outcome is kept (the latest one per job), written in
// order once the store takes writes, all but those it still refuses, and the check whether work
// is active writes what it can first.
TEST_F(StoreTest, AnOutcomeTheStoreRefusesIsKeptAndWrittenOnceItTakesWrites) {
  WorkQueue q = open();
  const std::string m = add(q, "/m/a.png");
  for (const char* id : {"done", "stopped", "busy"}) {
    ASSERT_TRUE(insert_queued_job(q, id, m, "{}"));
    ASSERT_TRUE(set_job_status(q, id, JobStatus::Running));
  }
  // Empty texts still leave their separating spaces. "running 0.0   0.00" has three in a row
  // because output_path and error are both empty.
  const auto row = [&](const char* id) {
    return text_of(q, std::string("SELECT printf('%s %.1f %s %s %.2f', status, progress, "
                                  "output_path, error, elapsed_seconds) FROM jobs WHERE id = '") +
                          id + "'");
  };
  // std::get throws if a kept change is of another kind, so this works only while job outcomes are
  // all that is kept.
  const auto kept = [&] {
    std::vector<std::string> ids;
    for (const RowChange& c : q.kept().changes()) ids.push_back(std::get<JobOutcome>(c).job_id);
    return ids;
  };
  // Stands for a full disk by a trigger whose condition picks the updates to refuse: "1" refuses
  // all, a test on OLD.id refuses one job, and empty text lifts the refusal. The old trigger is
  // dropped first because the name is reused. Only updates of jobs are stopped; inserts and reads
  // go on.
  const auto refuse = [&](const std::string& when) {
    run(q, "DROP TRIGGER IF EXISTS full");
    if (!when.empty())
      run(q, "CREATE TRIGGER full BEFORE UPDATE ON jobs WHEN " + when +
                 " BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  };

  refuse("1");
  EXPECT_FALSE(store_job_outcome(q, ended_without_output("done", JobStatus::Failed, "x")));
  // The caller still gets the error although the outcome is kept, so a false status here does not
  // mean that the outcome is lost.
  const Status refused = store_job_outcome(
      q, ended_without_output("stopped", JobStatus::Cancelled, "Cancelled by the user."));
  ASSERT_FALSE(refused);
  EXPECT_NE(format_app_error(refused.error()).find("database or disk is full"), std::string::npos)
      << format_app_error(refused.error());
  // A later outcome of the same job takes the earlier one's place, behind the others.
  EXPECT_FALSE(store_job_outcome(q, {"done", JobStatus::Completed, "/out/a.png", "", 2.5}));
  EXPECT_EQ(kept(), (std::vector<std::string>{"stopped", "done"}));
  // Another try while everything is refused must fail without dropping or reordering what is kept.
  EXPECT_FALSE(store_kept_changes(q));
  // The question is still answered when the kept outcomes cannot be written; the failed write does
  // not turn into an error here.
  EXPECT_EQ(queue_has_active_jobs(q), true);
  EXPECT_EQ(kept(), (std::vector<std::string>{"stopped", "done"}));
  EXPECT_EQ(row("done"), "running 0.0   0.00");
  // What the comparison shows is what the store will hold.
  EXPECT_EQ(latest_completed_output(q, m).value(), std::optional<std::string>("/out/a.png"));
  // The kept outcome counts only for the entry its job belongs to; another id gets no output from
  // it.
  EXPECT_EQ(latest_completed_output(q, "other").value(), std::nullopt);

  // One still refused stays kept; the others are written.
  refuse("OLD.id = 'stopped'");
  // "stopped" is first in line and is refused, yet "done" behind it is written. The call reports
  // failure as long as one change remains.
  EXPECT_FALSE(store_kept_changes(q));
  EXPECT_EQ(kept(), (std::vector<std::string>{"stopped"}));
  EXPECT_EQ(row("done"), "completed 100.0 /out/a.png  2.50");
  EXPECT_EQ(row("stopped"), "running 0.0   0.00");

  refuse("");
  EXPECT_EQ(queue_has_active_jobs(q), true);  // "busy" still runs
  // The question whether work is active wrote the last kept outcome itself; no separate call was
  // needed.
  EXPECT_EQ(kept(), std::vector<std::string>{});
  EXPECT_EQ(row("stopped"), "cancelled 0.0  Cancelled by the user. 0.00");
  // Written once: a later write of the store does not repeat it.
  ASSERT_TRUE(update_job_outcome(q, "done", JobStatus::Failed, "", "later"));
  EXPECT_TRUE(store_kept_changes(q));
  // The newer status stands, so the earlier outcome was not written over it. The elapsed time of
  // 2.50 remains because this kind of update leaves that column alone.
  EXPECT_EQ(row("done"), "failed 0.0  later 2.50");
}

// The list is read from an index ordered by time and then by id: entries added within one
// millisecond still come in the order they were added, with a preview or without, inside a
// transaction or not.
TEST_F(StoreTest, MediaListKeepsTheAddingOrderAlsoWithinOneMillisecond) {
  // The clock reads this variable through a reference, so assigning to it moves the time for the
  // writes that follow.
  int64_t now = 9;
  ScopedClock clock([&] { return now; });
  WorkQueue q = open();
  // Sorted by id these would come as a, m, z. The names are chosen so that a list falling back on
  // the id differs from the order of adding.
  for (const char* id : {"z-first", "a-second", "m-third"})
    ASSERT_TRUE(insert_media(q, id, std::string("/m/") + id + ".png", "x.png", "image"));
  ProbeResult probe;
  probe.kind = "image";
  probe.preview_data_url = "data:image/png;base64,AAAA";
  ASSERT_TRUE(store_probe_result(q, "/m/a-second.png", probe));
  // Time steps back by one, so the entry added last has the smallest created_at and must be listed
  // first.
  now = 8;
  ASSERT_TRUE(insert_media(q, "b-earlier", "/m/b-earlier.png", "x.png", "image"));
  const std::vector<std::string> expected = {"b-earlier", "z-first", "a-second", "m-third"};
  const auto ids = [&] {
    std::vector<std::string> listed;
    const std::vector<MediaItem> media = list_media(q).value();
    for (const MediaItem& m : media) listed.push_back(m.id);
    return listed;
  };
  EXPECT_EQ(ids(), expected);
  // The previews were read past the mapping, which is back for the reads after them.
  EXPECT_EQ(int_of(q, "PRAGMA mmap_size"), 268435456);
  // The same list is read within an open transaction, where some connection settings cannot be
  // changed, and must come out the same.
  run(q, "BEGIN");
  EXPECT_EQ(ids(), expected);
  run(q, "COMMIT");
  EXPECT_EQ(list_media(q).value().at(2).preview_data_url.json(), "\"data:image/png;base64,AAAA\"");
}

TEST_F(StoreTest, OldestQueuedJobComesFirstAlsoWithinOneMillisecond) {
  ScopedClock same_millisecond([] { return int64_t{7}; });
  WorkQueue q = open();
  const std::string m = add(q, "/m/a.png");
  // An empty queue is a successful answer with nothing in it, not an error.
  EXPECT_FALSE(zudu_queued_job(q).value().has_value());
  for (const char* id : {"z-first", "a-second", "m-third"})
    ASSERT_TRUE(insert_queued_job(q, id, m, std::string("{\"n\":\"") + id + "\"}"));
  auto next = zudu_queued_job(q);
  ASSERT_TRUE(next.has_value() && next->has_value());
  EXPECT_EQ((*next)->first, "z-first");
  EXPECT_EQ((*next)->second, "{\"n\":\"z-first\"}");
  // Once its status is no longer queued the job is passed over, and the next in order of adding
  // follows.
  ASSERT_TRUE(set_job_status(q, "z-first", JobStatus::Starting));
  EXPECT_EQ(zudu_queued_job(q).value()->first, "a-second");
  EXPECT_TRUE(queue_has_active_jobs(q).value());
}

TEST_F(StoreTest, JobListKeepsActiveJobsTheNewest200AndEachFilesLastResult) {
  int64_t now = 0;
  ScopedClock clock([&] { return now; });
  WorkQueue q = open();
  const std::string a = add(q, "/m/a.png");
  const std::string b = add(q, "/m/b.png");
  const std::string old_result = add(q, "/m/old.png");
  const std::string old_queue = add(q, "/m/waiting.png");
  // The clock moves on before each insert, so no two jobs share a created_at and the order of the
  // list is strict. Jobs are always inserted as queued; any other state is reached through an
  // outcome.
  const auto job = [&](const std::string& id, const std::string& media, const char* status) {
    ++now;
    ASSERT_TRUE(insert_queued_job(q, id, media, "{}"));
    if (std::string(status) != "queued") {
      ASSERT_TRUE(update_job_outcome(q, id, *job_status_from_text(status), "", ""));
    }
  };
  job("old-completed", old_result, "completed");
  job("old-failed", old_result, "failed");
  job("old-queued", old_queue, "queued");
  // Even numbers belong to b and odd ones to a, so the last results of both files, c298 and c299,
  // are already among the newest 200 and add no extra rows.
  for (int i = 0; i < 300; ++i) job("c" + std::to_string(i), i % 2 ? a : b, "completed");

  auto jobs = list_jobs(q);
  ASSERT_TRUE(jobs.has_value()) << jobs.error().text();
  // 200 newest, c299 down to c100, plus the waiting job and the one completed result that would
  // otherwise drop off: 202.
  ASSERT_EQ(jobs->size(), 202u);
  std::set<std::string> ids;
  for (size_t i = 0; i < jobs->size(); ++i) {
    ids.insert((*jobs)[i].id);
    if (i > 0) {
      EXPECT_GT((*jobs)[i - 1].created_at, (*jobs)[i].created_at);
    }
  }
  // Equal sizes mean that no job is listed twice, though one may qualify both as newest and as a
  // file's last result.
  EXPECT_EQ(ids.size(), jobs->size());
  EXPECT_EQ(jobs->front().id, "c299");
  EXPECT_EQ((*jobs)[199].id, "c100");
  EXPECT_EQ((*jobs)[200].id, "old-queued");
  EXPECT_EQ((*jobs)[201].id, "old-completed");
  EXPECT_EQ((*jobs)[201].media_name, "old.png");
  EXPECT_EQ((*jobs)[201].media_kind, "image");
  // It is newer than old-completed but holds no result, so age alone does not bring it into the
  // list.
  EXPECT_FALSE(ids.count("old-failed"));
}

TEST_F(StoreTest, AClockBefore1970StoresTimesOfZero) {
  // One day before the epoch in milliseconds. Negative times are raised to 0 when stored.
  ScopedClock before_epoch([] { return int64_t{-86'400'000}; });
  WorkQueue q = open();
  const std::string m = add(q, "/m/a.png");
  ASSERT_TRUE(insert_queued_job(q, "j", m, "{}"));
  EXPECT_EQ(int_of(q, "SELECT created_at FROM media"), 0);
  EXPECT_EQ(int_of(q, "SELECT created_at + updated_at FROM jobs"), 0);
  EXPECT_EQ(list_jobs(q).value().at(0).created_at, 0);
}

TEST_F(StoreTest, ProbeResultsFillTheRowAndFrameCountsStayInRange) {
  WorkQueue q = open();
  add(q, "/m/clip.mp4");
  // The fields are filled by position, so the order here has to follow the struct. The frame count
  // is the largest unsigned value, which a signed 64-bit SQLite integer cannot hold; it is stored
  // as 9223372036854775807.
  ProbeResult probe{"video",
                    3840,
                    2160,
                    std::numeric_limits<uint64_t>::max(),
                    29.97,
                    12.5,
                    "data:image/jpeg;base64,AAA",
                    "PQ",
                    "audio is dropped"};
  ASSERT_TRUE(store_probe_result(q, "/m/clip.mp4", probe));
  EXPECT_EQ(int_of(q, "SELECT frame_count FROM media"), std::numeric_limits<int64_t>::max());
  auto item = media_by_path(q, "/m/clip.mp4");
  ASSERT_TRUE(item.has_value() && item->has_value());
  EXPECT_EQ((*item)->frame_count, uint64_t{9223372036854775807u});
  EXPECT_EQ((*item)->probe_status, "ready");
  EXPECT_EQ((*item)->hdr_format, "PQ");
  EXPECT_EQ((*item)->width, 3840u);

  // A negative count already in the file is read as 0; turned straight into an unsigned number it
  // would become enormous.
  run(q, "UPDATE media SET frame_count = -5");
  EXPECT_EQ(list_media(q).value().at(0).frame_count, 0u);

  ASSERT_TRUE(mark_probe_failed(q, "/m/clip.mp4", "cannot decode"));
  EXPECT_EQ(text_of(q, "SELECT probe_status || ':' || error FROM media"), "failed:cannot decode");
  // Going back to pending also clears the error, so the old message does not outlive a new
  // attempt.
  ASSERT_TRUE(mark_probe_pending(q, "/m/clip.mp4"));
  EXPECT_EQ(text_of(q, "SELECT probe_status || ':' || error FROM media"), "pending:");
  EXPECT_EQ(pending_probe_paths(q).value(), std::vector<std::string>{"/m/clip.mp4"});
  EXPECT_FALSE(media_by_path(q, "/m/none.mp4").value().has_value());
}

TEST_F(StoreTest, AStoredValueOfTheWrongTypeFailsTheWholeList) {
  struct Case {
    const char* change;
    const char* error;
  };
  // The index in each message is the column's place in the list query, counted from 0: id is 0,
  // width 4, selected 12. Moving a column in that query changes these texts. 4294967296 is one
  // more than 32 unsigned bits can hold.
  const Case cases[] = {
      {"UPDATE media SET width = 'wide'", "Invalid column type Text at index: 4, name: width"},
      {"UPDATE media SET height = 4294967296", "Integer 4294967296 out of range at index 5"},
      {"UPDATE media SET width = -1", "Integer -1 out of range at index 4"},
      {"UPDATE media SET frame_count = 2.5",
       "Invalid column type Real at index: 6, name: frame_count"},
      {"UPDATE media SET fps = 'fast'", "Invalid column type Text at index: 7, name: fps"},
      {"UPDATE media SET selected = 0.5", "Invalid column type Real at index: 12, name: selected"},
      {"UPDATE media SET path = X'00ff'", "Invalid column type Blob at index: 1, name: path"},
      {"UPDATE media SET name = CAST(X'ff' AS TEXT)", "Invalid UTF-8 text at index: 2, name: name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    WorkQueue q = open();
    // Every case opens the same file, so the damaged rows of the case before have to go first.
    run(q, "DELETE FROM media");
    add(q, "/m/a.png");
    add(q, "/m/b.png");
    // Only the second of the two entries is changed: one bad value is enough to fail the whole
    // list, and it is not skipped.
    run(q, std::string(c.change) + " WHERE path = '/m/b.png' OR path = X'00ff'");
    auto media = list_media(q);
    ASSERT_FALSE(media.has_value());
    EXPECT_EQ(media.error().kind(), ErrorKind::Database);
    EXPECT_EQ(media.error().text(), c.error);
  }

  // The job list has its own numbering, and it reads columns of the media entry too: a bad width
  // there, at index 10, fails the list of jobs.
  const Case job_cases[] = {
      {"UPDATE jobs SET progress = 'half'", "Invalid column type Text at index: 5, name: progress"},
      {"UPDATE jobs SET created_at = 1.5",
       "Invalid column type Real at index: 8, name: created_at"},
      {"UPDATE media SET width = 'wide'", "Invalid column type Text at index: 10, name: width"},
  };
  for (const Case& c : job_cases) {
    SCOPED_TRACE(c.change);
    WorkQueue q = open();
    run(q, "DELETE FROM media");
    const std::string m = add(q, "/m/a.png");
    ASSERT_TRUE(insert_queued_job(q, "good", m, "{}"));
    ASSERT_TRUE(insert_queued_job(q, "bad", m, "{}"));
    run(q, c.change);
    auto jobs = list_jobs(q);
    ASSERT_FALSE(jobs.has_value());
    EXPECT_EQ(jobs.error().text(), c.error);
  }

  // A whole number where a float belongs is read as the float.
  WorkQueue q = open();
  run(q, "DELETE FROM media");
  add(q, "/m/a.png");
  run(q, "UPDATE media SET fps = 30, duration_seconds = 2");
  EXPECT_EQ(list_media(q).value().at(0).fps, 30.0);
}

TEST_F(StoreTest, ClosingForAnUpdateCheckpointsTheFileAndReopeningBringsTheRowsBack) {
  WorkQueue q = open();
  add(q, "/m/a.png");
  // Another open connection keeps SQLite from checkpointing on its own when the store closes.
  auto bystander = SqliteDb::open(path_);
  // SQLite reads the file only when the first statement runs, so the query is what makes this
  // connection a real user of the database.
  ASSERT_TRUE(bystander.has_value() && bystander->execute("SELECT count(*) FROM media"));
  ASSERT_TRUE(close_work_queue(q));
  // Everything is in the database file itself: a copy without the log holds the row.
  const fs::path copy = dir_ / "copy.sqlite3";
  // Only the main file is copied. Rows still waiting in the log would be missing from the copy.
  fs::copy_file(path_, copy);
  {
    auto copied = SqliteDb::open(copy);
    ASSERT_TRUE(copied.has_value());
    auto count = copied->prepare("SELECT count(*) FROM media");
    ASSERT_TRUE(count.has_value() && count->step().value_or(false));
    EXPECT_EQ(count->column_int64(0).value_or(-1), 1);
  }
  // The closed queue can still be called; it answers with an ordinary error because its database
  // no longer has the tables.
  auto closed = list_media(q);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(format_app_error(closed.error()), "database error: no such table: media");

  WorkQueue again = open();
  EXPECT_EQ(list_media(again).value().size(), 1u);
}

TEST_F(StoreTest, ACheckpointThatCannotFinishFailsAndKeepsTheStoreOpen) {
  WorkQueue q = open();
  add(q, "/m/a.png");
  // Another connection reads an older snapshot while the store writes more.
  auto reader = SqliteDb::open(path_);
  ASSERT_TRUE(reader.has_value());
  // Stepped once and not finished, the statement keeps its read transaction open. Its snapshot is
  // from before the next write, and the log cannot be cut while it is in use.
  auto snapshot = reader->prepare("SELECT path FROM media");
  ASSERT_TRUE(snapshot.has_value() && snapshot->step().value_or(false));
  add(q, "/m/b.png");

  // Without a short limit the checkpoint could wait the store's normal busy time for a reader that
  // never finishes in this test.
  ASSERT_TRUE(q.db().set_busy_timeout(10));
  auto closed = close_work_queue(q);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().kind(), ErrorKind::Database);
  // After the failure both rows can still be read through the same queue, so the caller can go on
  // working or try again.
  EXPECT_EQ(list_media(q).value().size(), 2u);
}

// The store's log stays small however much is written through it: on a small data disk a log
// left to grow to SQLite's default size fills the disk by itself.
TEST_F(StoreTest, TheLogStaysSmallWhileManyChangesAreWritten) {
  WorkQueue q = open();
  // SQLite names the log after the database file with "-wal" added.
  const fs::path log = fs::path(path_.string() + "-wal");
  std::uintmax_t largest = 0;
  // 6 MiB in changes of a media row each (a preview's size), as adding and probing a folder makes.
  for (int i = 0; i < 400; ++i) {
    const std::string id = add(q, "/m/" + std::to_string(i) + ".png");
    // Each preview is 8000 random bytes as 16,000 hex digits, so 400 rounds write about 6.4
    // million bytes. The answer is the number of rows changed, which must be 1.
    ASSERT_EQ(execute_with_param(
                  q, "UPDATE media SET preview_data_url = hex(randomblob(8000)) WHERE id = ?1", id)
                  .value_or(-1),
              1);
    // Measured after each change, because the log may shrink again and its size at the end would
    // hide a peak.
    largest = std::max(largest, fs::file_size(log));
  }
  // At most 2 MiB of log while more than 4 MiB has reached the main file: the log is emptied into
  // the database as writing goes on, not only at the end.
  EXPECT_LE(largest, 2u << 20);
  EXPECT_GT(fs::file_size(path_), 4u << 20);
  // Copied into the database and cut to nothing, the log gives all of its space back.
  ASSERT_TRUE(q.db().checkpoint_truncate());
  EXPECT_EQ(fs::file_size(log), 0u);
}

// A store whose file cannot grow answers that it is out of space, and no other failure does, so
// that an open stopped by a full disk can name it.
TEST_F(StoreTest, AWriteRefusedForSpaceIsToldFromOtherFailures) {
  fs::create_directories(dir_);
  auto db = SqliteDb::open(dir_ / "small.sqlite3");
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE(db->execute("CREATE TABLE t(x)"));
  EXPECT_FALSE(db->out_of_space());
  // A missing table is a failure too, but it must not be taken for lack of space.
  EXPECT_FALSE(db->execute("INSERT INTO missing VALUES (1)"));
  EXPECT_FALSE(db->out_of_space());
  // The file may not grow past what it holds now, as on a disk with no space left.
  ASSERT_TRUE(db->execute("PRAGMA max_page_count = 2"));
  // 100,000 bytes cannot fit in two pages of the usual 4096 bytes, so the insert has to ask for
  // more and is refused.
  auto refused = db->execute("INSERT INTO t VALUES (randomblob(100000))");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "database or disk is full");
  EXPECT_TRUE(db->out_of_space());
}

TEST_F(StoreTest, ExecuteWithParamRunsOneStatementThatReturnsNoRows) {
  WorkQueue q = open();
  add(q, "/m/a.png");
  add(q, "/m/b.png");
  // A successful call gives the number of rows changed, here both entries.
  EXPECT_EQ(execute_with_param(q, "UPDATE media SET error = ?1", "x").value_or(-1), 2);
  struct Case {
    const char* sql;
    const char* error;
  };
  const Case refused[] = {
      {"SELECT path FROM media WHERE kind = ?1",
       "the statement returned rows where none were expected"},
      {"UPDATE media SET error = 'y'", "the statement takes 0 parameters, not 1"},
      {"UPDATE media SET error = ?1; DELETE FROM media", "more than one statement was given"},
  };
  for (const Case& c : refused) {
    auto result = execute_with_param(q, c.sql, "image");
    ASSERT_FALSE(result.has_value()) << c.sql;
    EXPECT_EQ(result.error().text(), c.error);
  }
  // Both rows still hold "x", so the refused statements did nothing. Had the first half of the
  // last one run, the error would now be "image"; had the second half, there would be no rows.
  EXPECT_EQ(int_of(q, "SELECT count(*) FROM media WHERE error = 'x'"), 2);
}

// The texts are what the store holds and the page reads; only the first four are active.
TEST(JobStatusTest, TextsRoundTripAndOnlyTheFirstFourAreActive) {
  struct Case {
    JobStatus status;
    const char* text;
    bool active;
    // Differs from active only for a queued job, which is still to be done but has not been given
    // to the engine.
    bool with_engine;
  };
  const Case cases[] = {
      {JobStatus::Queued, "queued", true, false},
      {JobStatus::Starting, "starting", true, true},
      {JobStatus::Running, "running", true, true},
      {JobStatus::Cancelling, "cancelling", true, true},
      {JobStatus::Cancelled, "cancelled", false, false},
      {JobStatus::Completed, "completed", false, false},
      {JobStatus::Failed, "failed", false, false},
      {JobStatus::Interrupted, "interrupted", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(job_status_text(c.status), c.text);
    EXPECT_EQ(job_status_from_text(c.text), c.status);
    EXPECT_EQ(is_active(c.status), c.active);
    EXPECT_EQ(is_with_engine(c.status), c.with_engine);
  }
  // The text has to match exactly: another letter case, a trailing space or empty text gives no
  // status and is not guessed at.
  for (const char* other : {"", "Queued", "done", "queued "})
    EXPECT_EQ(job_status_from_text(other), std::nullopt) << other;
}

TEST(StoreRecordsTest, MediaItemAndJobWriteEveryFieldInOrder) {
  // Filled by position, so a field moved in the struct shifts these values. The path contains
  // quotes to show that they are escaped in the output.
  MediaItem m{"m1", "/a \"b\".png", "a.png", "image", 640, 480, 0, 0.0, 1.5,
              "",   "pending",      "",      "",      "",  true};
  EXPECT_EQ(json::to_json(m),
            R"({"id":"m1","path":"/a \"b\".png","name":"a.png","kind":"image","width":640,)"
            R"("height":480,"frame_count":0,"fps":0.0,"duration_seconds":1.5,)"
            R"("preview_data_url":"","probe_status":"pending","hdr_format":"","audio_warning":"",)"
            R"("error":"","selected":true})");
  // The request is itself JSON but is written as a string under work_key, with its quotes escaped,
  // not as a nested object. Whole numbers in float fields keep a decimal, such as 100.0.
  Job j{"j1",     "m1", "a.png",       "image",         "completed", 100.0,
        "/o.png", "",   1700000000123, "{\"data\":{}}", 40.0,        3.0};
  EXPECT_EQ(json::to_json(j),
            R"({"id":"j1","media_id":"m1","media_name":"a.png","media_kind":"image",)"
            R"("status":"completed","progress":100.0,"output_path":"/o.png","error":"",)"
            R"("created_at":1700000000123,"work_key":"{\"data\":{}}","work_units":40.0,)"
            R"("elapsed_seconds":3.0})");
}

}  // namespace
}  // namespace brivane
