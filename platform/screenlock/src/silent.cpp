/*
 * Supplies a center that discards every observer, so callers can register without checking whether
 * lock notices exist.
 */
#include "quarn/screenlock/screen_lock.h"

namespace quarn::screenlock {
namespace {

class SilentCenter final : public ScreenLockCenter {
 public:
  void add_observer(LockedCallback) override {}
};

}  // namespace

std::shared_ptr<ScreenLockCenter> silent_screen_lock_center() { return std::make_shared<SilentCenter>(); }

}  // namespace quarn::screenlock
