#pragma once
// The session's screensaver on D-Bus: its ActiveChanged(true) signal is a lock. The connection and
// its signal callbacks live on a thread of the center's own, so no GLib loop is needed elsewhere.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quarn/dbus/settlement.h"
#include "quarn/screenlock/screen_lock.h"

namespace quarn::dbus {
class LoopThread;
}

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
  void connect();

  std::string address_;
  dbus::Settlement listening_;
  std::mutex mu_;
  std::vector<LockedCallback> observers_;
  std::unique_ptr<dbus::LoopThread> thread_;  // last: starts once every member above exists
};

}  // namespace quarn::screenlock
