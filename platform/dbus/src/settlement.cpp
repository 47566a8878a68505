/*
 * Keeps a single outcome under one mutex, so that waiters and readers on other threads see the
 * flag and the error change together.
 */
#include "quarn/dbus/settlement.h"

namespace quarn::dbus {

void Settlement::settle(std::optional<std::string> error) {
  {
    std::lock_guard lock(mu_);
    if (settled_) return;
    settled_ = true;
    error_ = std::move(error);
  }
  cv_.notify_all();
}

bool Settlement::wait_ready(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The predicate covers an outcome settled before the wait began as well as spurious wakeups.
  cv_.wait_for(lock, timeout, [&] { return settled_; });
  return settled_ && !error_;
}

bool Settlement::ready() const {
  std::lock_guard lock(mu_);
  return settled_ && !error_;
}

bool Settlement::settled() const {
  std::lock_guard lock(mu_);
  return settled_;
}

std::optional<std::string> Settlement::error() const {
  std::lock_guard lock(mu_);
  return error_;
}

}  // namespace quarn::dbus
