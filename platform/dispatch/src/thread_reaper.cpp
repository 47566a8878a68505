#include "quarn/dispatch/thread_reaper.h"

#include "quarn/base/no_destructor.h"

namespace quarn::dispatch {

ThreadReaper::~ThreadReaper() { join_all(); }

ThreadReaper& ThreadReaper::process() {
  // Never destroyed: threads may still be handed over while static destructors run.
  static NoDestructor<ThreadReaper> reaper;
  return *reaper;
}

void ThreadReaper::adopt(std::thread thread) {
  if (!thread.joinable()) return;
  std::lock_guard lock(mu_);
  threads_.push_back(std::move(thread));
}

void ThreadReaper::join_all() {
  while (true) {
    std::vector<std::thread> batch;
    std::thread self;
    {
      std::lock_guard lock(mu_);
      for (auto& thread : threads_) {
        if (thread.get_id() == std::this_thread::get_id()) self = std::move(thread);
        else batch.push_back(std::move(thread));
      }
      threads_.clear();
      if (self.joinable()) threads_.push_back(std::move(self));
    }
    if (batch.empty()) return;
    // Outside the lock: a thread being joined may still hand over another.
    for (auto& thread : batch) thread.join();
  }
}

std::size_t ThreadReaper::held() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

}  // namespace quarn::dispatch
