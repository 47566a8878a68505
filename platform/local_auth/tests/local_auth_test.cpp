/*
 * Exercises the Linux backend and the fake one through the AuthContext interface. The Linux test
 * expects refusals given inside the call. The fake's tests queue outcomes first, then prompt, and
 * where prompts are held they wait for the request to be recorded before releasing it, which fixes
 * the order between the asking thread and the test thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "quarn/local_auth/fake_local_auth.h"
#include "quarn/local_auth/no_owner_auth.h"

namespace quarn::local_auth {
namespace {

constexpr Policy kBio = Policy::kDeviceOwnerAuthenticationWithBiometrics;
constexpr Policy kOwner = Policy::kDeviceOwnerAuthentication;

TEST(LinuxLocalAuth, NoPolicyCanBeEvaluatedAndNoPromptSucceeds) {
  // The backend is a temporary that is gone after this statement; the context holds no reference
  // to it and keeps working.
  auto context = linux_local_authentication()->make_context();
  for (Policy policy : {kBio, kOwner}) {
    AuthError error;
    EXPECT_FALSE(context->can_evaluate(policy, &error));
    EXPECT_EQ(error.domain, kErrorDomain);
    EXPECT_EQ(error.code, policy == kBio ? kBiometryNotAvailable : kPasscodeNotSet);
    std::optional<PromptResult> got;
    // Capturing a local by reference works because this backend replies before evaluate returns.
    context->evaluate(policy, "unlock", [&](PromptResult r) { got = std::move(r); });
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->success);
    ASSERT_TRUE(got->error.has_value());
    EXPECT_EQ(got->error->code, error.code);
    EXPECT_FALSE(context->evaluated(policy));
  }
  EXPECT_EQ(context->biometry_type(), BiometryType::kNone);
}

TEST(FakeLocalAuth, OutcomesInOrderThenSuccessAndTheContextRemembersIt) {
  auto la = std::make_shared<FakeLocalAuthentication>();
  // One outcome is queued for two prompts: the first takes the failure, the second finds the queue
  // empty and succeeds.
  la->queue_failure(kUserCancel, "Canceled by user.");
  auto context = la->make_context();
  std::vector<PromptResult> results;
  context->evaluate(kBio, "first", [&](PromptResult r) { results.push_back(r); });
  EXPECT_FALSE(context->evaluated(kBio));
  context->evaluate(kBio, "second", [&](PromptResult r) { results.push_back(r); });
  // Asserted rather than expected, since the lines below index both results.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_FALSE(results[0].success);
  EXPECT_EQ(results[0].error->code, kUserCancel);
  EXPECT_EQ(results[0].error->description, "Canceled by user.");
  EXPECT_TRUE(results[1].success);
  EXPECT_TRUE(context->evaluated(kBio));
  // Success is remembered per policy: passing biometrics does not count as passing device-owner
  // authentication.
  EXPECT_FALSE(context->evaluated(kOwner));
  // Another context has passed nothing.
  EXPECT_FALSE(la->make_context()->evaluated(kBio));
  ASSERT_EQ(la->prompts().size(), 2u);
  EXPECT_EQ(la->prompts()[1].reason, "second");
}

TEST(FakeLocalAuth, HeldPromptsAnswerWhenReleasedFromAnotherThread) {
  auto la = std::make_shared<FakeLocalAuthentication>();
  la->hold_prompts(true);
  la->queue_failure(kAuthenticationFailed, "Application retry limit exceeded.");
  auto context = la->make_context();
  std::atomic<int> answered{0};
  std::thread asker([&] {
    context->evaluate(kBio, "why", [&](PromptResult r) {
      EXPECT_EQ(r.error->code, kAuthenticationFailed);
      answered = 1;
    });
  });
  ASSERT_TRUE(la->wait_for_prompts(1));
  // A held prompt lets evaluate return at once, so the asking thread can be joined while the reply
  // is still outstanding.
  asker.join();
  EXPECT_EQ(answered, 0);
  // The reply runs on this thread inside release_prompts, so answered is already 1 when it
  // returns.
  EXPECT_EQ(la->release_prompts(), 1u);
  EXPECT_EQ(answered, 1);
  // Nothing is parked any more, so the reply is not called a second time.
  EXPECT_EQ(la->release_prompts(), 0u);
}

TEST(FakeLocalAuth, EvaluateAndWaitReturnsTheHeldPromptsAnswer) {
  auto la = std::make_shared<FakeLocalAuthentication>();
  la->hold_prompts(true);
  la->queue_failure(kUserCancel, "Canceled by user.");
  auto context = la->make_context();
  std::atomic<bool> returned{false};
  PromptResult got;
  std::thread asker([&] {
    // got is a plain variable written by this thread; the test reads it only after join, which
    // orders the two accesses.
    got = evaluate_and_wait(*context, kBio, "why");
    returned = true;
  });
  ASSERT_TRUE(la->wait_for_prompts(1));
  EXPECT_FALSE(returned);
  // The release has to come before the join: the asking thread blocks until its prompt is
  // answered, so joining first would hang.
  EXPECT_EQ(la->release_prompts(), 1u);
  asker.join();
  EXPECT_FALSE(got.success);
  ASSERT_TRUE(got.error.has_value());
  EXPECT_EQ(got.error->code, kUserCancel);

  // An answer given inside evaluate itself does not wait at all.
  la->hold_prompts(false);
  la->queue_success();
  EXPECT_TRUE(evaluate_and_wait(*context, kBio, "again").success);
}

TEST(FakeLocalAuth, PoliciesAndBiometryAsSet) {
  auto la = std::make_shared<FakeLocalAuthentication>();
  la->set_can_evaluate(kBio, false, AuthError{std::string(kErrorDomain), kBiometryNotEnrolled, "No fingers."});
  la->set_biometry_type(BiometryType::kFaceID);
  auto context = la->make_context();
  AuthError error;
  EXPECT_FALSE(context->can_evaluate(kBio, &error));
  EXPECT_EQ(error.code, kBiometryNotEnrolled);
  // The owner policy keeps its default of being available, and a null error pointer is accepted.
  EXPECT_TRUE(context->can_evaluate(kOwner, nullptr));
  EXPECT_EQ(context->biometry_type(), BiometryType::kFaceID);
  EXPECT_EQ(la->contexts_made(), 1u);
}

}  // namespace
}  // namespace quarn::local_auth
