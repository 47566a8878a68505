// The Bluetooth transport a vault module owns, and the flat entries that reach it. Without a radio
// or a dispatcher the module has no transport and the entries answer as a transport whose managers
// were never made.
#include <utility>

#include "quarn/vault/ble_transport.h"
#include "quarn/vault/native.h"
#include "quarn/vault/unlock_key.h"
#include "quarn/vault/vault_ble.h"

namespace quarn::vault {
namespace {

constexpr const char* kQueueLabel = "com.quarnhaven.vault.ble";

template <class T>
T on_queue(const std::shared_ptr<VaultBle>& ble, const dispatch::QueuePtr& queue, T none,
           const std::function<T(VaultBle&)>& body) {
  if (!ble) return none;
  T answer = none;
  try {
    queue->sync([&] { answer = body(*ble); });
  } catch (...) {
    return none;
  }
  return answer;
}

}  // namespace

struct VaultModule::Transport {
  dispatch::QueuePtr queue;
  std::shared_ptr<VaultBle> ble;
};

void VaultModule::start_transport() {
  if (!facilities_.radio || !facilities_.dispatcher) return;
  auto queue = facilities_.dispatcher->make_serial_queue(kQueueLabel);
  logging::Logger log(facilities_.logging, facilities_.log_subsystem, "ble");
  auto sink = [log](BleLogLevel level, const std::string& text) {
    if (level == BleLogLevel::kError) {
      log.error(text);
    } else {
      log.info(text);
    }
  };
  auto ble = VaultBle::create(*facilities_.radio, queue, facilities_.dispatcher->clock(), flat_ble_core(), sink);
  transport_ = std::make_shared<Transport>(Transport{std::move(queue), std::move(ble)});
}

VaultModule::~VaultModule() {
  if (!transport_ || !transport_->ble) return;
  transport_->ble->stop();
  // The queue holds the transport, and the radio and dispatcher it drives, until its stop has run.
  auto queue = transport_->queue;
  queue->async([keep = std::move(transport_), radio = facilities_.radio, dispatcher = facilities_.dispatcher] {});
}

void VaultModule::ble_start() {
  if (transport_) transport_->ble->start();
}

void VaultModule::ble_stop() {
  if (transport_) transport_->ble->stop();
}

void VaultModule::ble_nudge() {
  if (transport_) transport_->ble->nudge();
}

std::uint32_t VaultModule::ble_nearby() {
  if (!transport_) return 0;
  return on_queue<std::uint32_t>(transport_->ble, transport_->queue, 0, [](VaultBle& b) { return b.nearby_count(); });
}

std::uint32_t VaultModule::ble_radio() {
  if (!transport_) return 0;
  return on_queue<std::uint32_t>(transport_->ble, transport_->queue, 0, [](VaultBle& b) { return b.radio_state(); });
}

}  // namespace quarn::vault

namespace {

// No exception leaves a C entry: a module that cannot be reached answers as never started.
template <class T, class F>
T with_module(T none, F&& body) {
  try {
    return body(*quarn::vault::current_module());
  } catch (...) {
    return none;
  }
}

}  // namespace

extern "C" {

void quarn_vault_ble_start(void) {
  with_module(0, [](quarn::vault::VaultModule& m) { return m.ble_start(), 0; });
}

void quarn_vault_ble_stop(void) {
  with_module(0, [](quarn::vault::VaultModule& m) { return m.ble_stop(), 0; });
}

void quarn_vault_ble_nudge(void) {
  with_module(0, [](quarn::vault::VaultModule& m) { return m.ble_nudge(), 0; });
}

std::uint32_t quarn_vault_ble_nearby(void) {
  return with_module<std::uint32_t>(0, [](quarn::vault::VaultModule& m) { return m.ble_nearby(); });
}

std::uint32_t quarn_vault_ble_radio(void) {
  return with_module<std::uint32_t>(0, [](quarn::vault::VaultModule& m) { return m.ble_radio(); });
}

}  // extern "C"
