#include "quarn/autofill/launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

extern char** environ;

namespace quarn::autofill {
namespace {

// Spawn attributes shared by both children: default SIGPIPE (we ignore it, they should not inherit
// that) and an empty signal mask.
class SpawnAttr {
 public:
  SpawnAttr() {
    ok_ = posix_spawnattr_init(&attr_) == 0;
    if (!ok_) return;
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigset_t empty;
    sigemptyset(&empty);
    ok_ = posix_spawnattr_setsigdefault(&attr_, &defaults) == 0 &&
          posix_spawnattr_setsigmask(&attr_, &empty) == 0 &&
          posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) == 0;
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  bool ok() const { return ok_; }
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  bool ok_ = false;
};

class FileActions {
 public:
  FileActions() { ok_ = posix_spawn_file_actions_init(&fa_) == 0; }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  void null_device(int fd, int flags) {
    ok_ = ok_ && posix_spawn_file_actions_addopen(&fa_, fd, "/dev/null", flags, 0) == 0;
  }
  void dup(int from, int to) { ok_ = ok_ && posix_spawn_file_actions_adddup2(&fa_, from, to) == 0; }
  bool ok() const { return ok_; }
  const posix_spawn_file_actions_t* get() const { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
  bool ok_ = false;
};

}  // namespace

SystemLauncher::SystemLauncher(SystemLauncherOptions options) : options_(std::move(options)) {}

bool SystemLauncher::launch() {
  reap_finished();
  if (options_.try_open_command && run_open_command()) return true;
  return start_executable();
}

bool SystemLauncher::run_open_command() {
  SpawnAttr attr;
  FileActions fa;
  fa.null_device(STDIN_FILENO, O_RDONLY);
  fa.dup(STDERR_FILENO, STDOUT_FILENO);
  if (!attr.ok() || !fa.ok()) return false;
  std::string cmd = options_.open_command;
  std::string flag = "-b";
  std::string bundle = options_.bundle_id;
  char* argv[] = {cmd.data(), flag.data(), bundle.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawnp(&pid, cmd.c_str(), fa.get(), attr.get(), argv, environ) != 0) return false;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  return r == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool SystemLauncher::start_executable() {
  auto exe = options_.executable ? options_.executable : current_executable_path();
  if (!exe) return false;
  SpawnAttr attr;
  FileActions fa;
  fa.null_device(STDIN_FILENO, O_RDONLY);
  fa.null_device(STDOUT_FILENO, O_WRONLY);
  fa.null_device(STDERR_FILENO, O_WRONLY);
  if (!attr.ok() || !fa.ok()) return false;
  std::string path = exe->string();
  char* argv[] = {path.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, path.c_str(), fa.get(), attr.get(), argv, environ) != 0) return false;
  // Not waited for; collected at a later launch so finished children do not pile up as zombies.
  started_.push_back(pid);
  return true;
}

void SystemLauncher::reap_finished() {
  std::erase_if(started_, [](pid_t pid) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
  });
}

std::optional<std::filesystem::path> current_executable_path() {
#if defined(__APPLE__)
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return std::nullopt;
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  std::error_code ec;
  auto path = std::filesystem::canonical(buf, ec);
  if (ec) return std::filesystem::path(buf);
  return path;
#else
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
#endif
}

}  // namespace quarn::autofill
