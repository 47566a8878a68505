/*
 * Starts the application for the relay and reports whether that worked. A launch first runs the
 * open command if enabled and waits for its exit status; when that is disabled or fails, control
 * falls through to a double fork that executes the program directly. Two small wrappers collect
 * the spawn settings and remember a failed setup step, so their user checks once before spawning.
 * In the fork path a close-on-exec pipe joins the processes: end of file means the exec happened,
 * while an errno in it means the start failed.
 */
#include "quarn/autofill/launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "quarn/base/unique_fd.h"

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
    // The two signal sets take effect only because the flags name them; without the flags the
    // child would inherit the relay's mask and ignored SIGPIPE.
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

// Collects descriptor changes that the spawned child carries out in the order they were added.
// After one failure ok_ stays false and later additions are skipped.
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

// In a forked child: async-signal-safe only.
void report_errno(int fd, int err) {
  ssize_t n;
  do {
    n = ::write(fd, &err, sizeof err);
  } while (n < 0 && errno == EINTR);
}

}  // namespace

SystemLauncher::SystemLauncher(SystemLauncherOptions options) : options_(std::move(options)) {}

bool SystemLauncher::launch() {
  if (options_.try_open_command && run_open_command()) return true;
  return start_executable();
}

bool SystemLauncher::run_open_command() {
  SpawnAttr attr;
  FileActions fa;
  fa.null_device(STDIN_FILENO, O_RDONLY);
  fa.dup(STDERR_FILENO, STDOUT_FILENO);
  if (!attr.ok() || !fa.ok()) return false;
  // argv needs writable char pointers, so the strings are copied into locals that live until the
  // spawn has returned.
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
  // A command killed by a signal or exiting with, say, 1 counts as failure, which lets launch() go
  // on to the executable.
  return r == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool SystemLauncher::start_executable() {
  auto exe = options_.executable ? options_.executable : current_executable_path();
  if (!exe) return false;
  // Everything the children need is made before the fork: after it, in a process that may have other
  // threads, only async-signal-safe calls are allowed.
  std::string path = exe->string();
  char* argv[] = {path.data(), nullptr};
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  UniqueFd status_read(ends[0]);
  UniqueFd status_write(ends[1]);
  // Kept clear of 0 to 2, which the child replaces with the null device.
  if (status_write.get() <= STDERR_FILENO) {
    // If the relay began with 0 to 2 closed, the write end could be 1, for example; it is then
    // duplicated to the lowest free number from 3 up. Left at 1, it would be overwritten by dup2,
    // and the relay would take the resulting end of file for success.
    status_write.reset(::fcntl(status_write.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (!status_write) return false;
  }
  sigset_t empty;
  sigemptyset(&empty);

  pid_t middle = ::fork();
  if (middle < 0) return false;
  if (middle == 0) {
    const int report = status_write.get();
    pid_t app = ::fork();
    if (app != 0) {
      if (app < 0) report_errno(report, errno);
      ::_exit(app < 0 ? 1 : 0);
    }
    ::setsid();
    // Ignored signals and the blocked mask survive an exec, so both are reset here.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0) {
      report_errno(report, errno);
      ::_exit(127);
    }
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(null_fd, fd);
    // When open returned 0, 1 or 2, that descriptor is itself one of the three streams and must
    // stay open.
    if (null_fd > STDERR_FILENO) ::close(null_fd);
    ::execve(path.c_str(), argv, environ);
    // Reached only when execve failed, since a successful one does not return.
    report_errno(report, errno);
    ::_exit(127);
  }

  // The relay's own write end must go before the read below, or end of file would never come and
  // the read would block forever.
  status_write.reset();
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(middle, &status, 0);
  } while (r < 0 && errno == EINTR);
  // End of file: the exec closed the last write end. An errno: the start failed.
  int err = 0;
  ssize_t n;
  do {
    n = ::read(status_read.get(), &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  return r == middle && WIFEXITED(status) && WEXITSTATUS(status) == 0 && n == 0;
}

std::optional<std::filesystem::path> current_executable_path() {
#if defined(__APPLE__)
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  // The first call only fills in the needed size, terminator included; the resize below cuts the
  // string at that terminator.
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
