#pragma once
// The task runtime: one worker thread per online processor for command tasks, and a blocking pool
// that grows up to 512 threads for tasks that wait (prompts, files, native answers). Tasks are
// detached; a task that wants to hand back a value does it through a OneShot channel.
//
// No exception leaves a task: one that escapes is caught on the task's thread and reported through
// the task failure hook; the runtime and the process go on.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "quarn/dispatch/unique_function.h"

namespace quarn::fw {

using dispatch::UniqueFunction;
using TaskFn = dispatch::UniqueFunction<void()>;

// ---------------------------------------------------------------------------------------------------
// Failure reporting

// Called with a description of an exception that escaped a task or a channel continuation, on that
// thread. Must not throw (a throwing hook is ignored). The default writes one line to standard error.
using TaskFailureHook = std::function<void(const std::string& what)>;
void set_task_failure_hook(TaskFailureHook hook);
void report_task_failure(const std::string& what) noexcept;

// ---------------------------------------------------------------------------------------------------
// OneShot: a channel that carries at most one value from a sender to a receiver.
//
// Sender: send() stores the value and wakes the receiver; when the receiver is already gone the value
// is handed back and the sender drops it. Destroying a sender that never sent completes the channel
// empty, which the receiver sees as "closed".
// Receiver: wait() blocks until a value or the close; then() runs a continuation exactly once (at once
// when the outcome is known, otherwise on the sender's thread). Destroying the receiver closes the
// channel and drops a value that was sent but not read.
// Both halves are move-only; each consumes itself when used, so a channel is read at most once.

namespace detail {
template <class T>
struct OneShotCell {
  enum class State { kEmpty, kSent, kSenderGone, kReceiverGone, kDone };
  std::mutex mu;
  std::condition_variable cv;
  State state = State::kEmpty;
  std::optional<T> value;
  UniqueFunction<void(std::optional<T>)> continuation;
};

template <class T>
void run_continuation(UniqueFunction<void(std::optional<T>)>& fn, std::optional<T> outcome) noexcept {
  if (!fn) return;
  try {
    fn(std::move(outcome));
  } catch (const std::exception& e) {
    report_task_failure(std::string("channel continuation failed: ") + e.what());
  } catch (...) {
    report_task_failure("channel continuation failed: unknown exception");
  }
}
}  // namespace detail

template <class T>
class OneShotReceiver;

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      release();
      cell_ = std::move(other.cell_);
    }
    return *this;
  }
  ~OneShotSender() { release(); }

  bool valid() const { return cell_ != nullptr; }

  // Delivers the value. Returns nullopt when it was delivered (stored for the receiver or handed to
  // its continuation), or the value itself when the receiver is gone.
  std::optional<T> send(T value) && {
    auto cell = std::move(cell_);
    if (!cell) return std::optional<T>(std::move(value));
    std::unique_lock lock(cell->mu);
    using S = typename detail::OneShotCell<T>::State;
    if (cell->state == S::kReceiverGone) return std::optional<T>(std::move(value));
    if (cell->continuation) {
      auto fn = std::move(cell->continuation);
      cell->state = S::kDone;
      lock.unlock();
      detail::run_continuation<T>(fn, std::optional<T>(std::move(value)));
      return std::nullopt;
    }
    cell->value.emplace(std::move(value));
    cell->state = S::kSent;
    lock.unlock();
    cell->cv.notify_all();
    return std::nullopt;
  }

  // True when the receiver has gone away (a send would hand the value back).
  bool receiver_gone() const {
    if (!cell_) return true;
    std::lock_guard lock(cell_->mu);
    return cell_->state == detail::OneShotCell<T>::State::kReceiverGone;
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> one_shot();
  explicit OneShotSender(std::shared_ptr<detail::OneShotCell<T>> cell) : cell_(std::move(cell)) {}

  // Completes the channel empty.
  void release() noexcept {
    auto cell = std::move(cell_);
    if (!cell) return;
    std::unique_lock lock(cell->mu);
    using S = typename detail::OneShotCell<T>::State;
    if (cell->state != S::kEmpty) return;
    if (cell->continuation) {
      auto fn = std::move(cell->continuation);
      cell->state = S::kDone;
      lock.unlock();
      detail::run_continuation<T>(fn, std::nullopt);
      return;
    }
    cell->state = S::kSenderGone;
    lock.unlock();
    cell->cv.notify_all();
  }

  std::shared_ptr<detail::OneShotCell<T>> cell_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      release();
      cell_ = std::move(other.cell_);
    }
    return *this;
  }
  ~OneShotReceiver() { release(); }

  bool valid() const { return cell_ != nullptr; }

  // True when wait() would return at once.
  bool ready() const {
    if (!cell_) return true;
    std::lock_guard lock(cell_->mu);
    return cell_->state != detail::OneShotCell<T>::State::kEmpty;
  }

  // Waits up to `timeout` for the outcome; true when it is there (wait() then returns at once).
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
    if (!cell_) return true;
    std::unique_lock lock(cell_->mu);
    return cell_->cv.wait_for(lock, timeout,
                              [&] { return cell_->state != detail::OneShotCell<T>::State::kEmpty; });
  }

  // Blocks until the outcome: the value, or nullopt when the sender went away without one.
  std::optional<T> wait() && {
    auto cell = std::move(cell_);
    if (!cell) return std::nullopt;
    std::unique_lock lock(cell->mu);
    using S = typename detail::OneShotCell<T>::State;
    cell->cv.wait(lock, [&] { return cell->state != S::kEmpty; });
    std::optional<T> out = std::move(cell->value);
    cell->value.reset();
    cell->state = S::kDone;
    return out;
  }

  // Runs fn exactly once with the outcome: here and now when it is known, otherwise on the thread
  // that sends or drops the sender. Exceptions from fn are reported, not thrown.
  void then(UniqueFunction<void(std::optional<T>)> fn) && {
    auto cell = std::move(cell_);
    if (!cell) {
      detail::run_continuation<T>(fn, std::nullopt);
      return;
    }
    std::unique_lock lock(cell->mu);
    using S = typename detail::OneShotCell<T>::State;
    if (cell->state == S::kEmpty) {
      cell->continuation = std::move(fn);
      return;
    }
    std::optional<T> out = std::move(cell->value);
    cell->value.reset();
    cell->state = S::kDone;
    lock.unlock();
    detail::run_continuation<T>(fn, std::move(out));
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> one_shot();
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotCell<T>> cell) : cell_(std::move(cell)) {}

  // Closes the channel; an unread value is dropped outside the lock.
  void release() noexcept {
    auto cell = std::move(cell_);
    if (!cell) return;
    std::optional<T> unread;
    {
      std::lock_guard lock(cell->mu);
      using S = typename detail::OneShotCell<T>::State;
      unread = std::move(cell->value);
      cell->value.reset();
      if (cell->state == S::kEmpty) cell->state = S::kReceiverGone;
      else cell->state = S::kDone;
    }
  }

  std::shared_ptr<detail::OneShotCell<T>> cell_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> one_shot() {
  auto cell = std::make_shared<detail::OneShotCell<T>>();
  return {OneShotSender<T>(cell), OneShotReceiver<T>(cell)};
}

