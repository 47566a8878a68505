#pragma once
// Local authentication for tests: which policies can be evaluated, the biometry type, and the outcome
// of each prompt, answered at once or held until the test releases it. Records every prompt.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quarn/local_auth/local_auth.h"

namespace quarn::local_auth {

class FakeLocalAuthentication final : public LocalAuthentication,
                                      public std::enable_shared_from_this<FakeLocalAuthentication> {
 public:
  struct Prompt {
    Policy policy;
    std::string reason;
  };

  std::shared_ptr<AuthContext> make_context() override;

  // canEvaluatePolicy answers; both policies can be evaluated until told otherwise.
  void set_can_evaluate(Policy policy, bool can, AuthError error = {});
  void set_biometry_type(BiometryType type);

  // Outcomes of the coming prompts, used in order; once they run out, prompts succeed.
  void queue_outcome(PromptResult result);
  void queue_success() { queue_outcome(PromptResult{true, std::nullopt}); }
  void queue_failure(long code, std::string description = "failed",
                     std::string domain = std::string(kErrorDomain));

  // While held, prompts wait (their reply is not called) until release_prompts().
  void hold_prompts(bool hold);
  // Answers every waiting prompt now, on the calling thread; returns how many.
  std::size_t release_prompts();
  // Waits until `count` prompts have been requested in all (true) or the timeout passed (false).
  bool wait_for_prompts(std::size_t count, int timeout_ms = 5000) const;

  std::vector<Prompt> prompts() const;
  std::size_t contexts_made() const;

 private:
  friend class FakeContext;
  struct Entry {
    bool can = true;
    AuthError error;
  };
  // Records the prompt and either answers it (returns the outcome) or parks it.
  std::optional<PromptResult> take_prompt(Policy policy, const std::string& reason, std::function<void(PromptResult)> deliver);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Entry biometrics_;
  Entry owner_;
  BiometryType biometry_ = BiometryType::kTouchID;
  std::deque<PromptResult> outcomes_;
  bool hold_ = false;
  std::vector<std::pair<PromptResult, std::function<void(PromptResult)>>> parked_;
  std::vector<Prompt> prompts_;
  std::size_t contexts_ = 0;
};

}  // namespace quarn::local_auth
