/*
 * Exercises the loop thread, the one-time settlement and the D-Bus error helpers without needing a
 * running bus. The loop tests check where calls run, how exceptions come back, and the two ways of
 * stopping: from outside, where queued work still runs, and from the loop's own thread, where it
 * is dropped and the reaper joins the thread. Results written on the loop thread are read once a
 * call has returned, the thread has been joined, or an atomic flag has been seen.
 */
#include "quarn/dbus/loop_thread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quarn/dbus/connection.h"
#include "quarn/dbus/settlement.h"
#include "quarn/dispatch/thread_reaper.h"
#include "quarn/testing/matchers.h"
#include "quarn/testing/threads.h"

namespace quarn::dbus {
namespace {

using namespace std::chrono_literals;
using quarn::testing::IsError;

using quarn::testing::threads_named;

template <class F>
bool eventually(F ready) {
  // Polls up to 5000 times with a 1 ms sleep, so it gives up after roughly five seconds or
  // somewhat more; the last check decides the result.
  for (int i = 0; i < 5000 && !ready(); ++i) std::this_thread::sleep_for(1ms);
  return ready();
}

TEST(LoopThread, ACallRunsOnTheLoopThreadWithItsContextAndReturnsItsResult) {
  LoopThread loop("loop-call");
  struct Seen {
    std::thread::id thread;
    bool is_loop_thread;
    GMainContext* default_context;
  };
  auto seen = loop.call([&] {
    return Seen{std::this_thread::get_id(), loop.is_loop_thread(), g_main_context_get_thread_default()};
  });
  ASSERT_TRUE(seen.has_value());
  EXPECT_NE(seen->thread, std::this_thread::get_id());
  EXPECT_TRUE(seen->is_loop_thread);
  EXPECT_EQ(seen->default_context, loop.context());
  EXPECT_FALSE(loop.is_loop_thread());
  // On the loop thread itself a call runs inline rather than waiting for itself.
  auto nested = loop.call([&] { return loop.call([] { return 7; }); });
  ASSERT_TRUE(nested.has_value());
  EXPECT_EQ(*nested, std::optional<int>(7));
}

TEST(LoopThread, AnExceptionInACallReachesTheCaller) {
  LoopThread loop("loop-throw");
  EXPECT_THROW(loop.call([]() -> int { throw std::runtime_error("refused"); }), std::runtime_error);
  // The loop goes on serving.
  EXPECT_EQ(loop.call([] { return 1; }), std::optional<int>(1));
}

TEST(LoopThread, StopRunsTheExitHookAndWhatIsQueuedThenJoins) {
  // The items and the hook append from the loop thread, hence the lock. The reads at the end need
  // none, because stop() has joined that thread by then.
  std::mutex mu;
  std::vector<std::string> order;
  auto note = [&](std::string what) {
    std::lock_guard lock(mu);
    order.push_back(std::move(what));
  };
  {
    LoopThread loop("loop-stop");
    loop.at_exit([&] { note("exit"); });
    std::atomic<bool> gate{false};
    // The first item cannot finish until the gate opens, which happens only after the second is
    // posted, so the order check always has both items queued in sequence.
    loop.post([&] {
      while (!gate) std::this_thread::sleep_for(1ms);
      note("first");
    });
    loop.post([&] { note("second"); });
    gate = true;
    loop.stop();
    EXPECT_EQ(threads_named("loop-stop"), 0);
    // Stopped: a call cannot run and says so instead of waiting for ever.
    EXPECT_EQ(loop.call([] { return 1; }), std::nullopt);
    loop.stop();  // idempotent
  }
  // The quit outranks idle work, so the hook may come before either item; the items keep their order
  // and none is lost.
  ASSERT_EQ(order.size(), 3u);
  EXPECT_THAT(order, ::testing::UnorderedElementsAre("first", "second", "exit"));
  auto first = std::find(order.begin(), order.end(), "first");
  auto second = std::find(order.begin(), order.end(), "second");
  EXPECT_LT(first, second);
}

TEST(LoopThread, StoppedFromItsOwnThreadDropsQueuedWorkAndTheReaperJoinsIt) {
  // Allocated by hand because the object is deleted from inside one of its own callbacks.
  auto* loop = new LoopThread("loop-self");
  std::atomic<bool> exited{false}, later_ran{false}, deleted{false};
  loop->at_exit([&] { exited = true; });
  loop->post([&] {
    // Posted while the loop is still busy with the outer item, so it cannot start before the
    // delete below marks the loop as abandoned.
    loop->post([&] { later_ran = true; });
    // The destructor calls stop() on the loop thread, which cannot join itself and so hands its
    // thread to the reaper. The loop's shared state lives on, since the thread holds its own
    // reference.
    delete loop;  // the owner goes inside its own callback
    deleted = true;
  });
  // Once the flag is set the reaper has already adopted the thread, so join_all() is sure to cover
  // it. Joining before that could miss the thread and read the results too early.
  ASSERT_TRUE(eventually([&] { return deleted.load(); }));
  dispatch::ThreadReaper::process().join_all();
  EXPECT_EQ(threads_named("loop-self"), 0);
  EXPECT_TRUE(exited.load());
  EXPECT_FALSE(later_ran.load());
}

TEST(Settlement, TheFirstOutcomeStandsAndWakesTheWaiters) {
  Settlement failed;
  std::thread settler([&] {
    std::this_thread::sleep_for(5ms);
    failed.settle(std::string("no bus"));
  });
  // The timeout is far longer than the settler's 5 ms delay, so false here is meant to come from
  // the recorded error and not from running out of time.
  EXPECT_FALSE(failed.wait_ready(5s));
  settler.join();
  EXPECT_TRUE(failed.settled());
  failed.settle(std::nullopt);  // too late: the failure stands
  EXPECT_FALSE(failed.ready());
  EXPECT_EQ(failed.error(), std::optional<std::string>("no bus"));

  Settlement ready;
  EXPECT_FALSE(ready.settled());
  EXPECT_FALSE(ready.wait_ready(1ms));
  ready.settle(std::nullopt);
  EXPECT_TRUE(ready.wait_ready(1ms));
  EXPECT_EQ(ready.error(), std::nullopt);
}

TEST(DbusErrors, TheErrorsTextIsKeptAndAMissingOneIsNamed) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "The name is not activatable");
  // error_text only reads the error, so the same pointer is still valid for take_error on the next
  // line.
  EXPECT_EQ(error_text(error), "The name is not activatable");
  EXPECT_EQ(take_error(error), "The name is not activatable");  // and frees it
  EXPECT_EQ(error_text(nullptr), "unknown D-Bus error");
  EXPECT_EQ(take_error(nullptr), "unknown D-Bus error");
}

TEST(DbusConnection, ABusThatIsNotThereGivesGiosOwnError) {
  // The first address is well formed but has no socket behind it; the second does not parse. Both
  // must give a message of GIO's own, not the fallback text.
  for (const char* address : {"unix:path=/nonexistent/quarn-no-bus", "not an address"}) {
    SCOPED_TRACE(address);
    EXPECT_THAT(connect_to_bus(address),
                IsError(::testing::AllOf(::testing::Not(::testing::IsEmpty()), ::testing::Ne(kUnknownError))));
  }
}

}  // namespace
}  // namespace quarn::dbus
