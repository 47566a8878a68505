/*
 * Stands in for the system's authentication prompts with answers scripted in advance. The contexts
 * share one owner, whose mutex guards the script, the prompt log and the parked prompts, while
 * each context keeps its own record of passed policies under a second mutex. Evaluating logs a
 * prompt, takes an outcome and delivers it at once or parks it until release_prompts(). Replies
 * run with neither mutex held, so they may call back into the fake.
 */
#include "quarn/local_auth/fake_local_auth.h"

#include <chrono>
#include <set>

namespace quarn::local_auth {

class FakeContext final : public AuthContext, public std::enable_shared_from_this<FakeContext> {
 public:
  explicit FakeContext(std::shared_ptr<FakeLocalAuthentication> owner) : owner_(std::move(owner)) {}

  bool can_evaluate(Policy policy, AuthError* error) override {
    std::lock_guard lock(owner_->mu_);
    const auto& entry = policy == Policy::kDeviceOwnerAuthenticationWithBiometrics ? owner_->biometrics_ : owner_->owner_;
    if (!entry.can && error != nullptr) *error = entry.error;
    return entry.can;
  }
  BiometryType biometry_type() override {
    std::lock_guard lock(owner_->mu_);
    return owner_->biometry_;
  }
  void evaluate(Policy policy, std::string reason, PromptReply reply) override {
    // Keeps the context, and through it the owner, alive while the prompt is parked.
    auto self = shared_from_this();
    auto deliver = [self, policy, reply = std::move(reply)](PromptResult result) {
      if (result.success) {
        // Recorded before the reply runs, so a reply that asks evaluated() sees the pass; the lock
        // ends first because evaluated() takes it too.
        std::lock_guard lock(self->mu_);
        self->passed_.insert(static_cast<int>(policy));
      }
      if (reply) reply(std::move(result));
    };
    // An empty result means the owner parked its own copy of deliver, so just one of the two
    // copies runs.
    if (auto now = owner_->take_prompt(policy, reason, deliver)) deliver(std::move(*now));
  }
  bool evaluated(Policy policy) const override {
    std::lock_guard lock(mu_);
    return passed_.count(static_cast<int>(policy)) > 0;
  }

 private:
  std::shared_ptr<FakeLocalAuthentication> owner_;
  mutable std::mutex mu_;
  std::set<int> passed_;
};

std::shared_ptr<AuthContext> FakeLocalAuthentication::make_context() {
  {
    std::lock_guard lock(mu_);
    ++contexts_;
  }
  return std::make_shared<FakeContext>(shared_from_this());
}

void FakeLocalAuthentication::set_can_evaluate(Policy policy, bool can, AuthError error) {
  std::lock_guard lock(mu_);
  auto& entry = policy == Policy::kDeviceOwnerAuthenticationWithBiometrics ? biometrics_ : owner_;
  entry = Entry{can, std::move(error)};
}

void FakeLocalAuthentication::set_biometry_type(BiometryType type) {
  std::lock_guard lock(mu_);
  biometry_ = type;
}

void FakeLocalAuthentication::queue_outcome(PromptResult result) {
  std::lock_guard lock(mu_);
  outcomes_.push_back(std::move(result));
}

void FakeLocalAuthentication::queue_failure(long code, std::string description, std::string domain) {
  queue_outcome(PromptResult{false, AuthError{std::move(domain), code, std::move(description)}});
}

void FakeLocalAuthentication::hold_prompts(bool hold) {
  std::lock_guard lock(mu_);
  hold_ = hold;
}

std::size_t FakeLocalAuthentication::release_prompts() {
  decltype(parked_) parked;
  {
    std::lock_guard lock(mu_);
    // Prompts parked by a reply during the loop land in the emptied list and wait for the next
    // release.
    parked.swap(parked_);
  }
  for (auto& [result, deliver] : parked) deliver(std::move(result));
  return parked.size();
}

bool FakeLocalAuthentication::wait_for_prompts(std::size_t count, int timeout_ms) const {
  std::unique_lock lock(mu_);
  // Counts prompts since the fake was made: after one prompt, pass 2 to await the next.
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return prompts_.size() >= count; });
}

std::vector<FakeLocalAuthentication::Prompt> FakeLocalAuthentication::prompts() const {
  std::lock_guard lock(mu_);
  return prompts_;
}

std::size_t FakeLocalAuthentication::contexts_made() const {
  std::lock_guard lock(mu_);
  return contexts_;
}

std::optional<PromptResult> FakeLocalAuthentication::take_prompt(Policy policy, const std::string& reason,
                                                                 std::function<void(PromptResult)> deliver) {
  std::lock_guard lock(mu_);
  prompts_.push_back(Prompt{policy, reason});
  cv_.notify_all();
  // With nothing queued, a prompt succeeds.
  PromptResult result{true, std::nullopt};
  if (!outcomes_.empty()) {
    result = std::move(outcomes_.front());
    outcomes_.pop_front();
  }
  // The outcome is already fixed here, so one queued later does not change a parked prompt.
  if (hold_) {
    parked_.emplace_back(std::move(result), std::move(deliver));
    return std::nullopt;
  }
  return result;
}

}  // namespace quarn::local_auth
