#pragma once
// A pool of threads that grows on demand up to a bound and lets idle threads go after a while.
// Used for the shared user-initiated queue and by the task runtime (fixed workers, blocking pool).
//
// A new thread is started when more items wait than idle threads can take and the bound allows it;
// at the bound, items wait in submission order for a free thread.
#include <cstddef>
#include <memory>
#include <string>

#include "quarn/dispatch/clock.h"
#include "quarn/dispatch/queue.h"

namespace quarn::dispatch {

class ThreadPool {
 public:
  struct Options {
    std::string name = "quarn-pool";  // thread name (cut to 15 bytes)
    std::size_t min_threads = 0;      // threads never let go once started
    std::size_t max_threads = 1;
    Duration keep_alive = std::chrono::seconds(10);  // idle time before a thread above min ends
    // Set as the current queue while an item runs, so that Queue::is_current works; may be null.
    const Queue* queue = nullptr;
  };

  explicit ThreadPool(Options options);
  ~ThreadPool();  // shutdown(5 s)
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues the item; false (and the item dropped) once shut down.
  bool submit(Work work);

  // Stops taking items, drops the ones not started, waits up to `grace` for running items and joins
  // the threads that ended. Threads still busy after that finish on their own (they touch nothing of
  // this object) and are joined by ThreadReaper::process(). Idempotent. From a thread of this pool
  // it does not wait.
  void shutdown(Duration grace);

  std::size_t thread_count() const;   // live threads
  std::size_t peak_threads() const;   // most threads alive at once
  std::size_t queued() const;         // items waiting for a thread
  bool is_pool_thread() const;        // the caller is one of this pool's threads

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Number of online processors (at least 1).
std::size_t online_processors();

}  // namespace quarn::dispatch
