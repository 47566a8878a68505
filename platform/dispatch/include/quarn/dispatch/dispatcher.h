#pragma once
// The dispatcher: the clock and the queues of one process. The application installs one real
// dispatcher at start (backed by its event loop for the main queue); tests install a
// VirtualScheduler (fake/virtual_scheduler.h) and drive time by hand.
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

// The process-wide dispatcher that native modules reach from their C entries. Until one is installed
// a ThreadDispatcher without a main loop (its main queue then runs on a thread of its own) is created
// on first use. The reference form is for code that runs while the installed dispatcher cannot change
// (the application installs once at start); code racing an install holds the pointer form.
Dispatcher& current_dispatcher();
std::shared_ptr<Dispatcher> current_dispatcher_ptr();

// Installs `dispatcher` for the whole process and returns the previous one (null when none was made).
// Queues already handed out keep running on their old dispatcher.
std::shared_ptr<Dispatcher> install_dispatcher(std::shared_ptr<Dispatcher> dispatcher);

}  // namespace quarn::dispatch
