#include "test_support.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace quarn::offline::testing {

TempDir::TempDir() {
  char tmpl[] = "/tmp/quarn-offline-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

int ScriptedFileOps::open(const char* path, int flags, mode_t mode) {
  const std::string p(path);
  if (p.size() >= count_suffix.size() &&
      p.compare(p.size() - count_suffix.size(), count_suffix.size(), count_suffix) == 0) {
    ++counted_opens;
  }
  return system_file_ops().open(path, flags, mode);
}

ssize_t ScriptedFileOps::write(int fd, const void* data, size_t size) {
  if (fail_write != 0) return errno = fail_write, -1;
  return system_file_ops().write(fd, data, size);
}

int ScriptedFileOps::fsync(int fd) {
  if (fail_fsync != 0) return errno = fail_fsync, -1;
  return system_file_ops().fsync(fd);
}

int ScriptedFileOps::close(int fd) { return system_file_ops().close(fd); }

int ScriptedFileOps::rename(const char* from, const char* to) {
  if (fail_rename != 0) return errno = fail_rename, -1;
  return system_file_ops().rename(from, to);
}

int ScriptedFileOps::unlink(const char* path) { return system_file_ops().unlink(path); }

Bytes pattern_bytes(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return out;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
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
  while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* text = sqlite3_column_text(stmt, 0);
    out.emplace_back(text == nullptr ? "NULL" : reinterpret_cast<const char*>(text));
  }
  sqlite3_finalize(stmt);
  return out;
}

}  // namespace quarn::offline::testing
