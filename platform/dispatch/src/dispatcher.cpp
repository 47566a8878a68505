#include "quarn/dispatch/dispatcher.h"

#include <mutex>

#include "quarn/dispatch/thread_dispatcher.h"

namespace quarn::dispatch {
namespace {

std::mutex g_mu;

// Never destroyed: threads of the dispatcher may still run while static objects go away at exit.
std::shared_ptr<Dispatcher>& installed() {
  static auto* slot = new std::shared_ptr<Dispatcher>();
  return *slot;
}

}  // namespace

std::shared_ptr<Dispatcher> current_dispatcher_ptr() {
  std::lock_guard lock(g_mu);
  auto& slot = installed();
  if (!slot) slot = std::make_shared<ThreadDispatcher>();
  return slot;
}

Dispatcher& current_dispatcher() { return *current_dispatcher_ptr(); }

std::shared_ptr<Dispatcher> install_dispatcher(std::shared_ptr<Dispatcher> dispatcher) {
  std::lock_guard lock(g_mu);
  auto previous = std::move(installed());
  installed() = std::move(dispatcher);
  return previous;
}

}  // namespace quarn::dispatch