// ---------------------------------------------------------------------------------------------------
// TaskRuntime

class TaskRuntime {
 public:
  struct Options {
    std::size_t workers = 0;  // 0: one per online processor
    std::size_t max_blocking_threads = 512;
    std::chrono::milliseconds blocking_keep_alive{10000};
  };

  explicit TaskRuntime(Options options);
  TaskRuntime();
  ~TaskRuntime();  // shutdown()
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // Runs the task on a worker. False (task dropped unrun) after shutdown. Thread-safe.
  bool spawn(TaskFn task);
  // Runs the task on the blocking pool. False (task dropped unrun) after shutdown. Thread-safe.
  bool spawn_blocking(TaskFn task);

  // Runs fn on a worker and hands its result through a channel. The receiver sees nullopt when fn
  // threw (reported through the hook) or the runtime was shut down before it ran.
  template <class F, class R = std::invoke_result_t<F&>>
  OneShotReceiver<R> spawn_with_result(F fn) {
    return run_with_result<F, R>(std::move(fn), false);
  }
  template <class F, class R = std::invoke_result_t<F&>>
  OneShotReceiver<R> spawn_blocking_with_result(F fn) {
    return run_with_result<F, R>(std::move(fn), true);
  }

  // Stops taking tasks, drops the tasks not yet started and waits up to `grace` for running ones;
  // threads still busy after that finish on their own and touch nothing of the runtime. Idempotent.
  // Must not be called from one of the runtime's own threads.
  void shutdown(std::chrono::milliseconds grace = std::chrono::milliseconds(5000));

  std::size_t worker_count() const;
  std::size_t blocking_thread_count() const;  // live threads of the blocking pool
  std::size_t blocking_thread_peak() const;   // most blocking threads alive at once
  bool on_runtime_thread() const;             // the caller is a worker or a blocking thread

  // The process-wide runtime. The program's process object (built in main) owns its life: it calls
  // start_global() before the application is built and stop_global() once the loop has ended, before
  // the dispatcher's queues stop, since tasks may still post to them. Without an owner (tests, tools)
  // global() starts it on first use. It is never destroyed: a task may outlive static destructors.
  static TaskRuntime& global();
  // Starts the process-wide runtime's workers now. Idempotent.
  static TaskRuntime& start_global();
  // Stops the process-wide runtime as shutdown() does: later spawns return false. Idempotent; not
  // from one of the runtime's own threads.
  static void stop_global(std::chrono::milliseconds grace = std::chrono::milliseconds(5000));

 private:
  template <class F, class R>
  OneShotReceiver<R> run_with_result(F fn, bool blocking) {
    auto [tx, rx] = one_shot<R>();
    TaskFn task = [fn = std::move(fn), tx = std::move(tx)]() mutable {
      // A throw leaves tx unsent, so the receiver sees the channel close empty.
      std::move(tx).send(fn());
    };
    if (blocking) spawn_blocking(std::move(task));
    else spawn(std::move(task));
    return std::move(rx);
  }

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Shorthands on TaskRuntime::global().
bool spawn(TaskFn task);
bool spawn_blocking(TaskFn task);

}  // namespace quarn::fw
