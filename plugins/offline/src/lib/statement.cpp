/*
 * Runs one SQLite statement from preparation to finalization. A failed prepare or bind is kept in
 * error_ and later binds do nothing, so calls can be chained unchecked; the first step() then
 * reports the failure. Column readers are meant for the time after step() has answered true, while
 * exec() discards rows and runs to the end.
 */
#include "statement.h"

#include "quarn/base/utf8.h"

namespace quarn::offline::detail {

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) !=
      SQLITE_OK) {
    error_ = sqlite3_errmsg(db);
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::bind_text(int index, std::string_view text) {
  if (stmt_ == nullptr || !error_.empty()) return *this;
  // SQLITE_TRANSIENT makes SQLite copy the text, so the view may end before the first step.
  if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
      SQLITE_OK) {
    error_ = sqlite3_errmsg(db_);
  }
  ++bound_;
  return *this;
}

Statement& Statement::bind_null(int index) {
  if (stmt_ == nullptr || !error_.empty()) return *this;
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) error_ = sqlite3_errmsg(db_);
  ++bound_;
  return *this;
}

// The bytes are not copied (SQLITE_STATIC): they must stay alive and unchanged until the statement
// is done.
Statement& Statement::bind_blob(int index, const Bytes& bytes) {
  if (stmt_ == nullptr || !error_.empty()) return *this;
  // A null pointer would bind SQL NULL; an empty value must stay a zero-length BLOB.
  int rc = bytes.empty()
               ? sqlite3_bind_zeroblob(stmt_, index, 0)
               : sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_STATIC);
  if (rc != SQLITE_OK) error_ = sqlite3_errmsg(db_);
  ++bound_;
  return *this;
}

Statement& Statement::bind_int64(int index, std::int64_t value) {
  if (stmt_ == nullptr || !error_.empty()) return *this;
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) error_ = sqlite3_errmsg(db_);
  ++bound_;
  return *this;
}

Status Statement::check_before_first_step() {
  if (stmt_ == nullptr || !error_.empty()) return fail(error_);
  const int expected = sqlite3_bind_parameter_count(stmt_);
  // SQLite would quietly run with NULL for an unbound parameter. Bind calls are counted, and a
  // number repeated in the SQL counts once: the key listing uses ?2 three times but expects 2
  // binds.
  if (bound_ != expected) {
    return fail("wrong number of parameters: " + std::to_string(bound_) + " bound, " +
                std::to_string(expected) + " expected");
  }
  return {};
}

Result<bool> Statement::step() {
  if (!started_) {
    QUARN_TRY_STATUS(check_before_first_step());
    started_ = true;
  }
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(sqlite3_errmsg(db_));
}

int Statement::column_type(int col) const { return sqlite3_column_type(stmt_, col); }

Result<std::string> Statement::column_text(int col) const {
  // Checked before reading, since sqlite3_column_text would convert a number to text.
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) {
    return fail("column " + std::to_string(col) + " is not text");
  }
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  std::string text(p == nullptr ? "" : p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
  if (!is_valid_utf8(text)) return fail("column " + std::to_string(col) + " is not valid UTF-8");
  return text;
}

Result<std::int64_t> Statement::column_int64(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) {
    return fail("column " + std::to_string(col) + " is not an integer");
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, col));
}

// NULL and a zero-length blob both come back empty; store_get checks column_type first to tell
// them apart.
Bytes Statement::column_bytes(int col) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
  const int n = sqlite3_column_bytes(stmt_, col);
  if (p == nullptr || n <= 0) return {};
  return Bytes(p, p + n);
}

Result<std::int64_t> Statement::exec() {
  for (;;) {
    QUARN_TRY(const bool row, step());
    if (!row) break;
  }
  return static_cast<std::int64_t>(sqlite3_changes64(db_));
}

Status exec_plain(sqlite3* db, std::string_view sql) {
  Statement stmt(db, sql);
  QUARN_TRY_STATUS(stmt.exec());
  return {};
}

}  // namespace quarn::offline::detail
