#pragma once
// A dispatch group: counts outstanding work (enter/leave) and runs notifications when the count
// drops to zero. Thread-safe; a Group is shared by the work it tracks, so hold it in a shared_ptr
// when the work outlives the caller.
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "quarn/dispatch/queue.h"

namespace quarn::dispatch {

class Group {
 public:
  Group() = default;
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  void enter();
  // A leave without a matching enter is a programming error; it is reported and ignored rather than
  // driving the count negative.
  void leave();

  // enter(), run work on the queue, leave().
  void async(Queue& queue, Work work);

  // Submits work to the queue once the count is zero: at once when it already is, otherwise when the
  // last leave() happens. Each notification runs once.
  void notify(QueuePtr queue, Work work);

  // Blocks the calling thread until the count is zero (real time, whatever the dispatcher's clock).
  void wait();
  // As wait(), giving up after `timeout` of real time; true when the count reached zero.
  bool wait_for(Duration timeout);

  std::size_t outstanding() const;

 private:
  struct Pending {
    QueuePtr queue;
    Work work;
  };
  mutable std::mutex mu_;
  std::condition_variable zero_;
  std::size_t count_ = 0;
  std::vector<Pending> notifications_;
};

}  // namespace quarn::dispatch
