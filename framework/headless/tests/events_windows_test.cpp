#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quarn/fw/headless/headless.h"
#include "quarn/testing/matchers.h"
#include "print.h"

namespace quarn::fw {
namespace {

using quarn::testing::IsOk;

using headless::ChannelMessage;
using headless::DeliveredEvent;
using headless::Headless;

// Builds the app from a builder that must already be fully set up. Variables that callbacks
// capture by reference are declared before the fixture, so that they outlive it.
struct Fixture {
  Headless h;
  explicit Fixture(Builder& b) : h(std::move(Headless::create(b)).value()) {}
  void open(const std::string& label) {
    auto w = h.app().window_builder(label, label + "/").title(label).build();
    // A failed ASSERT returns from this helper only; the calling test goes on.
    ASSERT_THAT(w, IsOk());
  }
};

// Page commands such as `plugin:event|listen` pass the access check too, and without one they
// would all be refused. Returns the same builder, so it can be used inside the fixture's
// constructor call.
Builder& with_acl(Builder& b) { return b.access_check(allow_all_for_tests()); }

std::vector<std::string> names(const std::vector<DeliveredEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.name + "=" + e.payload);
  return out;
}

TEST(Events, EmitReachesEveryPageAndNativeListenersOnTheEmittingThread) {
  Builder b;
  Fixture f(with_acl(b));
  f.open("main");
  f.open("vault");
  std::vector<std::string> heard;
  std::thread::id heard_on;
  // Records the payload, with "@target" added only for a targeted emit, and the thread the
  // listener ran on.
  EventId id = f.h.app().listen("quarn-app-locked", [&](const Event& e) {
    heard.push_back(e.payload + (e.target ? "@" + *e.target : ""));
    heard_on = std::this_thread::get_id();
  });

  std::thread worker([&] { ASSERT_THAT(f.h.app().emit("quarn-app-locked", Json{{"account", nullptr}}), IsOk()); });
  worker.join();
  // The loop has not been pumped yet, so the listener must have run inside emit itself, on the
  // worker.
  EXPECT_EQ(heard, std::vector<std::string>{"{\"account\":null}"});
  EXPECT_NE(heard_on, std::this_thread::get_id());
  EXPECT_TRUE(f.h.backend().events("main").empty());  // only posted so far
  f.h.run_pending();
  EXPECT_EQ(names(f.h.backend().events("main")), std::vector<std::string>{"quarn-app-locked={\"account\":null}"});
  EXPECT_EQ(names(f.h.backend().events("vault")), std::vector<std::string>{"quarn-app-locked={\"account\":null}"});

  // emit_to: only that page, native listeners hear every target.
  ASSERT_THAT(f.h.app().emit_to("main", "quarn-app-locked", Json(1)), IsOk());
  // The second event goes to main alone, so main has 2 and vault stays at 1.
  f.h.run_pending();
  EXPECT_EQ(f.h.backend().events("main").size(), 2u);
  EXPECT_EQ(f.h.backend().events("vault").size(), 1u);
  EXPECT_EQ(heard.back(), "1@main");

  f.h.app().unlisten(id);
  ASSERT_THAT(f.h.app().emit("quarn-app-locked", nullptr), IsOk());
  // The listener heard the first emit and the emit_to; the last emit came after unlisten and adds
  // nothing.
  EXPECT_EQ(heard.size(), 2u);
}

TEST(Events, NamesAreCheckedBeforeAnythingIsSent) {
  Builder b;
  Fixture f(with_acl(b));
  f.open("main");
  int heard = 0;
  // Listens under a name that emit refuses, so a nonzero count would mean that listeners were
  // called before the name was checked.
  f.h.app().listen("bad name", [&](const Event&) { ++heard; });
  // Hyphen, colon, slash, underscore, digits and both letter cases pass; the space, dot, non-ASCII
  // letter and newline in the next list do not.
  for (const char* good : {"quarn-drag", "deep-link://new-url", "a_b:C/9"}) {
    EXPECT_THAT(emit_json_event(f.h.app(), good, nullptr), IsOk()) << good;
  }
  for (const char* bad : {"bad name", "quarn.drag", "é", "x\n"}) {
    Status s = emit_json_event(f.h.app(), bad, nullptr);
    ASSERT_THAT(s, ::testing::Not(IsOk())) << bad;
    EXPECT_EQ(s.error(), invalid_event_name_text(bad));
  }
  f.h.run_pending();
  EXPECT_EQ(heard, 0);
  // Three good names give three records, although the page listens to none of them; the refused
  // names leave no trace.
  EXPECT_EQ(f.h.backend().events("main").size(), 3u);
}

TEST(Events, PageSideListenUnlistenAndEmitCommands) {
  Builder b;
  Fixture f(with_acl(b));
  f.open("main");
  f.open("vault");
  std::vector<std::string> native;
  f.h.app().listen("ping", [&](const Event& e) { native.push_back(e.payload + " from " + e.source.value_or("?")); });

  // A null target hears the event whatever target it is sent to. The handler number is the page's
  // own and comes back in DeliveredEvent::handlers, while the answer's text is the listener id
  // that unlisten needs.
  auto listen = f.h.call("main", "plugin:event|listen", {{"event", "ping"}, {"target", nullptr}, {"handler", 41}});
  ASSERT_EQ(listen.kind, InvokeResponse::Kind::kJson) << listen.text;
  auto vault_listen = f.h.call("vault", "plugin:event|listen", {{"event", "ping"}, {"target", "vault"}, {"handler", 5}});
  ASSERT_EQ(vault_listen.kind, InvokeResponse::Kind::kJson);

  // An event sent by a page carries that page's label as its source, which the native listener
  // adds to its entry.
  EXPECT_EQ(f.h.call("vault", "plugin:event|emit", {{"event", "ping"}, {"payload", {{"n", 1}}}}),
            InvokeResponse::json("null"));
  EXPECT_EQ(native, std::vector<std::string>{"{\"n\":1} from vault"});
  auto main_events = f.h.backend().events("main");
  ASSERT_EQ(main_events.size(), 1u);
  EXPECT_EQ(main_events[0].handlers, std::vector<std::uint64_t>{41});

  // emit_to "main": the vault page listens only to its own target, so it hears nothing.
  EXPECT_EQ(f.h.call("vault", "plugin:event|emit_to", {{"target", "main"}, {"event", "ping"}, {"payload", 2}}),
            InvokeResponse::json("null"));
  // Main has now had both events, but vault only the first one, which was sent to everyone.
  EXPECT_EQ(f.h.backend().events("main").size(), 2u);
  EXPECT_EQ(f.h.backend().events("vault").size(), 1u);

  // The id arrives as JSON text, and a bare number can be read directly by stoull.
  EXPECT_EQ(f.h.call("main", "plugin:event|unlisten", {{"event", "ping"}, {"eventId", std::stoull(listen.text)}}),
            InvokeResponse::json("null"));
  // The payload is left out, and listeners receive it as null.
  EXPECT_EQ(f.h.call("main", "plugin:event|emit", {{"event", "ping"}}), InvokeResponse::json("null"));
  // The page still gets the event after its only listener has gone, but with no handlers to call.
  EXPECT_TRUE(f.h.backend().events("main").back().handlers.empty());
  EXPECT_EQ(native.back(), "null from main");

  EXPECT_EQ(f.h.call("main", "plugin:event|listen", {{"event", "no spaces"}, {"handler", 1}}),
            InvokeResponse::error(invalid_event_name_text("no spaces")));
  // Both `target` and `handler` are missing, but only `handler` is required.
  EXPECT_EQ(f.h.call("main", "plugin:event|listen", {{"event", "ping"}}),
            InvokeResponse::error("invalid args `handler` for command `plugin:event|listen`: command "
                                  "plugin:event|listen missing required key handler"));
}

// Without a target the key is left out altogether, which works like the null target used above.
Json listen_args(const std::string& event, std::uint64_t handler, std::optional<std::string> target = std::nullopt) {
  Json args{{"event", event}, {"handler", handler}};
  if (target) args["target"] = *target;
  return args;
}

// An unlisten takes out that listener alone, wherever it sits among the others of its event and
// target; the rest keep their order.
TEST(Events, AnUnlistenTakesOutThatListenerAlone) {
  Builder b;
  Fixture f(with_acl(b));
  f.open("main");
  std::vector<std::uint64_t> ids;
  // Handlers 1 to 5 listen to every target and 6 only to main. The ids are stored in the same
  // order, so ids[k] belongs to handler k + 1.
  for (std::uint64_t handler = 1; handler <= 6; ++handler) {
    auto r = f.h.call("main", "plugin:event|listen",
                      listen_args("ping", handler, handler == 6 ? std::optional<std::string>("main") : std::nullopt));
    ASSERT_EQ(r.kind, InvokeResponse::Kind::kJson) << r.text;
    ids.push_back(std::stoull(r.text));
  }
  // The answer is null whether or not the id exists, so the effect can be seen only in the
  // handlers of a later emit.
  auto unlisten = [&](std::uint64_t id) {
    EXPECT_EQ(f.h.call("main", "plugin:event|unlisten", {{"event", "ping"}, {"eventId", id}}),
              InvokeResponse::json("null"));
  };
  // Removes handler 2, and the next line handler 4, which leaves 1, 3, 5 and 6.
  unlisten(ids[1]);
  unlisten(ids[3]);
  unlisten(ids[1]);             // already gone: nothing else goes with it
  unlisten(ids.back() + 1000);  // never was
  // Both ways of sending reach the same four: a plain emit also reaches listeners bound to a
  // target, and emit_to reaches the unbound ones along with those bound to main.
  for (bool targeted : {false, true}) {
    SCOPED_TRACE(targeted ? "to main" : "to everyone");
    ASSERT_THAT(targeted ? f.h.app().emit_to("main", "ping", nullptr) : f.h.app().emit("ping", nullptr), IsOk());
    f.h.run_pending();
    EXPECT_EQ(f.h.backend().events("main").back().handlers, (std::vector<std::uint64_t>{1, 3, 5, 6}));
  }
  // Takes the first and the last of the remaining handlers, 1 and 6, so both ends of the list are
  // covered.
  unlisten(ids[0]);
  unlisten(ids[5]);
  ASSERT_THAT(f.h.app().emit("ping", nullptr), IsOk());
  f.h.run_pending();
  EXPECT_EQ(f.h.backend().events("main").back().handlers, (std::vector<std::uint64_t>{3, 5}));
}

TEST(Events, APageHoldsAtMostTenThousandListenersPerWindow) {
  Builder b;
  Fixture f(with_acl(b));
  f.open("main");
  f.open("vault");
  // The number is written out here, so a change of the limit or of its text fails this test.
  const auto refused = InvokeResponse::error("too many event listeners in this window (10000)");
  ASSERT_EQ(too_many_page_listeners_text(), refused.text);
  // Registers listeners up to the limit, odd handlers on "ping" and even ones on "pong", and
  // returns their ids. It stops at the first refusal, so a short result means that the window was
  // not empty.
  auto fill = [&](const std::string& label) {
    std::vector<std::uint64_t> ids;
    for (std::uint64_t i = 1; i <= kMaxPageListenersPerWindow; ++i) {
      auto r = f.h.call(label, "plugin:event|listen", listen_args(i % 2 ? "ping" : "pong", i));
      if (r.kind != InvokeResponse::Kind::kJson) {
        // ASSERT macros return without a value and cannot be used in a lambda that returns one,
        // hence the recorded failure and the break.
        ADD_FAILURE() << "listen " << i << ": " << r.text;
        break;
      }
      ids.push_back(std::stoull(r.text));
    }
    return ids;
  };
  std::vector<std::uint64_t> ids = fill("main");
  ASSERT_EQ(ids.size(), kMaxPageListenersPerWindow);
  EXPECT_EQ(f.h.call("main", "plugin:event|listen", listen_args("ping", 99999)), refused);
  // A new event name with a target of its own is refused as well, because the limit counts the
  // window's listeners over all events and targets.
  EXPECT_EQ(f.h.call("main", "plugin:event|listen", listen_args("fresh", 99999, "main")), refused);

  // The refused listener hears nothing; the others all do.
  ASSERT_THAT(f.h.app().emit("ping", nullptr), IsOk());
  f.h.run_pending();
  auto heard = f.h.backend().events("main").back().handlers;
  // Only the odd handlers listen to "ping": 5000 of the 10000.
  EXPECT_EQ(heard.size(), kMaxPageListenersPerWindow / 2);
  EXPECT_EQ(std::count(heard.begin(), heard.end(), 99999u), 0);

  // Another window has a bound of its own.
  EXPECT_EQ(f.h.call("vault", "plugin:event|listen", listen_args("ping", 1)).kind, InvokeResponse::Kind::kJson);

  // An unlisten frees a slot for one more, and only one; another window cannot free main's.
  EXPECT_EQ(f.h.call("vault", "plugin:event|unlisten", {{"event", "ping"}, {"eventId", ids[0]}}),
            InvokeResponse::json("null"));
  // Vault's attempt was answered with null like any other unlisten, so this refusal is what shows
  // that main's listener is still there.
  EXPECT_EQ(f.h.call("main", "plugin:event|listen", listen_args("ping", 99999)), refused);
  EXPECT_EQ(f.h.call("main", "plugin:event|unlisten", {{"event", "ping"}, {"eventId", ids[0]}}),
            InvokeResponse::json("null"));
  EXPECT_EQ(f.h.call("main", "plugin:event|listen", listen_args("ping", 99999)).kind, InvokeResponse::Kind::kJson);
  // One removed and one added brings main back to 10000, so the next listener is refused again.
  EXPECT_EQ(f.h.call("main", "plugin:event|listen", listen_args("ping", 99998)), refused);

  // Closing the window frees them all: a new window of the same label starts empty.
  ASSERT_THAT(f.h.app().window_by_label("main")->close(), IsOk());
  f.open("main");
  // Filling the window completely proves that every slot was released; a single accepted listener
  // would prove only one.
  ids = fill("main");
  ASSERT_EQ(ids.size(), kMaxPageListenersPerWindow);
  EXPECT_EQ(f.h.call("main", "plugin:event|listen", listen_args("ping", 99999)), refused);

  // So does a reload.
  f.h.reload("main");
  EXPECT_EQ(f.h.call("main", "plugin:event|listen", listen_args("ping", 7)).kind, InvokeResponse::Kind::kJson);
  ASSERT_THAT(f.h.app().emit("ping", nullptr), IsOk());
  f.h.run_pending();
  // Handler 7 alone hears the event, so the listeners of the earlier page load are gone and not
  // merely uncounted.
  EXPECT_EQ(f.h.backend().events("main").back().handlers, std::vector<std::uint64_t>{7});
}

// An emit looks at the listeners it reaches and at no others, however many listen to other events or
// other targets; the seam is the count of listeners the emits looked at.
TEST(Events, AnEmitLooksOnlyAtTheListenersItReaches) {
  Builder b;
  Fixture f(with_acl(b));
  f.open("main");
  f.open("vault");
  const App& app = f.h.app();
  constexpr int kOthers = 3000;
  std::vector<std::string> native;
  // None of these may run: an "x" in `native` would show that an emit reached listeners of another
  // event.
  for (int i = 0; i < kOthers; ++i) app.listen("other-" + std::to_string(i), [&](const Event&) { native.push_back("x"); });
  app.listen("ping", [&](const Event& e) { native.push_back("ping" + e.target.value_or("")); });
  auto listen = [&](const std::string& label, const std::string& event, std::uint64_t handler,
                    std::optional<std::string> target = std::nullopt) {
    auto r = f.h.call(label, "plugin:event|listen", listen_args(event, handler, target));
    ASSERT_EQ(r.kind, InvokeResponse::Kind::kJson) << r.text;
  };
  // main: one listener for everyone, one bound to main, one bound to vault (interleaved, to see the
  // order kept), and thousands on other events and on ping bound to other targets.
  listen("main", "ping", 1);
  // Handler numbers are kept apart, 100 to 3099 here and 10000 to 12999 for the other ping
  // targets, so a wrong delivery shows which group it came from.
  for (int i = 0; i < kOthers; ++i) listen("main", "other-" + std::to_string(i), 100 + i);
  listen("main", "ping", 2, "main");
  for (int i = 0; i < kOthers; ++i) listen("main", "ping", 10000 + i, "elsewhere-" + std::to_string(i));
  listen("main", "ping", 3);
  listen("vault", "ping", 4, "vault");

  // One emit and its expected effect. A label absent from `delivered` must receive no event at
  // all, which is stricter than an event with no handlers.
  struct Case {
    std::optional<std::string> target;
    std::map<std::string, std::vector<std::uint64_t>> delivered;  // label -> handlers
    std::uint64_t examined;                                       // native and page listeners
  };
  // Main's ping handlers in the order they were added: 1, 2, then 10000 to 12999, then 3, which
  // makes 3003.
  const std::vector<std::uint64_t> all_main = [] {
    std::vector<std::uint64_t> v{1, 2};
    for (int i = 0; i < kOthers; ++i) v.push_back(10000 + i);
    v.push_back(3);
    return v;
  }();
  // Each count starts with the one native ping listener. To everyone that is 1 + 3003 + 1 = 3005.
  // To vault it is 1 native, main's two unbound listeners and vault's own, so 4. The thousands of
  // listeners on other events never enter the sum.
  const Case cases[] = {
      // To everyone: every ping listener of every target hears it, in the order they were added.
      {std::nullopt, {{"main", all_main}, {"vault", {4}}}, 1 + all_main.size() + 1},
      {"main", {{"main", {1, 2, 3}}}, 1 + 3},
      {"vault", {{"main", {1, 3}}, {"vault", {4}}}, 1 + 2 + 1},
      {"nobody", {{"main", {1, 3}}}, 1 + 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target.value_or("(everyone)"));
    // The backend's record grows from case to case, so each case compares against the sizes from
    // just before its emit.
    std::map<std::string, size_t> before;
    for (const char* label : {"main", "vault"}) before[label] = f.h.backend().events(label).size();
    // The counter is a running total, so only the difference across the emit counts. It is read
    // again after run_pending, which takes in any listeners looked at during delivery.
    const std::uint64_t examined = event_listeners_examined(app);
    ASSERT_THAT(c.target ? app.emit_to(*c.target, "ping", Json(1)) : app.emit("ping", Json(1)), IsOk());
    f.h.run_pending();
    EXPECT_EQ(event_listeners_examined(app) - examined, c.examined);
    for (const char* label : {"main", "vault"}) {
      auto events = f.h.backend().events(label);
      auto expected = c.delivered.find(label);
      if (expected == c.delivered.end()) {
        EXPECT_EQ(events.size(), before[label]) << label;
        continue;
      }
      ASSERT_EQ(events.size(), before[label] + 1) << label;
      EXPECT_EQ(events.back().handlers, expected->second) << label;
    }
  }
  // The native listener hears every emit once whatever its target, even one that names no window.
  EXPECT_EQ(native, (std::vector<std::string>{"ping", "pingmain", "pingvault", "pingnobody"}));

  // An event nobody listens to looks at nothing.
  const std::uint64_t examined = event_listeners_examined(app);
  ASSERT_THAT(app.emit("unheard", nullptr), IsOk());
  f.h.run_pending();
  EXPECT_EQ(event_listeners_examined(app), examined);
}

TEST(Channels, DeliverToTheirPageLoadAndFailOnceItIsGone) {
  // Channels are kept beyond the call that brought them, so the test can send on them later, from
  // other threads and after the page has gone.
  auto held = std::make_shared<std::vector<Channel>>();
  Builder b;
  b.invoke_handler([held](const Invoke& call) {
    if (call.command() != "subscribe") return false;
    auto channel = channel_arg(call, "onMessage");
    // The responder returns true when it accepts an answer, so returning its result also tells the
    // dispatcher that the command was taken.
    if (!channel) return call.responder().reject(channel.error());
    held->push_back(*channel);
    return call.responder().resolve_json("null");
  });
  Fixture f(with_acl(b));
  f.open("main");
  f.open("vault");
  // A page passes a channel as an object whose `__channel__` member is the channel number.
  ASSERT_EQ(f.h.call("vault", "subscribe", {{"onMessage", {{"__channel__", 3}}}}), InvokeResponse::json("null"));
  ASSERT_EQ(held->size(), 1u);
  Channel ch = held->front();

  std::thread worker([&] { EXPECT_THAT(send_json_to_channel(ch, Json{{"b", 2}, {"a", 1}}), IsOk()); });
  worker.join();
  f.h.run_pending();
  EXPECT_EQ(f.h.backend().channel_messages("vault").size(), 1u);
  // The keys were given as b, a but arrive sorted, so the expected text does not follow the order
  // in the source.
  EXPECT_EQ(f.h.backend().channel_messages("vault")[0].json, "{\"a\":1,\"b\":2}");
  EXPECT_EQ(f.h.backend().channel_messages("vault")[0].channel, 3u);
  EXPECT_TRUE(f.h.backend().channel_messages("main").empty());

  // A message posted before a reload is dropped; sending after it fails.
  ASSERT_THAT(ch.send("1"), IsOk());
  // The message "1" was accepted but is still queued. The reload ends the page load it was meant
  // for, so the count below stays at 1.
  f.h.reload("vault");
  Status after = ch.send("2");
  ASSERT_THAT(after, ::testing::Not(IsOk()));
  EXPECT_EQ(after.error(), "channel 3 is closed: its page is gone");
  EXPECT_EQ(f.h.backend().channel_messages("vault").size(), 1u);

  // A channel of the new load works until the window is destroyed.
  ASSERT_EQ(f.h.call("vault", "subscribe", {{"onMessage", {{"__channel__", 3}}}}), InvokeResponse::json("null"));
  Channel fresh = held->back();
  // Both channels have number 3, but they belong to different page loads, so they must not compare
  // equal.
  EXPECT_FALSE(fresh == ch);
  EXPECT_THAT(fresh.send("\"x\""), IsOk());
  f.h.run_pending();
  EXPECT_EQ(f.h.backend().channel_messages("vault").back().json, "\"x\"");
  ASSERT_THAT(f.h.app().window_by_label("vault")->destroy(), IsOk());
  // Destroying the window closes the channel just as a reload does, and a default-constructed
  // Channel was never open.
  EXPECT_THAT(fresh.send("\"y\""), ::testing::Not(IsOk()));
  EXPECT_THAT(Channel().send("1"), ::testing::Not(IsOk()));
}

// A scripted page answers what its channel delivers with a command of its own, as a page would.
TEST(Channels, AScriptPlaysThePageAndMayAnswerThroughTheApp) {
  auto held = std::make_shared<std::vector<Channel>>();
  auto answers = std::make_shared<std::vector<std::string>>();
  Builder b;
  b.invoke_handler([held, answers](const Invoke& call) {
    // The command the scripted page sends back; the other commands that reach this handler are
    // treated as subscriptions.
    if (call.command() == "answer") {
      auto got = json_value_arg(call, "got");
      answers->push_back(got ? got->dump() : got.error());
      return call.responder().resolve_json("null");
    }
    auto channel = channel_arg(call, "onMessage");
    if (!channel) return call.responder().reject(channel.error());
    held->push_back(*channel);
    return call.responder().resolve_json("null");
  });
  Fixture f(with_acl(b));
  f.open("vault");
  ASSERT_EQ(f.h.call("vault", "subscribe", {{"onMessage", {{"__channel__", 4}}}}), InvokeResponse::json("null"));
  const auto loop_thread = std::this_thread::get_id();
  std::vector<std::string> seen;
  bool on_loop = true;
  // A copy of the App for the script to call, since the script is run later, from the loop.
  auto app = f.h.app();
  // The script runs for each delivered message, on the thread that pumps the loop, and not on the
  // worker that sent it.
  f.h.backend().set_channel_script([&](const std::string& label, const ChannelMessage& m) {
    on_loop = on_loop && std::this_thread::get_id() == loop_thread;
    seen.push_back(label + "#" + std::to_string(m.channel) + "=" + m.json);
    IpcRequest request;
    request.command = "answer";
    request.window_label = label;
    // dispatch takes a raw request, so the invoke key must be filled in as a real page would do;
    // without it the call would be refused before reaching the handler.
    request.invoke_key = app.invoke_key();
    request.body = Json{{"got", Json::parse(m.json)}};
    app.dispatch(std::move(request), [](InvokeResponse) {});
  });
  std::thread worker([ch = held->front()] { EXPECT_THAT(ch.send("1"), IsOk()); });
  worker.join();
  // This one run delivers the message, runs the script and handles the script's own command, so
  // `answers` is already filled below.
  f.h.run_pending();
  EXPECT_EQ(seen, std::vector<std::string>{"vault#4=1"});
  EXPECT_TRUE(on_loop);
  EXPECT_EQ(*answers, std::vector<std::string>{"1"});
  EXPECT_EQ(f.h.backend().channel_messages("vault").size(), 1u);

  // Unrecorded for a long run; a message after a reload reaches neither the script nor the record.
  f.h.backend().set_channel_script([&](const std::string&, const ChannelMessage& m) { seen.push_back(m.json); },
                                   false);
  ASSERT_THAT(held->front().send("2"), IsOk());
  f.h.run_pending();
  ASSERT_THAT(held->front().send("3"), IsOk());
  // "3" is still queued when the page reloads, and the run after it gives the message a chance to
  // arrive wrongly.
  f.h.reload("vault");
  f.h.run_pending();
  // The "2" has no label prefix because the second script replaced the first. The record still
  // holds only "1", as the second script was set with recording off.
  EXPECT_EQ(seen, (std::vector<std::string>{"vault#4=1", "2"}));
  EXPECT_EQ(f.h.backend().channel_messages("vault").size(), 1u);
}

TEST(Windows, CloseRequestedCanBePreventedAndDestroyedEndsTheWindow) {
  auto log = std::make_shared<std::vector<std::string>>();
  Builder b;
  b.on_window_event([log](const Window& w, WindowEvent& e) {
    if (e.kind == WindowEvent::Kind::kCloseRequested) {
      log->push_back("close " + w.label());
      if (w.label() == "vault") {
        // Hiding in place of closing: the window survives and keeps its label, only invisible.
        // Main is not vetoed and goes on to be destroyed.
        e.prevent_close();
        (void)w.hide();
      }
    }
    if (e.kind == WindowEvent::Kind::kDestroyed) log->push_back("destroyed " + w.label());
  });
  Fixture f(with_acl(b));
  f.open("main");
  f.open("vault");

  f.h.request_close("vault");
  auto vault = f.h.backend().window("vault");
  ASSERT_TRUE(vault.has_value());
  EXPECT_FALSE(vault->destroyed);
  EXPECT_FALSE(vault->visible);
  EXPECT_TRUE(f.h.app().window_by_label("vault").has_value());

  // close() asks first, just as a user's request does, which is why the log has "close main"
  // before "destroyed main".
  ASSERT_THAT(f.h.app().window_by_label("main")->close(), IsOk());
  EXPECT_FALSE(f.h.app().window_by_label("main").has_value());
  // The app forgets a destroyed window, but the backend keeps its record, so its final state can
  // still be checked.
  EXPECT_TRUE(f.h.backend().window("main")->destroyed);
  EXPECT_EQ(*log, (std::vector<std::string>{"close vault", "close main", "destroyed main"}));

  // A handle to a destroyed window fails cleanly; the label can be used again.
  Window old(f.h.app().core(), "main");
  // A Window handle finds its window by label at each call. It fails while no window has that
  // label, and works again on the new window opened as "main" below.
  EXPECT_EQ(old.show().error(), "window main not found");
  f.open("main");
  EXPECT_THAT(old.show(), IsOk());
}

TEST(Windows, DragEventsCarryPathsAndPhysicalPositions) {
  auto seen = std::make_shared<std::vector<std::string>>();
  Builder b;
  b.on_window_event([seen](const Window& w, WindowEvent& e) {
    auto scale = w.scale_factor();
    // Writes kind, number of paths and position divided by the scale factor, so a position is
    // physical if it comes out halved at scale 2.
    std::string s = std::to_string(static_cast<int>(e.kind)) + ":" + std::to_string(e.paths.size()) + ":" +
                    std::to_string(e.position.x / scale.value_or(1)) + "," + std::to_string(e.position.y / scale.value_or(1));
    seen->push_back(s);
  });
  Fixture f(with_acl(b));
  f.open("main");
  f.h.backend().set_scale_factor("main", 2.0);
  f.h.drag_enter("main", {"/tmp/a", "/tmp/b"}, {400, 300});
  f.h.drag_over("main", {10, 20});
  f.h.drag_drop("main", {"/tmp/a"}, {400, 300});
  f.h.drag_leave("main");
  using K = WindowEvent::Kind;
  auto k = [](K kind) { return std::to_string(static_cast<int>(kind)); };
  // At scale 2 the point 400, 300 becomes 200, 150, and 10, 20 becomes 5, 10; std::to_string
  // prints six decimals. Over and leave carry no paths, and leave has a zero position.
  EXPECT_EQ(*seen, (std::vector<std::string>{k(K::kDragEnter) + ":2:200.000000,150.000000",
                                             k(K::kDragOver) + ":0:5.000000,10.000000",
                                             k(K::kDragDrop) + ":1:200.000000,150.000000",
                                             k(K::kDragLeave) + ":0:0.000000,0.000000"}));
}

TEST(Windows, OperationsAreRecordedAndCanBeMadeToFail) {
  Builder b;
  Fixture f(with_acl(b));
  auto built = f.h.app()
                   .window_builder("present", "present/?d=x")
                   .title("Presentation")
                   .inner_size(1200, 760)
                   .min_inner_size(480, 320)
                   .position(40, 40)
                   .initialization_script("window.a = 1;")
                   .initialization_script("window.b = 2;")
                   .build();
  ASSERT_THAT(built, IsOk());
  Window w = *built;
  EXPECT_THAT(f.h.app().window_builder("present", "x").build(), ::testing::Not(IsOk()));  // one window per label

  // Limited to this label and to one failure, so the same call succeeds on the next line. The
  // later "print" failure names neither a window nor a count.
  f.h.backend().fail("set_fullscreen", "no display", "present", 1);
  EXPECT_EQ(w.set_fullscreen(true).error(), "no display");
  EXPECT_THAT(w.set_fullscreen(true), IsOk());
  EXPECT_THAT(w.unminimize(), IsOk());
  EXPECT_THAT(w.set_focus(), IsOk());
  EXPECT_THAT(w.print(), IsOk());
  f.h.backend().fail("print", "printing refused");
  EXPECT_EQ(w.print().error(), "printing refused");

  auto rec = *f.h.backend().window("present");
  EXPECT_EQ(rec.title, "Presentation");
  EXPECT_TRUE(rec.fullscreen);
  EXPECT_EQ(rec.print_count, 1);
  EXPECT_EQ(rec.config.init_scripts, (std::vector<std::string>{"window.a = 1;", "window.b = 2;"}));
  EXPECT_EQ(rec.min_inner_size, (LogicalSize{480, 320}));
  // Only operations that succeeded are listed: set_fullscreen and print were each called twice but
  // failed once. Title, sizes and scripts went in with create_window and have no entries of their
  // own.
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"create_window", "set_fullscreen", "unminimize", "set_focus", "print"}));
  f.h.backend().set_scale_factor("present", 2.0);
  // The window was built in logical units and is read back in physical ones: 40 becomes 80, and
  // 1200 by 760 becomes 2400 by 1520.
  EXPECT_EQ(*w.outer_position(), (PhysicalPosition{80, 80}));
  EXPECT_EQ(*w.inner_size(), (PhysicalSize{2400, 1520}));

  f.h.backend().fail("create_window", "out of windows");
  EXPECT_EQ(f.h.app().window_builder("vault", "vault/").build().error(), "out of windows");
  // A failed creation must not leave the label taken or a window that can be found.
  EXPECT_FALSE(f.h.app().window_by_label("vault").has_value());
}

