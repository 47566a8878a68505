#pragma once
// The Bluetooth transport's entries as the vault plugin calls them. start, stop and nudge return at
// once (their work runs on the transport's queue); nearby and radio wait for that queue, so no caller
// may hold the BleState lock while calling them.
//
// The first entry called makes the program's transport from the installed services (their radio and
// dispatcher); a test may install its own (install_ble_transport). Without a radio these entries
// answer as a transport that was never started: start, stop and nudge change nothing, nearby is 0 and
// radio is 0 (unknown).
#include <cstdint>
#include <memory>

#include "quarn/dispatch/clock.h"
#include "quarn/dispatch/queue.h"
#include "quarn/logging/log.h"
#include "quarn/radio/radio.h"

extern "C" {
void quarn_vault_ble_start(void);
void quarn_vault_ble_stop(void);
void quarn_vault_ble_nudge(void);
// Devices linked now.
std::uint32_t quarn_vault_ble_nearby(void);
// The central manager's state: 0 unknown, 1 resetting, 2 unsupported, 3 unauthorized, 4 off, 5 on;
// 0 when there is no manager.
std::uint32_t quarn_vault_ble_radio(void);
}

namespace quarn::vault {

// The entries the plugin calls. Tests swap in their own to see the calls and script the answers.
struct BleTransport {
  void (*start)() = &quarn_vault_ble_start;
  void (*stop)() = &quarn_vault_ble_stop;
  void (*nudge)() = &quarn_vault_ble_nudge;
  std::uint32_t (*nearby)() = &quarn_vault_ble_nearby;
  std::uint32_t (*radio)() = &quarn_vault_ble_radio;
};

// The entries in use, and the swap (returns the previous ones). Thread-safe.
BleTransport ble_transport();
BleTransport set_ble_transport(BleTransport transport);

// The transport behind the flat entries: drives `radio` on `queue` (serial; nearby and radio wait for
// it, so it must not be the caller's own), calls the vault core through the flat entries and logs to
// `log` (category "ble"). Installing again replaces the previous transport after stopping it.
void install_ble_transport(std::shared_ptr<radio::Radio> radio, dispatch::QueuePtr queue,
                           const dispatch::Clock& clock, logging::Logger log);
// Stops and removes the installed transport; the entries answer as never started again.
void uninstall_ble_transport();

}  // namespace quarn::vault
