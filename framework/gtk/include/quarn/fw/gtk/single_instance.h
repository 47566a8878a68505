#pragma once
// One running instance per user. The first start holds an abstract Unix socket named after the
// application and the user; a later start connects to it, asks the first to reopen and should exit.
// An abstract socket needs no session bus and goes away with its process, so a crashed instance
// never blocks the next start. The holder only listens to peers of its own user id, and a later start
// only hands over to a holder of its own user id.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/base/result.h"
#include "quarn/base/unique_fd.h"

namespace quarn::fw::gtk {

class SingleInstance {
 public:
  enum class Role { kPrimary, kSecondary };

  // Claims `name` for this user. Primary: this process holds it now. Secondary: another process of
  // this user holds it and has been sent the reopen request.
  //
  // Anyone can bind an abstract name, so a holder of another user id (a squatter) is never trusted:
  // it is sent nothing, a warning goes to stderr and acquire fails, so that the caller starts on its
  // own without the claim rather than exiting in favour of a stranger. It also fails when the name
  // can neither be held nor reached.
  //
  // A later start hands `urls` (its links, such as a "mailto:" argument; arguments with line breaks
  // are left out) to the holder along with the request.
  static Result<std::shared_ptr<SingleInstance>> acquire(std::string_view name,
                                                         const std::vector<std::string>& urls = {});

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  Role role() const { return role_; }
  bool primary() const { return role_ == Role::kPrimary; }

  // Primary only: from now on `on_reopen` runs on the default GLib main context for each reopen
  // request of a later start. Call on the main thread; calling again replaces the callback.
  void watch(std::function<void()> on_reopen);
  // Primary only: a later start's links go to `on_urls` (on the default GLib main context) just before
  // its reopen; every later start reopens, with or without links. Call before or after watch.
  void watch_urls(std::function<void(std::vector<std::string>)> on_urls);

 private:
  SingleInstance(Role role, UniqueFd fd);
  static int on_accept(int fd, unsigned condition, void* self);

  Role role_;
  UniqueFd fd_;
  unsigned source_ = 0;
  std::shared_ptr<std::function<void()>> on_reopen_;
  std::shared_ptr<std::function<void(std::vector<std::string>)>> on_urls_;
};

}  // namespace quarn::fw::gtk
