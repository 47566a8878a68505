// The "quarn-push" plug-in through the framework on the headless backend, with the native module on
// fakes and its main queue on the application's loop, as the program runs it.
#include <gtest/gtest.h>

#include <thread>

#include "quarn/bundle/fake_bundle.h"
#include "quarn/dispatch/thread_dispatcher.h"
#include "quarn/fw/bridge.h"
#include "quarn/fw/headless/headless.h"
#include "quarn/fw/main_loop_port.h"
#include "quarn/keychain/fake_keychain.h"
#include "quarn/notifications/memory_notification_center.h"
#include "quarn/pasteboard/memory_pasteboard.h"
#include "quarn/push/plugin.h"
#include "quarn/push_registration/fake_push_registrar.h"
#include "quarn/testing/matchers.h"

namespace quarn::push {
namespace {

using quarn::testing::IsOk;

using fw::InvokeResponse;

// Runs the plug-in's commands and events end to end: a page's call goes through argument
// conversion to the module, and its answer or a later event comes back as a response or a channel
// message. The fixture builds an application with two windows for each test, with the module's
// queue on the application's loop, so effects show up once that loop has run. A second plug-in
// exposes the converted arguments alone. Listeners and the shared module slot are process-wide, so
// the fixture resets them on both sides of a test.
std::string full(const std::string& command) { return "plugin:quarn-push|" + command; }

// Given an empty reason, this yields the prefix that a refusal for that key is expected to start
// with.
std::string invalid(const std::string& command, const std::string& key, const std::string& reason) {
  return fw::invalid_args_text(full(command), key, reason);
}

// Answers "plugin:probe|<push command>" with the module JSON the push plug-in would send for it.
fw::Plugin module_json_probe() {
  return fw::Plugin{"probe", [](const fw::App&) { return Status{}; },
                    [](const fw::Invoke& call, std::string_view command) {
                      // The lookup uses the same table as the plug-in but stops after conversion,
                      // so the module is not called and has no effects here. A name that is not in
                      // the table, or has no module part, is declined with false.
                      const PushCommand* entry = push_command_table().find(command);
                      if (entry == nullptr || !entry->module) return false;
                      auto args = entry->module_args(call);
                      if (!args) return call.responder().reject(args.error());
                      return call.responder().resolve_json(to_compact_json(*args));
                    }};
}

// Keeps the fakes as members so a test can drive the far side directly, for example by delivering
// a token, while the page's side goes through the headless application.
class PushPlugin : public ::testing::Test {
 protected:
  // A fatal failure in here makes the framework skip the test body but still run TearDown, which
  // therefore has to cope with an empty h_.
  void SetUp() override {
    reset_push_plugin_state_for_tests();
    bundle_->set_info(std::string(bundle::kBundleIdentifierKey), Json("com.quarnhaven.app"));
    PushServices services;
    services.keychain = keychain_;
    services.bundle = bundle_;
    services.notifications = centre_;
    services.dispatcher = std::make_shared<dispatch::ThreadDispatcher>(port_);
    services.push_registrar = registrar_;
    services.pasteboard = board_;
    module_ = PushModule::create(services);
    // The virtual choice works because SetUp runs after construction; called from this class's
    // constructor it would not reach the derived override.
    if (module_in_slot()) set_shared_push_module(module_);

    fw::Builder builder;
    builder.plugin(push_plugin(module_));
    builder.plugin(module_json_probe());
    builder.access_check(fw::allow_all_for_tests());
    auto headless = fw::headless::Headless::create(builder);
    ASSERT_THAT(headless, IsOk());
    h_.emplace(std::move(*headless));
    // Attached before start, so that work the module dispatches during setup already has a loop
    // behind it.
    port_->attach(h_->app());
    ASSERT_FALSE(h_->start().has_value());
    // The second window lets tests tell delivery to one page from delivery to another.
    for (const char* label : {"main", "vault"}) {
      ASSERT_THAT(h_->app().window_builder(label, std::string(label) + "/").build(), IsOk());
    }
    // Drains what setup and window creation queued, so a test begins with an idle loop.
    h_->run_pending();
  }
  // The application is destroyed first, while the module that points at its loop is still alive;
  // only then is the slot emptied and the plug-in's state cleared.
  void TearDown() override {
    h_.reset();
    set_shared_push_module(nullptr);
    reset_push_plugin_state_for_tests();
  }

