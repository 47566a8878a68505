#pragma once
// One running instance per user. The first start holds an abstract Unix socket named after the
// application and the user; a later start connects to it, asks the first to reopen and should exit.
// An abstract socket needs no session bus and goes away with its process, so a crashed instance
// never blocks the next start. The holder only listens to peers of its own user id.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "quarn/base/result.h"

namespace quarn::fw::gtk {

class SingleInstance {
 public:
  enum class Role { Primary, Secondary };

  // Claims `name` for this user. Primary: this process holds it now. Secondary: another process
  // holds it and has been sent the reopen request. Fails only when neither can be done.
  static Result<std::shared_ptr<SingleInstance>> acquire(std::string_view name);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  Role role() const { return role_; }
  bool primary() const { return role_ == Role::Primary; }

  // Primary only: from now on `on_reopen` runs on the default GLib main context for each reopen
  // request of a later start. Call on the main thread; calling again replaces the callback.
  void watch(std::function<void()> on_reopen);

 private:
  SingleInstance(Role role, int fd);
  static int on_accept(int fd, unsigned condition, void* self);

  Role role_;
  int fd_ = -1;
  unsigned source_ = 0;
  std::shared_ptr<std::function<void()>> on_reopen_;
};

}  // namespace quarn::fw::gtk
