#include "queue/sqlite.h"

#include <utility>

#include <sqlite3.h>

namespace brivane {

Result<SqliteDb> SqliteDb::open(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    AppError e = AppError::database(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close(db);
    return fail(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  return SqliteDb(db);
}

SqliteDb::SqliteDb(SqliteDb&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

SqliteDb& SqliteDb::operator=(SqliteDb&& other) noexcept {
  if (this != &other) {
    sqlite3_close(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

SqliteDb::~SqliteDb() { sqlite3_close(db_); }

AppError SqliteDb::error() const { return AppError::database(sqlite3_errmsg(db_)); }

Status SqliteDb::set_busy_timeout(int milliseconds) {
  if (sqlite3_busy_timeout(db_, milliseconds) != SQLITE_OK) return fail(error());
  return {};
}

Status SqliteDb::execute(std::string_view sql) {
  std::string text(sql);
  char* message = nullptr;
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    AppError e = AppError::database(message ? message : sqlite3_errmsg(db_));
    sqlite3_free(message);
    return fail(std::move(e));
  }
  return {};
}

Result<int64_t> SqliteDb::execute_with_param(std::string_view sql, std::string_view text) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
      SQLITE_OK)
    return fail(error());
  int rc = sqlite3_bind_text(stmt, 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  if (rc == SQLITE_OK) {
    do rc = sqlite3_step(stmt);
    while (rc == SQLITE_ROW);
  }
  if (rc != SQLITE_DONE) {
    AppError e = error();
    sqlite3_finalize(stmt);
    return fail(std::move(e));
  }
  sqlite3_finalize(stmt);
  return static_cast<int64_t>(sqlite3_changes64(db_));
}

}  // namespace brivane
