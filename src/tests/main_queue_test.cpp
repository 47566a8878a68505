// The dispatcher the program hands down runs its main queue on the application's loop.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quarn/dispatch/thread_dispatcher.h"
#include "quarn/fw/main_loop_port.h"
#include "shell_harness.h"

namespace quarn::shell::testing {
namespace {

// Slot i of `on_loop` belongs to slot i of `items`: `add` pushes both under one lock, so a reader
// holding `mu` sees the two at equal length.
struct Seen {
  std::mutex mu;
  std::vector<std::string> items;
  std::vector<bool> on_loop;
  void add(std::string item, bool loop) {
    std::lock_guard lock(mu);
    items.push_back(std::move(item));
    on_loop.push_back(loop);
  }
  std::size_t size() {
    std::lock_guard lock(mu);
    return items.size();
  }
};

TEST(MainQueue, ItemsRunInOrderOnTheApplicationsLoopThread) {
  // One port goes to both the dispatcher and the environment, which ties the queue used below to
  // the loop this shell runs.
  auto port = std::make_shared<fw::MainLoopPort>();
  auto dispatcher = std::make_shared<dispatch::ThreadDispatcher>(port);
  RunningShell shell;
  ShellEnvironment env = shell.environment();
  env.services.dispatcher = dispatcher;
  env.main_loop_port = port;

  // Each closure holds its own shared pointer, so `Seen` outlives the test body even when a failed
  // ASSERT returns early with an item still queued.
  auto seen = std::make_shared<Seen>();
  auto main = env.services.dispatcher->main_queue();
  // Queued before the application exists: it waits for the loop.
  main->async([seen, &shell] { seen->add("before start", shell.app().is_main_thread()); });
  shell.start(std::move(env));
  ASSERT_TRUE(shell.wait_started());

  std::thread other([main, seen, &shell] {
    main->async([seen, &shell] { seen->add("from a worker", shell.app().is_main_thread()); });
  });
  other.join();
  ASSERT_TRUE(wait_until([&] { return seen->size() == 2; }));

  // Taken only after the polling is over: `size()` locks the same non-recursive mutex, so calling
  // it below this line would deadlock.
  std::lock_guard lock(seen->mu);
  EXPECT_EQ(seen->items, (std::vector<std::string>{"before start", "from a worker"}));
  EXPECT_EQ(seen->on_loop, (std::vector<bool>{true, true}));
  EXPECT_FALSE(port->is_main_thread());  // asked from the test's thread
}

}  // namespace
}  // namespace quarn::shell::testing
