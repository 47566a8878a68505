/*
 * Turns SIGTERM and SIGINT into an orderly exit with a time limit. The signal handler writes the
 * signal number to a pipe, and the watcher thread reads it, asks for a normal exit and forces the
 * process to end if the grace period runs out. A second pipe lets the destructor wake and stop
 * that thread. The handlers, the saved previous actions and the pipe's write end are process-wide,
 * so one watcher can run at a time.
 */
#include "quarn/shell/termination.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "quarn/base/files.h"

namespace quarn::shell {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT};

// The pipe's write end while a watcher runs; the handler reads nothing else.
std::atomic<int> g_signal_write{-1};
struct sigaction g_previous[std::size(kSignals)];

// Runs in signal context, so it sticks to an atomic load and write(), and restores errno for the
// code it interrupted.
extern "C" void on_termination_signal(int signo) {
  int saved = errno;
  int fd = g_signal_write.load();
  if (fd >= 0) {
    auto byte = static_cast<unsigned char>(signo);
    // Non-blocking: with the pipe full a signal is already waiting to be read.
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

Result<std::pair<UniqueFd, UniqueFd>> make_pipe(int flags) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | flags) != 0) return fail(os_error_text(errno));
  return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace

Result<std::unique_ptr<TerminationWatcher>> TerminationWatcher::start(Options options) {
  QUARN_TRY(auto signal_pipe, make_pipe(O_NONBLOCK));
  QUARN_TRY(auto stop_pipe, make_pipe(0));
  int expected = -1;
  // Claims the process-wide slot before any handler is installed; a start while another watcher
  // holds it fails and leaves that watcher untouched.
  if (!g_signal_write.compare_exchange_strong(expected, signal_pipe.second.get())) {
    return fail("a termination watcher is already running");
  }
  if (!options.force_exit) options.force_exit = [](int code) { std::_Exit(code); };
  std::unique_ptr<TerminationWatcher> watcher(
      new TerminationWatcher(std::move(options), std::move(signal_pipe.first), std::move(signal_pipe.second),
                             std::move(stop_pipe.first), std::move(stop_pipe.second)));
  struct sigaction action {};
  action.sa_handler = on_termination_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    if (::sigaction(kSignals[i], &action, &g_previous[i]) != 0) {
      int err = errno;
      for (std::size_t j = 0; j < i; ++j) ::sigaction(kSignals[j], &g_previous[j], nullptr);
      g_signal_write.store(-1);
      return fail(os_error_text(err));
    }
  }
  watcher->thread_ = std::thread([w = watcher.get()] { w->watch(); });
  return watcher;
}

TerminationWatcher::TerminationWatcher(Options options, UniqueFd signal_read, UniqueFd signal_write,
                                       UniqueFd stop_read, UniqueFd stop_write)
    : options_(std::move(options)),
      signal_read_(std::move(signal_read)),
      signal_write_(std::move(signal_write)),
      stop_read_(std::move(stop_read)),
      stop_write_(std::move(stop_write)) {}

TerminationWatcher::~TerminationWatcher() {
  if (thread_.joinable()) {
    // Handlers go first, then the pipe's descriptor is withdrawn, and the thread is joined before
    // the members close the descriptors it polls.
    for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &g_previous[i], nullptr);
    g_signal_write.store(-1);
    unsigned char byte = 0;
    while (::write(stop_write_.get(), &byte, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
  } else if (g_signal_write.load() == signal_write_.get()) {
    g_signal_write.store(-1);
  }
}

void TerminationWatcher::watch() {
  pthread_setname_np(pthread_self(), "termination");
  std::optional<std::chrono::steady_clock::time_point> deadline;
  int first_signal = 0;
  for (;;) {
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      timeout = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    pollfd fds[2] = {{signal_read_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
    int ready = ::poll(fds, 2, timeout);
    // poll() returns EINTR even with SA_RESTART; the next round works out the time left again, so
    // interruptions do not lengthen the grace period.
    if (ready < 0 && errno == EINTR) continue;
    if (fds[1].revents != 0 || ready < 0) return;
    if (ready == 0) {
      // The normal exit did not finish in time.
      options_.force_exit(128 + first_signal);
      return;
    }
    unsigned char byte = 0;
    // Later signals are read, so that poll() does not keep reporting them, but they neither
    // restart the grace period nor repeat the request.
    if (::read(signal_read_.get(), &byte, 1) == 1 && !deadline) {
      // With SIGTERM (15) as the first signal, a forced exit uses code 128 + 15 = 143.
      first_signal = byte;
      deadline = std::chrono::steady_clock::now() + options_.grace;
      try {
        if (options_.request_exit) options_.request_exit();
      } catch (...) {
        // The grace timer still ends the process.
      }
    }
  }
}

}  // namespace quarn::shell
