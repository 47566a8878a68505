#include "quarn/dispatch/thread_pool.h"

#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "quarn/dispatch/thread_reaper.h"

namespace quarn::dispatch {

struct ThreadPool::State {
  Options options;
  mutable std::mutex mu;
  std::condition_variable work_cv;  // items arrived, or stop
  std::condition_variable exit_cv;  // a thread ended
  std::deque<Work> items;
  // Every worker is joined: by the next submit or shutdown once it has ended, or, when it outlives
  // shutdown's grace, by the process's reaper.
  std::map<std::thread::id, std::thread> live;
  std::vector<std::thread> ended;
  std::size_t threads = 0;
  std::size_t peak = 0;
  std::size_t waiting = 0;  // threads asleep on work_cv
  bool stop = false;
};

namespace {

thread_local const void* t_pool_state = nullptr;

void name_thread(const std::string& name) {
  std::string cut = name.substr(0, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
}

void worker_loop(std::shared_ptr<ThreadPool::State> s) {
  t_pool_state = s.get();
  name_thread(s->options.name);
  std::unique_lock lock(s->mu);
  while (true) {
    if (!s->items.empty()) {
      Work work = std::move(s->items.front());
      s->items.pop_front();
      lock.unlock();
      {
        CurrentQueueScope scope(s->options.queue);
        run_guarded(work, s->options.name);
        work = nullptr;  // captures die here, not under the lock
      }
      lock.lock();
      continue;
    }
    if (s->stop) break;
    ++s->waiting;
    bool woke = s->work_cv.wait_for(lock, s->options.keep_alive, [&] { return s->stop || !s->items.empty(); });
    --s->waiting;
    if (!woke && s->threads > s->options.min_threads) break;
  }
  --s->threads;
  // Gone from `live` when shutdown already handed it to the reaper.
  if (auto self = s->live.find(std::this_thread::get_id()); self != s->live.end()) {
    s->ended.push_back(std::move(self->second));
    s->live.erase(self);
  }
  lock.unlock();
  s->exit_cv.notify_all();
}

// Joins workers that have left their loop; they only have to return, so this does not block.
void join_ended(std::vector<std::thread>& ended) {
  for (auto& thread : ended) thread.join();
}

}  // namespace

ThreadPool::ThreadPool(Options options) : state_(std::make_shared<State>()) {
  if (options.max_threads == 0) options.max_threads = 1;
  if (options.min_threads > options.max_threads) options.min_threads = options.max_threads;
  state_->options = std::move(options);
}

ThreadPool::~ThreadPool() { shutdown(std::chrono::seconds(5)); }

bool ThreadPool::submit(Work work) {
  auto& s = *state_;
  std::vector<std::thread> ended;
  std::unique_lock lock(s.mu);
  ended.swap(s.ended);
  if (s.stop) {
    lock.unlock();
    join_ended(ended);
    return false;
  }
  s.items.push_back(std::move(work));
  // Every sleeping thread will take one item; start another when more items wait than that.
  if (s.items.size() > s.waiting && s.threads < s.options.max_threads) {
    try {
      std::thread worker(worker_loop, state_);
      auto id = worker.get_id();
      s.live.emplace(id, std::move(worker));
      ++s.threads;
      if (s.threads > s.peak) s.peak = s.threads;
    } catch (const std::system_error& e) {
      // Out of threads: the item waits for a running thread; with none, it cannot run at all.
      if (s.threads == 0) {
        Work dropped = std::move(s.items.back());
        s.items.pop_back();
        lock.unlock();
        join_ended(ended);
        report_failure(s.options.name + ": cannot start a thread: " + e.what());
        return false;
      }
    }
  }
  lock.unlock();
  s.work_cv.notify_one();
  join_ended(ended);
  return true;
}

void ThreadPool::shutdown(Duration grace) {
  auto& s = *state_;
  std::deque<Work> dropped;
  {
    std::unique_lock lock(s.mu);
    s.stop = true;
    dropped.swap(s.items);
  }
  s.work_cv.notify_all();
  dropped.clear();  // outside the lock: an item's captures may answer someone
  std::unique_lock lock(s.mu);
  // Waiting for ourselves would only burn the grace period; so would waiting again for threads an
  // earlier shutdown already handed to the reaper (they are no longer in `live`).
  if (!is_pool_thread() && !s.live.empty()) s.exit_cv.wait_for(lock, grace, [&] { return s.threads == 0; });
  std::vector<std::thread> ended;
  ended.swap(s.ended);
  std::map<std::thread::id, std::thread> busy;
  busy.swap(s.live);
  lock.unlock();
  join_ended(ended);
  // Still running an item after the grace (or the caller itself): they touch nothing of this object
  // and end on their own; the reaper joins them at the program's shutdown.
  for (auto& [id, thread] : busy) ThreadReaper::process().adopt(std::move(thread));
}

std::size_t ThreadPool::thread_count() const {
  std::lock_guard lock(state_->mu);
  return state_->threads;
}

std::size_t ThreadPool::peak_threads() const {
  std::lock_guard lock(state_->mu);
  return state_->peak;
}

std::size_t ThreadPool::queued() const {
  std::lock_guard lock(state_->mu);
  return state_->items.size();
}

bool ThreadPool::is_pool_thread() const { return t_pool_state == state_.get(); }

std::size_t online_processors() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<std::size_t>(n) : 1;
}

}  // namespace quarn::dispatch