TEST(Windows, OperationsFromAWorkerRunOnTheMainThread) {
  Builder b;
  Fixture f(with_acl(b));
  f.open("main");
  std::atomic<bool> done{false};
  Status hidden;
  std::thread worker([&] {
    hidden = f.h.app().window_by_label("main")->hide();
    done = true;
  });
  // hide() on the worker waits for this thread, so the loop is pumped until `done` is set, and
  // only then is the worker joined. `hidden` is not atomic and is read after the join.
  EXPECT_TRUE(f.h.pump_until([&] { return done.load(); }));
  worker.join();
  EXPECT_THAT(hidden, IsOk());
  EXPECT_FALSE(f.h.backend().window("main")->visible);
}

TEST(Windows, NavigationNewWindowAndDownloadHooks) {
  std::vector<std::string> external;
  Builder b;
  Fixture f(with_acl(b));
  auto w = f.h.app()
               .window_builder("main", "mail/")
               .on_navigation([](const std::string& url) { return url.rfind("quarn://", 0) == 0; })
               .on_new_window([&](const std::string& url) { external.push_back(url); })
               .on_download([](DownloadEvent& e) {
                 if (e.kind == DownloadEvent::Kind::kRequested) e.destination = "/dl/file.txt";
                 return true;
               })
               .build();
  ASSERT_THAT(w, IsOk());
  EXPECT_TRUE(f.h.navigate("main", "quarn://localhost/mail/x"));
  EXPECT_FALSE(f.h.navigate("main", "https://example.org/"));
  // Checked after the refused navigation, so it also shows that a refusal leaves the current
  // address alone.
  EXPECT_EQ(f.h.backend().window("main")->url, "quarn://localhost/mail/x");
  EXPECT_TRUE(f.h.request_new_window("main", "https://example.org/"));
  EXPECT_EQ(external, std::vector<std::string>{"https://example.org/"});
  DownloadEvent d{DownloadEvent::Kind::kRequested, "https://x/y", std::nullopt, false};
  EXPECT_TRUE(f.h.download("main", d));
  // The hook changes the caller's own event object, which is how its chosen destination gets back
  // to whoever started the download.
  EXPECT_EQ(d.destination, std::filesystem::path("/dl/file.txt"));
}

