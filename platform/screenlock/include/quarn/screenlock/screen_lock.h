#pragma once
// Notice of the screen being locked, as the system's "screen is locked" notification gives it.
#include <functional>
#include <memory>

namespace quarn::screenlock {

using LockedCallback = std::function<void()>;

class ScreenLockCenter {
 public:
  virtual ~ScreenLockCenter() = default;
  // Adds an observer that runs once per lock, on whichever thread the center delivers on (never with
  // a lock of the center held). Observers stay for the center's life; they must not throw.
  virtual void add_observer(LockedCallback on_locked) = 0;
};

// A center that never reports a lock: where the system offers no such notice.
std::shared_ptr<ScreenLockCenter> silent_screen_lock_center();

}  // namespace quarn::screenlock