  // Returns only once the answer is there, so a command that waits for an outside event needs
  // another thread to supply it, as the registration test does.
  InvokeResponse call(const std::string& command, const Json& args, const std::string& label = "main") {
    auto parsed = parse_json(args.dump());  // through text, as on the wire
    EXPECT_THAT(parsed, IsOk());
    return h_->call(label, full(command), std::move(*parsed));
  }
  // Takes raw JSON text so that key order, escapes and number forms reach the conversion exactly
  // as a case spells them.
  InvokeResponse probe(const std::string& command, const std::string& args_json) {
    return h_->call("main", "plugin:probe|" + command, parse_json(args_json).value());
  }
  void listen(const std::string& event, std::uint32_t channel, const std::string& label = "main") {
    ASSERT_EQ(call("register_listener", {{"event", event}, {"handler", {{"__channel__", channel}}}}, label),
              InvokeResponse::json("null"));
  }
  // Runs the loop first, since deliveries may still be queued. The list is cumulative over the
  // test, so later checks look at its size or its last entry.
  std::vector<std::string> messages(const std::string& label) {
    h_->run_pending();
    std::vector<std::string> out;
    for (const auto& m : h_->backend().channel_messages(label)) out.push_back(std::to_string(m.channel) + ":" + m.json);
    return out;
  }

  std::shared_ptr<fw::MainLoopPort> port_ = std::make_shared<fw::MainLoopPort>();
  std::shared_ptr<bundle::FakeBundle> bundle_ = std::make_shared<bundle::FakeBundle>();
  std::shared_ptr<keychain::FakeKeychain> keychain_ = std::make_shared<keychain::FakeKeychain>();
  std::shared_ptr<notifications::MemoryNotificationCenter> centre_ =
      std::make_shared<notifications::MemoryNotificationCenter>();
  std::shared_ptr<push_registration::FakePushRegistrar> registrar_ =
      std::make_shared<push_registration::FakePushRegistrar>();
  std::shared_ptr<pasteboard::MemoryPasteboard> board_ = std::make_shared<pasteboard::MemoryPasteboard>();
  std::shared_ptr<PushModule> module_;
  // Optional because the application can only be built in SetUp, and has to be destroyed in
  // TearDown ahead of the other members.
  std::optional<fw::headless::Headless> h_;

