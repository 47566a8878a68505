#pragma once
// A prepared statement that lives for one call: prepared, bound, stepped, finalized on scope exit.
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quarn/base/base64url.h"
#include "quarn/base/result.h"

namespace quarn::offline::detail {

class Statement {
 public:
  // Prepares sql; on failure ok() is false and error() holds SQLite's message.
  Statement(sqlite3* db, std::string_view sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  const std::string& error() const { return error_; }

  // Each bind records a failure in error(); the first failure wins.
  Statement& bind_text(int index, std::string_view text);
  Statement& bind_null(int index);
  Statement& bind_blob(int index, const Bytes& bytes);
  Statement& bind_int64(int index, std::int64_t value);

  // Steps once. Answers true for a row, false when done; a failure (or a bind failure, or a
  // parameter count that differs from the values bound) is answered as SQLite's message.
  Result<bool> step();

  // Column readers for the current row.
  int column_type(int col) const;
  Result<std::string> column_text(int col) const;  // must be TEXT holding valid UTF-8
  Result<std::int64_t> column_int64(int col) const;  // must be INTEGER
  Bytes column_bytes(int col) const;

  // Steps to completion, answering the number of rows changed.
  Result<std::int64_t> exec();

 private:
  Status check_before_first_step();

  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  std::string error_;
  int bound_ = 0;
  bool started_ = false;
};

// Runs a statement without parameters and rows.
Status exec_plain(sqlite3* db, std::string_view sql);

}  // namespace quarn::offline::detail
