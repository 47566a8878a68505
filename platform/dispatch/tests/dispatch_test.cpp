/*
 * Exercises the dispatch queues, groups, pool and reaper in two settings. With VirtualScheduler
 * the test moves the clock itself and items run on the pumping thread, so exact order and counts
 * can be asserted right after a pump. With ThreadDispatcher, ThreadPool and ThreadReaper real
 * threads do the work, and several tests hold items back with flags or condition variables, then
 * poll with eventually. Tests that count threads look them up by name, so each of those pools and
 * queues has a name of its own.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quarn/dispatch/dispatcher.h"
#include "quarn/dispatch/group.h"
#include "quarn/dispatch/thread_dispatcher.h"
#include "quarn/dispatch/thread_pool.h"
#include "quarn/dispatch/thread_reaper.h"
#include "quarn/dispatch/virtual_scheduler.h"
#include "quarn/dispatch/testing/failure_log.h"
#include "quarn/dispatch/testing/pumped_main_loop.h"
#include "quarn/testing/threads.h"

namespace quarn::dispatch {
namespace {

using namespace std::chrono_literals;
using dispatch::testing::FailureLog;
using dispatch::testing::eventually;
using dispatch::testing::PumpedMainLoop;

using quarn::testing::threads_named;

// ---------------------------------------------------------------------------------------------------
// Virtual time

TEST(VirtualScheduler, TimersFireInDueOrderThenSubmissionOrder) {
  auto sched = VirtualScheduler::create();
  auto ble = sched->make_serial_queue("com.quarnhaven.vault.ble");
  auto main = sched->main_queue();
  std::vector<std::string> fired;
  auto mark = [&](std::string tag) {
    // The tag is copied because mark's parameter is gone by the time the item fires. Dividing
    // now() by 1s gives a whole number, so a timer firing at 3 s is recorded as quit-hold@3.
    return [&fired, &sched, tag] { fired.push_back(tag + "@" + std::to_string(sched->now() / 1s)); };
  };
  main->async_after(120s, mark("autofill"));
  ble->async_after(15s, mark("handshake"));
  main->async_after(30s, mark("registration"));
  main->async_after(3s, mark("quit-hold"));
  ble->async_after(3s, mark("second-3s"));  // same due time: after quit-hold, which was submitted first
  main->async(mark("now"));

  // Idle means that nothing is due at the current time. The five timers stay pending and the clock
  // stays at 0, so only the immediate item runs.
  EXPECT_EQ(sched->run_until_idle(), 1u);
  EXPECT_EQ(fired, (std::vector<std::string>{"now@0"}));

  struct Step {
    std::chrono::seconds advance;
    std::vector<std::string> expected_total;
  };
  // Each list is the running total. The clock reaches 2, 3, 14, 15 and 215 s; the last step passes
  // two due times, and the tags @30 and @120 show that an item sees its own due time, not the end
  // of the advance.
  const Step steps[] = {
      {2s, {"now@0"}},
      {1s, {"now@0", "quit-hold@3", "second-3s@3"}},
      {11s, {"now@0", "quit-hold@3", "second-3s@3"}},  // 14 s: the 15 s timer is not due yet
      {1s, {"now@0", "quit-hold@3", "second-3s@3", "handshake@15"}},
      {200s, {"now@0", "quit-hold@3", "second-3s@3", "handshake@15", "registration@30", "autofill@120"}},
  };
  for (const auto& step : steps) {
    sched->advance(step.advance);
    EXPECT_EQ(fired, step.expected_total) << "at " << sched->now() / 1s << " s";
  }
  EXPECT_EQ(sched->now(), 215s);
  EXPECT_EQ(sched->pending(), 0u);
}

TEST(VirtualScheduler, ItemsPostedWhileRunningKeepTheirPlace) {
  auto sched = VirtualScheduler::create();
  auto q = sched->make_serial_queue("q");
  std::vector<int> order;
  q->async([&] {
    order.push_back(1);
    q->async([&] { order.push_back(3); });           // due now: runs in this same pump
    q->async_after(5s, [&] { order.push_back(5); });  // due at 5 s
    q->async_after(-1s, [&] { order.push_back(4); }); // negative delay: like async, never inline
    order.push_back(2);
  });
  q->async_after(2s, [&] {
    order.push_back(6);
    // Re-arming timer (the clipboard clear, the hold): 2 s + 2 s = 4 s, before the 5 s item.
    q->async_after(2s, [&] { order.push_back(7); });
  });
  sched->run_until_idle();
  // Items 3 and 4 are both due at 0 and keep their submission order, but neither starts before the
  // running item has pushed 2.
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
  // The clock jumps to the earliest due time, 2 s, and runs the one item there. The advance after
  // it ends at 12 s and picks up both remaining timers.
  EXPECT_EQ(sched->advance_to_next(), 1u);
  EXPECT_EQ(sched->now(), 2s);
  sched->advance(10s);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 6, 7, 5}));
  EXPECT_FALSE(sched->next_due().has_value());
  EXPECT_EQ(sched->advance_to_next(), 0u);
}

TEST(VirtualScheduler, SyncRunsEarlierItemsOfItsQueueFirstAndNestsInline) {
  auto sched = VirtualScheduler::create();
  auto q = sched->make_serial_queue("q");
  auto other = sched->make_serial_queue("other");
  std::vector<std::string> order;
  other->async([&] { order.push_back("other"); });
  q->async([&] { order.push_back("queued"); });
  q->async_after(1s, [&] { order.push_back("later"); });
  // This sync runs what was submitted to q before it, but not the item on the other queue,
  // although that one was posted first. The 1 s timer is not due yet.
  q->sync([&] {
    EXPECT_TRUE(q->is_current());
    EXPECT_FALSE(other->is_current());
    // A nested sync on the same queue runs inline instead of deadlocking.
    q->sync([&] { order.push_back("nested"); });
    order.push_back("sync");
  });
  EXPECT_EQ(order, (std::vector<std::string>{"queued", "nested", "sync"}));
  sched->advance(1s);
  EXPECT_EQ(order, (std::vector<std::string>{"queued", "nested", "sync", "other", "later"}));
}

TEST(VirtualScheduler, PostsFromOtherThreadsRunOnThePumpingThread) {
  auto sched = VirtualScheduler::create();
  auto q = sched->user_initiated_queue();
  std::atomic<int> ran{0};
  // A plain id is enough here although four threads post: items write it only while this thread
  // pumps, after the posters have been joined.
  std::thread::id runner;
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&] {
      for (int i = 0; i < 100; ++i) q->async([&] {
          runner = std::this_thread::get_id();
          ++ran;
        });
    });
  }
  for (auto& t : posters) t.join();
  // Posting from another thread only queues. All 4 x 100 = 400 items are still waiting when the
  // posters have ended.
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(sched->run_until_idle(), 400u);
  EXPECT_EQ(ran, 400);
  EXPECT_EQ(runner, std::this_thread::get_id());
}

TEST(VirtualScheduler, ThrowingItemIsReportedAndTheAgendaGoesOn) {
  FailureLog log;
  auto sched = VirtualScheduler::create();
  auto q = sched->make_serial_queue("com.quarnhaven.vault.ble");
  bool after = false;
  q->async([] { throw std::runtime_error("boom"); });
  q->async([&] { after = true; });
  // The item that threw counts as run, hence 2. Its report is the queue's label, a colon and the
  // exception's message.
  EXPECT_EQ(sched->run_until_idle(), 2u);
  EXPECT_TRUE(after);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0], "com.quarnhaven.vault.ble: boom");
}

// ---------------------------------------------------------------------------------------------------
// Groups

TEST(Group, NotifiesOnceWhenTheLastWorkLeaves) {
  auto sched = VirtualScheduler::create();
  auto main = sched->main_queue();
  auto completion = sched->make_serial_queue("completion");
  Group group;
  int notified = 0;
  // Scheduling three requests, each leaving from its completion at a different time.
  for (int i = 1; i <= 3; ++i) {
    // The count goes up at submission, not when the item runs. Otherwise notify would find an
    // empty group below and queue its item at once.
    group.enter();
    completion->async_after(std::chrono::seconds(i), [&] { group.leave(); });
  }
  group.notify(main, [&] { ++notified; });
  // The completions at 1 s and 2 s have left, so 3 - 2 = 1 is outstanding. The third leave comes
  // at 3 s, and the notification it queues on main runs within that same advance.
  sched->advance(2s);
  EXPECT_EQ(notified, 0);
  EXPECT_EQ(group.outstanding(), 1u);
  sched->advance(1s);
  EXPECT_EQ(notified, 1);
  // Already empty: a new notification is queued at once, but still not run inline.
  group.notify(main, [&] { ++notified; });
  EXPECT_EQ(notified, 1);
  sched->run_until_idle();
  EXPECT_EQ(notified, 2);
}

TEST(Group, AsyncLeavesEvenWhenTheItemThrowsAndWaitReturns) {
  FailureLog log;
  auto dispatcher = std::make_shared<ThreadDispatcher>();
  auto q = dispatcher->make_serial_queue("g");
  Group group;
  std::atomic<int> done{0};
  for (int i = 0; i < 10; ++i) group.async(*q, [&] { ++done; });
  // Eleven items enter the group but only ten count themselves. The wait can succeed only if the
  // throwing item leaves as well.
  group.async(*q, [] { throw std::runtime_error("item failed"); });
  EXPECT_TRUE(group.wait_for(5s));
  EXPECT_EQ(done, 10);
  EXPECT_EQ(group.outstanding(), 0u);
  group.leave();  // unbalanced: reported, count stays at zero
  EXPECT_EQ(group.outstanding(), 0u);
  // Searches the whole log because the report of the unbalanced leave, made on this thread, and
  // that of the item, made on the queue's thread, can arrive in either order.
  auto has = [&](const std::string& line) {
    auto lines = log.lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  EXPECT_TRUE(has("dispatch group: leave without enter"));
  // The group empties while the throw unwinds; the report follows on the queue's thread.
  EXPECT_TRUE(eventually([&] { return has("g: item failed"); }));
}

TEST(Group, WaitForTimesOutWhileWorkIsOutstanding) {
  Group group;
  group.enter();
  // With one enter and no leave the count stays at 1, so the timed wait gives up and returns
  // false. The untimed wait below ends only because the thread brings the count to zero.
  EXPECT_FALSE(group.wait_for(20ms));
  std::thread t([&] { group.leave(); });
  group.wait();
  t.join();
  EXPECT_EQ(group.outstanding(), 0u);
}

// ---------------------------------------------------------------------------------------------------
// Real threads

TEST(ThreadDispatcher, SerialQueueRunsOneAtATimeInSubmissionOrder) {
  auto dispatcher = std::make_shared<ThreadDispatcher>();
  auto q = dispatcher->make_serial_queue("com.quarnhaven.vault.ble");
  constexpr int kThreads = 4, kPerThread = 500;
  std::mutex mu;
  // One list per poster, because only the order within a single posting thread is defined. Items
  // of different posters may interleave.
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> inside{0}, overlaps{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        q->async([&, t, i] {
          // fetch_add returns the value before the addition, so anything but 0 means that another
          // item is still between here and its fetch_sub.
          if (inside.fetch_add(1) != 0) ++overlaps;
          EXPECT_TRUE(q->is_current());
          {
            std::lock_guard lock(mu);
            seen[t].push_back(i);
          }
          inside.fetch_sub(1);
        });
      }
    });
  }
  for (auto& t : posters) t.join();
  q->sync([] {});  // everything submitted before has run
  EXPECT_EQ(overlaps, 0);
  // is_current depends on the calling thread. This one only waited for the queue and is not
  // running one of its items.
  EXPECT_FALSE(q->is_current());
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kPerThread));
    for (int i = 0; i < kPerThread; ++i) ASSERT_EQ(seen[t][i], i) << "poster " << t;
  }
}

TEST(ThreadDispatcher, SyncFromTheSameQueueRunsInline) {
  auto dispatcher = std::make_shared<ThreadDispatcher>();
  auto q = dispatcher->make_serial_queue("q");
  std::vector<int> order;
  q->sync([&] {
    order.push_back(1);
    // The outer item occupies the queue until it returns, so 2 can land between 1 and 3 only by
    // running in place.
    q->sync([&] { order.push_back(2); });
    order.push_back(3);
  });
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(ThreadDispatcher, DelayedItemsRunAfterTheirDelayInDueOrder) {
  auto dispatcher = std::make_shared<ThreadDispatcher>();
  auto q = dispatcher->make_serial_queue("timers");
  std::mutex mu;
  std::vector<std::pair<std::string, Duration>> fired;
  const Duration start = dispatcher->clock().now();
  // Builds an item that records its tag and the time since start. Items run off the test thread,
  // so fired is guarded by mu, in the polling below too.
  auto mark = [&](std::string tag) {
    return [&, tag] {
      std::lock_guard lock(mu);
      fired.emplace_back(tag, dispatcher->clock().now() - start);
    };
  };
  // Submitted with the longest delay first, so the expected order cannot come about by submission
  // order alone.
  q->async_after(60ms, mark("60"));
  q->async_after(20ms, mark("20"));
  q->async_after(0ms, mark("0"));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return fired.size() == 3;
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(fired[0].first, "0");
  EXPECT_EQ(fired[1].first, "20");
  EXPECT_EQ(fired[2].first, "60");
  // Only lower bounds are checked: a loaded machine may fire a timer late, but it must not fire
  // before its delay has passed.
  EXPECT_GE(fired[1].second, 20ms);
  EXPECT_GE(fired[2].second, 60ms);
}

TEST(ThreadDispatcher, DelayedItemsOfAQueueThatIsGoneAreDropped) {
  auto dispatcher = std::make_shared<ThreadDispatcher>();
  auto ran = std::make_shared<std::atomic<bool>>(false);
  {
    auto q = dispatcher->make_serial_queue("short-lived");
    q->async_after(10ms, [ran] { *ran = true; });
  }
  // Sleeps well past the 10 ms delay, so an item that was still pending would have had time to set
  // the flag. The block above has already released the test's only handle to the queue.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(*ran);
}

TEST(ThreadDispatcher, UserInitiatedQueueRunsItemsConcurrently) {
  auto dispatcher = std::make_shared<ThreadDispatcher>();
  auto q = dispatcher->user_initiated_queue();
  // Each item waits for the other: only a concurrent queue lets both finish.
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  std::atomic<int> finished{0};
  for (int i = 0; i < 2; ++i) {
    q->async([&] {
      std::unique_lock lock(mu);
      ++arrived;
      cv.notify_all();
      // Waiting releases mu, which lets the other item come in and raise arrived to 2. On a serial
      // queue the first item would time out alone, and finished would stop at 1.
      if (cv.wait_for(lock, 5s, [&] { return arrived == 2; })) ++finished;
    });
  }
  ASSERT_TRUE(eventually([&] { return finished == 2; }));
}

TEST(ThreadDispatcher, MainQueueRunsOnThePumpedLoopOnly) {
  auto loop = std::make_shared<PumpedMainLoop>();
  auto dispatcher = std::make_shared<ThreadDispatcher>(loop);
  auto main = dispatcher->main_queue();
  // This list and ran_on need no lock: the closures that touch them run on this thread, when it
  // pumps the loop or calls sync.
  std::vector<int> order;
  std::thread::id ran_on;
  std::thread poster([&] {
    for (int i = 0; i < 5; ++i) main->async([&, i] {
        order.push_back(i);
        ran_on = std::this_thread::get_id();
        EXPECT_TRUE(main->is_current());
      });
  });
  poster.join();
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(loop->run_pending(), 5u);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  // On the main thread, sync is inline; from elsewhere it waits for the loop.
  main->sync([&] { order.push_back(5); });
  std::atomic<bool> synced{false};
  std::thread other([&] { main->sync([&] { synced = true; }); });
  // The other thread is blocked in sync until its item has run, so the pump has to come before the
  // join. Joining first would leave both threads waiting.
  EXPECT_EQ(loop->run_for(5s), 1u);
  other.join();
  EXPECT_TRUE(synced);
  EXPECT_EQ(order.back(), 5);
  // The delayed main-queue item is posted to the loop when due.
  main->async_after(10ms, [&] { order.push_back(6); });
  EXPECT_EQ(loop->run_for(5s), 1u);
  EXPECT_EQ(order.back(), 6);
}

TEST(ThreadDispatcher, ThrowingItemDoesNotStopTheQueue) {
  FailureLog log;
  auto dispatcher = std::make_shared<ThreadDispatcher>();
  auto q = dispatcher->make_serial_queue("q");
  std::atomic<bool> after{false};
  // An int is not derived from std::exception and has no message to quote, which is why the report
  // reads "unknown exception".
  q->async([] { throw 42; });
  q->async([&] { after = true; });
  q->sync([] {});
  EXPECT_TRUE(after);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"q: unknown exception"}));
}

// ---------------------------------------------------------------------------------------------------
// Thread pool

TEST(ThreadPool, GrowsToItsBoundAndQueuesTheRest) {
  // At most four threads, none kept as a minimum. The 10 s idle limit is long enough that threads
  // do not retire while the counts are being read.
  ThreadPool pool(ThreadPool::Options{"bounded", 0, 4, 10s, nullptr});
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> started{0}, finished{0};
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(pool.submit([&] {
      ++started;
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return open; });
      ++finished;
    }));
  }
  ASSERT_TRUE(eventually([&] { return started == 4; }));
  EXPECT_EQ(pool.thread_count(), 4u);
  // Four items hold their threads at the closed gate, so 10 - 4 = 6 are left in the queue.
  EXPECT_EQ(pool.queued(), 6u);
  {
    // Setting open under mu closes the gap between a worker's check of the predicate and its
    // sleep, in which the notification would be lost.
    std::lock_guard lock(mu);
    open = true;
  }
  cv.notify_all();
  ASSERT_TRUE(eventually([&] { return finished == 10; }));
  // Read after all ten items have finished, so it also shows that draining the queue reused the
  // four threads.
  EXPECT_EQ(pool.peak_threads(), 4u);
}

TEST(ThreadPool, StartsAThreadForEachBlockedItem) {
  // Two quick submissions with one idle thread: the second must not wait behind a blocked first.
  ThreadPool pool(ThreadPool::Options{"grow", 0, 8, 10s, nullptr});
  ASSERT_TRUE(pool.submit([] {}));
  // An empty queue means that a thread has taken the first item, so that thread is idle or about
  // to be when the next two arrive.
  ASSERT_TRUE(eventually([&] { return pool.queued() == 0; }));
  std::atomic<bool> release{false}, second{false};
  pool.submit([&] {
    while (!release) std::this_thread::sleep_for(1ms);
  });
  pool.submit([&] { second = true; });
  // The first item spins until release, which is set only after this check, so another thread has
  // to pick up the second.
  EXPECT_TRUE(eventually([&] { return second.load(); }));
  release = true;
}

TEST(ThreadPool, IdleThreadsAboveTheMinimumGoAway) {
  ThreadPool pool(ThreadPool::Options{"idle", 1, 4, 20ms, nullptr});
  std::atomic<int> release{0};
  for (int i = 0; i < 3; ++i) pool.submit([&] {
      while (!release) std::this_thread::sleep_for(1ms);
    });
  // The three items keep their threads busy, so the pool has to grow to 3, still below its bound
  // of 4.
  ASSERT_TRUE(eventually([&] { return pool.thread_count() == 3; }));
  release = 1;
  // Two of the three threads retire after 20 ms without work. The last one is the minimum the pool
  // keeps.
  EXPECT_TRUE(eventually([&] { return pool.thread_count() == 1; }));
}

TEST(ThreadPool, ShutdownDropsItemsNotStartedAndRefusesNewOnes) {
  ThreadPool pool(ThreadPool::Options{"stop", 0, 1, 10s, nullptr});
  std::atomic<bool> release{false};
  std::atomic<int> ran{0};
  auto dropped = std::make_shared<int>(0);
  pool.submit([&] {
    while (!release) std::this_thread::sleep_for(1ms);
    ++ran;
  });
  // The captured copy raises the use count of dropped to 2 for as long as the item exists.
  pool.submit([&, keep = dropped] { ++ran; });
  // With a single thread allowed, one queued item means that the first has been taken and the
  // second waits behind it.
  ASSERT_TRUE(eventually([&] { return pool.queued() == 1; }));
  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);
    release = true;
  });
  pool.shutdown(5s);
  releaser.join();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(dropped.use_count(), 1);  // the unstarted item and its captures are gone
  EXPECT_EQ(pool.thread_count(), 0u);
  EXPECT_FALSE(pool.submit([] {}));
}

TEST(ThreadPool, ShutdownJoinsEveryThreadItStarted) {
  ThreadPool pool(ThreadPool::Options{"joined-pool", 0, 3, 10s, nullptr});
  std::atomic<int> ran{0};
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(pool.submit([&] {
      std::this_thread::sleep_for(2ms);
      ++ran;
    }));
  }
  ASSERT_TRUE(eventually([&] { return ran == 6; }));
  // Checked before shutdown so that the zero afterwards shows the threads have gone, not that the
  // name never matched.
  EXPECT_GT(threads_named("joined-pool"), 0);
  pool.shutdown(5s);
  EXPECT_EQ(threads_named("joined-pool"), 0);
}

TEST(ThreadPool, ThreadsThatWentIdleAreJoinedByTheNextSubmit) {
  ThreadPool pool(ThreadPool::Options{"idle-joined", 0, 2, 10ms, nullptr});
  std::atomic<bool> release{false};
  pool.submit([&] {
    while (!release) std::this_thread::sleep_for(1ms);
  });
  ASSERT_TRUE(eventually([&] { return pool.thread_count() == 1; }));
  release = true;
  ASSERT_TRUE(eventually([&] { return pool.thread_count() == 0; }));
  std::atomic<bool> ran{false};
  // This submit joins the idle thread that ended; the one it starts is then the only one left.
  ASSERT_TRUE(pool.submit([&] { ran = true; }));
  ASSERT_TRUE(eventually([&] { return ran.load(); }));
  // At most one rather than exactly one: the new thread may itself have been idle for 10 ms and
  // ended by now.
  EXPECT_LE(threads_named("idle-joined"), 1);
}

TEST(ThreadPool, AThreadStillBusyAfterTheGraceIsJoinedByTheReaper) {
  // Lives outside the block because the item goes on reading it after the pool is gone. started
  // can live inside, as its last use comes before the block ends.
  std::atomic<bool> release{false};
  {
    ThreadPool pool(ThreadPool::Options{"reaped-pool", 0, 1, 10s, nullptr});
    std::atomic<bool> started{false};
    pool.submit([&] {
      started = true;
      while (!release) std::this_thread::sleep_for(1ms);
    });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    // The item cannot finish within 1 ms because release is still false, so shutdown returns with
    // the thread running.
    pool.shutdown(1ms);
    EXPECT_EQ(threads_named("reaped-pool"), 1);
  }
  // Must come before join_all, which would otherwise wait forever for the spinning item.
  release = true;
  ThreadReaper::process().join_all();
  EXPECT_EQ(threads_named("reaped-pool"), 0);
}

TEST(ThreadReaper, JoinsAThreadHandedOverFromItself) {
  ThreadReaper reaper;
  std::mutex mu;
  std::thread worker;
  std::atomic<bool> handed{false};
  {
    // Holding mu across the assignment makes the new thread wait at its own lock. Without this it
    // could move from a worker that is still empty, and adopt ignores a thread that is not
    // joinable.
    std::lock_guard lock(mu);
    worker = std::thread([&] {
      pthread_setname_np(pthread_self(), "reaped-self");
      std::lock_guard inner(mu);  // `worker` is assigned by now
      reaper.adopt(std::move(worker));
      handed = true;
    });
  }
  ASSERT_TRUE(eventually([&] { return handed.load(); }));
  // A thread whose function has returned is still joinable, so it stays held until join_all.
  EXPECT_EQ(reaper.held(), 1u);
  reaper.join_all();
  EXPECT_EQ(reaper.held(), 0u);
  EXPECT_EQ(threads_named("reaped-self"), 0);
}

TEST(ThreadReaper, JoinAllFromAnAdoptedThreadKeepsThatThread) {
  ThreadReaper reaper;
  std::atomic<bool> other_done{false};
  reaper.adopt(std::thread([&] { other_done = true; }));
  std::mutex mu;
  std::thread self;
  // No more than two threads are adopted here, so 99 cannot be a real count and marks the value as
  // not yet written.
  std::atomic<std::size_t> held_after{99};
  {
    std::lock_guard lock(mu);
    self = std::thread([&] {
      std::lock_guard inner(mu);
      reaper.adopt(std::move(self));
      reaper.join_all();  // must not try to join itself
      held_after = reaper.held();
    });
  }
  ASSERT_TRUE(eventually([&] { return held_after != 99u; }));
  EXPECT_TRUE(other_done.load());
  // The inner join_all joins the first thread, then finds only its own caller on the second pass,
  // puts it back and returns. That leaves one held.
  EXPECT_EQ(held_after, 1u);
  reaper.join_all();
  EXPECT_EQ(reaper.held(), 0u);
}

TEST(ThreadDispatcher, ASerialQueueReleasedByItsOwnItemIsJoinedByTheReaper) {
  ThreadDispatcher dispatcher;
  std::atomic<bool> go{false}, released{false};
  {
    auto queue = dispatcher.make_serial_queue("self-released");
    // A copy of the pointer on the heap lets the item choose the moment when the last reference
    // goes.
    auto* raw = new QueuePtr(queue);
    queue->async([raw, &go, &released] {
      while (!go) std::this_thread::sleep_for(1ms);
      delete raw;  // the last holder lets go on the queue's own thread
      released = true;
    });
  }
  // Set only after the block has dropped the test's own reference, so the delete in the item
  // releases the last one.
  go = true;
  ASSERT_TRUE(eventually([&] { return released.load(); }));
  ThreadReaper::process().join_all();
  EXPECT_EQ(threads_named("self-released"), 0);
}

}  // namespace
}  // namespace quarn::dispatch
