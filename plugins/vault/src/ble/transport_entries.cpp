// The transport's flat entries. They hop onto the installed transport's queue; without one they answer
// as a transport whose managers were never made.
#include <mutex>
#include <utility>

#include "quarn/platform/services.h"
#include "quarn/vault/ble_transport.h"
#include "quarn/vault/vault_ble.h"

namespace quarn::vault {
namespace {

struct Installed {
  std::shared_ptr<dispatch::Dispatcher> dispatcher;  // keeps the queue's dispatcher alive
  std::shared_ptr<radio::Radio> radio;
  dispatch::QueuePtr queue;
  std::shared_ptr<VaultBle> ble;
};

std::mutex g_installed_mu;
// Never destroyed: the queue may still reach the transport while static objects go away at exit.
Installed& installed() {
  static auto* value = new Installed();
  return *value;
}

constexpr const char* kDefaultSubsystem = "com.quarnhaven.app";
constexpr const char* kQueueLabel = "com.quarnhaven.vault.ble";

std::shared_ptr<VaultBle> make_transport(radio::Radio& radio, dispatch::QueuePtr queue, const dispatch::Clock& clock,
                                         logging::Logger log) {
  auto sink = [log](BleLogLevel level, const std::string& text) {
    if (level == BleLogLevel::kError) {
      log.error(text);
    } else {
      log.info(text);
    }
  };
  return VaultBle::create(radio, std::move(queue), clock, flat_ble_core(), sink);
}

// The first entry called makes the program's transport from the installed services, when they have a
// radio and a dispatcher; until then the entries answer as never started.
Installed current() {
  std::lock_guard lock(g_installed_mu);
  Installed& now = installed();
  if (!now.ble) {
    platform::Services services = platform::installed_services();
    if (services.radio && services.dispatcher) {
      std::string subsystem = kDefaultSubsystem;
      if (services.bundle) {
        if (auto id = services.bundle->bundle_identifier()) subsystem = *id;
      }
      auto queue = services.dispatcher->make_serial_queue(kQueueLabel);
      auto ble = make_transport(*services.radio, queue, services.dispatcher->clock(),
                                logging::Logger(services.logging, subsystem, "ble"));
      now = Installed{services.dispatcher, services.radio, std::move(queue), std::move(ble)};
    }
  }
  return now;
}

template <class T>
T on_queue(T none, const std::function<T(VaultBle&)>& body) {
  Installed now = current();
  if (!now.ble) return none;
  T answer = none;
  try {
    now.queue->sync([&] { answer = body(*now.ble); });
  } catch (...) {
    return none;
  }
  return answer;
}

}  // namespace

void install_ble_transport(std::shared_ptr<radio::Radio> radio, dispatch::QueuePtr queue,
                           const dispatch::Clock& clock, logging::Logger log) {
  auto ble = make_transport(*radio, queue, clock, std::move(log));
  Installed previous;
  {
    std::lock_guard lock(g_installed_mu);
    previous = std::exchange(installed(), Installed{nullptr, std::move(radio), std::move(queue), std::move(ble)});
  }
  if (previous.ble) {
    previous.ble->stop();
    // Holds the old transport until its stop has run.
    previous.queue->async([keep = std::move(previous)] {});
  }
}

void uninstall_ble_transport() {
  Installed previous;
  {
    std::lock_guard lock(g_installed_mu);
    previous = std::exchange(installed(), Installed{});
  }
  if (previous.ble) {
    previous.ble->stop();
    // Holds the old transport until its stop has run.
    previous.queue->async([keep = std::move(previous)] {});
  }
}

namespace {

std::mutex g_mu;
BleTransport g_transport;

}  // namespace

BleTransport ble_transport() {
  std::lock_guard lock(g_mu);
  return g_transport;
}

BleTransport set_ble_transport(BleTransport transport) {
  std::lock_guard lock(g_mu);
  return std::exchange(g_transport, transport);
}

}  // namespace quarn::vault

extern "C" {

void quarn_vault_ble_start(void) {
  if (auto now = quarn::vault::current(); now.ble) now.ble->start();
}

void quarn_vault_ble_stop(void) {
  if (auto now = quarn::vault::current(); now.ble) now.ble->stop();
}

void quarn_vault_ble_nudge(void) {
  if (auto now = quarn::vault::current(); now.ble) now.ble->nudge();
}

std::uint32_t quarn_vault_ble_nearby(void) {
  return quarn::vault::on_queue<std::uint32_t>(0, [](quarn::vault::VaultBle& b) { return b.nearby_count(); });
}

std::uint32_t quarn_vault_ble_radio(void) {
  return quarn::vault::on_queue<std::uint32_t>(0, [](quarn::vault::VaultBle& b) { return b.radio_state(); });
}

}  // extern "C"
