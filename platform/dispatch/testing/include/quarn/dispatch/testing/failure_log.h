#pragma once
// Test helpers: collect failure reports for the life of a test, and wait for a condition with a deadline.
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quarn/dispatch/queue.h"

namespace quarn::dispatch::testing {

class FailureLog {
 public:
  FailureLog() {
    set_failure_hook([this](const std::string& what) {
      std::lock_guard lock(mu_);
      lines_.push_back(what);
    });
  }
  ~FailureLog() { set_failure_hook(nullptr); }
  FailureLog(const FailureLog&) = delete;
  FailureLog& operator=(const FailureLog&) = delete;

  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Polls pred until it holds or the deadline passes; true when it held.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace quarn::dispatch::testing
