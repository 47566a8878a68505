#include "quarn/dispatch/thread_dispatcher.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "quarn/dispatch/thread_pool.h"
#include "quarn/dispatch/thread_reaper.h"

namespace quarn::dispatch {
namespace {

// Runs `work` on `queue` and waits for it; inline when already on that queue.
void sync_via_async(Queue& queue, Work work) {
  if (queue.is_current()) {
    run_guarded(work, queue.label());
    return;
  }
  // Signalled when the item is gone, whether it ran or a shut-down queue dropped it.
  struct Signal {
    std::promise<void> done;
    ~Signal() { done.set_value(); }
  };
  auto signal = std::make_unique<Signal>();
  auto finished = signal->done.get_future();
  queue.async([&work, signal = std::move(signal)]() { work(); });
  finished.wait();
}

// One timer thread for every delayed item of a dispatcher. It only hands due items to their queue.
class TimerService {
 public:
  ~TimerService() { stop(); }

  void schedule(Duration due, std::weak_ptr<Queue> queue, Work work) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      entries_.emplace(Key{due, next_seq_++}, Entry{std::move(queue), std::move(work)});
      if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    }
    cv_.notify_one();
  }

  void stop() {
    std::map<Key, Entry> dropped;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      dropped.swap(entries_);
    }
    cv_.notify_all();
    if (thread_.joinable()) {
      // Stopped from a delayed item's own hand-off: the loop ends once that returns.
      if (thread_.get_id() == std::this_thread::get_id()) ThreadReaper::process().adopt(std::move(thread_));
      else thread_.join();
    }
  }

 private:
  using Key = std::pair<Duration, std::uint64_t>;
  struct Entry {
    std::weak_ptr<Queue> queue;
    Work work;
  };

  void loop() {
    pthread_setname_np(pthread_self(), "quarn-timers");
    std::unique_lock lock(mu_);
    while (!stopped_) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      Duration now = steady_clock().now();
      if (first->first.first > now) {
        auto wake = std::chrono::steady_clock::time_point(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(first->first.first));
        cv_.wait_until(lock, wake);
        continue;
      }
      Entry entry = std::move(first->second);
      entries_.erase(first);
      lock.unlock();
      // A queue that is gone drops its delayed items.
      if (auto queue = entry.queue.lock()) queue->async(std::move(entry.work));
      entry.work = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, Entry> entries_;
  std::uint64_t next_seq_ = 0;
  bool stopped_ = false;
  std::thread thread_;
};

class QueueBase : public Queue, public std::enable_shared_from_this<QueueBase> {
 public:
  QueueBase(std::string label, std::shared_ptr<TimerService> timers)
      : label_(std::move(label)), timers_(std::move(timers)) {}
  std::string_view label() const override { return label_; }
  void async_after(Duration delay, Work work) override {
    if (delay <= Duration::zero()) {
      async(std::move(work));
      return;
    }
    timers_->schedule(steady_clock().now() + delay, weak_from_this(), std::move(work));
  }
  void sync(Work work) override { sync_via_async(*this, std::move(work)); }

 protected:
  std::string label_;
  std::shared_ptr<TimerService> timers_;
};

// A serial queue on a thread of its own, started with the first item.
class ThreadSerialQueue final : public QueueBase {
 public:
  using QueueBase::QueueBase;

  ~ThreadSerialQueue() override {
    {
      std::lock_guard lock(state_->mu);
      state_->closing = true;
    }
    state_->cv.notify_all();
    if (thread_.joinable()) {
      // The last holder may be an item of this very queue; the thread then drains on its own and
      // the reaper joins it.
      if (thread_.get_id() == std::this_thread::get_id()) ThreadReaper::process().adopt(std::move(thread_));
      else thread_.join();
    }
  }

  void async(Work work) override {
    {
      std::lock_guard lock(state_->mu);
      state_->items.push_back(std::move(work));
      if (!thread_.joinable() && !state_->closing) {
        thread_ = std::thread([s = state_, self = static_cast<const Queue*>(this), name = label_] { run(s, self, name); });
      }
    }
    state_->cv.notify_one();
  }

  bool is_current() const override { return state_->runner == std::this_thread::get_id(); }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Work> items;
    bool closing = false;
    std::atomic<std::thread::id> runner{};
  };

  static void run(std::shared_ptr<State> s, const Queue* self, std::string name) {
    s->runner = std::this_thread::get_id();
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    std::unique_lock lock(s->mu);
    while (true) {
      if (!s->items.empty()) {
        Work work = std::move(s->items.front());
        s->items.pop_front();
        lock.unlock();
        {
          // `self` may be gone while the queue drains after its last holder let go; the scope only
          // compares the pointer.
          CurrentQueueScope scope(self);
          run_guarded(work, name);
          work = nullptr;
        }
        lock.lock();
        continue;
      }
      if (s->closing) break;
      s->cv.wait(lock);
    }
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::thread thread_;
};

// The shared concurrent queue: items on a growing pool.
class PoolQueue final : public QueueBase {
 public:
  PoolQueue(std::string label, std::shared_ptr<TimerService> timers, std::size_t max_threads)
      : QueueBase(std::move(label), std::move(timers)),
        pool_(ThreadPool::Options{label_, 0, max_threads, std::chrono::seconds(10), this}) {}

  void async(Work work) override { pool_.submit(std::move(work)); }
  bool is_current() const override { return pool_.is_pool_thread(); }

 private:
  ThreadPool pool_;
};

// The main queue on the framework's event loop.
class LoopQueue final : public QueueBase {
 public:
  LoopQueue(std::shared_ptr<MainLoop> loop, std::shared_ptr<TimerService> timers)
      : QueueBase("main", std::move(timers)), loop_(std::move(loop)) {}

  void async(Work work) override {
    loop_->post([self = static_cast<const Queue*>(this), work = std::move(work)]() mutable {
      CurrentQueueScope scope(self);
      run_guarded(work, "main");
    });
  }
  bool is_current() const override { return loop_->is_main_thread(); }

 private:
  std::shared_ptr<MainLoop> loop_;
};

// The system's user-initiated queue grows when its threads block; this bounds it like the system does.
constexpr std::size_t kUserInitiatedThreads = 64;

}  // namespace

struct ThreadDispatcher::Impl {
  std::shared_ptr<TimerService> timers = std::make_shared<TimerService>();
  QueuePtr main;
  QueuePtr user_initiated;
};

ThreadDispatcher::ThreadDispatcher(std::shared_ptr<MainLoop> main_loop) : impl_(std::make_shared<Impl>()) {
  if (main_loop) impl_->main = std::make_shared<LoopQueue>(std::move(main_loop), impl_->timers);
  else impl_->main = std::make_shared<ThreadSerialQueue>("main", impl_->timers);
  impl_->user_initiated =
      std::make_shared<PoolQueue>("user-initiated", impl_->timers, kUserInitiatedThreads);
}

ThreadDispatcher::~ThreadDispatcher() { impl_->timers->stop(); }

const Clock& ThreadDispatcher::clock() const { return steady_clock(); }
QueuePtr ThreadDispatcher::main_queue() { return impl_->main; }
QueuePtr ThreadDispatcher::user_initiated_queue() { return impl_->user_initiated; }
QueuePtr ThreadDispatcher::make_serial_queue(std::string label) {
  return std::make_shared<ThreadSerialQueue>(std::move(label), impl_->timers);
}

}  // namespace quarn::dispatch
