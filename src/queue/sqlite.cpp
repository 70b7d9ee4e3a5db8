/*
 * Wraps a SQLite connection, its prepared statements and its transactions in owners that can be
 * moved but not copied, and turns SQLite failure codes into AppError values that carry SQLite's
 * message. The connection prepares a statement, parameters are bound, step() moves to a row, and
 * the column readers check the stored type before they read the value. Statements and transactions
 * keep a plain pointer to their connection, so it has to outlive them. A transaction points at the
 * SqliteDb object itself, which therefore must not be moved while the transaction is open.
 */
#include "queue/sqlite.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <sqlite3.h>

#include "base/utf8.h"

namespace brivane {

namespace {

std::string_view storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

// True for empty text as well, so a statement with nothing after it passes the check in prepare().
// An SQL comment counts as content: "SELECT 1; -- x" is refused.
bool only_space(std::string_view text) {
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  return true;
}

}  // namespace

// --- SqliteStatement ---

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
  if (this != &other) {
    // The old statement is finalized before its handle is overwritten, or it would leak and keep
    // its connection from closing. Finalizing null does nothing, so a moved-from target works too.
    sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

SqliteStatement::~SqliteStatement() {
  sqlite3_finalize(stmt_);
}

// sqlite3_errmsg describes the connection's most recent failed call, so this has to run before
// anything else uses the connection.
AppError SqliteStatement::error() const {
  return AppError::database(sqlite3_errmsg(db_));
}

AppError SqliteStatement::wrong_type(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return AppError::database(fmt::format("Invalid column type {} at index: {}, name: {}",
                                        storage_class_name(sqlite3_column_type(stmt_, index)),
                                        index, name ? name : ""));
}

Status SqliteStatement::bind_text(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so `text` need only live through this call. The
  // length is passed, so no terminating zero is needed.
  if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
      SQLITE_OK)
    return fail(error());
  return {};
}

Status SqliteStatement::bind_int64(int index, int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return fail(error());
  return {};
}

Status SqliteStatement::bind_double(int index, double value) {
  if (sqlite3_bind_double(stmt_, index, value) != SQLITE_OK) return fail(error());
  return {};
}

int SqliteStatement::parameter_count() const {
  return sqlite3_bind_parameter_count(stmt_);
}

Result<bool> SqliteStatement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(error());
}

// One step is enough, because a statement without result rows runs to its end in the first one. A
// row, as from a SELECT or a RETURNING clause, is refused.
Status SqliteStatement::run() {
  TRY_ASSIGN(bool row, step());
  if (row) return fail(AppError::database("the statement returned rows where none were expected"));
  return {};
}

Result<std::string> SqliteStatement::column_text(int index) const {
  TRY_ASSIGN(std::string_view text, column_text_view(index));
  return std::string(text);
}

Result<std::string_view> SqliteStatement::column_text_view(int index) const {
  // The type is asked first: sqlite3_column_text may convert the value, after which its type is no
  // longer defined.
  if (sqlite3_column_type(stmt_, index) != SQLITE_TEXT) return fail(wrong_type(index));
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  const std::string_view text(bytes ? bytes : "",
                              static_cast<size_t>(sqlite3_column_bytes(stmt_, index)));
  // SQLite stores text bytes without checking their encoding, so a TEXT value can still hold
  // invalid UTF-8.
  if (!is_valid_utf8(text)) {
    const char* name = sqlite3_column_name(stmt_, index);
    return fail(AppError::database(
        fmt::format("Invalid UTF-8 text at index: {}, name: {}", index, name ? name : "")));
  }
  return text;
}

Result<int64_t> SqliteStatement::column_int64(int index) const {
  // Without this check SQLite would convert: the text 'abc' and NULL would read as 0, and the real
  // 2.7 as 2.
  if (sqlite3_column_type(stmt_, index) != SQLITE_INTEGER) return fail(wrong_type(index));
  return static_cast<int64_t>(sqlite3_column_int64(stmt_, index));
}

Result<double> SqliteStatement::column_double(int index) const {
  const int type = sqlite3_column_type(stmt_, index);
  // A stored integer 5 reads as 5.0; beyond 2^53 the conversion may round.
  if (type == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(stmt_, index));
  if (type != SQLITE_FLOAT) return fail(wrong_type(index));
  return sqlite3_column_double(stmt_, index);
}

Result<int64_t> SqliteStatement::column_int64_in(int index, int64_t low, int64_t high) const {
  TRY_ASSIGN(int64_t value, column_int64(index));
  // Both ends are allowed. With 0 and 4294967295, the values -1 and 4294967296 are refused, so a
  // caller can then cast to uint32_t without loss.
  if (value < low || value > high)
    return fail(
        AppError::database(fmt::format("Integer {} out of range at index {}", value, index)));
  return value;
}

// --- SqliteTransaction ---

SqliteTransaction::SqliteTransaction(SqliteTransaction&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)) {}

// A committed or moved-from transaction has a null db_, so nothing is rolled back for it.
SqliteTransaction::~SqliteTransaction() {
  // Nothing to report from here: a failed rollback leaves SQLite to undo the transaction
  // when the connection next needs the lock or closes.
  if (db_) (void)db_->execute("ROLLBACK");
}

Status SqliteTransaction::commit() {
  TRY(db_->execute("COMMIT"));
  // Cleared only once COMMIT has succeeded. When it fails, TRY returns first and the destructor
  // still rolls back.
  db_ = nullptr;
  return {};
}