TEST(App, TrayMenusDialogsMonitorsAndActivationPolicy) {
  std::vector<std::string> clicks;
  Builder b;
  b.on_menu_event([&](const App&, const std::string& id) { clicks.push_back(id); });
  Fixture f(with_acl(b));
  const App& app = f.h.app();

  Menu menu{{MenuItem::item("do:0", "Compose"), MenuItem::separator(), MenuItem::item("quit", "Quit quarnhaven")}};
  auto tray = app.create_tray(TrayConfig{"main", std::nullopt, true, menu, true, std::nullopt, std::nullopt});
  ASSERT_THAT(tray, IsOk());
  // Tray ids are unique: a second tray called "main" is refused even though its other settings are
  // defaults.
  TrayConfig again;
  again.id = "main";
  EXPECT_THAT(app.create_tray(again), ::testing::Not(IsOk()));
  ASSERT_TRUE(app.tray_by_id("main").has_value());
  EXPECT_FALSE(app.tray_by_id("other").has_value());
  ASSERT_THAT(tray->set_title("12+"), IsOk());
  EXPECT_EQ(f.h.backend().tray("main")->title, "12+");
  EXPECT_EQ(f.h.backend().tray("main")->menu, menu);
  f.h.click_menu_item("quit");
  EXPECT_EQ(clicks, std::vector<std::string>{"quit"});

  MenuItem bad = MenuItem::item("x", "x");
  // Three bytes cannot describe the four pixels of a 2 by 2 image, so the item has to be refused.
  bad.icon = Image{2, 2, {1, 2, 3}};
  EXPECT_THAT(app.create_menu_item(bad), ::testing::Not(IsOk()));
  // Fails once and only for the id "do:1", so the same item can be created right after.
  f.h.backend().fail("create_menu_item", "menu failed", "do:1", 1);
  EXPECT_EQ(app.create_menu_item(MenuItem::item("do:1", "a")).error(), "menu failed");
  EXPECT_THAT(app.create_menu_item(MenuItem::item("do:1", "a")), IsOk());

  f.h.backend().queue_save_dialog_answer(std::optional<std::filesystem::path>("/home/u/Downloads/a.zip"));
  SaveDialogOptions opts{"main", "Export everything", "quarnhaven-export.zip", {{"Zip archive", {"zip"}}}, std::nullopt};
  // Starts as a failure, so a worker that never stored an answer would be caught by the check
  // after the join.
  SaveDialogResult chosen = fail("unset");
  std::thread worker([&] { chosen = app.save_file_dialog_blocking(opts); });
  // The dialog is shown by the main thread while the worker blocks on it, so this thread must pump
  // before it joins.
  EXPECT_TRUE(f.h.pump_until([&] { return f.h.backend().save_dialogs().size() == 1; }));
  worker.join();
  ASSERT_THAT(chosen, IsOk());
  EXPECT_EQ(*chosen, std::filesystem::path("/home/u/Downloads/a.zip"));
  auto cancelled = app.save_file_dialog_blocking(opts);  // nothing queued: the user cancels
  ASSERT_THAT(cancelled, IsOk());
  // Cancelling is a successful result that holds no path, not an error.
  EXPECT_FALSE(cancelled->has_value());
  EXPECT_EQ(f.h.backend().save_dialogs()[0].title, "Export everything");

  f.h.backend().set_monitors({Monitor{"a", {0, 0}, {2560, 1600}, 2.0}, Monitor{"b", {2560, 0}, {1920, 1080}, 1.0}});
  auto monitors = app.available_monitors();
  ASSERT_THAT(monitors, IsOk());
  EXPECT_EQ(monitors->size(), 2u);
  EXPECT_EQ((*monitors)[1].position.x, 2560);

  ASSERT_THAT(app.set_activation_policy(ActivationPolicy::kAccessory), IsOk());
  f.h.backend().fail("set_activation_policy", "nope", std::nullopt, 1);
  EXPECT_THAT(app.set_activation_policy(ActivationPolicy::kRegular), ::testing::Not(IsOk()));
  ASSERT_THAT(app.set_activation_policy(ActivationPolicy::kRegular), IsOk());
  // Three calls but two entries, because the one that failed was not recorded.
  EXPECT_EQ(f.h.backend().activation_policies(),
            (std::vector<ActivationPolicy>{ActivationPolicy::kAccessory, ActivationPolicy::kRegular}));
}

}  // namespace
}  // namespace quarn::fw
