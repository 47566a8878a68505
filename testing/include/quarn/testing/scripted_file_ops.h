#pragma once
// FileOps that passes every call to the system except the ones a test scripts to fail with an errno.
// A script can be limited to paths ending with a suffix (opens, renames and unlinks match on the
// path; writes, syncs, closes and fchmods on the path the descriptor was opened with).
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "quarn/base/files.h"
#include "quarn/testing/failure_script.h"

namespace quarn::testing {

class ScriptedFileOps : public FileOps {
 public:
  enum class Step { kOpen, kWrite, kFsync, kClose, kRename, kUnlink, kFchmod };

  // The next `times` matching calls of step fail with err (times < 0: all of them). A close that
  // fails still closes the descriptor, as the system call does.
  void fail(Step step, int err, int times = 1, std::string path_suffix = "");
  // Writes take at most this many bytes per call (0: no limit), to exercise short-write handling.
  void limit_writes(std::size_t max_bytes) { write_limit_ = max_bytes; }
  // How many calls of step were made (failed ones included).
  int calls(Step step) const;
  // The paths opened, in order.
  std::vector<std::string> opened_paths() const;

  int open(const char* path, int flags, mode_t mode) override;
  ssize_t write(int fd, const void* data, size_t size) override;
  int fsync(int fd) override;
  int close(int fd) override;
  int rename(const char* from, const char* to) override;
  int unlink(const char* path) override;
  int fchmod(int fd, mode_t mode) override;

 private:
  struct Rule {
    int err;
    std::string suffix;
  };
  bool should_fail(Step step, const std::string& path, int& err);
  std::string path_of(int fd) const;

  mutable std::mutex mu_;
  std::map<Step, std::vector<std::pair<Rule, int>>> rules_;
  std::map<Step, int> calls_;
  std::map<int, std::string> fd_paths_;
  std::vector<std::string> opened_;
  std::atomic<std::size_t> write_limit_{0};
};

}  // namespace quarn::testing
