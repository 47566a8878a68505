/*
 * Holds posted items in a mutex-guarded queue and runs them, oldest first, on whichever thread
 * calls run_pending or run_for.
 */
#include "quarn/dispatch/testing/pumped_main_loop.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "quarn/dispatch/queue.h"

namespace quarn::dispatch::testing {

struct PumpedMainLoop::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Work> items;
  std::atomic<std::thread::id> main_thread{std::this_thread::get_id()};
};

PumpedMainLoop::PumpedMainLoop() : state_(std::make_unique<State>()) {}
PumpedMainLoop::~PumpedMainLoop() = default;

void PumpedMainLoop::post(Work work) {
  {
    std::lock_guard lock(state_->mu);
    state_->items.push_back(std::move(work));
  }
  state_->cv.notify_all();
}

bool PumpedMainLoop::is_main_thread() const { return state_->main_thread == std::this_thread::get_id(); }

void PumpedMainLoop::claim_main_thread() { state_->main_thread = std::this_thread::get_id(); }

std::size_t PumpedMainLoop::run_pending() {
  std::size_t ran = 0;
  while (true) {
    Work work;
    {
      // The lock covers only taking the item, not running it, so an item can post to this loop
      // without deadlocking.
      std::lock_guard lock(state_->mu);
      if (state_->items.empty()) return ran;
      work = std::move(state_->items.front());
      state_->items.pop_front();
    }
    run_guarded(work, "main");
    ++ran;
  }
}

std::size_t PumpedMainLoop::run_for(Duration timeout) {
  {
    std::unique_lock lock(state_->mu);
    // The predicate is checked before sleeping, so an item posted earlier ends the wait at once.
    // After a timeout with nothing queued, run_pending returns 0.
    state_->cv.wait_for(lock, timeout, [&] { return !state_->items.empty(); });
  }
  return run_pending();
}

}  // namespace quarn::dispatch::testing
