#pragma once
// The slot behind a native module's context-free C entries: main sets the module once (tests set one
// and put the previous back), the entries read it from any thread. Hold it in a NoDestructor: queue
// threads may still call an entry while static objects go away at exit.
#include <memory>
#include <mutex>
#include <utility>

namespace quarn {

template <class T>
class ModuleSlot {
 public:
  // Puts `module` in (null empties the slot) and gives back the one it replaces, which the caller
  // releases outside the lock.
  std::shared_ptr<T> exchange(std::shared_ptr<T> module) {
    std::lock_guard lock(mu_);
    return std::exchange(module_, std::move(module));
  }
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mu_);
    return module_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> module_;
};

}  // namespace quarn
