/*
 * Drives the in-memory notification center through its public calls: requests enter by add or
 * show, fire_pending moves one from pending to delivered, and the results come back through
 * snapshots, query completions or the delegate. Completions run on a thread other than the test's,
 * so a test either blocks on a promise's future or calls drain before it reads what a callback
 * wrote. Snapshots are read directly, without a callback.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "quarn/notifications/memory_notification_center.h"

namespace quarn::notifications {
namespace {

NotificationRequest request(std::string id, std::string title) {
  NotificationRequest r;
  r.identifier = std::move(id);
  r.content.title = std::move(title);
  return r;
}

TEST(MemoryNotificationCenter, CompletionsRunOnTheCentreQueueNotTheCaller) {
  MemoryNotificationCenter center;
  center.show(request("1", "on screen"));
  // The callback writes to these locals by reference, so both futures must be waited for before
  // the test returns.
  std::promise<std::thread::id> ran_on;
  std::promise<std::vector<DeliveredNotification>> got;
  center.delivered_notifications([&](std::vector<DeliveredNotification> list) {
    ran_on.set_value(std::this_thread::get_id());
    got.set_value(std::move(list));
  });
  EXPECT_NE(ran_on.get_future().get(), std::this_thread::get_id());
  auto list = got.get_future().get();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].request.content.title, "on screen");
  EXPECT_EQ(center.delivered_queries(), 1);
}

TEST(MemoryNotificationCenter, HeldCompletionsWaitForRelease) {
  MemoryNotificationCenter center;
  center.hold_completions();
  // Atomic because the completion increments it on the center's thread while the test reads it
  // here.
  std::atomic<int> calls{0};
  center.pending_requests([&](auto) { ++calls; });
  // Without this drain, a count of zero could merely mean that the completion had not had time to
  // run.
  center.drain();
  EXPECT_EQ(calls.load(), 0);
  center.release_completions();
  center.drain();
  EXPECT_EQ(calls.load(), 1);
}

TEST(MemoryNotificationCenter, AddReplacesByIdentifierAndRemoveTakesEffectAtOnce) {
  MemoryNotificationCenter center;
  center.add(request("7", "first"), nullptr);
  // Reusing "7" replaces the entry in place: three adds leave two requests, and "second" still
  // stands at index 0, ahead of "8".
  center.add(request("7", "second"), nullptr);
  center.add(request("8", "other"), nullptr);
  auto pending = center.pending_snapshot();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].content.title, "second");
  // The unknown identifier is ignored, and no drain comes before the snapshot, so the removal must
  // be done when the call returns.
  center.remove_pending({"7", "unknown"});
  pending = center.pending_snapshot();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].identifier, "8");
}

TEST(MemoryNotificationCenter, AddErrorReachesTheCompletionAndStoresNothing) {
  MemoryNotificationCenter center;
  center.set_add_error("not allowed");
  std::promise<std::optional<std::string>> error;
  center.add(request("1", "t"), [&](std::optional<std::string> e) { error.set_value(std::move(e)); });
  // Blocks until the completion has run, so the snapshot below is taken after the add has failed.
  EXPECT_EQ(error.get_future().get(), std::optional<std::string>("not allowed"));
  EXPECT_TRUE(center.pending_snapshot().empty());
}

TEST(MemoryNotificationCenter, AuthorizationAnswerIsScripted) {
  MemoryNotificationCenter center;
  center.set_authorization_answer({false, "no"});
  std::promise<AuthorizationAnswer> answer;
  center.request_authorization(kAuthorizationBadge | kAuthorizationSound | kAuthorizationAlert,
                               [&](AuthorizationAnswer a) { answer.set_value(a); });
  auto a = answer.get_future().get();
  EXPECT_FALSE(a.granted);
  EXPECT_EQ(a.error, std::optional<std::string>("no"));
  // The three option flags combine to 7, so this shows that all of them arrived.
  EXPECT_EQ(center.last_authorization_options(), 7u);
}

struct RecordingDelegate : NotificationCenterDelegate {
  unsigned will_present(const DeliveredNotification& n) override {
    presented = n.request.identifier;
    // These four flags combine to 27 (binary 11011), the value the test below expects from
    // last_presentation_options.
    return kPresentBadge | kPresentSound | kPresentList | kPresentBanner;
  }
  void did_receive_response(const NotificationResponse& r, std::function<void()> completion) override {
    action = r.action_identifier;
    // A missing key gives an empty string, so a lost path shows up as a failed comparison in the
    // test.
    path = r.notification.request.content.user_info.value("path", "");
    completion();
  }
  std::string presented, action, path;
};

TEST(MemoryNotificationCenter, FiringAndClickingReachTheDelegate) {
  MemoryNotificationCenter center;
  auto delegate = std::make_shared<RecordingDelegate>();
  center.set_delegate(delegate);
  auto r = request("5", "due");
  r.content.user_info["path"] = "/mail/inbox";
  center.add(r, nullptr);
  // "6" was never added: firing it, or responding to it, returns false and must leave "5"
  // untouched.
  EXPECT_FALSE(center.fire_pending("6"));
  ASSERT_TRUE(center.fire_pending("5"));
  EXPECT_FALSE(center.respond("6", std::string(kDefaultActionIdentifier)));
  ASSERT_TRUE(center.respond("5", std::string(kDefaultActionIdentifier)));
  // The delegate's strings have no lock, so queued work has to finish before they are read.
  center.drain();
  EXPECT_TRUE(center.pending_snapshot().empty());
  ASSERT_EQ(center.delivered_snapshot().size(), 1u);
  EXPECT_EQ(delegate->presented, "5");
  EXPECT_EQ(center.last_presentation_options(), std::optional<unsigned>(27));
  EXPECT_EQ(delegate->action, kDefaultActionIdentifier);
  EXPECT_EQ(delegate->path, "/mail/inbox");
}

TEST(MemoryNotificationCenter, DestroyingWithHeldCompletionsDropsThem) {
  // The counter is shared and captured by value, so it outlives the center; the inner scope makes
  // the destructor run before the check.
  auto calls = std::make_shared<int>(0);
  {
    MemoryNotificationCenter center;
    center.hold_completions();
    center.pending_requests([calls](auto) { ++*calls; });
  }
  EXPECT_EQ(*calls, 0);
}

}  // namespace
}  // namespace quarn::notifications
