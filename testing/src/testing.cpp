/*
 * Helpers for tests that touch the real system: temporary folders, whole-file reads and writes,
 * environment variables restored at scope end, and a count of named threads. The file helpers
 * report trouble as a non-fatal test failure and carry on. ScriptedFileOps passes file calls to
 * the system's own unless a rule set with fail() matches; its counts, rules and descriptor-to-path
 * table are shared under mu_, which is not held during the real call.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "quarn/testing/files.h"
#include "quarn/testing/scoped_env.h"
#include "quarn/testing/scripted_file_ops.h"
#include "quarn/testing/temp_dir.h"
#include "quarn/testing/threads.h"

namespace quarn::testing {
namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix) {
  std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed: " << std::strerror(errno);
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests make folders unreadable on purpose; give the owner its rights back before removing.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // The rights come back when a folder is visited, before increment() opens it to go deeper.
    // Links are left out because chmod() follows them and would change a target that may lie
    // outside.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  fs::remove_all(path_, ec);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& path, const std::string& text) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closed before the check, so that an error in the last flush is seen as well.
  out.close();
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    ADD_FAILURE() << "cannot stat " << path;
    return 0;
  }
  // Drops the file type and keeps the permission and set-id bits: 0100600 becomes 0600.
  return st.st_mode & 07777;
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // A variable that was not set leaves previous_ empty, so the destructor removes it rather than
  // setting it to an empty string.
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

void ScriptedFileOps::fail(Step step, int err, int times, std::string path_suffix) {
  std::lock_guard lock(mu_);
  rules_[step].push_back({Rule{err, std::move(path_suffix)}, times});
}

int ScriptedFileOps::calls(Step step) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find(step);
  return it == calls_.end() ? 0 : it->second;
}

std::vector<std::string> ScriptedFileOps::opened_paths() const {
  std::lock_guard lock(mu_);
  return opened_;
}

std::string ScriptedFileOps::path_of(int fd) const {
  auto it = fd_paths_.find(fd);
  return it == fd_paths_.end() ? std::string() : it->second;
}

// The caller holds mu_. Each call is counted, failing or not. The first rule whose suffix ends the
// path wins, and an empty suffix fits any path: ".tmp" fits "/a/b.tmp" but not "/a/b".
bool ScriptedFileOps::should_fail(Step step, const std::string& path, int& err) {
  ++calls_[step];
  auto it = rules_.find(step);
  if (it == rules_.end()) return false;
  for (auto rule = it->second.begin(); rule != it->second.end(); ++rule) {
    const auto& suffix = rule->first.suffix;
    if (!suffix.empty() && (path.size() < suffix.size() || path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0)) {
      continue;
    }
    err = rule->first.err;
    // A positive count is used up and its rule removed at 0; with 0 or less from the start the
    // rule stays for good. The erase ends the use of the iterator, so the return must follow.
    if (rule->second > 0 && --rule->second == 0) it->second.erase(rule);
    return true;
  }
  return false;
}

int ScriptedFileOps::open(const char* path, int flags, mode_t mode) {
  int err = 0;
  {
    std::lock_guard lock(mu_);
    // Noted before the rules are asked, so opened_paths() also lists attempts that failed.
    opened_.emplace_back(path);
    if (should_fail(Step::kOpen, path, err)) return errno = err, -1;
  }
  const int fd = system_file_ops().open(path, flags, mode);
  if (fd >= 0) {
    std::lock_guard lock(mu_);
    fd_paths_[fd] = path;
  }
  return fd;
}

ssize_t ScriptedFileOps::write(int fd, const void* data, size_t size) {
  int err = 0;
  {
    std::lock_guard lock(mu_);
    if (should_fail(Step::kWrite, path_of(fd), err)) return errno = err, -1;
  }
  const std::size_t limit = write_limit_.load();
  // Forces short writes: with a limit of 3, a write of 10 bytes passes on 3. A limit of 0 means
  // none.
  if (limit != 0 && size > limit) size = limit;
  return system_file_ops().write(fd, data, size);
}

int ScriptedFileOps::fsync(int fd) {
  int err = 0;
  {
    std::lock_guard lock(mu_);
    if (should_fail(Step::kFsync, path_of(fd), err)) return errno = err, -1;
  }
  return system_file_ops().fsync(fd);
}

int ScriptedFileOps::close(int fd) {
  int err = 0;
  bool failed;
  {
    std::lock_guard lock(mu_);
    failed = should_fail(Step::kClose, path_of(fd), err);
    // Forgotten before the real close: afterwards another thread's open() may get the same number,
    // and its new entry would be erased. The descriptor is closed even when a failure is scripted,
    // so none leaks.
    fd_paths_.erase(fd);
  }
  const int rc = system_file_ops().close(fd);
  if (failed) return errno = err, -1;
  return rc;
}

int ScriptedFileOps::rename(const char* from, const char* to) {
  int err = 0;
  {
    std::lock_guard lock(mu_);
    // Rules for a rename match the destination, not the source.
    if (should_fail(Step::kRename, to, err)) return errno = err, -1;
  }
  return system_file_ops().rename(from, to);
}

int ScriptedFileOps::unlink(const char* path) {
  int err = 0;
  {
    std::lock_guard lock(mu_);
    if (should_fail(Step::kUnlink, path, err)) return errno = err, -1;
  }
  return system_file_ops().unlink(path);
}

int ScriptedFileOps::fchmod(int fd, mode_t mode) {
  int err = 0;
  {
    std::lock_guard lock(mu_);
    if (should_fail(Step::kFchmod, path_of(fd), err)) return errno = err, -1;
  }
  return system_file_ops().fchmod(fd, mode);
}

int threads_named(const std::string& name) {
  int n = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    // A thread that ends during the walk has no readable comm file any more and is not counted.
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

}  // namespace quarn::testing
