// A notification scheduled by the page, shown by the desktop's notification service (dbusmock's
// daemon on a private bus) and clicked there, comes back to the page as a "tap".
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "quarn/bundle/fake_bundle.h"
#include "quarn/dispatch/thread_dispatcher.h"
#include "quarn/fw/headless/headless.h"
#include "quarn/fw/main_loop_port.h"
#include "quarn/notifications/freedesktop_notification_center.h"
#include "quarn/notifications/testing/mock_notification_daemon.h"
#include "quarn/push/plugin.h"
#include "quarn/testing/matchers.h"

namespace quarn::push {
namespace {

using quarn::testing::IsOk;

using fw::InvokeResponse;
using namespace std::chrono_literals;

// Takes one notification from the page's schedule command out to a notification service on a real
// bus connection and brings the click back to the page's channel. The module's dispatcher posts
// through the port to the application's loop, which the test advances with commands and
// pump_until. The tap listener is registered and take_tap called before the click is signalled, so
// the tap arrives as a channel message. The steps run in real time, and process-wide plug-in state
// is cleared before and after.
TEST(PushOnTheDesktopService, AClickOnAScheduledNotificationIsATapForThePage) {
  notifications::testing::MockNotificationDaemon daemon;
  daemon.start();
  // A fatal assertion inside a called function only leaves that function, so a failed daemon start
  // has to be checked here to end the test.
  if (::testing::Test::HasFatalFailure()) return;

  reset_push_plugin_state_for_tests();
  auto port = std::make_shared<fw::MainLoopPort>();
  auto centre = std::make_shared<notifications::FreedesktopNotificationCenter>(daemon.address());
  ASSERT_TRUE(centre->wait_until_connected(10s));
  auto bundle = std::make_shared<bundle::FakeBundle>();
  bundle->set_info(std::string(bundle::kBundleIdentifierKey), Json("com.quarnhaven.app"));
  PushServices services;
  services.bundle = bundle;
  services.notifications = centre;
  services.dispatcher = std::make_shared<dispatch::ThreadDispatcher>(port);
  auto module = PushModule::create(services);
  set_shared_push_module(module);

  fw::Builder builder;
  builder.plugin(push_plugin(module));
  builder.access_check(fw::allow_all_for_tests());
  auto created = fw::headless::Headless::create(builder);
  ASSERT_THAT(created, IsOk());
  std::optional<fw::headless::Headless> h(std::move(*created));
  // The dispatcher needed the port before an application existed; attaching it before start gives
  // the module's work a loop to run on.
  port->attach(h->app());
  ASSERT_FALSE(h->start().has_value());
  ASSERT_THAT(h->app().window_builder("main", "mail/").build(), IsOk());

  auto call = [&](const std::string& command, const Json& args) {
    return h->call("main", "plugin:quarn-push|" + command, parse_json(args.dump()).value());
  };
  ASSERT_EQ(call("register_listener", {{"event", "tap"}, {"handler", {{"__channel__", 4}}}}), InvokeResponse::json("null"));
  ASSERT_EQ(call("take_tap", Json::object()), InvokeResponse::json("null"));  // from now on taps go straight through
  using namespace std::chrono;
  // Wall-clock milliseconds, 1.2 seconds ahead: late enough for the pending check below to still
  // find id 5, early enough for the ten-second wait.
  const double at = duration<double, std::milli>(system_clock::now().time_since_epoch()).count() + 1200;
  ASSERT_EQ(call("schedule", {{"notifications", Json::array({Json{{"id", 5}, {"title", "Reminder"}, {"body", "now"},
                                                                   {"at", at}, {"path", "mail/5"}}})}}),
            InvokeResponse::json("null"));
  EXPECT_EQ(call("pending", Json::object()), InvokeResponse::json("[5]"));

  // Showing the notification also takes it off the pending list, so the same query that gave [5]
  // gives [] afterwards.
  ASSERT_TRUE(h->pump_until([&] { return !daemon.notify_calls().empty(); }, 10s));
  EXPECT_EQ(daemon.notify_calls()[0].summary, "Reminder");
  EXPECT_EQ(call("pending", Json::object()), InvokeResponse::json("[]"));

  // The signal carries the service's own number, 1, and not the page's id 5; the path in the tap
  // shows that the centre matched the two. "default" is the action key for a click on the
  // notification itself.
  daemon.daemon_signal("ActionInvoked", notifications::testing::MockNotificationDaemon::action_args(1, "default"));
  ASSERT_TRUE(h->pump_until([&] { return !h->backend().channel_messages("main").empty(); }, 10s));
  auto messages = h->backend().channel_messages("main");
  // Exactly one message: the single click must not be delivered twice.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].channel, 4u);
  EXPECT_EQ(messages[0].json, R"({"path":"mail/5"})");
  EXPECT_TRUE(h->backend().window("main")->focused);

  h.reset();  // the application goes before the module that points at its loop
  set_shared_push_module(nullptr);
  reset_push_plugin_state_for_tests();
}

}  // namespace
}  // namespace quarn::push
