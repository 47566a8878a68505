#pragma once
// Dispatch queues: the stand-in for the system's queues on which the native modules and timers run.
//
// A serial queue runs one item at a time, in submission order, on some thread. The shared
// user-initiated queue runs items concurrently. The main queue runs items on the main thread (the
// event loop's, or whatever the installed MainLoop says). Every method is thread-safe.
//
// Failures: an item that throws is caught on the queue's thread and reported through the failure
// hook (set_failure_hook); the queue goes on with the next item. Nothing escapes to the caller.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "quarn/dispatch/clock.h"
#include "quarn/dispatch/unique_function.h"

namespace quarn::dispatch {

class Queue {
 public:
  virtual ~Queue() = default;

  // The label given at creation ("com.quarnhaven.vault.ble", "main", ...).
  virtual std::string_view label() const = 0;

  // Runs work later. Never runs it before returning, even when called from this queue.
  virtual void async(Work work) = 0;

  // Runs work once `delay` has passed on the dispatcher's clock. A delay of zero or less behaves like
  // async. Items that fall due at the same instant run in submission order.
  virtual void async_after(Duration delay, Work work) = 0;

  // Runs work on the queue and returns once it has run. Called from an item already running on this
  // queue, the work runs inline (the system's serial queues would deadlock there; we do not).
  virtual void sync(Work work) = 0;

  // True while the calling thread runs an item of this queue.
  virtual bool is_current() const = 0;
};

using QueuePtr = std::shared_ptr<Queue>;

// Receives the description of an exception thrown by an item. Called on the item's thread; must not
// throw (a throwing hook is ignored). The default writes one line to standard error.
using FailureHook = std::function<void(const std::string& what)>;
void set_failure_hook(FailureHook hook);
void report_failure(const std::string& what) noexcept;

// Runs one item, catching and reporting anything it throws. For queue and pool implementations.
void run_guarded(Work& work, std::string_view where) noexcept;

// For queue implementations: marks `queue` as the calling thread's current queue for the scope.
class CurrentQueueScope {
 public:
  explicit CurrentQueueScope(const Queue* queue);
  ~CurrentQueueScope();
  CurrentQueueScope(const CurrentQueueScope&) = delete;
  CurrentQueueScope& operator=(const CurrentQueueScope&) = delete;

 private:
  const Queue* previous_;
};

// The queue whose item the calling thread runs, or null.
const Queue* current_queue();

}  // namespace quarn::dispatch
