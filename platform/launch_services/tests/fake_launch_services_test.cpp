/*
 * Checks the fake from both sides: what it answers and what it records. The first test takes one
 * instance through sets, opens and lookups while changing their scripted statuses, so its steps
 * build on each other. The second holds calls and checks both ways they end, by release or by
 * running out of time.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "quarn/launch_services/fake_launch_services.h"

namespace quarn::launch_services {
namespace {

using Handler = LaunchResult<std::optional<std::string>>;

TEST(FakeLaunchServices, RecordsSetsAndOpensWithScriptedStatuses) {
  FakeLaunchServices services;
  EXPECT_EQ(services.default_handler_for_url_scheme("mailto").value(), std::nullopt);
  EXPECT_EQ(status_of(services.set_default_handler_for_url_scheme("mailto", "com.quarnhaven.app")), kNoErr);
  EXPECT_EQ(services.default_handler_for_url_scheme("mailto").value(), std::optional<std::string>("com.quarnhaven.app"));

  // A refused set is still recorded in sets() but leaves the handler alone, so the lookup keeps
  // answering com.quarnhaven.app.
  services.set_status_of_set(kUnknownError);
  EXPECT_EQ(status_of(services.set_default_handler_for_url_scheme("mailto", "org.example.Mail")), kUnknownError);
  EXPECT_EQ(services.default_handler_for_url_scheme("mailto").value(), std::optional<std::string>("com.quarnhaven.app"));
  EXPECT_EQ(services.sets(),
            (std::vector<std::string>{"mailto=com.quarnhaven.app", "mailto=org.example.Mail"}));

  services.set_status_of_open(kApplicationNotFound);
  EXPECT_EQ(status_of(services.open_url("https://example.org/")), kApplicationNotFound);
  services.set_status_of_open(kUnknownError, "why");
  const auto refused = services.open_url("https://example.org/b");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), (LaunchError{kUnknownError, "why"}));
  // Both opens were refused, yet both URLs are recorded.
  EXPECT_EQ(services.opened(), (std::vector<std::string>{"https://example.org/", "https://example.org/b"}));

  services.set_status_of_lookup(kUnknownError, "unreadable");
  const Handler failed = services.default_handler_for_url_scheme("mailto");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), (LaunchError{kUnknownError, "unreadable"}));
  services.set_status_of_lookup(kNoErr);
  services.set_handler("mailto", std::nullopt);
  EXPECT_EQ(services.default_handler_for_url_scheme("mailto").value(), std::nullopt);
}

TEST(FakeLaunchServices, HeldCallsWaitForReleaseOrGiveUp) {
  using namespace std::chrono_literals;
  FakeLaunchServices services;
  services.hold(30s);
  std::thread caller([&] { (void)services.open_url("https://example.org/"); });
  while (services.held_calls() == 0) std::this_thread::sleep_for(1ms);
  // Checked only once the call is known to be held; earlier, the list could be empty just because
  // the thread had not started.
  EXPECT_TRUE(services.opened().empty());
  services.release();
  caller.join();
  EXPECT_EQ(services.opened(), std::vector<std::string>{"https://example.org/"});
  EXPECT_FALSE(services.gave_up());

  // Nobody releases this hold, so the lookup gives up after 1 ms and still returns its normal
  // answer.
  services.hold(1ms);
  EXPECT_EQ(services.default_handler_for_url_scheme("mailto").value(), std::nullopt);
  // The count runs on across holds: one open from the first, one lookup from the second.
  EXPECT_EQ(services.held_calls(), 2);
  EXPECT_TRUE(services.gave_up());
}

}  // namespace
}  // namespace quarn::launch_services
