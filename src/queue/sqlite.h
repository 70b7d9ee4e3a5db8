#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/app_error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace brivane {

class SqliteDb;

// One prepared statement, finalized with the object. Binding and reading report failures as
// Database errors; the column readers are strict: a value of another storage class is an
// error, never a silent zero or empty text.
class SqliteStatement {
 public:
  SqliteStatement(SqliteStatement&& other) noexcept;
  SqliteStatement& operator=(SqliteStatement&& other) noexcept;
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;
  ~SqliteStatement();

  // Parameters count from 1 (?1, ?2, ...).
  Status bind_text(int index, std::string_view text);
  Status bind_int64(int index, int64_t value);
  Status bind_double(int index, double value);
  int parameter_count() const;

  // Advances to the next row: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Runs a statement that returns no rows to its end; a row is an error.
  Status run();

  // Columns count from 0. Text must be stored as valid UTF-8 text; an integer must be stored
  // as an integer; a number may be stored as an integer or a real.
  Result<std::string> column_text(int index) const;
  // The same text without a copy; valid until the statement steps again or is finalized.
  Result<std::string_view> column_text_view(int index) const;
  Result<int64_t> column_int64(int index) const;
  Result<double> column_double(int index) const;
  // An integer from `low` to `high`.
  Result<int64_t> column_int64_in(int index, int64_t low, int64_t high) const;

 private:
  friend class SqliteDb;
  SqliteStatement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  AppError error() const;
  AppError wrong_type(int index) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// An explicit transaction ("BEGIN DEFERRED"); rolled back unless committed.
class SqliteTransaction {
 public:
  SqliteTransaction(SqliteTransaction&& other) noexcept;
  SqliteTransaction& operator=(SqliteTransaction&&) = delete;
  SqliteTransaction(const SqliteTransaction&) = delete;
  SqliteTransaction& operator=(const SqliteTransaction&) = delete;
  ~SqliteTransaction();

  Status commit();

 private:
  friend class SqliteDb;
  explicit SqliteTransaction(SqliteDb* db) : db_(db) {}

  SqliteDb* db_;
};

// A SQLite connection that reports every failure as a Database error with the store's text.
// Move-only; the connection closes with the object. Opened without SQLite's own mutex: the
// owner serialises every use.
class SqliteDb {
 public:
  // Read-write, created when missing, URI names allowed.
  static Result<SqliteDb> open(const std::filesystem::path& path);
  SqliteDb(SqliteDb&& other) noexcept;
  SqliteDb& operator=(SqliteDb&& other) noexcept;
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;
  ~SqliteDb();

  Status set_busy_timeout(int milliseconds);
  // Runs one or more statements that take no parameters; rows they return are discarded.
  Status execute(std::string_view sql);
  // Runs one statement that takes exactly one parameter, with `text` bound to ?1, and answers
  // the number of changed rows. A statement that returns rows is an error.
  Result<int64_t> execute_with_param(std::string_view sql, std::string_view text);

  // Prepares exactly one statement; text after it is an error.
  Result<SqliteStatement> prepare(std::string_view sql);
  Result<SqliteTransaction> begin();
  // Rows changed by the last finished INSERT, UPDATE or DELETE.
  int64_t changes() const;
  // Rows changed by every INSERT, UPDATE and DELETE this connection has finished since it
  // opened, whether or not their transaction was committed later.
  int64_t total_changes() const;
  // A number that differs from the last one this connection read whenever another connection
  // has committed to the main database in between ("PRAGMA data_version").
  Result<int64_t> data_version();
  // Whether an explicit transaction is open, so that what was just written may be rolled back.
  bool in_transaction() const;

  // Copies the whole write-ahead log into the database and truncates the log. A checkpoint
  // that could not finish (another connection still reads an older snapshot) is an error.
  Status checkpoint_truncate();
  // Whether the last failure came from a full disk: SQLite's own code for it, or the system's
  // ENOSPC under another code (a shared-memory file that could not grow is "disk I/O error").
  bool out_of_space() const;
  // Closes the connection now and reports a failure to do so; the object is empty afterwards
  // either way.
  Status close();

  sqlite3* handle() const { return db_; }

 private:
  explicit SqliteDb(sqlite3* db) : db_(db) {}
  AppError error() const;

  sqlite3* db_ = nullptr;
};

}  // namespace brivane
