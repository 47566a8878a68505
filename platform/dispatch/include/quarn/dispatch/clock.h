#pragma once
// Monotonic time for every timer of the program. Real time comes from the system's monotonic clock
// (CLOCK_MONOTONIC, which stands still while the machine sleeps); tests use the virtual clock of
// VirtualScheduler and move it by hand.
#include <chrono>

namespace quarn::dispatch {

using Duration = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  // Time since an arbitrary fixed origin; never goes backwards. Thread-safe.
  virtual Duration now() const = 0;
};

// The system's monotonic clock.
class SteadyClock final : public Clock {
 public:
  Duration now() const override;
};

// A process-wide SteadyClock.
const Clock& steady_clock();

}  // namespace quarn::dispatch
