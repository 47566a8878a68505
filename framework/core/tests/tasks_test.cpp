/*
 * Tests the one-shot channel and the task runtime built around worker threads and a separate
 * blocking pool. The channel tests check that a value, a dropped sender and a dropped receiver
 * each lead to one clear outcome. The runtime tests check where tasks run, how far the blocking
 * pool grows, and what becomes of exceptions and of tasks left at shutdown. Many of them hold
 * tasks at a Gate, so the state to be checked stays still until the test opens it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quarn/fw/tasks.h"
#include "quarn/dispatch/testing/failure_log.h"

namespace quarn::fw {
namespace {

using namespace std::chrono_literals;
using dispatch::testing::FailureLog;
using dispatch::testing::eventually;

// A gate that blocked tasks wait on until the test opens it.
class Gate {
 public:
  // The predicate is checked under the lock, so a task that arrives after open() passes straight
  // through and spurious wakeups do no harm.
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    // Wakes all waiters, since hundreds of tasks may be waiting on one gate.
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// ---------------------------------------------------------------------------------------------------
// OneShot channel

TEST(OneShot, ValueSentBeforeOrAfterTheWait) {
  {
    auto [tx, rx] = one_shot<std::string>();
    // send() and wait() consume their end of the channel, hence the std::move on each use; ready()
    // only looks.
    EXPECT_FALSE(rx.ready());
    EXPECT_EQ(std::move(tx).send("early"), std::nullopt);
    EXPECT_TRUE(rx.ready());
    EXPECT_EQ(std::move(rx).wait(), "early");
  }
  {
    auto [tx, rx] = one_shot<std::string>();
    std::thread sender([tx = std::move(tx)]() mutable {
      std::this_thread::sleep_for(10ms);
      (void)std::move(tx).send("late");
    });
    EXPECT_EQ(std::move(rx).wait(), "late");
    sender.join();
  }
}

// Destroying the sender unused is an outcome too: the waiting side wakes with an empty optional
// instead of blocking forever.
TEST(OneShot, SenderGoneWithoutValueClosesTheChannel) {
  auto [tx, rx] = one_shot<int>();
  std::thread dropper([tx = std::move(tx)]() mutable { auto gone = std::move(tx); });
  EXPECT_EQ(std::move(rx).wait(), std::nullopt);
  dropper.join();
}

TEST(OneShot, ReceiverGoneHandsTheValueBackAndDropsAnUnreadOne) {
  {
    auto [tx, rx] = one_shot<int>();
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.receiver_gone());
    // The value comes back to the sender because nobody is left to read it; an empty result would
    // mean it was accepted.
    EXPECT_EQ(std::move(tx).send(7), 7);
  }
  {
    // An answer stored but never read is released with the receiver, not kept by the sender's cell.
    auto payload = std::make_shared<int>(1);
    auto [tx, rx] = one_shot<std::shared_ptr<int>>();
    EXPECT_EQ(std::move(tx).send(payload), std::nullopt);
    // One owner is the test, the other the copy stored in the channel.
    EXPECT_EQ(payload.use_count(), 2);
    { auto gone = std::move(rx); }
    EXPECT_EQ(payload.use_count(), 1);
  }
}

// The continuation runs on the thread that completes the pair: inside then() if the outcome is
// already known, otherwise on the thread that sends or drops the sender.
TEST(OneShot, ContinuationRunsExactlyOnceWhereverTheOutcomeIsKnown) {
  struct Case {
    const char* name;
    bool send_first;   // outcome known before then()
    bool send_value;   // value, or sender dropped
  };
  const Case cases[] = {
      {"value before", true, true},
      {"value after", false, true},
      {"closed before", true, false},
      {"closed after", false, false},
  };
  for (const auto& c : cases) {
    auto [tx, rx] = one_shot<int>();
    std::atomic<int> calls{0};
    std::optional<int> got;
    std::thread::id ran_on;
    // Owns the sender, so it can be called only once per case, either before then() or on the
    // helper thread.
    auto finish = [&, tx = std::move(tx)]() mutable {
      if (c.send_value) (void)std::move(tx).send(5);
      else auto gone = std::move(tx);
    };
    if (c.send_first) finish();
    std::move(rx).then([&](std::optional<int> v) {
      ++calls;
      got = v;
      ran_on = std::this_thread::get_id();
    });
    // Stays this thread when the outcome came first, as then() itself runs the callback.
    std::thread::id finisher = std::this_thread::get_id();
    if (!c.send_first) {
      std::thread t([&] {
        finisher = std::this_thread::get_id();
        finish();
      });
      t.join();
    }
    EXPECT_EQ(calls, 1) << c.name;
    EXPECT_EQ(got, c.send_value ? std::optional<int>(5) : std::nullopt) << c.name;
    EXPECT_EQ(ran_on, finisher) << c.name;
  }
}

// The sender must not suffer from a faulty continuation, so the exception is caught and logged and
// send() returns normally.
TEST(OneShot, ThrowingContinuationIsReportedNotThrown) {
  FailureLog log;
  auto [tx, rx] = one_shot<int>();
  std::move(rx).then([](std::optional<int>) { throw std::runtime_error("bad continuation"); });
  EXPECT_NO_THROW((void)std::move(tx).send(1));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"channel continuation failed: bad continuation"}));
}

// A timeout leaves the receiver usable: the first wait_for gives up, the second sees the value
// even with no time allowed, and wait() then takes it.
TEST(OneShot, WaitForGivesUpWithoutConsumingTheReceiver) {
  auto [tx, rx] = one_shot<int>();
  EXPECT_FALSE(rx.wait_for(10ms));
  (void)std::move(tx).send(3);
  EXPECT_TRUE(rx.wait_for(0ms));
  EXPECT_EQ(std::move(rx).wait(), 3);
}

// ---------------------------------------------------------------------------------------------------
// Task runtime

TEST(TaskRuntime, DefaultsToAWorkerPerProcessorAnd512BlockingThreads) {
  TaskRuntime::Options options;
  EXPECT_EQ(options.max_blocking_threads, 512u);
  TaskRuntime rt;
  // sysconf returns -1 when it cannot tell, so the expected count is at least 1.
  EXPECT_EQ(rt.worker_count(), static_cast<std::size_t>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN))));
}

// Spawns 20000 short tasks and collects the ids of the threads that ran them; with three workers
// there can be no more than three.
TEST(TaskRuntime, RunsManyTasksOnItsWorkersOnly) {
  TaskRuntime rt(TaskRuntime::Options{3, 512, 10000ms});
  constexpr int kTasks = 20000;
  std::atomic<int> ran{0};
  std::mutex mu;
  std::set<std::thread::id> threads;
  std::atomic<bool> off_runtime{false};
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(rt.spawn([&] {
      if (!rt.on_runtime_thread()) off_runtime = true;
      {
        std::lock_guard lock(mu);
        threads.insert(std::this_thread::get_id());
      }
      ++ran;
    }));
  }
  ASSERT_TRUE(eventually([&] { return ran == kTasks; }));
  EXPECT_FALSE(off_runtime);
  EXPECT_LE(threads.size(), 3u);
  EXPECT_FALSE(rt.on_runtime_thread());
}

// Gated tasks each hold a thread, so the count of started tasks shows how many threads exist.
TEST(TaskRuntime, BlockingPoolGrowsTo512AndNoFurther) {
  Gate gate;
  TaskRuntime rt(TaskRuntime::Options{2, 512, 10000ms});
  std::atomic<int> started{0}, finished{0};
  constexpr int kTasks = 600;
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(rt.spawn_blocking([&] {
      ++started;
      gate.wait();
      ++finished;
    }));
  }
  ASSERT_TRUE(eventually([&] { return started == 512; }));
  // Gives a pool that ignored its limit time to start a further task before the count is checked
  // again.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(started, 512);  // the other 88 wait for a free thread
  EXPECT_EQ(rt.blocking_thread_count(), 512u);
  gate.open();
  ASSERT_TRUE(eventually([&] { return finished == kTasks; }));
  EXPECT_EQ(rt.blocking_thread_peak(), 512u);
}

// With a single worker, blocking tasks run there would leave no thread for the next spawn. Four of
// the eight blocking threads are held, so a further blocking task can still run too.
TEST(TaskRuntime, BlockingTasksDoNotStarveWorkers) {
  Gate gate;  // outlives the runtime, whose threads wait on it
  TaskRuntime rt(TaskRuntime::Options{1, 8, 10000ms});
  for (int i = 0; i < 4; ++i) rt.spawn_blocking([&] { gate.wait(); });
  auto rx = rt.spawn_with_result([] { return 41 + 1; });
  EXPECT_TRUE(rx.wait_for(5s));
  EXPECT_EQ(std::move(rx).wait(), 42);
  auto brx = rt.spawn_blocking_with_result([] { return std::string("blocking"); });
  EXPECT_EQ(std::move(brx).wait(), "blocking");
  gate.open();
}

// The process-wide runtime ends when its owner says: after stop_global() no task starts, through it
// or through the shorthands. Run in a child process so that the other tests keep theirs.
int stop_global_refuses_later_tasks() {
  // Each step returns its own nonzero number on failure, so the exit code tells which one broke.
  TaskRuntime& runtime = TaskRuntime::start_global();
  if (&runtime != &TaskRuntime::global()) return 1;
  std::promise<bool> ran;
  if (!spawn([&ran, &runtime] { ran.set_value(runtime.on_runtime_thread()); })) return 2;
  if (!ran.get_future().get()) return 3;
  TaskRuntime::stop_global();
  std::atomic<bool> late{false};
  if (spawn([&late] { late = true; }) || spawn_blocking([&late] { late = true; })) return 4;
  if (runtime.spawn([&late] { late = true; })) return 5;
  TaskRuntime::stop_global();  // a second stop changes nothing
  return late.load() ? 6 : 0;
}

TEST(TaskRuntimeDeathTest, StopGlobalEndsTheProcessWideRuntime) {
  // In this style the child runs the test program afresh instead of continuing a fork of a process
  // that already has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(stop_global_refuses_later_tasks()), ::testing::ExitedWithCode(0), "");
}

TEST(TaskRuntime, ExceptionsStayInsideTheirTask) {
  FailureLog log;
  TaskRuntime rt(TaskRuntime::Options{2, 4, 10000ms});
  rt.spawn([] { throw std::runtime_error("store body failed"); });
  // Not a std::exception, so there is no message to log and it is reported as unknown.
  rt.spawn_blocking([] { throw 5; });
  auto rx = rt.spawn_with_result([]() -> int { throw std::logic_error("no result"); });
  // A throwing task closes its result channel empty.
  EXPECT_EQ(std::move(rx).wait(), std::nullopt);
  // The runtime keeps working afterwards.
  EXPECT_EQ(rt.spawn_with_result([] { return 1; }).wait(), 1);
  ASSERT_TRUE(eventually([&] { return log.lines().size() == 3; }));
  auto lines = log.lines();
  // The tasks run on different threads, so the order of the log lines is not fixed.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"quarn-blocking: unknown exception", "quarn-worker: no result",
                                             "quarn-worker: store body failed"}));
}

// One blocking thread is held at the gate, so the two later tasks stay queued. Shutdown must drop
// these, close their channels and return although the first task is still stuck.
TEST(TaskRuntime, ShutdownDropsUnstartedTasksAndDoesNotWaitPastItsGrace) {
  Gate gate;
  TaskRuntime rt(TaskRuntime::Options{1, 1, 10000ms});
  std::atomic<bool> stuck_started{false}, stuck_done{false};
  rt.spawn_blocking([&] {
    stuck_started = true;
    gate.wait();
    stuck_done = true;
  });
  ASSERT_TRUE(eventually([&] { return stuck_started.load(); }));
  // Serves as a probe: its use count falls back to 1 only when the queued task and its captures
  // are destroyed.
  auto captured = std::make_shared<int>(0);
  std::atomic<bool> unstarted_ran{false};
  rt.spawn_blocking([&, keep = captured] { unstarted_ran = true; });
  auto never = rt.spawn_blocking_with_result([] { return 1; });

  auto before = std::chrono::steady_clock::now();
  rt.shutdown(50ms);
  // The bound is far above the 50ms grace to allow for a slow machine, yet still shows that
  // shutdown did not wait for the gated task.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_EQ(captured.use_count(), 1);             // dropped with its captures
  EXPECT_EQ(std::move(never).wait(), std::nullopt);  // its result channel closed
  EXPECT_FALSE(rt.spawn([] {}));
  EXPECT_FALSE(rt.spawn_blocking([] {}));
  // The task still running finishes on its own.
  gate.open();
  // Waited for before the test ends, because the running task writes to local variables of this
  // function.
  EXPECT_TRUE(eventually([&] { return stuck_done.load(); }));
  EXPECT_FALSE(unstarted_ran);
}

TEST(TaskRuntime, GlobalRuntimeRunsDetachedTasks) {
  std::atomic<int> ran{0};
  ASSERT_TRUE(spawn([&] { ++ran; }));
  ASSERT_TRUE(spawn_blocking([&] { ++ran; }));
  // The tasks are detached and use ran by reference, so the test has to see both finish before it
  // returns.
  EXPECT_TRUE(eventually([&] { return ran == 2; }));
  EXPECT_EQ(&TaskRuntime::global(), &TaskRuntime::global());
}

}  // namespace
}  // namespace quarn::fw
