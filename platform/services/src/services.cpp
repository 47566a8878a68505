#include "quarn/platform/services.h"

#include <mutex>
#include <utility>

namespace quarn::platform {
namespace {

std::mutex g_mu;

// Never destroyed: queue threads may still read it while static objects go away at exit.
Services& installed() {
  static auto* services = new Services();
  return *services;
}

}  // namespace

void install_services(Services services) {
  Services previous;
  {
    std::lock_guard lock(g_mu);
    previous = std::exchange(installed(), std::move(services));
  }
  // `previous` lets go of the old facilities here, outside the lock.
}

Services installed_services() {
  std::lock_guard lock(g_mu);
  return installed();
}

std::shared_ptr<keychain::Keychain> installed_keychain() {
  auto kc = installed_services().keychain;
  return kc ? kc : keychain::unavailable_keychain();
}

ScopedServices::ScopedServices(Services services) : previous_(installed_services()) {
  install_services(std::move(services));
}

ScopedServices::~ScopedServices() { install_services(std::move(previous_)); }

}  // namespace quarn::platform
