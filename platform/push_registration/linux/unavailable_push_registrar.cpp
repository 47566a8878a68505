/*
 * Answers each registration with a failure posted to the main queue, so the delegate never hears
 * it inside the request.
 */
#include "quarn/push_registration/unavailable_push_registrar.h"

#include <string>

namespace quarn::push_registration {

UnavailablePushRegistrar::UnavailablePushRegistrar(dispatch::QueuePtr main_queue)
    : main_queue_(std::move(main_queue)) {}

void UnavailablePushRegistrar::set_delegate(std::weak_ptr<RegistrationDelegate> delegate) {
  std::lock_guard lock(mu_);
  delegate_ = std::move(delegate);
}

void UnavailablePushRegistrar::register_for_remote_notifications() {
  std::weak_ptr<RegistrationDelegate> delegate;
  {
    std::lock_guard lock(mu_);
    delegate = delegate_;
  }
  // Without a queue the request is dropped and no failure is reported.
  if (!main_queue_) return;
  // Captures the weak reference rather than this, so the task may outlive both registrar and
  // delegate.
  main_queue_->async([delegate] {
    if (auto d = delegate.lock()) d->did_fail_to_register(std::string(kNoPushService));
  });
}

}  // namespace quarn::push_registration
