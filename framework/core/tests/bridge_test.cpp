/*
 * Tests the path from a bridge call through a native entry function and back through its
 * completion callback. The fake entries answer at once, keep the completion for later, answer
 * twice or throw, and the tests check that the caller gets one outcome in each case. The entries
 * are plain functions, so they reach the running test's NativeScript through a global pointer that
 * the fixture sets and clears. The fixture also compares the number of outstanding reply contexts
 * before and after each test, so a leaked context fails the test that caused it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quarn/dispatch/thread_dispatcher.h"
#include "quarn/dispatch/thread_pool.h"
#include "quarn/fw/bridge.h"
#include "quarn/fw/tasks.h"
#include "quarn/dispatch/testing/failure_log.h"
#include "quarn/testing/matchers.h"

namespace quarn::fw {
namespace {

using quarn::testing::IsOk;

using namespace std::chrono_literals;
using dispatch::testing::FailureLog;
using dispatch::testing::eventually;

// What the fake native module saw and how it should answer.
struct NativeScript {
  // Guards the recorded call and the held completions, since an entry and a helper thread of the
  // test may use them at the same time.
  std::mutex mu;
  int calls = 0;
  std::string command;
  std::string args;
  bool success = true;
  std::string text = "null";
  // Makes the entry pass a null pointer instead of text, a case that an empty string cannot stand
  // for.
  bool text_is_null = false;
  std::vector<NativeReply> held;  // completions kept for later
};
// Valid only between SetUp and TearDown; answer_inline and hold_reply dereference it without a
// check.
NativeScript* g_script = nullptr;

// Answers before returning, on the caller's thread (the vault module's way).
void answer_inline(const char* command, const char* args, void* context, ReplyCallback done) {
  // Still held while done() runs, so a continuation started by this answer must not lock the same
  // mutex again.
  std::lock_guard lock(g_script->mu);
  ++g_script->calls;
  g_script->command = command;
  g_script->args = args;
  done(context, g_script->success, g_script->text_is_null ? nullptr : g_script->text.c_str());
}

// Keeps the completion; the test answers or drops it later.
void hold_reply(const char* command, const char* args, void* context, ReplyCallback done) {
  std::lock_guard lock(g_script->mu);
  ++g_script->calls;
  g_script->command = command;
  g_script->args = args;
  // NativeReply now owns the completion: destroying it unanswered still ends the call, with "no
  // answer".
  g_script->held.emplace_back(context, done);
}

// Calls the completion twice with the same context.
void answer_twice(const char*, const char*, void* context, ReplyCallback done) {
  done(context, true, "\"first\"");
  done(context, true, "\"second\"");
}

void throw_inside(const char*, const char*, void*, ReplyCallback) { throw std::runtime_error("entry blew up"); }

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_script = &script_;
    // The count is compared with its value at the start rather than with zero, so only contexts
    // left behind by this test matter.
    baseline_ = outstanding_reply_contexts();
  }
  void TearDown() override {
    script_.held.clear();  // answers "no answer" to anything still held
    EXPECT_EQ(outstanding_reply_contexts(), baseline_);
    g_script = nullptr;
  }
  NativeScript script_;
  std::size_t baseline_ = 0;
};

// Runs completion texts through bridge_call. Success text must parse as JSON, so "1 2" becomes an
// error, while failure text is passed on as plain text, so even "null" stays the error string
// "null".
TEST_F(BridgeTest, CompletionTextsBecomeAnswers) {
  // Expected errors come from the parser itself, so the table does not depend on its exact
  // wording.
  const auto parse_message = [](std::string_view text) { return parse_json(text).error(); };
  struct Case {
    const char* name;
    bool success;
    std::string text;
    bool null_text;
    std::optional<Json> value;  // expected success value
    std::string error;          // expected error otherwise
  };
  // A null pointer on failure gives an empty error. Bytes that are not valid UTF-8 are replaced,
  // not refused: the two bad bytes in the failure text become two replacement characters, and in
  // the last case the lone lead byte becomes one while the "(" after it is kept.
  const Case cases[] = {
      {"null", true, "null", false, Json(nullptr), ""},
      {"object", true, "{\"b\":1,\"a\":[true,\"x\"]}", false, Json{{"a", {true, "x"}}, {"b", 1}}, ""},
      {"empty success", true, "", false, std::nullopt, parse_message("")},
      {"not json", true, "ok!", false, std::nullopt, parse_message("ok!")},
      {"trailing text", true, "1 2", false, std::nullopt, parse_message("1 2")},
      {"failure text kept", false, "unknown command Key_Status", false, std::nullopt, "unknown command Key_Status"},
      {"failure that is json-looking", false, "null", false, std::nullopt, "null"},
      {"empty failure", false, "", false, std::nullopt, ""},
      {"null pointer failure", false, "", true, std::nullopt, ""},
      {"invalid utf-8 failure", false, "bad \xff\xfe end", false, std::nullopt, "bad \xEF\xBF\xBD\xEF\xBF\xBD end"},
      {"invalid utf-8 in a string", true, "\"a\xc3(\"", false, Json("a\xEF\xBF\xBD("), ""},
  };
  for (const auto& c : cases) {
    script_.success = c.success;
    script_.text = c.text;
    script_.text_is_null = c.null_text;
    Answer answer = bridge_call(&answer_inline, "key_status", Json::object());
    // A case without an expected value is one that must fail.
    if (c.value) {
      ASSERT_THAT(answer, IsOk()) << c.name << ": " << answer.error();
      EXPECT_EQ(answer.value(), *c.value) << c.name;
    } else {
      ASSERT_THAT(answer, ::testing::Not(IsOk())) << c.name;
      EXPECT_EQ(answer.error(), c.error) << c.name;
    }
  }
  // The parser's message is the real one, not a placeholder.
  EXPECT_NE(parse_message("ok!").find("parse error"), std::string::npos);
}

// Arguments reach the entry as JSON without spaces and with sorted keys: reason, account, n
// arrives as account, n, reason, and 30.0 keeps its fraction.
TEST_F(BridgeTest, PassesTheCommandAndCompactSortedArguments) {
  struct Case {
    Json args;
    const char* text;
  };
  const Case cases[] = {
      {Json::object(), "{}"},
      {Json{{"reason", "Unlock"}, {"account", "a-1"}, {"n", 30.0}}, "{\"account\":\"a-1\",\"n\":30.0,\"reason\":\"Unlock\"}"},
      {Json{{"s", std::string("a\0b", 3)}}, "{\"s\":\"a\\u0000b\"}"},  // escaped, never a raw NUL
  };
  for (const auto& c : cases) {
    ASSERT_THAT(bridge_call(&answer_inline, "unlock_key_get", c.args), IsOk());
    EXPECT_EQ(script_.command, "unlock_key_get");
    EXPECT_EQ(script_.args, c.text);
  }
}

// A C string ends at its first NUL, so a command with one inside would reach the native side cut
// short. The call is refused instead, naming the zero-based position, here 3 for the byte after
// "key".
TEST_F(BridgeTest, NulByteIsRefusedBeforeTheNativeSideIsCalled) {
  // The explicit length of 10 keeps the NUL and the text after it; without it the string would end
  // at "key".
  Answer answer = bridge_call(&answer_inline, std::string("key\0status", 10), Json::object());
  ASSERT_THAT(answer, ::testing::Not(IsOk()));
  EXPECT_EQ(answer.error(), "nul byte found in provided data at position: 3");
  EXPECT_EQ(script_.calls, 0);

  // The same rule for the argument text, checked where it is applied.
  struct Case {
    std::string text;
    std::string error;
  };
  // The last case holds NULs at 2 and 4 and reports 2, so the first one counts.
  const Case cases[] = {
      {std::string("\0", 1), "nul byte found in provided data at position: 0"},
      {std::string("{\"a\":1}\0", 8), "nul byte found in provided data at position: 7"},
      {std::string("ab\0c\0", 5), "nul byte found in provided data at position: 2"},
  };
  for (const auto& c : cases) {
    auto r = to_c_text(c.text);
    ASSERT_THAT(r, ::testing::Not(IsOk()));
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(to_c_text("key_status").value(), "key_status");
}

// When the entry answers before it returns, the receiver is ready at once and the continuation
// form runs its callback inside the call.
TEST_F(BridgeTest, AnswerInsideTheEntryIsThereOnTheFirstLook) {
  script_.text = "{\"ok\":true}";
  auto rx = bridge_call_start(&answer_inline, "unlock_key_status", Json::object());
  EXPECT_TRUE(rx.ready());
  bool called = false;
  bridge_call_then(&answer_inline, "unlock_key_status", Json::object(), [&](Answer a) {
    called = true;
    EXPECT_EQ(a.value(), (Json{{"ok", true}}));
  });
  EXPECT_TRUE(called);  // before bridge_call_then returned
  EXPECT_EQ(std::move(rx).wait()->value(), (Json{{"ok", true}}));
}

TEST_F(BridgeTest, AnswerFromAnotherThreadLater) {
  std::thread::id waiter = std::this_thread::get_id();
  std::thread answerer;
  auto rx = bridge_call_start(&hold_reply, "unlock_key_get", Json{{"reason", "r"}});
  EXPECT_FALSE(rx.ready());
  // Read without the mutex, which is fine here because hold_reply ran on this thread, inside
  // bridge_call_start.
  ASSERT_EQ(script_.held.size(), 1u);
  // Moving the reply out leaves an emptied entry at index 0, which is why the second call's
  // completion is found at index 1 below.
  answerer = std::thread([reply = std::move(script_.held[0])]() mutable {
    std::this_thread::sleep_for(10ms);
    reply.succeed("\"c2VjcmV0\"");
  });
  auto outcome = std::move(rx).wait();
  answerer.join();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->value(), Json("c2VjcmV0"));

  // The continuation form runs on the answering thread.
  std::thread::id ran_on;
  std::atomic<int> calls{0};
  bridge_call_then(&hold_reply, "unlock_key_get", Json::object(), [&](Answer a) {
    ran_on = std::this_thread::get_id();
    ++calls;
    EXPECT_EQ(a.error(), "cancelled");
  });
  EXPECT_EQ(calls, 0);
  std::thread::id answer_thread;
  std::thread t([&, reply = std::move(script_.held[1])]() mutable {
    answer_thread = std::this_thread::get_id();
    reply.fail("cancelled");
  });
  // Joining first makes the plain thread ids written on the other thread readable here.
  t.join();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(ran_on, answer_thread);
  EXPECT_NE(ran_on, waiter);
}

// Covers a module that releases its completion unanswered, for both the receiver and the blocking
// call. The caller must get the error "no answer" instead of waiting forever.
TEST_F(BridgeTest, NativeSideDroppingTheCallAnswersNoAnswer) {
  auto rx = bridge_call_start(&hold_reply, "key_unseal", Json::object());
  EXPECT_FALSE(rx.ready());
  script_.held.clear();  // the module lets go of the completion without answering
  auto outcome = std::move(rx).wait();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->error(), "no answer");

  // The blocking form of the same.
  std::thread dropper([&] {
    while (true) {
      {
        std::lock_guard lock(script_.mu);
        if (!script_.held.empty()) {
          script_.held.clear();
          return;
        }
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  Answer answer = bridge_call(&hold_reply, "key_unseal", Json::object());
  dropper.join();
  EXPECT_EQ(answer.error(), "no answer");
}

TEST_F(BridgeTest, WorkItemDroppedByAShutDownQueueStillEndsTheCall) {
  // The native module schedules its work on a pool; the pool goes away before the item runs.
  static dispatch::ThreadPool* pool = nullptr;
  dispatch::ThreadPool local(dispatch::ThreadPool::Options{"native", 0, 1, 10s, nullptr});
  pool = &local;
  std::atomic<bool> release{false};
  // Keeps the pool busy so that the item submitted by the entry stays queued.
  local.submit([&] {
    while (!release) std::this_thread::sleep_for(1ms);
  });
  // Captures nothing, so it can be passed as a plain function pointer; that is why the pool is
  // reached through a static.
  auto entry = [](const char*, const char*, void* context, ReplyCallback done) {
    // The reply travels inside the work item, so when the queue discards the item its destruction
    // answers the call.
    pool->submit([reply = NativeReply(context, done)]() mutable { reply.succeed("1"); });
  };
  auto rx = bridge_call_start(entry, "key_status", Json::object());
  // Lets the busy item end only after a delay, so shutdown normally begins while the entry's item
  // is still waiting.
  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);
    release = true;
  });
  local.shutdown(5s);
  releaser.join();
  auto outcome = std::move(rx).wait();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->error(), "no answer");
}

// The first answer wins. A repeated, unknown or null context is logged and otherwise ignored,
// which makes three lines: one from answer_twice and two from the direct calls.
TEST_F(BridgeTest, SecondCompletionIsIgnored) {
  FailureLog log;
  Answer answer = bridge_call(&answer_twice, "x", Json::object());
  ASSERT_THAT(answer, IsOk());
  EXPECT_EQ(answer.value(), Json("first"));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"bridge reply for an unknown or already answered call"}));
  // A completion with a context that was never handed out is ignored the same way.
  quarn_bridge_reply(reinterpret_cast<void*>(static_cast<std::uintptr_t>(0xdead0000)), true, "1");
  quarn_bridge_reply(nullptr, false, "x");
  EXPECT_EQ(log.lines().size(), 3u);

  // NativeReply itself answers once.
  NativeReply reply;
  EXPECT_FALSE(reply.pending());
  reply.succeed("1");
  EXPECT_EQ(log.lines().back(), "native reply: answered twice");
}

// A caller may drop its receiver before the native side answers. The context has to live until
// that answer comes, since the native side still holds its address, and is freed then.
TEST_F(BridgeTest, LateAnswerAfterTheCallIsGoneIsDropped) {
  {
    auto rx = bridge_call_start(&hold_reply, "unlock_key_get", Json::object());
    EXPECT_EQ(outstanding_reply_contexts(), baseline_ + 1);
  }  // the waiting task is dropped
  // The answer still frees its context and goes nowhere.
  script_.held[0].succeed("{\"k\":1}");
  EXPECT_EQ(outstanding_reply_contexts(), baseline_);
  script_.held.clear();

  // The channel's own rule: a send to a gone receiver hands the answer back.
  auto [tx, rx] = answer_channel();
  { auto gone = std::move(rx); }
  // The returned optional is empty when the receiver took the value, and holds the value when the
  // receiver is gone.
  auto back = send_answer(std::move(tx), Json(1));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->value(), Json(1));
}

// An exception from the entry must not reach the caller; it is logged, and the call ends with "no
// answer".
TEST_F(BridgeTest, EntryThatThrowsEndsTheCallWithNoAnswer) {
  FailureLog log;
  Answer answer = bridge_call(&throw_inside, "x", Json::object());
  EXPECT_EQ(answer.error(), "no answer");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"native entry threw: entry blew up"}));
}

// Runs 500 blocking calls on a small task runtime and checks that each gets back its own number,
// so that a mix-up between contexts would show.
TEST_F(BridgeTest, ConcurrentCallsEachGetTheirOwnAnswerOnce) {
  // A module that answers each call from its shared queue with the argument it was given.
  static std::shared_ptr<dispatch::ThreadDispatcher> native;
  native = std::make_shared<dispatch::ThreadDispatcher>();
  auto echo = [](const char*, const char* args, void* context, ReplyCallback done) {
    // Answers come from the dispatcher's queue, not from the runtime's workers, which sit blocked
    // in bridge_call meanwhile. args is copied because the work runs after the entry has returned.
    native->user_initiated_queue()->async([json = std::string(args), reply = NativeReply(context, done)]() mutable {
      reply.succeed(json);
    });
  };
  TaskRuntime rt(TaskRuntime::Options{4, 64, 10000ms});
  constexpr int kCalls = 500;
  std::vector<OneShotReceiver<bool>> results;
  for (int i = 0; i < kCalls; ++i) {
    results.push_back(rt.spawn_with_result([echo, i] {
      Answer a = bridge_call(echo, "echo", Json{{"i", i}});
      return a.ok() && a.value() == Json{{"i", i}};
    }));
  }
  int good = 0;
  // A closed channel counts as a failed call, so a lost task lowers the total instead of crashing
  // the test.
  for (auto& r : results) good += std::move(r).wait().value_or(false) ? 1 : 0;
  EXPECT_EQ(good, kCalls);
  native.reset();
}

}  // namespace
}  // namespace quarn::fw
