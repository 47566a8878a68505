/*
 * Runs a copy of the observer list after releasing the mutex, so an observer may call back into
 * the center without deadlock; one added meanwhile waits for the next lock().
 */
#include "quarn/screenlock/fake_screen_lock.h"

namespace quarn::screenlock {

void FakeScreenLockCenter::add_observer(LockedCallback on_locked) {
  std::lock_guard lock(mu_);
  observers_.push_back(std::move(on_locked));
}

void FakeScreenLockCenter::lock() {
  std::vector<LockedCallback> observers;
  {
    std::lock_guard lock(mu_);
    observers = observers_;
  }
  for (auto& observer : observers) observer();
}

size_t FakeScreenLockCenter::observer_count() const {
  std::lock_guard lock(mu_);
  return observers_.size();
}

}  // namespace quarn::screenlock
