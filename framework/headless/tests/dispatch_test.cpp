/*
 * Checks how a call travels from a page to its handler and back, and how a Builder becomes a
 * running app. A call must first pass the invoke key and the access check; then the invoke handler
 * or the named plugin may take it and answer through a Responder, at once or later from another
 * thread. The rest covers plugin setup, state kept by type, the order of lifecycle events and work
 * posted to the main thread. The test thread plays the main thread, so posted work runs only while
 * a test pumps the loop.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "quarn/base/z85.h"
#include "quarn/fw/headless/headless.h"
#include "quarn/testing/matchers.h"
#include "print.h"

namespace quarn::fw {
namespace {

using quarn::testing::IsOk;

using headless::Headless;

// Admits a command only from the windows listed for it.
class GrantsForTest : public AccessCheck {
 public:
  // The key is the full command name as it was called, with the plugin prefix, and the value is
  // the set of window labels that may call it.
  std::map<std::string, std::set<std::string>> grants;
  // Refuses unless the call is local, the command has an entry and the label is in that entry. The
  // lookup is exact, so a grant for open_vault does not cover OPEN_VAULT.
  Status check(std::string_view command, std::string_view label, bool local) const override {
    auto it = grants.find(std::string(command));
    if (!local || it == grants.end() || !it->second.count(std::string(label))) return fail(acl_refusal_text(command));
    return {};
  }
};

struct Seen {
  std::vector<std::string> calls;  // "command@label"
};

// Suits builders that are expected to succeed, as it unwraps the result; tests of a failing setup
// call Headless::create themselves and look at the error.
Headless make(Builder& b) {
  auto h = Headless::create(b);
  EXPECT_THAT(h, IsOk()) << (h.ok() ? "" : h.error());
  return std::move(h).value();
}

TEST(Dispatch, CallReachesItsHandlerWithWindowBodyAndHeaders) {
  auto seen = std::make_shared<Seen>();
  Builder b;
  b.access_check(allow_all_for_tests());
  b.invoke_handler([seen](const Invoke& call) {
    // Returning false says the command is not this handler's. If nothing takes it, the caller gets
    // a "not found" error, as the `unserved` case below shows.
    if (call.command() != "greet") return false;
    auto name = string_arg(call, "name");
    seen->calls.push_back(call.command() + "@" + call.window_label());
    call.responder().resolve(Json{{"hello", name ? *name : "?"}, {"local", call.local()}});
    return true;
  });
  // The plugin matches on `cmd`, which is the bare "export", while call.command() still holds the
  // whole "plugin:quarn-test|export".
  b.plugin(Plugin{"quarn-test", nullptr, [seen](const Invoke& call, std::string_view cmd) {
                    if (cmd != "export") return false;
                    seen->calls.push_back(call.command() + "@" + call.window_label());
                    auto id = call.header("X-Export-Id");
                    // std::get throws when the variant holds something else, so this command works
                    // only for calls with a byte body, such as those made with call_bytes.
                    auto& bytes = std::get<Bytes>(call.body());
                    call.responder().resolve(Json{{"id", id.value_or("")}, {"size", bytes.size()}});
                    return true;
                  }});
  auto h = make(b);

  EXPECT_EQ(h.call("vault", "greet", {{"name", "ada"}}), InvokeResponse::json(R"({"hello":"ada","local":true})"));
  // The header is sent as X-Export-ID but read as X-Export-Id, so the "7" in the answer also
  // proves that header names are matched without regard to case.
  EXPECT_EQ(h.call_bytes("main", "plugin:quarn-test|export", Bytes{1, 2, 3}, {{"X-Export-ID", "7"}}),
            InvokeResponse::json(R"({"id":"7","size":3})"));
  EXPECT_EQ(seen->calls, (std::vector<std::string>{"greet@vault", "plugin:quarn-test|export@main"}));
}

TEST(Dispatch, RefusedCallsNeverReachAHandler) {
  auto reached = std::make_shared<std::atomic<int>>(0);
  auto grants = std::make_shared<GrantsForTest>();
  grants->grants["open_vault"] = {"main"};
  grants->grants["plugin:quarn-test|ping"] = {"vault"};
  // These last three are granted although nothing serves them, so that their calls pass the access
  // check and fail with "not found" instead of an ACL refusal.
  grants->grants["unserved"] = {"main"};
  grants->grants["plugin:nobody|x"] = {"main"};
  grants->grants["plugin:quarn-test|unknown"] = {"main"};
  Builder b;
  b.access_check(grants);
  b.invoke_handler([reached](const Invoke& call) {
    if (call.command() != "open_vault") return false;
    ++*reached;
    call.responder().resolve_json("true");
    return true;
  });
  b.plugin(Plugin{"quarn-test", nullptr, [reached](const Invoke& call, std::string_view cmd) {
                    if (cmd != "ping") return false;
                    ++*reached;
                    call.responder().resolve_json("\"pong\"");
                    return true;
                  }});
  auto h = make(b);

  struct Case {
    std::string label, command, key;
    bool local;
    std::string error;
  };
  const std::string good = h.app().invoke_key();
  // The first two rows carry a bad key, one empty and one shifted by a character so that its
  // length is still right. The next four have a good key but lack a grant for that window, origin
  // or exact spelling. The last three are granted but unserved.
  const std::vector<Case> cases = {
      {"main", "open_vault", "", true, "invalid invoke key"},
      {"main", "open_vault", good.substr(1) + "x", true, "invalid invoke key"},
      {"vault", "open_vault", good, true, "Command open_vault not allowed by ACL"},
      {"main", "open_vault", good, false, "Command open_vault not allowed by ACL"},
      {"main", "plugin:quarn-test|ping", good, true, "Command plugin:quarn-test|ping not allowed by ACL"},
      {"main", "OPEN_VAULT", good, true, "Command OPEN_VAULT not allowed by ACL"},
      {"main", "unserved", good, true, "command unserved not found"},
      {"main", "plugin:nobody|x", good, true, "command plugin:nobody|x not found"},
      {"main", "plugin:quarn-test|unknown", good, true, "command plugin:quarn-test|unknown not found"},
  };
  for (const auto& c : cases) {
    // call_raw sends the request with the key and origin given here, which call() has no arguments
    // for.
    IpcRequest r{c.command, c.label, c.key, Json::object(), {}, c.local};
    EXPECT_EQ(h.call_raw(r), InvokeResponse::error(c.error)) << c.command << " from " << c.label;
  }
  // Read before the granted calls below, which raise the count to 2; a handler reached by a
  // refused call would show here.
  EXPECT_EQ(reached->load(), 0);

  // And the granted calls do get through.
  EXPECT_EQ(h.call("main", "open_vault"), InvokeResponse::json("true"));
  EXPECT_EQ(h.call("vault", "plugin:quarn-test|ping"), InvokeResponse::json("\"pong\""));
  EXPECT_EQ(reached->load(), 2);
}

TEST(Dispatch, WithoutAccessCheckEverythingIsRefused) {
  Builder b;
  // The handler would answer any command, so the refusal can come only from the missing access
  // check.
  b.invoke_handler([](const Invoke& call) { return call.responder().resolve_json("1"); });
  auto h = make(b);
  EXPECT_EQ(h.call("main", "x"), InvokeResponse::error("Command x not allowed by ACL"));
}

TEST(Dispatch, ResponderAnswersExactlyOnce) {
  std::vector<InvokeResponse> got;
  {
    Responder r("cmd", [&](InvokeResponse resp) { got.push_back(std::move(resp)); });
    EXPECT_TRUE(r.resolve_json("1"));
    EXPECT_FALSE(r.reject("late"));
    // A copy shares the answered state with its original, so it cannot answer a second time
    // either.
    EXPECT_FALSE(Responder(r).resolve_bytes({1}));
    EXPECT_TRUE(r.answered());
  }
  {
    // Goes out of scope unanswered, and that sends the error checked below; a page is thus not
    // left waiting for a forgotten command.
    Responder dropped("quiet", [&](InvokeResponse resp) { got.push_back(std::move(resp)); });
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], InvokeResponse::json("1"));
  EXPECT_EQ(got[1], InvokeResponse::error("command quiet gave no answer"));
}

TEST(Dispatch, AnswersFromWorkerThreadsReachThePage) {
  Builder b;
  b.access_check(allow_all_for_tests());
  b.invoke_handler([](const Invoke& call) {
    if (call.command() == "slow") {
      // The task captures the call by value because the handler returns before the task has to
      // run. The copy also keeps the responder alive; if the last one went away unanswered, the
      // page would get the "gave no answer" error.
      call.app().spawn([call] {
        auto n = u64_arg(call, "n");
        if (!n) {
          call.responder().reject(n.error());
          return;
        }
        call.responder().resolve(Json(*n * 2));
      });
      // True means the command was taken, not that it has been answered yet.
      return true;
    }
    if (call.command() == "thread") {
      std::thread([call] { call.responder().resolve_bytes({9, 8}); }).detach();
      return true;
    }
    // An exception that leaves the handler becomes an error answer with its what() text.
    if (call.command() == "throws") throw std::runtime_error("boom");
    return false;
  });
  auto h = make(b);
  EXPECT_EQ(h.call("main", "slow", {{"n", 21}}), InvokeResponse::json("42"));
  EXPECT_EQ(h.call("main", "slow", {{"n", -1}}),
            InvokeResponse::error("invalid args `n` for command `slow`: invalid value: integer `-1`, expected u64"));
  EXPECT_EQ(h.call("main", "thread"), InvokeResponse::raw({9, 8}));
  EXPECT_EQ(h.call("main", "throws"), InvokeResponse::error("boom"));
}

TEST(Builder, InvokeKeyIsTwentyZ85CharactersAndFreshPerBuilder) {
  Builder a, b;
  // Z85 writes 4 bytes as 5 characters, so 20 characters carry 16 bytes of key.
  ASSERT_EQ(a.invoke_key().size(), 20u);
  EXPECT_EQ(a.invoke_key().find_first_not_of(kZ85Alphabet), std::string::npos);
  EXPECT_NE(a.invoke_key(), b.invoke_key());
}

TEST(Builder, PluginSetupsRunInOrderOnTheMainThreadAndStopAtAFailure) {
  auto order = std::make_shared<std::vector<std::string>>();
  auto plugin = [order](std::string name, bool ok) {
    return Plugin{name,
                  [order, name, ok](const App& app) -> Status {
                    // The suffix makes a setup run on the wrong thread fail the comparison of
                    // names below.
                    order->push_back(name + (app.is_main_thread() ? "" : "(off main)"));
                    if (!ok) return fail("no radio");
                    return {};
                  },
                  nullptr};
  };
  {
    Builder b;
    b.plugin(plugin("one", true)).plugin(plugin("two", true)).plugin(plugin("three", true));
    ASSERT_THAT(Headless::create(b), IsOk());
    EXPECT_EQ(*order, (std::vector<std::string>{"one", "two", "three"}));
  }
  order->clear();
  {
    Builder b;
    b.plugin(plugin("one", true)).plugin(plugin("two", false)).plugin(plugin("three", true));
    auto h = Headless::create(b);
    ASSERT_THAT(h, ::testing::Not(IsOk()));
    EXPECT_EQ(h.error(), "plugin `two` failed to set up: no radio");
    // "three" is missing because the failure of "two" ends the sequence; "one" had already run.
    EXPECT_EQ(*order, (std::vector<std::string>{"one", "two"}));
  }
}

struct KeepRunning {
  bool on = true;
};
struct Dropped {
  std::vector<std::string> paths;
};

TEST(Builder, ManagedStateByTypeAndDuplicatesFail) {
  {
    Builder b;
    // State is looked up by its type, so each type can be held once. A second value is refused
    // with false on a running app, but makes Headless::create fail when it was given to the
    // builder.
    b.manage(KeepRunning{true}).manage(Dropped{{"a"}});
    auto h = make(b);
    EXPECT_TRUE(h.app().state<KeepRunning>().on);
    EXPECT_EQ(h.app().state<Dropped>().paths, std::vector<std::string>{"a"});
    EXPECT_FALSE(h.app().manage(KeepRunning{false}));  // the first one stays
    EXPECT_TRUE(h.app().state<KeepRunning>().on);
    EXPECT_EQ(h.app().try_state<int>(), nullptr);
    EXPECT_TRUE(h.app().manage(5));
    EXPECT_EQ(*h.app().try_state<int>(), 5);
  }
  Builder b;
  b.manage(KeepRunning{}).manage(KeepRunning{});
  auto h = Headless::create(b);
  ASSERT_THAT(h, ::testing::Not(IsOk()));
  EXPECT_NE(h.error().find("state already managed"), std::string::npos);

  Builder twice;
  // Plugin names must be unique as well, even for plugins without any callbacks.
  twice.plugin(Plugin{"p", nullptr, nullptr}).plugin(Plugin{"p", nullptr, nullptr});
  EXPECT_THAT(Headless::create(twice), ::testing::Not(IsOk()));
}

TEST(Lifecycle, SetupRunsOnFirstEventThenReadyAndExitFlows) {
  auto log = std::make_shared<std::vector<std::string>>();
  Builder b;
  b.setup([log](const App&) -> Status {
    log->push_back("setup");
    return {};
  });
  // Captured by reference, so it is declared before `h` and outlives the app that holds the
  // callback.
  bool hold_once = true;
  b.on_run_event([log, &hold_once](const App&, RunEvent& e) {
    switch (e.kind) {
      case RunEvent::Kind::kReady: log->push_back("ready"); break;
      case RunEvent::Kind::kReopen: log->push_back("reopen"); break;
      case RunEvent::Kind::kExitRequested:
        log->push_back("exit-requested " + std::to_string(e.exit_code));
        // Vetoes the first request only. Exit code 3 is therefore logged as requested but never
        // becomes the loop's exit code, and the later exit(0) goes through.
        if (hold_once) e.prevent_exit();
        hold_once = false;
        break;
      case RunEvent::Kind::kExit: log->push_back("exit " + std::to_string(e.exit_code)); break;
      default: break;
    }
  });
  auto h = make(b);
  // start() returns the setup error, so nullopt means that setup succeeded.
  EXPECT_EQ(h.start(), std::nullopt);
  h.reopen(false);
  ASSERT_THAT(h.app().exit(3), IsOk());
  h.run_pending();
  EXPECT_EQ(h.exit_code(), std::nullopt);  // prevented
  ASSERT_THAT(h.app().exit(0), IsOk());
  h.pump_until([&] { return h.exit_code().has_value(); });
  EXPECT_EQ(h.exit_code(), 0);
  EXPECT_EQ(*log, (std::vector<std::string>{"setup", "ready", "reopen", "exit-requested 3", "exit-requested 0",
                                           "exit 0"}));
  EXPECT_THAT(h.app().run_on_main_thread([] {}), ::testing::Not(IsOk()));  // the loop has ended
}

TEST(Lifecycle, SetupErrorEndsTheLoop) {
  Builder b;
  b.setup([](const App&) -> Status { return fail("no main window"); });
  auto h = make(b);
  EXPECT_EQ(h.start(), "no main window");
  EXPECT_EQ(h.exit_code(), 1);
}

TEST(Lifecycle, RunBlocksOnTheLoopUntilExit) {
  Builder b;
  b.setup([](const App& app) -> Status {
    // run() occupies the test thread until the loop ends, so the exit has to come from another
    // one. The App is captured by value because the thread may outlast the setup call.
    std::thread([app] { (void)app.exit(7); }).detach();
    return {};
  });
  auto backend = std::make_shared<headless::HeadlessBackend>();
  auto app = b.build(backend);
  ASSERT_THAT(app, IsOk());
  EXPECT_EQ(app->run(), 7);
  app->shutdown();
}

TEST(MainThread, PostsRunInOrderAndRunSyncIsInlineOnMain) {
  Builder b;
  auto h = make(b);
  const App& app = h.app();
  std::vector<int> order;
  bool inline_ran = false;
  ASSERT_THAT(app.run_on_main_thread_sync([&] { inline_ran = true; }), IsOk());
  EXPECT_TRUE(inline_ran);  // no pumping needed

  // Success here means only that the task was queued; nothing runs before run_pending.
  for (int i = 0; i < 5; ++i) ASSERT_THAT(app.run_on_main_thread([&order, i] { order.push_back(i); }), IsOk());
  EXPECT_TRUE(order.empty());
  h.run_pending();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));

  // From a worker, run-sync waits for the main thread to run it.
  std::atomic<bool> worker_done{false};
  std::thread::id ran_on;
  std::thread worker([&] {
    EXPECT_THAT(app.run_on_main_thread_sync([&] { ran_on = std::this_thread::get_id(); }), IsOk());
    worker_done = true;
  });
  // The loop must be pumped before the join: the worker is waiting for this thread, and joining
  // first would leave both waiting for each other.
  EXPECT_TRUE(h.pump_until([&] { return worker_done.load(); }));
  worker.join();
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(MainThread, RunSyncFromAWorkerFailsWhenTheLoopEndsInstead) {
  Builder b;
  auto h = make(b);
  std::atomic<bool> started{false};
  Status result;
  std::thread worker([&] {
    started = true;
    result = h.app().run_on_main_thread_sync([] {});
  });
  while (!started) std::this_thread::yield();
  // `started` is set just before the worker makes its call, so the pause gives it time to queue
  // its task and begin waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  h.backend().quit_impl(0);  // drops the queued task
  // `result` is a plain variable written by the worker, so it is read only after the join.
  worker.join();
  EXPECT_THAT(result, ::testing::Not(IsOk()));
  EXPECT_EQ(result.error(), "the event loop has ended");
}

}  // namespace
}  // namespace quarn::fw
