#pragma once
// Remote-notification registration with the platform's push service: the application asks for a
// device token and later learns it, or the error that prevented it, through its registration
// delegate. The answer always comes later, on the main queue, never inside the request.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quarn::push_registration {

// Hears the outcome of a registration. Called on the main queue.
class RegistrationDelegate {
 public:
  virtual ~RegistrationDelegate() = default;
  virtual void did_register(const std::vector<std::uint8_t>& device_token) = 0;
  // The error's description.
  virtual void did_fail_to_register(const std::string& description) = 0;
};

class PushRegistrar {
 public:
  virtual ~PushRegistrar() = default;
  // The registrar keeps only a weak reference; without a delegate outcomes go nowhere.
  virtual void set_delegate(std::weak_ptr<RegistrationDelegate> delegate) = 0;
  virtual void register_for_remote_notifications() = 0;
  virtual void unregister_for_remote_notifications() = 0;
};

}  // namespace quarn::push_registration
