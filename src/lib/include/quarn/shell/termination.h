#pragma once
// SIGTERM and SIGINT (a logout, `kill`, Ctrl-C) end the application the way the user's quit does, so
// that the run event Exit closes open exports instead of leaving them on disk.
//
// The signal handler only writes the signal's number to a pipe (all it may safely do); a thread of
// the watcher reads it and asks for the exit. If the process has not ended `grace` after the first
// signal, the watcher ends it with 128 + the signal's number.
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "quarn/base/result.h"
#include "quarn/base/unique_fd.h"

namespace quarn::shell {

inline constexpr std::chrono::milliseconds kTerminationGrace{5000};

class TerminationWatcher {
 public:
  struct Options {
    // Asks for the normal exit; runs once, on the watcher's thread, and must not block on the loop.
    std::function<void()> request_exit;
    std::chrono::milliseconds grace = kTerminationGrace;
    // Ends the process when the normal exit took too long (std::_Exit unless a test says otherwise).
    std::function<void(int code)> force_exit;
  };

  // Installs the handlers for SIGTERM and SIGINT (one watcher at a time per process). Errors: the
  // failing call's os_error_text, or "a termination watcher is already running".
  static Result<std::unique_ptr<TerminationWatcher>> start(Options options);

  // Puts the previous handlers back and stops the thread (and so the grace timer).
  ~TerminationWatcher();
  TerminationWatcher(const TerminationWatcher&) = delete;
  TerminationWatcher& operator=(const TerminationWatcher&) = delete;

 private:
  TerminationWatcher(Options options, UniqueFd signal_read, UniqueFd signal_write, UniqueFd stop_read,
                     UniqueFd stop_write);
  void watch();

  Options options_;
  UniqueFd signal_read_;   // the pipe the handler writes each signal's number to
  UniqueFd signal_write_;
  UniqueFd stop_read_;     // becomes readable when the watcher is destroyed
  UniqueFd stop_write_;
  std::thread thread_;
};

}  // namespace quarn::shell
