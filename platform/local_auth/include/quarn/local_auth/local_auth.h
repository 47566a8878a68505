#pragma once
// Local authentication stand-in: evaluation contexts that answer whether a policy can be evaluated,
// which biometry the machine has, and run prompts whose failures carry the platform's error codes.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::local_auth {

// LAPolicy values.
enum class Policy : int {
  kDeviceOwnerAuthenticationWithBiometrics = 1,
  kDeviceOwnerAuthentication = 2,
};

// LABiometryType.
enum class BiometryType { kNone = 0, kTouchID = 1, kFaceID = 2 };

// The error domain of the prompts' own failures (LAErrorDomain), and its codes.
inline constexpr std::string_view kErrorDomain = "LAErrorDomain";
inline constexpr long kAuthenticationFailed = -1;
inline constexpr long kUserCancel = -2;
inline constexpr long kUserFallback = -3;
inline constexpr long kSystemCancel = -4;
inline constexpr long kPasscodeNotSet = -5;
inline constexpr long kBiometryNotAvailable = -6;
inline constexpr long kBiometryNotEnrolled = -7;
inline constexpr long kBiometryLockout = -8;
inline constexpr long kAppCancel = -9;
inline constexpr long kInvalidContext = -10;
inline constexpr long kNotInteractive = -1004;

struct AuthError {
  std::string domain = std::string(kErrorDomain);
  long code = kAuthenticationFailed;
  std::string description;  // the localized description
};

// A prompt's outcome: success, or failure with an error (or, rarely, with none).
struct PromptResult {
  bool success = false;
  std::optional<AuthError> error;
};
using PromptReply = std::function<void(PromptResult result)>;

// One LAContext. Thread-safe.
class AuthContext {
 public:
  virtual ~AuthContext() = default;
  // canEvaluatePolicy:error:. On false, *error (when given) says why.
  virtual bool can_evaluate(Policy policy, AuthError* error) = 0;
  // biometryType: meaningful once can_evaluate has been asked.
  virtual BiometryType biometry_type() = 0;
  // evaluatePolicy:localizedReason:reply:. Calls reply exactly once, on a thread of the backend's
  // choosing (possibly before this returns).
  virtual void evaluate(Policy policy, std::string localized_reason, PromptReply reply) = 0;
  // A prompt of this context for the policy has succeeded: items bound to the context may be used.
  virtual bool evaluated(Policy policy) const = 0;
};

class LocalAuthentication {
 public:
  virtual ~LocalAuthentication() = default;
  // A new context, as [LAContext new] gives.
  virtual std::shared_ptr<AuthContext> make_context() = 0;
};

// Asks for the policy and blocks the calling thread until the prompt answers, however long that
// takes (a person may leave it open). For work items that may wait, never the main thread: the
// backend may answer there.
inline PromptResult evaluate_and_wait(AuthContext& context, Policy policy, std::string localized_reason) {
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<PromptResult> result;
  };
  auto wait = std::make_shared<Wait>();
  context.evaluate(policy, std::move(localized_reason), [wait](PromptResult result) {
    std::lock_guard lock(wait->mu);
    wait->result = std::move(result);
    wait->cv.notify_all();
  });
  std::unique_lock lock(wait->mu);
  wait->cv.wait(lock, [&] { return wait->result.has_value(); });
  return std::move(*wait->result);
}

}  // namespace quarn::local_auth
