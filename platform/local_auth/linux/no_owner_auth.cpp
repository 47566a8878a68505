/*
 * Gives Linux a local-authentication backend that turns down both policies. can_evaluate and
 * evaluate both take their error from linux_refusal, so the check and the prompt cannot disagree.
 */
#include "quarn/local_auth/no_owner_auth.h"

namespace quarn::local_auth {
namespace {

class LinuxContext final : public AuthContext {
 public:
  bool can_evaluate(Policy policy, AuthError* error) override {
    if (error != nullptr) *error = linux_refusal(policy);
    return false;
  }
  BiometryType biometry_type() override { return BiometryType::kNone; }
  void evaluate(Policy policy, std::string, PromptReply reply) override {
    // The reply runs on the caller's thread before evaluate returns. An empty one is skipped,
    // because calling an empty std::function throws.
    if (reply) reply(PromptResult{false, linux_refusal(policy)});
  }
  bool evaluated(Policy) const override { return false; }
};

class LinuxLocalAuthentication final : public LocalAuthentication {
 public:
  std::shared_ptr<AuthContext> make_context() override { return std::make_shared<LinuxContext>(); }
};

}  // namespace

AuthError linux_refusal(Policy policy) {
  if (policy == Policy::kDeviceOwnerAuthenticationWithBiometrics) {
    return AuthError{std::string(kErrorDomain), kBiometryNotAvailable, "Biometry is not available on this device."};
  }
  // Biometrics was answered above with -6; device-owner authentication ends here with -5.
  return AuthError{std::string(kErrorDomain), kPasscodeNotSet, "Device owner authentication is not available on this device."};
}

std::shared_ptr<LocalAuthentication> linux_local_authentication() {
  return std::make_shared<LinuxLocalAuthentication>();
}

}  // namespace quarn::local_auth
