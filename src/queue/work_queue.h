#pragma once

// Placeholder until the job store lands: the connection and the two lists the snapshot reads.
#include <filesystem>
#include <string>
#include <vector>

#include "base/app_error.h"
#include "json/record.h"
#include "queue/sqlite.h"

namespace brivane {

struct MediaItem {};
struct Job {
  std::string status;
};

constexpr auto json_record(json::Tag<MediaItem>) { return json::record<MediaItem>("MediaItem"); }
constexpr auto json_record(json::Tag<Job>) {
  return json::record<Job>("Job", json::field("status", &Job::status));
}

// The job store's connection.
class WorkQueue {
 public:
  explicit WorkQueue(SqliteDb db) : db_(std::move(db)) {}
  SqliteDb& db() { return db_; }

 private:
  SqliteDb db_;
};

inline Result<WorkQueue> open_work_queue(const std::filesystem::path& path) {
  TRY_ASSIGN(auto db, SqliteDb::open(path));
  TRY(db.execute("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;"));
  return WorkQueue(std::move(db));
}

inline Result<std::vector<MediaItem>> list_media(WorkQueue&) { return std::vector<MediaItem>{}; }
inline Result<std::vector<Job>> list_jobs(WorkQueue&) { return std::vector<Job>{}; }

}  // namespace brivane
