#include "quarn/dbus/loop_thread.h"

#include <pthread.h>

#include <atomic>
#include <mutex>

#include "quarn/dispatch/thread_reaper.h"
#include "quarn/glib/holders.h"

namespace quarn::dbus {

struct LoopThread::State {
  glib::GMainContextPtr context{g_main_context_new()};
  glib::GMainLoopPtr loop{g_main_loop_new(context.get(), FALSE)};
  std::atomic<std::thread::id> runner{};
  // Set on the loop thread when the owner stopped it from there: queued work then refers to an
  // owner that is gone, and is dropped unrun.
  std::atomic<bool> abandoned{false};
  std::mutex mu;
  std::function<void()> at_exit;  // under mu
  bool ended = false;              // under mu: the thread no longer runs what is posted
};

namespace {

// Raw: the source lives in the state's context, which goes before the state does.
struct Posted {
  const LoopThread::State* state;
  std::function<void()> fn;
};

}  // namespace

LoopThread::LoopThread(std::string name) : state_(std::make_shared<State>()) {
  thread_ = std::thread(run, state_, std::move(name));
}

LoopThread::~LoopThread() { stop(); }

GMainContext* LoopThread::context() const { return state_->context.get(); }

bool LoopThread::is_loop_thread() const { return state_->runner.load() == std::this_thread::get_id(); }

void LoopThread::post(std::function<void()> fn) {
  std::unique_lock lock(state_->mu);
  if (state_->ended) {
    lock.unlock();
    return;  // `fn` is dropped here, so that a call() waiting on it is answered
  }
  GSource* source = g_idle_source_new();
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        auto* posted = static_cast<Posted*>(data);
        if (!posted->state->abandoned) {
          try {
            posted->fn();
          } catch (...) {
            // Nothing crosses back into GLib; call() carries its own exceptions over.
          }
        }
        return G_SOURCE_REMOVE;
      },
      new Posted{state_.get(), std::move(fn)}, [](gpointer data) { delete static_cast<Posted*>(data); });
  g_source_attach(source, state_->context.get());
  g_source_unref(source);
}

void LoopThread::at_exit(std::function<void()> fn) {
  std::lock_guard lock(state_->mu);
  state_->at_exit = std::move(fn);
}

void LoopThread::stop() {
  if (!thread_.joinable()) return;
  if (is_loop_thread()) {
    state_->abandoned = true;
    g_main_loop_quit(state_->loop.get());
    dispatch::ThreadReaper::process().adopt(std::move(thread_));
    return;
  }
  // An idle source rather than g_main_loop_quit: a quit that comes before the loop runs is lost.
  g_main_context_invoke(
      state_->context.get(),
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      state_->loop.get());
  thread_.join();
}

void LoopThread::run(std::shared_ptr<State> state, std::string name) {
  state->runner = std::this_thread::get_id();
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  g_main_context_push_thread_default(state->context.get());
  g_main_loop_run(state->loop.get());
  std::function<void()> at_exit;
  {
    std::lock_guard lock(state->mu);
    at_exit = std::move(state->at_exit);
  }
  if (at_exit) {
    try {
      at_exit();
    } catch (...) {
      // The thread still ends cleanly.
    }
  }
  // The hook (and what it holds) lives on while the queue drains below.
  // Run what is queued (completions included) so nothing refers to the owner afterwards; an
  // abandoned loop drops it unrun instead. Sources still waiting go with the context.
  while (g_main_context_iteration(state->context.get(), FALSE)) {
  }
  {
    std::lock_guard lock(state->mu);
    state->ended = true;
  }
  // What was posted while the first drain ran.
  while (g_main_context_iteration(state->context.get(), FALSE)) {
  }
  g_main_context_pop_thread_default(state->context.get());
}

}  // namespace quarn::dbus
