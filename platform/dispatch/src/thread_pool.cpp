#include "quarn/dispatch/thread_pool.h"

#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace quarn::dispatch {

struct ThreadPool::State {
  Options options;
  mutable std::mutex mu;
  std::condition_variable work_cv;  // items arrived, or stop
  std::condition_variable exit_cv;  // a thread ended
  std::deque<Work> items;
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
  lock.unlock();
  s->exit_cv.notify_all();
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
  std::unique_lock lock(s.mu);
  if (s.stop) return false;
  s.items.push_back(std::move(work));
  // Every sleeping thread will take one item; start another when more items wait than that.
  if (s.items.size() > s.waiting && s.threads < s.options.max_threads) {
    try {
      std::thread(worker_loop, state_).detach();
      ++s.threads;
      if (s.threads > s.peak) s.peak = s.threads;
    } catch (const std::system_error& e) {
      // Out of threads: the item waits for a running thread; with none, it cannot run at all.
      if (s.threads == 0) {
        Work dropped = std::move(s.items.back());
        s.items.pop_back();
        lock.unlock();
        report_failure(s.options.name + ": cannot start a thread: " + e.what());
        return false;
      }
    }
  }
  lock.unlock();
  s.work_cv.notify_one();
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
  if (is_pool_thread()) return;  // waiting for ourselves would only burn the grace period
  std::unique_lock lock(s.mu);
  s.exit_cv.wait_for(lock, grace, [&] { return s.threads == 0; });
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
