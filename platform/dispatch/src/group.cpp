/*
 * Keeps a count and the notifications waiting on it under one mutex; the leave() that brings the
 * count to zero wakes blocked waiters and hands the notifications to their queues.
 */
#include "quarn/dispatch/group.h"

#include <utility>

namespace quarn::dispatch {

void Group::enter() {
  std::lock_guard lock(mu_);
  ++count_;
}

void Group::leave() {
  std::vector<Pending> ready;
  {
    std::lock_guard lock(mu_);
    if (count_ == 0) {
      report_failure("dispatch group: leave without enter");
      return;
    }
    if (--count_ != 0) return;
    // Taken out under the lock so that each is submitted once; after two enters, the first leave()
    // returns at count 1 and only the second gets here.
    ready.swap(notifications_);
  }
  zero_.notify_all();
  for (auto& p : ready) p.queue->async(std::move(p.work));
}

void Group::async(Queue& queue, Work work) {
  // Counted before queueing, so a wait() or notify() right after this call already sees the item.
  enter();
  queue.async([this, work = std::move(work)]() mutable {
    // leave() even when the item throws, or the group never empties.
    struct Leave {
      Group* g;
      ~Leave() { g->leave(); }
    } leave{this};
    work();
  });
}

void Group::notify(QueuePtr queue, Work work) {
  if (!queue) return;
  {
    std::lock_guard lock(mu_);
    if (count_ != 0) {
      notifications_.push_back(Pending{std::move(queue), std::move(work)});
      return;
    }
  }
  queue->async(std::move(work));
}

void Group::wait() {
  std::unique_lock lock(mu_);
  zero_.wait(lock, [&] { return count_ == 0; });
}

bool Group::wait_for(Duration timeout) {
  std::unique_lock lock(mu_);
  return zero_.wait_for(lock, timeout, [&] { return count_ == 0; });
}

std::size_t Group::outstanding() const {
  std::lock_guard lock(mu_);
  return count_;
}

}  // namespace quarn::dispatch
