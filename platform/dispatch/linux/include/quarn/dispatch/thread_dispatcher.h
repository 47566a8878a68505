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

}  // namespace quarn::dispatch
