#pragma once
// The Bluetooth transport's entries as the vault plugin calls them. start, stop and nudge return at
// once (their work runs on the transport's queue); nearby and radio wait for that queue, so no caller
// may hold the BleState lock while calling them.
//
// They reach the transport of the vault module set with set_module() (native.h). A module without a
// radio has none, and these entries answer as a transport that was never started: start, stop and
// nudge change nothing, nearby is 0 and radio is 0 (unknown).
#include <cstdint>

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

// The entries the plugin calls; the plugin is given them (tests give their own, to see the calls and
// script the answers).
struct BleTransport {
  void (*start)() = &quarn_vault_ble_start;
  void (*stop)() = &quarn_vault_ble_stop;
  void (*nudge)() = &quarn_vault_ble_nudge;
  std::uint32_t (*nearby)() = &quarn_vault_ble_nearby;
  std::uint32_t (*radio)() = &quarn_vault_ble_radio;
};

}  // namespace quarn::vault
