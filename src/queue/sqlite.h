#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/app_error.h"

struct sqlite3;

namespace brivane {

// A SQLite connection that reports every failure as a Database error with the store's text.
// Move-only; the connection closes with the object.
class SqliteDb {
 public:
  static Result<SqliteDb> open(const std::filesystem::path& path);
  SqliteDb(SqliteDb&& other) noexcept;
  SqliteDb& operator=(SqliteDb&& other) noexcept;
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;
  ~SqliteDb();

  Status set_busy_timeout(int milliseconds);
  // Runs one or more statements that take no parameters and return no rows.
  Status execute(std::string_view sql);
  // Runs one statement with one text bound to parameter 1; answers the number of changed rows.
  Result<int64_t> execute_with_param(std::string_view sql, std::string_view text);

  sqlite3* handle() const { return db_; }

 private:
  explicit SqliteDb(sqlite3* db) : db_(db) {}
  AppError error() const;

  sqlite3* db_ = nullptr;
};

}  // namespace brivane
