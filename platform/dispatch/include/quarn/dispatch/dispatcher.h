#pragma once
// The dispatcher: the clock and the queues of one process. Each program's main makes the real one
// (ThreadDispatcher, its main queue on the program's event loop) and hands it down in the platform
// services; tests hand down a VirtualScheduler and drive time by hand.
#include <memory>
#include <string>

#include "quarn/dispatch/clock.h"
#include "quarn/dispatch/queue.h"

namespace quarn::dispatch {

class Dispatcher {
 public:
  virtual ~Dispatcher() = default;

  // The clock that async_after measures delays on.
  virtual const Clock& clock() const = 0;

  // The main queue: items run on the main thread, in order.
  virtual QueuePtr main_queue() = 0;

  // The system's shared concurrent queue of quality user-initiated.
  virtual QueuePtr user_initiated_queue() = 0;

  // A new serial queue with the label. The queue lives while someone holds it; items still waiting
  // when the last holder lets go are run first (see each backend for delayed items).
  virtual QueuePtr make_serial_queue(std::string label) = 0;
};

}  // namespace quarn::dispatch