// --- SqliteDb ---

Result<SqliteDb> SqliteDb::open(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(
      path.c_str(), &db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  // A failed open usually still hands back a handle, which holds the message and has to be closed.
  // Null means SQLite could not allocate one, so the text comes from the code instead.
  if (rc != SQLITE_OK) {
    AppError e = AppError::database(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close(db);
    return fail(std::move(e));
  }
  // Failure codes may now carry detail above their low 8 bits, so comparing one with a primary
  // code needs a mask. SQLITE_OK, SQLITE_ROW and SQLITE_DONE are unchanged.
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

SqliteDb::~SqliteDb() {
  // sqlite3_close refuses a connection that still has unfinalized statements, so statements made
  // from this object have to be destroyed before it.
  sqlite3_close(db_);
}

AppError SqliteDb::error() const {
  return AppError::database(sqlite3_errmsg(db_));
}

Status SqliteDb::set_busy_timeout(int milliseconds) {
  if (sqlite3_busy_timeout(db_, milliseconds) != SQLITE_OK) return fail(error());
  return {};
}

// Statements run in order up to the first failure; those before it keep their effect unless a
// transaction encloses them.
Status SqliteDb::execute(std::string_view sql) {
  // sqlite3_exec needs a terminating zero, which a string_view does not promise.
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
  TRY_ASSIGN(auto stmt, prepare(sql));
  // SQLite reports the highest parameter index: ?1 used twice counts as 1 and passes, while ?2
  // alone counts as 2 and is refused.
  if (stmt.parameter_count() != 1) {
    return fail(AppError::database(
        fmt::format("the statement takes {} parameters, not 1", stmt.parameter_count())));
  }
  TRY(stmt.bind_text(1, text));
  TRY(stmt.run());
  // A statement other than INSERT, UPDATE or DELETE leaves the count of an earlier one in place,
  // so the answer has meaning for those three only.
  return changes();
}

Result<SqliteStatement> SqliteDb::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail) != SQLITE_OK)
    return fail(error());
  // Owned before the checks below, so that their error returns finalize it. When preparing fails,
  // SQLite leaves `stmt` null and there is nothing to finalize.
  SqliteStatement statement(db_, stmt);
  // Empty text or a lone comment prepares without an error but gives no statement.
  if (!stmt) return fail(AppError::database("no statement was given"));
  // `tail` points just past the first statement: for "SELECT 1; SELECT 2" the rest is " SELECT 2",
  // which is refused.
  if (!only_space(sql.substr(static_cast<size_t>(tail - sql.data()))))
    return fail(AppError::database("more than one statement was given"));
  return statement;
}

Result<SqliteTransaction> SqliteDb::begin() {
  // A deferred transaction takes no lock until its first read or write, so a busy error can come
  // from a later statement. Inside an open transaction BEGIN fails, and the outer one is left
  // alone.
  TRY(execute("BEGIN DEFERRED"));
  return SqliteTransaction(this);
}

int64_t SqliteDb::changes() const {
  return sqlite3_changes64(db_);
}

int64_t SqliteDb::total_changes() const {
  return sqlite3_total_changes64(db_);
}

Result<int64_t> SqliteDb::data_version() {
  TRY_ASSIGN(auto stmt, prepare("PRAGMA data_version"));
  TRY_ASSIGN(bool row, stmt.step());
  if (!row) return fail(AppError::database("Query returned no rows"));
  return stmt.column_int64(0);
}

bool SqliteDb::in_transaction() const {
  // Autocommit is off from BEGIN until COMMIT or ROLLBACK. SQLite can also roll back by itself
  // after some errors, and this then answers false.
  return sqlite3_get_autocommit(db_) == 0;
}

Status SqliteDb::checkpoint_truncate() {
  // Equal counts pass below, including 0 and 0 after a complete truncation; 40 frames copied out
  // of 100 is an error.
  int log_frames = -1;
  int copied_frames = -1;
  if (sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log_frames,
                                &copied_frames) != SQLITE_OK)
    return fail(error());
  // -1 and -1: the database is not in WAL mode, so there is no log to copy.
  if (copied_frames < log_frames) {
    return fail(AppError::database(fmt::format("checkpoint incomplete: {} of {} log frames copied",
                                               copied_frames, log_frames)));
  }
  return {};
}

bool SqliteDb::out_of_space() const {
  if (!db_) return false;
  // The mask leaves the primary code. A shared-memory file that cannot grow gives 4874, and 4874 &
  // 0xff is 10, an I/O error rather than SQLITE_FULL, so the system's errno is asked as well.
  return (sqlite3_extended_errcode(db_) & 0xff) == SQLITE_FULL ||
         sqlite3_system_errno(db_) == ENOSPC;
}

Status SqliteDb::close() {
  // Emptied first, so the destructor has nothing left to close and a second call succeeds without
  // doing anything.
  sqlite3* db = std::exchange(db_, nullptr);
  if (!db || sqlite3_close(db) == SQLITE_OK) return {};
  // Read before sqlite3_close_v2, after which the handle must not be used.
  AppError e = AppError::database(sqlite3_errmsg(db));
  // Still open (a statement was left unfinalized): let SQLite free it once that is done.
  sqlite3_close_v2(db);
  return fail(std::move(e));
}

}  // namespace brivane
