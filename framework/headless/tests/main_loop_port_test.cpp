/*
 * Checks how MainLoopPort carries main-queue work onto the application's loop: items posted before
 * attach are held and counted, attach hands them over, items posted after the loop ended are
 * dropped, and one that throws does not stop the next. The tests attach the port to a headless app
 * and pump its loop themselves, so the test's own thread plays the main thread.
 */
#include "quarn/fw/main_loop_port.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quarn/dispatch/thread_dispatcher.h"
#include "quarn/fw/headless/headless.h"
#include "quarn/testing/matchers.h"

namespace quarn::fw {
namespace {

using quarn::testing::IsOk;

using headless::Headless;

// Both vectors grow under one lock, so items[i] ran on threads[i]; seen returns a copy that later
// adds cannot disturb.
struct Log {
  std::mutex mu;
  std::vector<std::string> items;
  std::vector<std::thread::id> threads;
  void add(std::string item) {
    std::lock_guard lock(mu);
    items.push_back(std::move(item));
    threads.push_back(std::this_thread::get_id());
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    return items;
  }
};

TEST(MainLoopPort, MainQueueItemsWaitForAttachThenRunInOrderOnTheLoopThread) {
  auto port = std::make_shared<MainLoopPort>();
  dispatch::ThreadDispatcher dispatcher(port);
  auto log = std::make_shared<Log>();
  auto main = dispatcher.main_queue();

  // Queued before the app exists, from another thread.
  std::thread early([&] {
    main->async([log] { log->add("early-1"); });
    main->async([log] { log->add("early-2"); });
  });
  early.join();
  EXPECT_EQ(port->waiting(), 2u);
  // This thread becomes the main thread only through attach: the same question is answered true at
  // the end of the test.
  EXPECT_FALSE(port->is_main_thread());

  Builder b;
  auto h = std::move(Headless::create(b)).value();
  ASSERT_TRUE(port->attach(h.app()));
  // A port attaches once; the second attempt answers false.
  EXPECT_FALSE(port->attach(h.app()));
  EXPECT_EQ(port->waiting(), 0u);
  EXPECT_TRUE(log->seen().empty());  // handed to the loop, not run inline

  // The item asks is_current when it runs, not when it is posted, so the logged text tells which
  // thread executed it.
  std::thread late([&] { main->async([log, main] { log->add(main->is_current() ? "late-on-main" : "late-off-main"); }); });
  late.join();

  ASSERT_TRUE(h.pump_until([&] { return log->seen().size() == 3; }));
  EXPECT_EQ(log->seen(), (std::vector<std::string>{"early-1", "early-2", "late-on-main"}));
  for (auto id : log->threads) EXPECT_EQ(id, std::this_thread::get_id());
  EXPECT_TRUE(port->is_main_thread());
}

TEST(MainLoopPort, PostsAfterTheLoopEndedAreDroppedUnrun) {
  auto port = std::make_shared<MainLoopPort>();
  auto ran = std::make_shared<int>(0);
  // Something an item owns; its release shows the item was destroyed rather than kept.
  auto owned = std::make_shared<int>(7);
  std::weak_ptr<int> watch = owned;
  {
    Builder b;
    auto h = std::move(Headless::create(b)).value();
    ASSERT_TRUE(port->attach(h.app()));
    ASSERT_THAT(h.app().exit(0), IsOk());
    h.run_pending();
    ASSERT_TRUE(h.backend().loop_ended());
    // Moving owned in leaves the item with the only strong reference, so watch expires only if the
    // port destroyed the item instead of keeping it.
    port->post([ran, owned = std::move(owned)] { ++*ran; });
    EXPECT_TRUE(watch.expired());
  }
  // The app is gone altogether: still dropped, no crash.
  port->post([ran] { ++*ran; });
  EXPECT_EQ(*ran, 0);
  EXPECT_FALSE(port->is_main_thread());
}

TEST(MainLoopPort, AnItemThatThrowsIsReportedAndTheNextOneStillRuns) {
  auto port = std::make_shared<MainLoopPort>();
  std::vector<std::string> failures;
  // The hook writes to a local vector, so it is taken down again before the test returns.
  dispatch::set_failure_hook([&](const std::string& what) { failures.push_back(what); });
  Builder b;
  auto h = std::move(Headless::create(b)).value();
  port->attach(h.app());
  int ran = 0;
  port->post([] { throw std::runtime_error("boom"); });
  port->post([&] { ++ran; });
  h.run_pending();
  dispatch::set_failure_hook(nullptr);
  EXPECT_EQ(ran, 1);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("boom"), std::string::npos);
}

}  // namespace
}  // namespace quarn::fw
