#include "quarn/dispatch/clock.h"

namespace quarn::dispatch {

// libstdc++'s steady_clock reads CLOCK_MONOTONIC, which does not advance during suspend.
Duration SteadyClock::now() const {
  return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch());
}

const Clock& steady_clock() {
  static const SteadyClock clock;
  return clock;
}

}  // namespace quarn::dispatch
