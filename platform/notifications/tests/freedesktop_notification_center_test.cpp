// The freedesktop centre against a private bus running python3-dbusmock's notification daemon: the
// requests wait here for their time, Notify shows them, the daemon's signals come back as clicks and
// dismissals.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "quarn/notifications/freedesktop_notification_center.h"
#include "quarn/notifications/testing/mock_notification_daemon.h"

namespace quarn::notifications {
namespace {

using namespace std::chrono_literals;

// What the centre's delegate heard.
struct Recorder : NotificationCenterDelegate {
  // Guards the vectors below: the centre's thread fills them while the test thread waits on cv.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> presented;
  std::vector<std::pair<std::string, std::string>> responses;  // identifier, action
  std::vector<Json> user_infos;
  // The tests use this call as the sign that a request's time has come; the returned 0 sets no
  // presentation option.
  unsigned will_present(const DeliveredNotification& n) override {
    std::lock_guard lock(mu);
    presented.push_back(n.request.identifier);
    cv.notify_all();
    return 0;
  }
  void did_receive_response(const NotificationResponse& r, std::function<void()> done) override {
    {
      std::lock_guard lock(mu);
      responses.emplace_back(r.notification.request.identifier, r.action_identifier);
      user_infos.push_back(r.notification.request.content.user_info);
    }
    cv.notify_all();
    // Called after the lock is released, so whatever done does cannot block on mu.
    done();
  }
  // The condition runs with mu held, so it must read the fields directly and not lock again.
  // Returns false if it still does not hold after 10 s.
  bool wait(const std::function<bool()>& ready) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, ready);
  }
};

class FreedesktopCentre : public ::testing::Test {
 protected:
  // A fatal failure in start() makes the test framework skip the test body, so no test runs
  // against a half-started daemon.
  void SetUp() override { daemon_.start(); }

  std::vector<testing::MockNotificationDaemon::NotifyCall> notify_calls() { return daemon_.notify_calls(); }
  void daemon_signal(const char* name, GVariant* args) { daemon_.daemon_signal(name, args); }
  static GVariant* action_args(std::uint32_t id, const char* action) {
    return testing::MockNotificationDaemon::action_args(id, action);
  }
  static GVariant* closed_args(std::uint32_t id, std::uint32_t reason) {
    return testing::MockNotificationDaemon::closed_args(id, reason);
  }

  // Builds a request whose texts can be traced to its identifier: "7" gives the title "Title 7"
  // and the user info path "mail/7". The code reads r.identifier because id has been moved from.
  static NotificationRequest request(std::string id, double seconds, std::optional<NotificationSound> sound) {
    NotificationRequest r;
    r.identifier = std::move(id);
    r.content.title = "Title " + r.identifier;
    r.content.body = "Body";
    r.content.sound = std::move(sound);
    r.content.user_info = Json{{"path", "mail/" + r.identifier}};
    r.trigger = TimeIntervalTrigger{seconds, false};
    return r;
  }

  // Turns the asynchronous query into a blocking one. Capturing the local promise by reference
  // works because the function does not return before the completion has set it. It must not be
  // called on the centre's own thread, which has to run that completion.
  std::vector<std::string> pending_ids(FreedesktopNotificationCenter& centre) {
    std::promise<std::vector<std::string>> got;
    centre.pending_requests([&](std::vector<NotificationRequest> list) {
      std::vector<std::string> ids;
      for (auto& r : list) ids.push_back(r.identifier);
      got.set_value(ids);
    });
    return got.get_future().get();
  }

  testing::MockNotificationDaemon daemon_;
  // Bound while the address is still empty; being a reference, it shows the real one once SetUp
  // has run. It must stay below daemon_, which it refers to.
  const std::string& address_ = daemon_.address();
};

