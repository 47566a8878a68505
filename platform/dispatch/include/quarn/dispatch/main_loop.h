#pragma once
// How an event loop takes work for a dispatcher's main queue. The framework adapts its App's loop to
// this; the thread backend runs its main queue through it.
#include "quarn/dispatch/unique_function.h"

namespace quarn::dispatch {

class MainLoop {
 public:
  virtual ~MainLoop() = default;
  // Runs work later on the main thread, in order. Called from any thread; never runs work inline.
  virtual void post(Work work) = 0;
  // True on the loop's thread.
  virtual bool is_main_thread() const = 0;
};

}  // namespace quarn::dispatch
