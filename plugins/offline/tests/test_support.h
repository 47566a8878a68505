#pragma once
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "quarn/base/base64url.h"
#include "quarn/base/files.h"
#include "quarn/offline/record_store.h"

namespace quarn::offline::testing {

namespace fs = std::filesystem;

// A fresh folder under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A clock the test moves by hand.
struct ManualClock {
  std::atomic<std::uint64_t> now{1'000'000};
  Clock clock() {
    return [this] { return now.load(); };
  }
};

// System calls, except those a test tells to fail (errno values; 0 = pass through). Counts opens of
// files whose name ends with `count_suffix`.
class ScriptedFileOps : public FileOps {
 public:
  int fail_fsync = 0;
  int fail_rename = 0;
  int fail_write = 0;
  std::string count_suffix = "cache.sqlite";
  std::atomic<int> counted_opens{0};

  int open(const char* path, int flags, mode_t mode) override;
  ssize_t write(int fd, const void* data, size_t size) override;
  int fsync(int fd) override;
  int close(int fd) override;
  int rename(const char* from, const char* to) override;
  int unlink(const char* path) override;
};

Bytes pattern_bytes(std::size_t size, std::uint8_t seed = 7);
std::string read_file(const fs::path& path);
void write_file(const fs::path& path, const std::string& data);
unsigned mode_of(const fs::path& path);

// Runs SQL on the store's own connection (fixtures only); fails the test on error.
void exec_sql(const RecordStore& store, const std::string& sql);
// First column of every row, as text ("NULL" for SQL NULL).
std::vector<std::string> query_column(const RecordStore& store, const std::string& sql);

}  // namespace quarn::offline::testing
