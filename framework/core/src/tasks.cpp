/*
 * Runs background work on two thread pools, one of fixed size for ordinary tasks and one that
 * grows with demand for tasks that block. Keeping them apart means that blocking work cannot use
 * up the threads ordinary tasks need. The free functions share one process-wide runtime, created
 * on first use.
 */
#include "quarn/fw/tasks.h"

#include <chrono>

#include "quarn/base/no_destructor.h"
#include "quarn/dispatch/queue.h"
#include "quarn/dispatch/thread_pool.h"

namespace quarn::fw {

// One hook for the whole process: tasks run on dispatch pools, which report through it.
void set_task_failure_hook(TaskFailureHook hook) { dispatch::set_failure_hook(std::move(hook)); }
void report_task_failure(const std::string& what) noexcept { dispatch::report_failure(what); }

// The worker pool gets the same number as its lower and upper bound. The blocking pool may go down
// to 0 threads, and a configured limit of 0 becomes 1 so that it can still run something.
struct TaskRuntime::Impl {
  explicit Impl(const Options& o)
      : workers(dispatch::ThreadPool::Options{
            "quarn-worker", worker_total(o), worker_total(o), std::chrono::hours(24), nullptr}),
        blocking(dispatch::ThreadPool::Options{"quarn-blocking", 0, o.max_blocking_threads == 0 ? 1 : o.max_blocking_threads,
                                               o.blocking_keep_alive, nullptr}),
        worker_n(worker_total(o)) {}

  static std::size_t worker_total(const Options& o) {
    return o.workers != 0 ? o.workers : dispatch::online_processors();
  }

  dispatch::ThreadPool workers;
  dispatch::ThreadPool blocking;
  std::size_t worker_n;
};

TaskRuntime::TaskRuntime(Options options) : impl_(std::make_unique<Impl>(options)) {}
TaskRuntime::TaskRuntime() : TaskRuntime(Options{}) {}
TaskRuntime::~TaskRuntime() { shutdown(); }

bool TaskRuntime::spawn(TaskFn task) { return impl_->workers.submit(std::move(task)); }
bool TaskRuntime::spawn_blocking(TaskFn task) { return impl_->blocking.submit(std::move(task)); }

void TaskRuntime::shutdown(std::chrono::milliseconds grace) {
  using Clock = std::chrono::steady_clock;
  // Both pools share one deadline. With a grace of 500 ms, if the workers take 300, the blocking
  // pool gets about 200; once the time is used up it gets zero and not a negative duration.
  auto deadline = Clock::now() + grace;
  impl_->workers.shutdown(grace);
  auto left = std::chrono::duration_cast<dispatch::Duration>(deadline - Clock::now());
  impl_->blocking.shutdown(left > dispatch::Duration::zero() ? left : dispatch::Duration::zero());
}

// The size chosen at construction, not a count of live threads.
std::size_t TaskRuntime::worker_count() const { return impl_->worker_n; }
std::size_t TaskRuntime::blocking_thread_count() const { return impl_->blocking.thread_count(); }
std::size_t TaskRuntime::blocking_thread_peak() const { return impl_->blocking.peak_threads(); }
bool TaskRuntime::on_runtime_thread() const {
  return impl_->workers.is_pool_thread() || impl_->blocking.is_pool_thread();
}

TaskRuntime& TaskRuntime::global() {
  // Tasks may still run while static objects are destroyed at exit.
  static NoDestructor<TaskRuntime> runtime;
  return *runtime;
}

TaskRuntime& TaskRuntime::start_global() { return global(); }

// Calling this before anything else still creates the runtime, since global() builds it.
void TaskRuntime::stop_global(std::chrono::milliseconds grace) { global().shutdown(grace); }

bool spawn(TaskFn task) { return TaskRuntime::global().spawn(std::move(task)); }
bool spawn_blocking(TaskFn task) { return TaskRuntime::global().spawn_blocking(std::move(task)); }

}  // namespace quarn::fw
