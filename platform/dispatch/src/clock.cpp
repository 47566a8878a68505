#include "quarn/dispatch/clock.h"

#include "quarn/base/no_destructor.h"

namespace quarn::dispatch {

// libstdc++'s steady_clock reads CLOCK_MONOTONIC, which does not advance during suspend.
Duration SteadyClock::now() const {
  return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch());
}

const Clock& steady_clock() {
  // Never destroyed: timer and pool threads may read it while static destructors run.
  static const NoDestructor<SteadyClock> clock;
  return *clock;
}

}  // namespace quarn::dispatch
