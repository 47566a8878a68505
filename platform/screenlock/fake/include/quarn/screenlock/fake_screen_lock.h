#pragma once
// A center for tests: lock() delivers one lock to every observer on the calling thread.
#include <mutex>
#include <vector>

#include "quarn/screenlock/screen_lock.h"

namespace quarn::screenlock {

class FakeScreenLockCenter final : public ScreenLockCenter {
 public:
  void add_observer(LockedCallback on_locked) override;
  void lock();
  size_t observer_count() const;

 private:
  mutable std::mutex mu_;
  std::vector<LockedCallback> observers_;
};

}  // namespace quarn::screenlock
