#pragma once
// The outcome of a connection made on a loop thread, which other threads wait for: settled once,
// either ready or failed with the error's text.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

namespace quarn::dbus {

class Settlement {
 public:
  // The first call settles; later ones change nothing.
  void settle(std::optional<std::string> error);

  // Waits up to `timeout` for the outcome; true when settled without an error.
  bool wait_ready(std::chrono::milliseconds timeout) const;
  bool ready() const;    // settled without an error
  bool settled() const;
  std::optional<std::string> error() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool settled_ = false;
  std::optional<std::string> error_;
};

}  // namespace quarn::dbus
