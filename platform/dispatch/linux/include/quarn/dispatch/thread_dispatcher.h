#pragma once
// The real dispatcher: serial queues on threads of their own, the user-initiated queue on a growing
// pool, delayed items on one timer thread, all on the system's monotonic clock.
#include <memory>
#include <string>

#include "quarn/dispatch/dispatcher.h"
#include "quarn/dispatch/main_loop.h"

namespace quarn::dispatch {

class ThreadDispatcher final : public Dispatcher {
 public:
  // With a null main loop the main queue is a serial queue on a thread of its own (host relay, tools).
  explicit ThreadDispatcher(std::shared_ptr<MainLoop> main_loop = nullptr);
  ~ThreadDispatcher() override;

  const Clock& clock() const override;
  QueuePtr main_queue() override;
  QueuePtr user_initiated_queue() override;
  QueuePtr make_serial_queue(std::string label) override;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// A MainLoop that someone pumps by hand: a test, or a headless loop thread.
class PumpedMainLoop final : public MainLoop {
 public:
  PumpedMainLoop();
  ~PumpedMainLoop() override;
  void post(Work work) override;
  bool is_main_thread() const override;

  // Makes the calling thread the main thread (the constructing thread is, until then).
  void claim_main_thread();
  // Runs the items posted so far (and those they post) until none is left; returns how many ran.
  std::size_t run_pending();
  // Waits up to `timeout` of real time for an item, then runs what is pending; returns how many ran.
  std::size_t run_for(Duration timeout);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quarn::dispatch
