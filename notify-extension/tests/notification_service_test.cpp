/*
 * Checks the lower-casing, the sender rule and the whole service against an in-memory notification
 * centre. Many service tests build a request with incoming, seal its fields with sealed_text and
 * run it through Harness, which collects what the handler receives. The timing tests drive the
 * service by hand, holding back the key read or the centre's answer so that the expiry falls at a
 * chosen point, and check that the content is still handed over exactly once.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "quarn/notifications/memory_notification_center.h"
#include "quarn/notify/notification_service.h"
#include "test_keys.h"

namespace quarn::notify {
namespace {

using notifications::InterruptionLevel;
using notifications::MemoryNotificationCenter;
using notifications::NotificationContent;
using notifications::NotificationRequest;
using notifications::NotificationSound;
using testing::CountingReader;
using testing::device_key;
using testing::other_key;
using testing::sealed_text;

TEST(Lowercase, FollowsUnicodeCase) {
  EXPECT_EQ(lowercase("ANNA Smith"), "anna smith");
  EXPECT_EQ(lowercase("ÉMILE Zoë"), "émile zoë");
  EXPECT_EQ(lowercase("ŁUKASZ"), "łukasz");
  EXPECT_EQ(lowercase("АННА"), "анна");
  EXPECT_EQ(lowercase("日本 🎉"), "日本 🎉");
  // 0xFF cannot start a UTF-8 sequence, so it must come through unchanged while the letters around
  // it are converted. The literal is split because "\xffB" would read the B as another hex digit.
  EXPECT_EQ(lowercase(std::string("A\xff") + "B"), std::string("a\xff") + "b");
}

TEST(SenderRule, Table) {
  struct Case {
    const char* title;
    const char* sender;
    const char* expected;
  };
  // The title stays when it equals the sender or goes on after it with a space; otherwise the
  // sender replaces it. "Anna" against "Anna Smith" is replaced, since the shorter title cannot
  // begin with the longer name.
  const Case cases[] = {
      {"Anna: lunch?", "Anna", "Anna"},            // colon, not a space, after the name
      {"Anna sent you a file", "Anna", "Anna sent you a file"},
      {"ANNA", "anna", "ANNA"},                    // equal in another letter case
      {"anna shared a folder", "Anna", "anna shared a folder"},
      {"Weekly report", "Bob Smith", "Bob Smith"}, // unrelated: the sender as written
      {"Annabel says hi", "Anna", "Anna"},         // a longer name is not the sender
      {"Anna", "Anna Smith", "Anna Smith"},
      {"Anna  two spaces", "Anna", "Anna  two spaces"},
      {"", "Anna", "Anna"},
      {"ÉMILE a écrit", "émile", "ÉMILE a écrit"}, // non-ASCII letters compared in lower case
      {"émile", "ÉMILE", "émile"},
      {"ÉMILE: salut", "Émile", "Émile"},
      {"АННА прислала файл", "Анна", "АННА прислала файл"},
      {"Łukasz", "ŁUKASZ", "Łukasz"},
  };
  for (const auto& c : cases) EXPECT_EQ(title_for_sender(c.title, c.sender), c.expected) << c.title << " / " << c.sender;
}

// Fills the visible fields with placeholder values, so a test can tell which ones the service
// replaced. The sound is set so that silencing shows up as a change.
NotificationRequest incoming(std::string id, Json user_info) {
  NotificationRequest r;
  r.identifier = std::move(id);
  r.content.title = "New message";
  r.content.body = "You have a new message";
  r.content.thread_identifier = "placeholder-thread";
  r.content.sound = NotificationSound::default_sound();
  r.content.user_info = std::move(user_info);
  return r;
}

// Runs one request through a fresh service and answers every content handed to the handler.
struct Harness {
  std::shared_ptr<MemoryNotificationCenter> center = std::make_shared<MemoryNotificationCenter>();
  CountingReader reader;
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu, because the handler may run on another thread than the test's.
  std::vector<NotificationContent> handed;

  // The handler holds a plain pointer to the harness, so the harness must outlive every callback
  // that can still arrive.
  NotificationService::ContentHandler handler() {
    return [this](NotificationContent content) {
      std::lock_guard lock(mu);
      handed.push_back(std::move(content));
      cv.notify_all();
    };
  }
  // Gives up after ten seconds. The expectation then fails and an empty content is returned, so
  // the test ends with a failure instead of hanging or reading from an empty vector.
  NotificationContent wait_one() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return !handed.empty(); });
    EXPECT_EQ(handed.size(), 1u);
    return handed.empty() ? NotificationContent{} : handed.front();
  }
  size_t count() {
    std::lock_guard lock(mu);
    return handed.size();
  }
  // Passing nullopt as the key stands for a keychain that no longer holds one.
  NotificationContent run(const NotificationRequest& request, std::optional<push::SecretKey> key = device_key()) {
    NotificationService service(center, reader.reader(std::move(key)));
    service.didReceive(request, handler());
    auto content = wait_one();
    center->drain();
    // Counted again after the drain, so that a second hand-over arriving later than the first
    // would show.
    EXPECT_EQ(count(), 1u);
    return content;
  }
};

TEST(NotificationService, RewritesTitleBodyPathAndThreadKeepingEverythingElse) {
  Harness h;
  // Carries an old path and an unrelated member, to show that the first is replaced and the second
  // kept. The sealed title continues after "Anna" with a space, so the sender rule leaves it
  // alone.
  Json info = {{"aps", {{"mutable-content", 1}, {"alert", "placeholder"}}},
               {"j", sealed_text(device_key(), R"({"v":1,"title":"Anna sent a file","body":"report.pdf",)"
                                               R"("path":"/drive/f/1","thread":"conv-9"})")},
               {"f", sealed_text(device_key(), R"({"v":1,"from":"Anna"})")},
               {"path", "/old"},
               {"other", 5}};
  h.center->add(incoming("push-1", Json::object()), nullptr);  // a pending request of that identifier
  auto request = incoming("push-1", info);
  auto content = h.run(request);

  EXPECT_EQ(content.title, "Anna sent a file");
  EXPECT_EQ(content.body, "report.pdf");
  EXPECT_EQ(content.thread_identifier, "conv-9");
  // Only the path may differ from what arrived; the comparison also fails if the service dropped
  // the sealed fields or added a member.
  Json expected_info = info;
  expected_info["path"] = "/drive/f/1";
  EXPECT_EQ(content.user_info, expected_info);
  EXPECT_EQ(content.sound, std::optional(NotificationSound::default_sound()));
  EXPECT_EQ(content.interruption_level, InterruptionLevel::kActive);
  // quietIfShown removes the pending request added above and asks the centre for its delivered
  // notifications once per request.
  EXPECT_TRUE(h.center->pending_snapshot().empty());
  EXPECT_EQ(h.center->delivered_queries(), 1);
}

TEST(NotificationService, OptionalFieldsAndSenderRule) {
  struct Case {
    const char* name;
    std::string message;
    std::optional<std::string> from;
    const char* title;
    const char* thread;
    std::optional<std::string> path;
  };
  // No case has a path in its message, so each one also checks that the service adds no "path"
  // member of its own.
  const Case cases[] = {
      {"no path, no thread", R"({"v":1,"title":"T","body":"B"})", std::nullopt, "T", "placeholder-thread",
       std::nullopt},
      {"empty thread", R"({"v":1,"title":"T","body":"B","thread":""})", std::nullopt, "T", "placeholder-thread",
       std::nullopt},
      {"sender replaces an unrelated title", R"({"v":1,"title":"Invoice","body":"B"})",
       R"({"v":1,"from":"Bob Smith"})", "Bob Smith", "placeholder-thread", std::nullopt},
      {"sender with a colon", R"({"v":1,"title":"Bob: hi","body":"B"})", R"({"v":1,"from":"Bob"})", "Bob",
       "placeholder-thread", std::nullopt},
      {"empty sender keeps the title", R"({"v":1,"title":"Invoice","body":"B"})", R"({"v":1,"from":""})",
       "Invoice", "placeholder-thread", std::nullopt},
      {"sender of version 2 keeps the title", R"({"v":1,"title":"Invoice","body":"B"})",
       R"({"v":2,"from":"Bob"})", "Invoice", "placeholder-thread", std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh harness for each case, because wait_one expects exactly one content to have been
    // handed over.
    Harness h;
    Json info = {{"j", sealed_text(device_key(), c.message)}};
    if (c.from) info["f"] = sealed_text(device_key(), *c.from);
    auto content = h.run(incoming("id", info));
    EXPECT_EQ(content.title, c.title) << c.name;
    EXPECT_EQ(content.body, "B") << c.name;
    EXPECT_EQ(content.thread_identifier, c.thread) << c.name;
    EXPECT_EQ(content.user_info.contains("path"), c.path.has_value()) << c.name;
  }
}

TEST(NotificationService, UnopenedPushesAreShownAsTheyArrived) {
  struct Case {
    const char* name;
    Json info;
    std::optional<push::SecretKey> key;
  };
  const std::string good = sealed_text(device_key(), R"({"v":1,"title":"T","body":"B"})");
  // The first case has a sender but no message. Its title must stay too, since didReceive asks for
  // the sender only after a message has opened.
  const Case cases[] = {
      {"no j", Json{{"f", sealed_text(device_key(), R"({"v":1,"from":"Bob"})")}}, device_key()},
      {"sealed to another key", Json{{"j", sealed_text(other_key(), R"({"v":1,"title":"T","body":"B"})")}},
       device_key()},
      {"key deleted", Json{{"j", good}}, std::nullopt},
      {"bad base64", Json{{"j", "***"}}, device_key()},
      {"version 2", Json{{"j", sealed_text(device_key(), R"({"v":2,"title":"T","body":"B"})")}}, device_key()},
      {"not JSON", Json{{"j", sealed_text(device_key(), "plain text")}}, device_key()},
  };
  for (const auto& c : cases) {
    Harness h;
    auto request = incoming("id", c.info);
    EXPECT_EQ(h.run(request, c.key), request.content) << c.name;
  }
}

TEST(NotificationService, KeychainFailureShowsThePushAsItArrived) {
  Harness h;
  auto request = incoming("id", Json{{"j", sealed_text(device_key(), R"({"v":1,"title":"T","body":"B"})")}});
  // A failing read takes the !key.ok() branch in unseal, while a deleted key takes the one for an
  // empty value; both must leave the content as it arrived.
  NotificationService service(h.center, h.reader.failing(-25308));
  service.didReceive(request, h.handler());
  EXPECT_EQ(h.wait_one(), request.content);
}

TEST(NotificationService, AnUpdateOfANotificationOnScreenIsSilent) {
  // Quieting depends on the identifier alone, so it must happen whether or not a sealed message
  // was opened.
  for (bool sealed : {true, false}) {
    Harness h;
    NotificationRequest shown = incoming("thread-7", Json::object());
    h.center->show(shown);
    Json info = Json::object();
    if (sealed) info["j"] = sealed_text(device_key(), R"({"v":1,"title":"Second","body":"Update"})");
    auto request = incoming("thread-7", info);
    auto content = h.run(request);
    EXPECT_EQ(content.title, sealed ? "Second" : "New message");
    EXPECT_EQ(content.sound, std::nullopt);
    EXPECT_EQ(content.interruption_level, InterruptionLevel::kPassive);
  }
  // Another identifier on screen changes nothing.
  Harness h;
  h.center->show(incoming("other", Json::object()));
  auto content = h.run(incoming("mine", Json::object()));
  EXPECT_EQ(content.sound, std::optional(NotificationSound::default_sound()));
  EXPECT_EQ(content.interruption_level, InterruptionLevel::kActive);
}

TEST(NotificationService, ExpiryWhileTheKeyIsReadDeliversTheIncomingContentOnce) {
  Harness h;
  std::promise<void> reading, release;
  // Shared, because the service takes its own copy of the reader and a plain future cannot be
  // copied.
  auto released = release.get_future().share();
  KeyReader slow = [&reading, released]() -> Result<std::optional<push::SecretKey>, push::Failure> {
    // Tells the test that didReceive is now inside the key read. A promise can be set only once,
    // so the request below has no sender field, which would cause a second read.
    reading.set_value();
    released.wait();
    return std::optional<push::SecretKey>(device_key());
  };
  NotificationService service(h.center, slow);
  auto request = incoming("id", Json{{"j", sealed_text(device_key(), R"({"v":1,"title":"T","body":"B"})")}});
  // didReceive blocks inside the reader until release is set, so it needs a thread of its own.
  std::thread system([&] { service.didReceive(request, h.handler()); });
  reading.get_future().wait();
  service.serviceExtensionTimeWillExpire();
  // The expiry calls the handler on this thread before it returns, so the count can be checked
  // without waiting.
  EXPECT_EQ(h.count(), 1u);
  // didReceive now goes on to store the rewritten content and query the centre, but the handler is
  // already taken, so the count has to stay at one.
  release.set_value();
  system.join();
  h.center->drain();
  ASSERT_EQ(h.count(), 1u);
  EXPECT_EQ(h.handed[0], request.content);
}

TEST(NotificationService, ExpiryBeforeTheCentreAnswersDeliversTheRewrittenContentOnce) {
  Harness h;
  h.center->show(incoming("id", Json::object()));
  // Keeps the centre's answer back, so didReceive returns with the rewritten content stored but
  // not yet delivered.
  h.center->hold_completions();
  NotificationService service(h.center, h.reader.reader(device_key()));
  service.didReceive(incoming("id", Json{{"j", sealed_text(device_key(), R"({"v":1,"title":"T","body":"B"})")}}),
                     h.handler());
  EXPECT_EQ(h.count(), 0u);
  // The first call hands the content over. The second call, and the centre's answer released after
  // it, find the handler gone and do nothing.
  service.serviceExtensionTimeWillExpire();
  service.serviceExtensionTimeWillExpire();
  h.center->release_completions();
  h.center->drain();
  ASSERT_EQ(h.count(), 1u);
  EXPECT_EQ(h.handed[0].title, "T");
  EXPECT_EQ(h.handed[0].interruption_level, InterruptionLevel::kActive);  // not yet quieted when handed over
}

TEST(NotificationService, RacingExpiryAndNormalPathHandOverExactlyOnce) {
  auto center = std::make_shared<MemoryNotificationCenter>();
  const auto request = incoming("id", Json{{"j", sealed_text(device_key(), R"({"v":1,"title":"T","body":"B"})")}});
  CountingReader reader;
  // A single round could pass by lucky timing, so the race is repeated. The expiry thread starts
  // after didReceive has returned, so it competes with the centre's answer and not with the
  // rewriting.
  for (int i = 0; i < 200; ++i) {
    // The handler shares ownership of the counter, so a callback arriving after its round has
    // ended would still have a valid one to increment.
    auto calls = std::make_shared<std::atomic<int>>(0);
    NotificationService service(center, reader.reader(device_key()));
    std::thread expiry;
    service.didReceive(request, [calls](NotificationContent) { ++*calls; });
    expiry = std::thread([&] { service.serviceExtensionTimeWillExpire(); });
    expiry.join();
    center->drain();
    // One more expiry after both paths have finished must not reach the handler again.
    service.serviceExtensionTimeWillExpire();
    ASSERT_EQ(calls->load(), 1) << "round " << i;
  }
}

TEST(NotificationService, CentreAnswerAfterTheServiceIsGoneStillDelivers) {
  Harness h;
  h.center->hold_completions();
  {
    // Destroyed at the end of this block while the centre still holds its callback. That callback
    // owns a share of the state, including the handler, so releasing it later still delivers; the
    // harness lives outside the block because the handler points to it.
    NotificationService service(h.center, h.reader.reader(device_key()));
    service.didReceive(incoming("id", Json::object()), h.handler());
  }
  h.center->release_completions();
  EXPECT_EQ(h.wait_one().title, "New message");
}

}  // namespace
}  // namespace quarn::notify