TEST_F(FreedesktopCentre, RequestsWaitForTheirTimeThenGoToTheDaemon) {
  FreedesktopNotificationCenter centre(address_);
  ASSERT_TRUE(centre.wait_until_connected(10s));
  auto recorder = std::make_shared<Recorder>();
  centre.set_delegate(recorder);

  std::promise<AuthorizationAnswer> auth;
  centre.request_authorization(7, [&](AuthorizationAnswer a) { auth.set_value(a); });
  EXPECT_TRUE(auth.get_future().get().granted);

  std::promise<std::optional<std::string>> added;
  // Requests 1, 2 and 3 differ in their sound (default, none, named), so that the hints checked at
  // the end can be told apart.
  centre.add(request("1", 0.3, NotificationSound::default_sound()), [&](auto e) { added.set_value(e); });
  EXPECT_EQ(added.get_future().get(), std::nullopt);
  centre.add(request("2", 0.3, std::nullopt), nullptr);
  centre.add(request("3", 0.3, NotificationSound::named("bell")), nullptr);
  // Due long after the test ends, so it must still be pending when the others have been shown.
  centre.add(request("4", 60, NotificationSound::default_sound()), nullptr);
  centre.add(request("5", 0.3, NotificationSound::default_sound()), nullptr);
  centre.remove_pending({"5"});  // cancelled before its time: never shown
  // The list keeps the order of adding. This check and the next belong before the 0.3 s are over,
  // while nothing has been shown yet.
  EXPECT_EQ(pending_ids(centre), (std::vector<std::string>{"1", "2", "3", "4"}));
  EXPECT_TRUE(notify_calls().empty());

  ASSERT_TRUE(recorder->wait([&] { return recorder->presented.size() >= 3; }));
  EXPECT_EQ(pending_ids(centre), std::vector<std::string>{"4"});
  auto calls = notify_calls();
  ASSERT_EQ(calls.size(), 3u);
  // Looked up by title because the three requests fall due almost together, and the test does not
  // depend on their order.
  std::map<std::string, testing::MockNotificationDaemon::NotifyCall> by_summary;
  for (auto& c : calls) by_summary[c.summary] = c;
  ASSERT_EQ(by_summary.count("Title 1"), 1u);
  EXPECT_EQ(by_summary["Title 1"].body, "Body");
  EXPECT_EQ(by_summary["Title 1"].actions, (std::vector<std::string>{"default", "Open"}));
  // The default sound adds no hint of its own; no sound adds suppress-sound, and a named sound
  // adds sound-name.
  EXPECT_EQ(by_summary["Title 1"].hints, std::vector<std::string>{"urgency"});
  EXPECT_EQ(by_summary["Title 2"].hints, (std::vector<std::string>{"urgency", "suppress-sound"}));
  EXPECT_EQ(by_summary["Title 3"].hints, (std::vector<std::string>{"urgency", "sound-name"}));
}

TEST_F(FreedesktopCentre, ClicksAndDismissalsReachTheDelegateAndCloseRemovesFromScreen) {
  FreedesktopNotificationCenter centre(address_);
  ASSERT_TRUE(centre.wait_until_connected(10s));
  auto recorder = std::make_shared<Recorder>();
  centre.set_delegate(recorder);
  // With a delay of 0 both are due at once, so either may reach the daemon first.
  centre.add(request("7", 0, NotificationSound::default_sound()), nullptr);
  centre.add(request("8", 0, NotificationSound::default_sound()), nullptr);
  ASSERT_TRUE(recorder->wait([&] { return recorder->presented.size() >= 2; }));
  std::map<std::string, std::uint32_t> server_ids;
  {
    std::promise<std::vector<DeliveredNotification>> shown;
    centre.delivered_notifications([&](auto list) { shown.set_value(list); });
    EXPECT_EQ(shown.get_future().get().size(), 2u);
  }
  // The daemon numbers notifications from 1 in the order it got them.
  std::uint32_t first = recorder->presented[0] == "7" ? 1 : 2;
  // The two ids are 1 and 2 and add up to 3: if "7" got 1, "8" has 3 - 1 = 2, and the other way
  // round.
  std::uint32_t second = 3 - first;

  daemon_signal("ActionInvoked", action_args(first, "default"));
  // A response wrongly made from this signal would show up in the checks of responses[1] and of
  // the final count.
  daemon_signal("ActionInvoked", action_args(99, "default"));  // not ours: nothing
  ASSERT_TRUE(recorder->wait([&] { return !recorder->responses.empty(); }));
  EXPECT_EQ(recorder->responses[0], (std::pair<std::string, std::string>{"7", std::string(kDefaultActionIdentifier)}));
  // The user info comes back from the request kept by the centre; the signal carries only an id
  // and an action.
  EXPECT_EQ(recorder->user_infos[0], (Json{{"path", "mail/7"}}));

  daemon_signal("NotificationClosed", closed_args(second, 2));  // the user dismissed it
  ASSERT_TRUE(recorder->wait([&] { return recorder->responses.size() >= 2; }));
  EXPECT_EQ(recorder->responses[1], (std::pair<std::string, std::string>{"8", std::string(kDismissActionIdentifier)}));

  // Closing ours asks the daemon to close it; the daemon's answer (reason 3) is no response.
  centre.remove_delivered({"7"});
  std::promise<std::vector<DeliveredNotification>> shown;
  centre.delivered_notifications([&](auto list) { shown.set_value(list); });
  // Both are gone by now: "8" through its dismissal, "7" at the latest through remove_delivered.
  EXPECT_TRUE(shown.get_future().get().empty());
  // That nothing happens cannot be waited for, so the closing signal gets 200 ms to arrive before
  // the count is checked.
  std::this_thread::sleep_for(200ms);
  // The centre is still alive and its thread may call the recorder, so the vector is read under
  // the lock.
  std::lock_guard lock(recorder->mu);
  EXPECT_EQ(recorder->responses.size(), 2u);
}

