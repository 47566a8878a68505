/*
 * Runs a child program with fork and execve and turns its pipes and exit status into an Outcome.
 * start() prepares arguments, environment and descriptors in the parent, forks, and learns over a
 * close-on-exec report pipe whether the exec worked. wait() and read_line() share one engine:
 * pump() polls, feeds standard input and appends output to out_text_ and err_text_. reaped_ guards
 * the pid: once it is set, no signal is sent and no second wait succeeds. read_line() belongs
 * before wait(), which hands over the collected text and closes the pipes.
 */
#include "quarn/testing/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "quarn/base/files.h"

extern char** environ;

namespace quarn::testing {
namespace {

using Clock = std::chrono::steady_clock;

// While the child runs, poll in slices: a child that exits while something it started still holds
// its pipes must not keep us waiting for their end.
constexpr std::chrono::milliseconds kSlice{20};

// A folder's x bit means that it may be entered, so access() alone would accept one; hence the
// regular-file test.
bool executable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Looked up in the parent, on our PATH (as posix_spawnp does), so a missing program is an error of
// start() rather than an exit code of 127.
std::optional<std::string> find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return executable(name) ? std::optional(name) : std::nullopt;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    // An empty entry means the current directory: ":/bin" tries "./name" and then "/bin/name".
    if (dir.empty()) dir = ".";
    if (std::string candidate = dir + "/" + name; executable(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

// The map holds each name once, so an override replaces the inherited value instead of adding a
// second entry for the same variable. The result is sorted by name.
std::vector<std::string> child_environment(const Subprocess::Options& options) {
  std::map<std::string, std::string> vars;
  if (options.inherit_env) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string_view entry(*e);
      const auto eq = entry.find('=');
      if (eq == std::string_view::npos) continue;
      // Split at the first '=' only: "A=b=c" is A with the value "b=c". emplace keeps the earlier
      // entry when a name comes twice.
      vars.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
  }
  for (const auto& [name, value] : options.env) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

// Builds the null-terminated array execve() takes. The pointers reach into `strings`, which must
// neither change nor go away while the array is in use.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Only our end of the pipe changes: the two ends are separate open files, so the child's stream
// still blocks as usual.
void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Writes to a pipe whose reader may be gone without taking this process down with SIGPIPE.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_set, old_mask, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  sigpending(&pending);
  // Standard signals do not queue, so a SIGPIPE that was pending before the write cannot be told
  // from ours. It is then left alone rather than swallowed.
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  const ssize_t n = ::write(fd, data, size);
  const int saved = errno;
  // The failed write raised a SIGPIPE that waits because it is blocked. It is taken off here,
  // without sleeping, before the old mask comes back and lets it through.
  if (n < 0 && saved == EPIPE && !was_pending) {
    const timespec zero{};
    ::sigtimedwait(&pipe_set, nullptr, &zero);
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = saved;
  return n;
}

// Reads what the pipe holds now; closes it at its end.
void read_available(UniqueFd& fd, std::string& into) {
  char buffer[65536];
  // Needs a non-blocking descriptor: the loop leaves on EAGAIN, where a blocking read would hang
  // as long as any writer keeps the pipe open.
  while (fd) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;
    } else {
      fd.reset();
    }
  }
}

std::string ms_text(std::chrono::milliseconds ms) { return std::to_string(ms.count()) + " ms"; }

}  // namespace

std::string Subprocess::Outcome::describe() const {
  std::string text;
  // Tested first: a child killed for its time-out carries a signal as well, which would read like
  // a kill from elsewhere.
  if (timed_out) {
    text = "timed out and was killed";
  } else if (signal != 0) {
    text = std::string("ended by signal ") + std::to_string(signal) + " (" + ::strsignal(signal) + ")";
  } else {
    text = "exit code " + std::to_string(exit_code);
  }
  if (!err.empty()) text += "; standard error: " + err;
  return text;
}

Result<Subprocess> Subprocess::start(Options options) {
  if (options.argv.empty()) return fail("no program to run");
  const std::string& name = options.argv[0];
  const auto program = find_program(name);
  if (!program) return fail("cannot start " + name + ": no such program");

  // Everything the child needs is made before fork: after it, only async-signal-safe calls.
  std::vector<std::string> args = options.argv;
  std::vector<std::string> env = child_environment(options);
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp = pointers(env);

  UniqueFd dev_null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!dev_null) return fail("cannot open /dev/null: " + os_error_text(errno));
  // These descriptors are close-on-exec, so the originals do not reach the program; dup2() gives
  // it copies without that flag. The report pipe relies on it too: a successful exec is what
  // closes the child's end.
  int report[2], in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  if (::pipe2(report, O_CLOEXEC) != 0) return fail("cannot make a pipe: " + os_error_text(errno));
  UniqueFd report_read(report[0]), report_write(report[1]);
  UniqueFd in_read, in_write, out_read, out_write, err_read, err_write;
  if (options.stdin_text || options.pipe_stdin) {
    if (::pipe2(in, O_CLOEXEC) != 0) return fail("cannot make a pipe: " + os_error_text(errno));
    in_read.reset(in[0]);
    in_write.reset(in[1]);
  }
  const auto piped = [](Output o) { return o == Output::kCapture || o == Output::kPipe; };
  if (piped(options.out)) {
    if (::pipe2(out, O_CLOEXEC) != 0) return fail("cannot make a pipe: " + os_error_text(errno));
    out_read.reset(out[0]);
    out_write.reset(out[1]);
  }
  if (piped(options.err)) {
    if (::pipe2(err, O_CLOEXEC) != 0) return fail("cannot make a pipe: " + os_error_text(errno));
    err_read.reset(err[0]);
    err_write.reset(err[1]);
  }
  UniqueFd file;
  if (options.out == Output::kFile || options.err == Output::kFile) {
    if (options.output_file.empty()) return fail("cannot start " + name + ": no output file given");
    // Opened once for both streams, so they share one file offset. Two separate opens would write
    // over each other's text.
    file.reset(::open(options.output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!file) return fail("cannot open " + options.output_file.string() + ": " + os_error_text(errno));
  }
  const int child_in = in_read ? in_read.get() : dev_null.get();
  const auto child_fd = [&](Output o, const UniqueFd& pipe_end) {
    // -1 stands for kInherit: the child then skips the dup2() and keeps our stream.
    return piped(o) ? pipe_end.get() : o == Output::kDiscard ? dev_null.get() : o == Output::kFile ? file.get() : -1;
  };
  const int child_out = child_fd(options.out, out_write);
  const int child_err = child_fd(options.err, err_write);
  const char* cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();
  const pid_t parent = ::getpid();
  const bool die_with_parent = options.die_with_parent;
  const int report_fd = report_write.get();

  const pid_t pid = ::fork();
  if (pid < 0) return fail("cannot start " + name + ": " + os_error_text(errno));
  if (pid == 0) {
    ::setpgid(0, 0);
    if (die_with_parent) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The death signal covers only a parent that ends after prctl(). If ours went before that,
      // the child already has another parent and must stop by itself.
      if (::getppid() != parent) ::_exit(127);
    }
    // A test program may ignore or block signals (SIGPIPE above all); the child starts clean.
    struct sigaction plain {};
    // An exec resets handlers to the default but leaves ignored signals ignored, so each is reset
    // by hand. The calls for SIGKILL and SIGSTOP fail, which does no harm.
    plain.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &plain, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::dup2(child_in, 0) < 0 || (child_out >= 0 && ::dup2(child_out, 1) < 0) ||
        (child_err >= 0 && ::dup2(child_err, 2) < 0) || (cwd != nullptr && ::chdir(cwd) != 0)) {
      const int e = errno;
      (void)!::write(report_fd, &e, sizeof e);
      ::_exit(127);
    }
    ::execve(program->c_str(), argv.data(), envp.data());
    const int e = errno;
    (void)!::write(report_fd, &e, sizeof e);
    ::_exit(127);
  }

  // The report pipe closes on a successful exec; an errno on it means the program never ran.
  report_write.reset();
  // These ends are the child's now. If we kept a write end, the output would never reach its end;
  // if we kept the read end, writing to a child that is gone would never give EPIPE.
  in_read.reset();
  out_write.reset();
  err_write.reset();
  int exec_errno = 0;
  ssize_t got;
  do {
    // Blocks until the child execs or gives up. Its setpgid() is done by then, so a later kill
    // finds the group. 0 bytes mean that the exec worked; a whole int is the errno of the step
    // that failed.
    got = ::read(report_read.get(), &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    // No Subprocess owns this pid yet, so without this wait the failed child would stay a zombie.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail("cannot start " + name + ": " + os_error_text(exec_errno));
  }

  Subprocess child;
  child.name_ = name;
  child.pid_ = pid;
  // Where the kernel has no pidfd, wait() falls back to polling in slices.
  child.pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  (options.pipe_stdin ? child.caller_in_ : child.in_) = std::move(in_write);
  (options.out == Output::kPipe ? child.caller_out_ : child.out_) = std::move(out_read);
  (options.err == Output::kPipe ? child.caller_err_ : child.err_) = std::move(err_read);
  child.out_captured_ = options.out == Output::kCapture;
  if (options.stdin_text) child.stdin_text_ = std::move(*options.stdin_text);
  for (const UniqueFd* fd : {&child.in_, &child.out_, &child.err_}) {
    if (*fd) set_nonblocking(fd->get());
  }
  // What fits in the pipe goes now, so a daemon that reads its input before serving (a password)
  // gets it without anyone waiting on it.
  child.feed_stdin();
  return child;
}

