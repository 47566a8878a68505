#pragma once
// The registrar of a system without a push service (Linux): every registration fails, later and on
// the main queue, as a registration the platform refuses does.
#include <mutex>
#include <string_view>

#include "quarn/dispatch/queue.h"
#include "quarn/push_registration/push_registration.h"

namespace quarn::push_registration {

inline constexpr std::string_view kNoPushService = "remote notifications are not available on this system";

class UnavailablePushRegistrar final : public PushRegistrar {
 public:
  explicit UnavailablePushRegistrar(dispatch::QueuePtr main_queue);
  void set_delegate(std::weak_ptr<RegistrationDelegate> delegate) override;
  // Queues did_fail_to_register(kNoPushService) on the main queue.
  void register_for_remote_notifications() override;
  void unregister_for_remote_notifications() override {}

 private:
  dispatch::QueuePtr main_queue_;
  std::mutex mu_;
  std::weak_ptr<RegistrationDelegate> delegate_;
};

}  // namespace quarn::push_registration