TEST_F(FreedesktopCentre, ARequestScheduledAgainReplacesTheWaitingOne) {
  FreedesktopNotificationCenter centre(address_);
  ASSERT_TRUE(centre.wait_until_connected(10s));
  auto recorder = std::make_shared<Recorder>();
  centre.set_delegate(recorder);
  centre.add(request("1", 0.2, NotificationSound::default_sound()), nullptr);
  // Same identifier, later time: the timer set for 0.2 s still belongs to the first request, while
  // this one is due at 0.6 s. The changed title shows which of the two reached the daemon.
  auto later = request("1", 0.6, NotificationSound::default_sound());
  later.content.title = "Replaced";
  centre.add(later, nullptr);
  ASSERT_TRUE(recorder->wait([&] { return !recorder->presented.empty(); }));
  // Leaves time for a second notification to appear, so that the count of one below means
  // something.
  std::this_thread::sleep_for(300ms);
  auto calls = notify_calls();
  ASSERT_EQ(calls.size(), 1u);  // the first timer found its request replaced
  EXPECT_EQ(calls[0].summary, "Replaced");
}

// A completion may hold the last reference to the centre (an app's state that owns it, say) and drop
// it on the centre's own thread. That must end the centre cleanly, not abort on a thread waiting for
// itself; what was still queued or armed is dropped with it.
TEST_F(FreedesktopCentre, TheLastHolderLettingGoInsideACompletionEndsTheCentre) {
  auto centre = std::make_shared<FreedesktopNotificationCenter>(address_);
  ASSERT_TRUE(centre->wait_until_connected(10s));
  // Its timer is armed but must not lead to a notification once the centre has ended.
  centre->add(request("1", 0.3, NotificationSound::default_sound()), nullptr);

  std::promise<void> gate;
  // A std::function needs a copyable closure, and a plain future cannot be copied; a shared one
  // can.
  std::shared_future<void> opened = gate.get_future().share();
  std::promise<void> released;
  // Shared with the closure, so the flag stays valid for whichever of the two lives longer.
  auto late = std::make_shared<std::atomic<bool>>(false);
  // While this completion blocks, the next two queue up behind it, which fixes their order before
  // the centre can end.
  centre->pending_requests([opened](auto) { opened.wait(); });  // holds the centre's thread
  // The closure is mutable because it resets its own captured copy, the last reference by the time
  // it runs.
  centre->pending_requests([keep = centre, &released](auto) mutable {
    keep.reset();
    released.set_value();
  });
  centre->pending_requests([late](auto) { *late = true; });
  // Must come before the gate opens; otherwise keep might not be the last reference, and the
  // centre would end on the test's thread instead.
  centre.reset();
  gate.set_value();

  auto done = released.get_future();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  // Twice the 0.3 s delay of request "1", so a timer that was still alive would have fired by now.
  std::this_thread::sleep_for(600ms);
  // This completion was queued behind the one that ended the centre, so it must have been dropped.
  EXPECT_FALSE(*late);
  EXPECT_TRUE(notify_calls().empty());
}

TEST(FreedesktopCentreWithoutBus, AuthorisationReportsTheConnectionError) {
  // Nothing listens at this path, so connecting fails and the wait returns false.
  FreedesktopNotificationCenter centre("unix:path=/nonexistent/quarn-test-bus");
  EXPECT_FALSE(centre.wait_until_connected(10s));
  std::promise<AuthorizationAnswer> auth;
  centre.request_authorization(7, [&](AuthorizationAnswer a) { auth.set_value(a); });
  auto answer = auth.get_future().get();
  EXPECT_FALSE(answer.granted);
  ASSERT_TRUE(answer.error.has_value());
  EXPECT_FALSE(answer.error->empty());
  // Requests still wait and answer; they are simply never shown.
  std::promise<std::optional<std::string>> added;
  NotificationRequest r;
  r.identifier = "1";
  // Being accepted says nothing about being shown: add reports no error although there is no
  // connection.
  centre.add(r, [&](auto e) { added.set_value(e); });
  EXPECT_EQ(added.get_future().get(), std::nullopt);
}

}  // namespace
}  // namespace quarn::notifications