bool Subprocess::available(const std::string& program) { return find_program(program).has_value(); }

Result<Subprocess::Outcome> Subprocess::run(Options options, std::chrono::milliseconds timeout) {
  QUARN_TRY(Subprocess child, start(std::move(options)));
  return child.wait(timeout);
}

// The source's pid_ becomes -1, so its running() is false and its destructor leaves the child to
// the new owner.
Subprocess::Subprocess(Subprocess&& other) noexcept
    : name_(std::move(other.name_)),
      pid_(std::exchange(other.pid_, -1)),
      reaped_(other.reaped_),
      lost_(other.lost_),
      status_(other.status_),
      in_(std::move(other.in_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      pidfd_(std::move(other.pidfd_)),
      caller_in_(std::move(other.caller_in_)),
      caller_out_(std::move(other.caller_out_)),
      caller_err_(std::move(other.caller_err_)),
      stdin_text_(std::move(other.stdin_text_)),
      stdin_written_(other.stdin_written_),
      out_text_(std::move(other.out_text_)),
      err_text_(std::move(other.err_text_)),
      out_captured_(other.out_captured_) {}

// The child held so far is killed and reaped before its pid is overwritten. Without the
// self-check, moving an object onto itself would kill its own child.
Subprocess& Subprocess::operator=(Subprocess&& other) noexcept {
  if (this != &other) {
    kill_and_reap();
    name_ = std::move(other.name_);
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = other.reaped_;
    lost_ = other.lost_;
    status_ = other.status_;
    in_ = std::move(other.in_);
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
    pidfd_ = std::move(other.pidfd_);
    caller_in_ = std::move(other.caller_in_);
    caller_out_ = std::move(other.caller_out_);
    caller_err_ = std::move(other.caller_err_);
    stdin_text_ = std::move(other.stdin_text_);
    stdin_written_ = other.stdin_written_;
    out_text_ = std::move(other.out_text_);
    err_text_ = std::move(other.err_text_);
    out_captured_ = other.out_captured_;
  }
  return *this;
}

Subprocess::~Subprocess() { kill_and_reap(); }

void Subprocess::kill_and_reap() {
  // Once reaped, the number may belong to a new process, so nothing may be signalled by it. A
  // moved-from object stops here too.
  if (!running()) return;
  // The group goes with the leader, so nothing the child started outlives the test either.
  ::kill(-pid_, SIGKILL);
  while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

void Subprocess::send_signal(int signal) {
  if (running()) ::kill(-pid_, signal);
}

bool Subprocess::try_reap() {
  if (reaped_) return true;
  const pid_t done = ::waitpid(pid_, &status_, WNOHANG);
  // ECHILD means that there is no such child left to wait for, so its status cannot be had. While
  // the child runs, waitpid() gives 0 and nothing changes.
  if (done < 0 && errno == ECHILD) lost_ = true;
  if (done == pid_ || lost_) reaped_ = true;
  return reaped_;
}

void Subprocess::pump(std::chrono::milliseconds slice, bool watch_exit) {
  pollfd fds[4];
  nfds_t count = 0;
  if (in_) fds[count++] = {in_.get(), POLLOUT, 0};
  if (out_) fds[count++] = {out_.get(), POLLIN, 0};
  if (err_) fds[count++] = {err_.get(), POLLIN, 0};
  // Without it a child with no pipes, or one whose pipes closed a moment before it could be reaped,
  // would be seen only at the end of a slice: late enough to skew a timed run.
  if (watch_exit && pidfd_) fds[count++] = {pidfd_.get(), POLLIN, 0};
  if (count == 0) {
    std::this_thread::sleep_for(slice);
    return;
  }
  // A negative time-out would make poll() wait without end, hence the clamp to 0. After a time-out
  // or an interrupting signal the caller's loop checks its deadline again.
  if (::poll(fds, count, static_cast<int>(std::max<std::chrono::milliseconds::rep>(slice.count(), 0))) <= 0) return;
  feed_stdin();
  read_available(out_, out_text_);
  read_available(err_, err_text_);
}

void Subprocess::feed_stdin() {
  while (in_ && stdin_written_ < stdin_text_.size()) {
    const std::size_t chunk = std::min<std::size_t>(stdin_text_.size() - stdin_written_, 65536);
    const ssize_t n = write_no_sigpipe(in_.get(), stdin_text_.data() + stdin_written_, chunk);
    if (n > 0) {
      stdin_written_ += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;
    } else {
      break;  // the child stopped reading (EPIPE)
    }
  }
  // Closing is what tells the child that its input has ended, so an empty stdin_text comes here at
  // once.
  in_.reset();
}

// For a child already reaped: its last output may still sit in the pipes. If a process it started
// holds them open, the reads stop when the pipe is empty instead of waiting for its end.
void Subprocess::drain() {
  in_.reset();
  read_available(out_, out_text_);
  read_available(err_, err_text_);
}

Result<Subprocess::Outcome> Subprocess::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return fail("no child to wait for");
  if (reaped_) return fail(name_ + " was already waited for");
  const auto deadline = Clock::now() + timeout;
  Outcome outcome;
  // The reap is tried before the clock is read, so a child that has already ended gives its
  // outcome even with a time-out of 0.
  while (!try_reap()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      kill_and_reap();
      outcome.timed_out = true;
      break;
    }
    // With 1000 ms left this waits at most 20, with 7 left at most 7, so a slice does not run past
    // the deadline.
    pump(std::min(left, kSlice), /*watch_exit=*/true);
  }
  drain();
  out_.reset();
  err_.reset();
  // Its status went to someone else: any exit code given here would be made up.
  if (lost_) return fail(name_ + " was reaped elsewhere (is SIGCHLD ignored?): how it ended is unknown");
  if (WIFEXITED(status_)) {
    outcome.exit_code = WEXITSTATUS(status_);
  } else if (WIFSIGNALED(status_)) {
    outcome.signal = WTERMSIG(status_);
  }
  outcome.out = std::move(out_text_);
  outcome.err = std::move(err_text_);
  out_text_.clear();
  err_text_.clear();
  return outcome;
}

Result<std::string> Subprocess::read_line(std::chrono::milliseconds timeout) {
  if (!out_captured_) return fail("the standard output of " + name_ + " is not captured");
  const auto deadline = Clock::now() + timeout;
  while (true) {
    // Text already read comes first, so a second line that arrived with the first needs no I/O:
    // "a\nb\n" gives "a", then "b" on the next call, even after the stream has closed.
    if (const auto newline = out_text_.find('\n'); newline != std::string::npos) {
      std::string line = out_text_.substr(0, newline);
      out_text_.erase(0, newline + 1);
      return line;
    }
    if (!out_) {
      std::string text = name_ + " ended its output before a whole line";
      if (!err_text_.empty()) text += "; standard error: " + err_text_;
      return fail(text);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return fail(name_ + " wrote no line within " + ms_text(timeout));
    // No watch_exit here: this loop does not reap, so the pidfd of an ended child would stay
    // readable and end each poll at once.
    pump(std::min(left, kSlice));
  }
}

}  // namespace quarn::testing
