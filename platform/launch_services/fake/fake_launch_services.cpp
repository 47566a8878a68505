/*
 * Answers launch-services calls from memory, so a test can script outcomes and read back what was
 * asked. The three interface calls first pass through wait_if_held(), then lock mu_ and act on the
 * shared state. Setters and getters take only mu_, so they work while another thread's call is
 * held, and a status scripted during the hold applies to that call.
 */
#include "quarn/launch_services/fake_launch_services.h"

namespace quarn::launch_services {

LaunchResult<std::optional<std::string>> FakeLaunchServices::default_handler_for_url_scheme(std::string_view scheme) {
  // Must come before the lock: it takes mu_ itself, and mu_ is not recursive.
  wait_if_held();
  std::lock_guard lock(mu_);
  if (lookup_.status != kNoErr) return lookup_;
  auto it = handlers_.find(scheme);
  if (it == handlers_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

LaunchResult<void> FakeLaunchServices::set_default_handler_for_url_scheme(std::string_view scheme,
                                                                          std::string_view bundle_id) {
  wait_if_held();
  std::lock_guard lock(mu_);
  sets_.push_back(std::string(scheme) + "=" + std::string(bundle_id));
  // A refusal leaves the old handler in place, though sets_ already has the request.
  if (set_status_ != kNoErr) return LaunchError{set_status_, {}};
  handlers_[std::string(scheme)] = std::string(bundle_id);
  return {};
}

LaunchResult<void> FakeLaunchServices::open_url(std::string_view url) {
  wait_if_held();
  std::lock_guard lock(mu_);
  opened_.emplace_back(url);
  if (open_.status != kNoErr) return open_;
  return {};
}

void FakeLaunchServices::set_handler(std::string scheme, std::optional<std::string> bundle_id) {
  std::lock_guard lock(mu_);
  if (bundle_id) {
    handlers_[std::move(scheme)] = std::move(*bundle_id);
  } else {
    // No bundle id means no handler; erasing an unknown scheme does nothing.
    handlers_.erase(scheme);
  }
}

void FakeLaunchServices::set_status_of_lookup(int status, std::string detail) {
  std::lock_guard lock(mu_);
  lookup_ = LaunchError{status, std::move(detail)};
}

void FakeLaunchServices::set_status_of_set(int status) {
  std::lock_guard lock(mu_);
  set_status_ = status;
}

void FakeLaunchServices::set_status_of_open(int status, std::string detail) {
  std::lock_guard lock(mu_);
  open_ = LaunchError{status, std::move(detail)};
}

std::vector<std::string> FakeLaunchServices::opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}

std::vector<std::string> FakeLaunchServices::sets() const {
  std::lock_guard lock(mu_);
  return sets_;
}

void FakeLaunchServices::hold(std::chrono::milliseconds limit) {
  std::lock_guard lock(mu_);
  // held_calls_ and gave_up_ are not reset, so they add up over repeated holds.
  held_ = true;
  hold_limit_ = limit;
}

void FakeLaunchServices::release() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  released_.notify_all();
}

int FakeLaunchServices::held_calls() const {
  std::lock_guard lock(mu_);
  return held_calls_;
}

bool FakeLaunchServices::gave_up() const {
  std::lock_guard lock(mu_);
  return gave_up_;
}

void FakeLaunchServices::wait_if_held() {
  std::unique_lock lock(mu_);
  if (!held_) return;
  ++held_calls_;
  // Waiting unlocks mu_, which lets release() in. The predicate ignores spurious wakeups. A
  // timeout leaves held_ set, so later calls wait too.
  if (!released_.wait_for(lock, hold_limit_, [this] { return !held_; })) gave_up_ = true;
}

}  // namespace quarn::launch_services
