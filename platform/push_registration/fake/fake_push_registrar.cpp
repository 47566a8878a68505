/*
 * Counts requests and passes scripted outcomes to the delegate, with one mutex over the counters
 * and the weak reference. The deliver calls run the delegate on the caller's thread.
 */
#include "quarn/push_registration/fake_push_registrar.h"

namespace quarn::push_registration {

void FakePushRegistrar::set_delegate(std::weak_ptr<RegistrationDelegate> delegate) {
  std::lock_guard lock(mu_);
  delegate_ = std::move(delegate);
}

void FakePushRegistrar::register_for_remote_notifications() {
  std::lock_guard lock(mu_);
  ++registers_;
}

void FakePushRegistrar::unregister_for_remote_notifications() {
  std::lock_guard lock(mu_);
  ++unregisters_;
}

int FakePushRegistrar::register_requests() const {
  std::lock_guard lock(mu_);
  return registers_;
}

int FakePushRegistrar::unregister_requests() const {
  std::lock_guard lock(mu_);
  return unregisters_;
}

bool FakePushRegistrar::has_delegate() const { return delegate() != nullptr; }

std::shared_ptr<RegistrationDelegate> FakePushRegistrar::delegate() const {
  std::lock_guard lock(mu_);
  // Null both when no delegate was set and when it has since been destroyed.
  return delegate_.lock();
}

bool FakePushRegistrar::deliver_token(const std::vector<std::uint8_t>& token) {
  // The lock is released by the time this returns, so the delegate may call back into the
  // registrar without deadlock.
  auto d = delegate();
  if (!d) return false;
  d->did_register(token);
  return true;
}

bool FakePushRegistrar::deliver_error(const std::string& description) {
  auto d = delegate();
  if (!d) return false;
  d->did_fail_to_register(description);
  return true;
}

}  // namespace quarn::push_registration
