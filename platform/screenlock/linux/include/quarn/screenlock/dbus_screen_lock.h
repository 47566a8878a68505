#pragma once
// The session's screensaver on D-Bus: its ActiveChanged(true) signal is a lock. The connection and
// its signal callbacks live on a thread of the center's own, so no GLib loop is needed elsewhere.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quarn/screenlock/screen_lock.h"

namespace quarn::screenlock {

// Interfaces whose ActiveChanged signal is followed.
inline constexpr const char* kScreenSaverInterfaces[] = {"org.freedesktop.ScreenSaver", "org.gnome.ScreenSaver"};

class DbusScreenLockCenter final : public ScreenLockCenter {
 public:
  // Connects to the bus at `address` on the center's thread. A bus that cannot be reached leaves a
  // center that never reports (see listening()).
  explicit DbusScreenLockCenter(std::string address);
  ~DbusScreenLockCenter() override;

  void add_observer(LockedCallback on_locked) override;

  // Waits until the subscription is in place at the bus, or the connection failed; true when listening.
  bool wait_until_listening(std::chrono::milliseconds timeout);
  // The connection error, once connecting failed.
  std::optional<std::string> error() const;

  // Runs every observer as for one lock (the signal handler's entry, on the center's thread).
  void deliver_lock();

 private:
  struct Loop;
  void run();

  std::string address_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool settled_ = false;
  bool listening_ = false;
  std::optional<std::string> error_;
  std::vector<LockedCallback> observers_;
  std::unique_ptr<Loop> loop_;
  std::thread thread_;
};

}  // namespace quarn::screenlock
