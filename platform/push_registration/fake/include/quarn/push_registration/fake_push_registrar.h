#pragma once
// A registrar whose outcomes the test delivers: it counts requests and hands the token or the error
// to the delegate when told to (on the test's thread, which plays the main queue).
#include <mutex>

#include "quarn/push_registration/push_registration.h"

namespace quarn::push_registration {

class FakePushRegistrar final : public PushRegistrar {
 public:
  void set_delegate(std::weak_ptr<RegistrationDelegate> delegate) override;
  void register_for_remote_notifications() override;
  void unregister_for_remote_notifications() override;

  int register_requests() const;
  int unregister_requests() const;
  bool has_delegate() const;
  // False when no delegate is set.
  bool deliver_token(const std::vector<std::uint8_t>& token);
  bool deliver_error(const std::string& description);

 private:
  std::shared_ptr<RegistrationDelegate> delegate() const;
  mutable std::mutex mu_;
  std::weak_ptr<RegistrationDelegate> delegate_;
  int registers_ = 0;
  int unregisters_ = 0;
};

}  // namespace quarn::push_registration