 private:
  // The flat entries' slot holds the module the plug-in is handed, as in the program.
  virtual bool module_in_slot() const { return true; }
};

// The plug-in handed a module while the flat entries' slot is empty.
class PushPluginSlotEmpty : public PushPlugin {
  // The base declares this private, which still allows an override; SetUp's call reaches it.
  bool module_in_slot() const override { return false; }
};

// Setup attaches and starts the module it is handed: armed directly, that module holds the quit
// and tells the pages, although the slot the commands go through holds none.
TEST_F(PushPluginSlotEmpty, SetupStartsTheModuleItIsHanded) {
  ASSERT_EQ(shared_push_module(), nullptr);
  listen("quit", 9);
  std::string answer = "(none)";
  // The reply writes through a pointer to the local string, so the loop must run before that
  // string goes out of scope. The initial "(none)" tells a reply that never came from an empty
  // one.
  module_->call("hold_quit", R"({"on":true})",
                dispatch::NativeReply(&answer, [](void* ctx, bool ok, const char* text) {
                  *static_cast<std::string*>(ctx) = std::string(ok ? "ok:" : "error:") + text;
                }));
  h_->run_pending();
  EXPECT_EQ(answer, "ok:null");
  ASSERT_THAT(h_->app().request_quit(fw::QuitOrigin::kUser), IsOk());
  h_->run_pending();
  EXPECT_EQ(messages("main"), std::vector<std::string>{"9:null"});
  // No exit code means that the user's quit was held and not merely announced.
  EXPECT_FALSE(h_->exit_code().has_value());
}

// The cases pin the conversion: keys come out sorted at each depth, seconds becomes a floating
// number (30 turns into 30.0), ids keep the full signed 64-bit range, and arguments a command does
// not use are dropped. Negative seconds and null notifications pass, since judging them is left to
// the module.
TEST_F(PushPlugin, ModuleJsonIsBuiltFromTheArgumentsAsTheTableSays) {
  struct Case {
    const char* command;
    const char* args;
    InvokeResponse want;
  };
  const std::string u64_reason = "invalid value: integer `9223372036854775808`, expected i64";
  const Case cases[] = {
      {"register", R"({"ignored":1})", InvokeResponse::json("{}")},
      {"cancel", R"({"ids":[]})", InvokeResponse::json(R"({"ids":[]})")},
      {"cancel", R"({"ids":[-3,0,9223372036854775807]})", InvokeResponse::json(R"({"ids":[-3,0,9223372036854775807]})")},
      {"hold_quit", R"({"on":true})", InvokeResponse::json(R"({"on":true})")},
      {"quit_to_background", R"({"on":false})", InvokeResponse::json(R"({"on":false})")},
      {"copy_secret", R"({"text":"pw","seconds":30})", InvokeResponse::json(R"({"seconds":30.0,"text":"pw"})")},
      {"copy_secret", R"({"text":"pw","seconds":-5})", InvokeResponse::json(R"({"seconds":-5.0,"text":"pw"})")},
      {"copy_secret", R"({"text":"a\u0000b","seconds":1.5})", InvokeResponse::json(R"({"seconds":1.5,"text":"a\u0000b"})")},
      {"schedule", R"({"notifications":null})", InvokeResponse::json(R"({"notifications":null})")},
      {"schedule", R"({"notifications":[{"b":1,"a":{"d":2,"c":3}}]})",
       InvokeResponse::json(R"({"notifications":[{"a":{"c":3,"d":2},"b":1}]})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    EXPECT_EQ(probe(c.command, c.args), c.want);
  }
}

// The numeric cases sit just outside the accepted types: 9223372036854775808 is one past the
// largest signed 64-bit id, and 4294967296 one past the largest unsigned 32-bit channel. A 1 does
// not count as true, nor "1" as a number.
TEST_F(PushPlugin, IllTypedArgumentsAreRefusedBeforeTheModule) {
  struct Case {
    const char* command;
    Json args;
    std::string key;
  };
  const Case cases[] = {
      {"cancel", Json::object(), "ids"},
      {"cancel", {{"ids", Json::array({1.5})}}, "ids"},
      {"cancel", {{"ids", Json::array({9223372036854775808ull})}}, "ids"},
      {"hold_quit", {{"on", nullptr}}, "on"},
      {"hold_quit", {{"on", 1}}, "on"},
      {"quit_to_background", Json::object(), "on"},
      {"copy_secret", {{"seconds", 1}}, "text"},
      {"copy_secret", {{"text", "x"}, {"seconds", "1"}}, "seconds"},
      {"schedule", Json::object(), "notifications"},
      {"register_listener", {{"event", "tap"}}, "handler"},
      {"register_listener", {{"event", 3}, {"handler", {{"__channel__", 1}}}}, "event"},
      {"remove_listener", {{"event", "tap"}, {"channelId", -1}}, "channelId"},
      {"remove_listener", {{"event", "tap"}, {"channelId", 4294967296ll}}, "channelId"},
      {"remove_listener", {{"event", "tap"}, {"channelId", 1.5}}, "channelId"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    auto answer = call(c.command, c.args);
    EXPECT_EQ(answer.kind, InvokeResponse::Kind::kError);
    // Only the start is compared, which fixes the command and the offending key but leaves the
    // reason open; the missing-key wording is checked in full below.
    EXPECT_EQ(answer.text.rfind(invalid(c.command, c.key, ""), 0), 0u) << answer.text;
  }
  EXPECT_EQ(call("cancel", Json::object()).text, invalid("cancel", "ids", fw::missing_key_reason(full("cancel"), "ids")));
  // A refusal must not leave a reply context behind that nobody will answer.
  EXPECT_EQ(fw::outstanding_reply_contexts(), 0u);
  EXPECT_TRUE(centre_->pending_snapshot().empty());
}

TEST_F(PushPlugin, ModuleAnswersReachThePageRewritten) {
  EXPECT_EQ(call("cancel", {{"ids", Json::array()}}), InvokeResponse::json("null"));
  EXPECT_EQ(call("take_tap", Json::object()), InvokeResponse::json("null"));
  EXPECT_EQ(call("pending", Json::object()), InvokeResponse::json("[]"));
  // Null gets through argument conversion, so this refusal comes from the module and carries its
  // bare text, without the command and key prefix.
  EXPECT_EQ(call("schedule", {{"notifications", nullptr}}).text, "invalid type: null, expected a sequence");
  auto not_ours = call("no_such", Json::object());
  EXPECT_EQ(not_ours.kind, InvokeResponse::Kind::kError);
  EXPECT_EQ(not_ours.text, fw::command_not_found_text(full("no_such")));

  // The registration object arrives with its keys in ascending order; two callers share it.
  std::thread token([&] {
    // The main thread is inside call until the token arrives, so this thread waits for the request
    // to show up, for 2000 steps of a millisecond at least.
    for (int i = 0; i < 2000 && registrar_->register_requests() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Posted to the port so the registrar's callback runs on the application's loop and not on
    // this thread.
    port_->post([&] { registrar_->deliver_token({0xde, 0xad}); });
  });
  auto answer = call("register", Json::object());
  token.join();
  ASSERT_EQ(answer.kind, InvokeResponse::Kind::kJson) << answer.text;
  EXPECT_EQ(answer.text.rfind(R"({"environment":"production","publicKey":")", 0), 0u) << answer.text;
  // The bytes 0xde 0xad become the hex text "dead". The public key between the two checked ends is
  // not compared.
  EXPECT_NE(answer.text.find(R"(","token":"dead"})"), std::string::npos) << answer.text;

  // A module failure with bytes that are not UTF-8 reaches the page with U+FFFD in their place.
  std::thread failure([&] {
    // The request count carries on from the first registration, so the second request is seen at
    // 2.
    for (int i = 0; i < 2000 && registrar_->register_requests() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    port_->post([&] { registrar_->deliver_error("bad \xff"); });
  });
  auto refused = call("register", Json::object());
  failure.join();
  EXPECT_EQ(refused, InvokeResponse::error("bad \xEF\xBF\xBD"));
}

TEST_F(PushPlugin, TapsAndQuitsReachEveryRegisteredChannel) {
  listen("tap", 1);
  listen("tap", 1);  // the same channel twice: it hears each tap twice
  listen("quit", 2);
  listen("quit", 3, "vault");
  listen("other", 4);
  // Hidden first, so that the visibility check after the tap proves the tap brought the window
  // back.
  ASSERT_THAT(h_->app().window_by_label("main")->hide(), IsOk());

  on_tap("mail/x");
  EXPECT_EQ(messages("main"), (std::vector<std::string>{R"(1:{"path":"mail/x"})", R"(1:{"path":"mail/x"})"}));
  auto main = h_->backend().window("main");
  ASSERT_TRUE(main.has_value());
  EXPECT_TRUE(main->visible);
  EXPECT_TRUE(main->focused);
  ASSERT_FALSE(h_->backend().activation_policies().empty());
  EXPECT_EQ(h_->backend().activation_policies().back(), fw::ActivationPolicy::kRegular);

  // The quit goes to both pages, each on its own channel, with null as its payload.
  on_quit();
  EXPECT_EQ(messages("main").back(), "2:null");
  EXPECT_EQ(messages("vault"), std::vector<std::string>{"3:null"});

  // Another event's name removes nothing; the right one removes both registrations.
  EXPECT_EQ(call("remove_listener", {{"event", "quit"}, {"channelId", 1}}), InvokeResponse::json("null"));
  on_tap("mail/y");
  // Two taps and one quit made three messages; both registrations of channel 1 hear this tap,
  // which makes five.
  EXPECT_EQ(messages("main").size(), 5u);
  EXPECT_EQ(call("remove_listener", {{"event", "tap"}, {"channelId", 1}}), InvokeResponse::json("null"));
  on_tap("mail/z");
  // Still five: one removal took away both registrations of channel 1.
  EXPECT_EQ(messages("main").size(), 5u);
  {
    // The guard lives in its own block so the listener lock is released before the registrations
    // below change the same list.
    auto guard = lock_listeners();
    EXPECT_EQ(guard.entries().size(), 3u);  // quit 2, quit 3, other 4
  }

  // A page that is gone fails its delivery; the next listener still hears the event.
  listen("tap", 7, "vault");
  listen("tap", 8);
  // Channel 7 was registered before channel 8, so the failed delivery to the reloaded page comes
  // first and would show if it stopped the loop over listeners.
  h_->reload("vault");
  on_tap("mail/\xff");
  EXPECT_EQ(messages("main").back(), "8:{\"path\":\"mail/\xEF\xBF\xBD\"}");
}

// The reverse of a tap, which shows the window and returns the policy to regular.
TEST_F(PushPlugin, BackgroundHidesTheMainWindowAndTheDockIcon) {
  on_background();
  h_->run_pending();
  EXPECT_FALSE(h_->backend().window("main")->visible);
  EXPECT_EQ(h_->backend().activation_policies().back(), fw::ActivationPolicy::kAccessory);
}

TEST_F(PushPlugin, CallbacksBeforeSetupDoNothing) {
  // SetUp has already run the plug-in's setup, so clearing the state is what brings back the
  // situation before it; the window and the policy history stay as they were.
  reset_push_plugin_state_for_tests();
  // The policy list is a history, so an unchanged length shows that neither callback set a policy,
  // even one equal to the current.
  auto policies = h_->backend().activation_policies().size();
  on_tap("mail/");
  on_background();
  h_->run_pending();
  EXPECT_EQ(h_->backend().activation_policies().size(), policies);
  EXPECT_TRUE(h_->backend().window("main")->visible);
}

// With the hold on, a user's quit turns into a message to the page and the application keeps
// running. The page's quit_ready then lets the quit finish, with exit code 0.
TEST_F(PushPlugin, QuitRequestsMeetTheHoldAndTheBackgroundRule) {
  listen("quit", 9);
  EXPECT_EQ(call("hold_quit", {{"on", true}}), InvokeResponse::json("null"));
  ASSERT_THAT(h_->app().request_quit(fw::QuitOrigin::kUser), IsOk());
  h_->run_pending();
  EXPECT_EQ(messages("main"), std::vector<std::string>{"9:null"});
  EXPECT_FALSE(h_->exit_code().has_value());
  EXPECT_EQ(call("quit_ready", Json::object()), InvokeResponse::json("null"));
  // The exit may need further turns of the loop after the command has answered, so the test pumps
  // until the code appears.
  EXPECT_TRUE(h_->pump_until([&] { return h_->exit_code().has_value(); }));
  EXPECT_EQ(h_->exit_code(), 0);
}

// The rule stays on throughout: the same setting that turns the user's quit into hiding the window
// does not stop quarn_push_terminate from ending the application.
TEST_F(PushPlugin, QuitToBackgroundHidesOnAUserQuitButNotOnTheTraysRealQuit) {
  EXPECT_EQ(call("quit_to_background", {{"on", true}}), InvokeResponse::json("null"));
  ASSERT_THAT(h_->app().request_quit(fw::QuitOrigin::kUser), IsOk());
  h_->run_pending();
  EXPECT_FALSE(h_->backend().window("main")->visible);
  EXPECT_FALSE(h_->exit_code().has_value());
  quarn_push_terminate();
  EXPECT_TRUE(h_->pump_until([&] { return h_->exit_code().has_value(); }));
  EXPECT_EQ(h_->exit_code(), 0);
}

// The origin decides: a system quit ends the application under the setting that makes a user quit
// only hide the window, so a session can close.
TEST_F(PushPlugin, ASessionEndQuitsWithQuitToBackgroundOn) {
  EXPECT_EQ(call("quit_to_background", {{"on", true}}), InvokeResponse::json("null"));
  ASSERT_THAT(h_->app().request_quit(fw::QuitOrigin::kSystem), IsOk());
  EXPECT_TRUE(h_->pump_until([&] { return h_->exit_code().has_value(); }));
}

}  // namespace
}  // namespace quarn::push
