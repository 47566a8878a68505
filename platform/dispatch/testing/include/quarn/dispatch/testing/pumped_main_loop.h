#pragma once
// A main loop for tests: nothing runs until the test pumps it, on the pumping thread.
#include <cstddef>
#include <memory>

#include "quarn/dispatch/clock.h"
#include "quarn/dispatch/main_loop.h"

namespace quarn::dispatch::testing {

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

}  // namespace quarn::dispatch::testing
