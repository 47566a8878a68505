#include "quarn/fw/main_loop_port.h"

#include <utility>

#include "app_core.h"
#include "quarn/dispatch/queue.h"

namespace quarn::fw {

namespace {

// Hands one item to the loop. The item rides in a shared slot because the loop's tasks are copyable
// functions and dispatch work is move-only. False when the loop no longer takes tasks; the item is then
// still in `work` for the caller to drop.
bool forward(detail::AppCore& core, dispatch::Work& work) {
  auto slot = std::make_shared<dispatch::Work>(std::move(work));
  bool posted = core.backend->post_impl([slot] { dispatch::run_guarded(*slot, "main loop port"); });
  if (!posted) work = std::move(*slot);
  return posted;
}

}  // namespace

bool MainLoopPort::attach(const App& app) {
  std::deque<dispatch::Work> dropped;  // destroyed after the lock is released
  std::lock_guard lock(mu_);
  if (attached_) return false;
  attached_ = true;
  core_ = app.core();
  // Forwarding under the lock keeps the waiting items ahead of any post() racing with us.
  while (!waiting_.empty()) {
    dispatch::Work work = std::move(waiting_.front());
    waiting_.pop_front();
    if (!forward(*app.core(), work)) dropped.push_back(std::move(work));
  }
  return true;
}

void MainLoopPort::post(dispatch::Work work) {
  dispatch::Work dropped;  // destroyed after the lock is released: its destructor may post again
  {
    std::lock_guard lock(mu_);
    if (!attached_) {
      waiting_.push_back(std::move(work));
      return;
    }
    auto core = core_.lock();
    if (core && forward(*core, work)) return;
    dropped = std::move(work);
  }
}

bool MainLoopPort::is_main_thread() const {
  std::shared_ptr<detail::AppCore> core;
  {
    std::lock_guard lock(mu_);
    core = core_.lock();
  }
  return core && core->on_main_thread();
}

std::size_t MainLoopPort::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

}  // namespace quarn::fw
