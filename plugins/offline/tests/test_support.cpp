/*
 * Makes the data and obstacles of the offline store tests and queries a store's database directly.
 * The SQL helpers borrow the store's own connection, so they need an open store and leave the
 * connection open. Checks here are non-fatal expectations: a failed one marks the test failed, but
 * the helper still returns.
 */
#include "test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quarn::offline::testing {

Bytes pattern_bytes(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x = x * 1103515245u + 12345u;
    // Bits 16 to 23 are taken because the lowest eight bits of this generator repeat every 256
    // steps.
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return out;
}

int count_ending_with(const std::vector<std::string>& paths, const std::string& suffix) {
  int n = 0;
  for (const auto& p : paths) {
    // The size check comes first, since the unsigned subtraction would wrap for a path shorter
    // than suffix.
    if (p.size() >= suffix.size() && p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0) ++n;
  }
  return n;
}

UniqueFd plant(const fs::path& path, Plant how, const fs::path& link_target) {
  std::error_code ec;
  fs::remove(path, ec);
  if (how == Plant::kLink) {
    fs::create_symlink(link_target, path);
    return UniqueFd();
  }
  EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
  if (how == Plant::kFifo) return UniqueFd();
  // Without O_NONBLOCK, opening the read end would wait here for a writer.
  UniqueFd reader(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  EXPECT_TRUE(reader) << path;
  return reader;
}

const char* plant_name(Plant how) {
  switch (how) {
    case Plant::kFifo: return "fifo";
    case Plant::kFifoWithReader: return "fifo with a reader";
    case Plant::kLink: return "link";
  }
  return "?";
}

void give_away(const fs::path& dir) {
  fs::create_directories(dir);
  EXPECT_EQ(::chown(dir.c_str(), 65534, 65534), 0) << dir;
  EXPECT_EQ(::chmod(dir.c_str(), 0777), 0) << dir;
}

void exec_sql(const RecordStore& store, const std::string& sql) {
  char* err = nullptr;
  const int rc = sqlite3_exec(store.conn(), sql.c_str(), nullptr, nullptr, &err);
  EXPECT_EQ(rc, SQLITE_OK) << (err != nullptr ? err : "") << " in " << sql;
  sqlite3_free(err);
}

std::vector<std::string> query_column(const RecordStore& store, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(store.conn(), sql.c_str(), -1, &stmt, nullptr), SQLITE_OK)
      << sqlite3_errmsg(store.conn());
  // A failed prepare leaves stmt null, which skips the loop and makes the finalize a no-op.
  while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* text = sqlite3_column_text(stmt, 0);
    out.emplace_back(text == nullptr ? "NULL" : reinterpret_cast<const char*>(text));
  }
  sqlite3_finalize(stmt);
  return out;
}

}  // namespace quarn::offline::testing
