#pragma once
// A GLib main loop on a thread of its own, with its own GMainContext (the thread's default there, so
// what GIO starts on it reports back to it). Backends that keep a D-Bus connection run it here and
// need no loop anywhere else.
#include <gio/gio.h>

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace quarn::dbus {

class LoopThread {
 public:
  // Starts the thread, named `name` (cut to 15 bytes), and its loop.
  explicit LoopThread(std::string name);
  ~LoopThread();  // stop()
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  GMainContext* context() const;
  bool is_loop_thread() const;

  // Queues `fn` on the loop. Once the loop has quit, what is still queued runs before the thread
  // ends, unless stop() was called from the loop thread itself: then it is dropped unrun. After the
  // thread ended `fn` is dropped at once.
  void post(std::function<void()> fn);

  // Runs `fn` on the loop thread and waits for its result (inline on the loop thread). Empty when
  // the loop had stopped and `fn` never ran; an exception it throws reaches the caller.
  template <class F, class R = std::invoke_result_t<F&>>
    requires(!std::is_void_v<R>)
  std::optional<R> call(F fn) {
    if (is_loop_thread()) return fn();
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto result = task->get_future();
    // The posted function holds the only reference: dropped unrun, it breaks the promise.
    post([task = std::move(task)] { (*task)(); });
    try {
      return result.get();
    } catch (const std::future_error&) {
      return std::nullopt;  // dropped unrun
    }
  }

  // Runs on the loop thread after the loop quit and before what is still queued,
  // to let go of what lives on the loop (signal subscriptions, connections). What it holds stays
  // alive until the thread ends, so sources still queued may refer to it. It may outlive the owner of
  // this object (see stop()), so it must not refer to that owner.
  void at_exit(std::function<void()> fn);

  // Quits the loop, lets the thread finish and joins it. Idempotent. Called on the loop thread (an
  // owner destroyed inside its own callback) it cannot wait for itself: the loop quits once the
  // callback returns, queued work is dropped, and ThreadReaper::process() joins the thread.
  void stop();

  struct State;

 private:
  static void run(std::shared_ptr<State> state, std::string name);

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace quarn::dbus
