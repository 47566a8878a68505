// The transport's flat entries before the transport has a radio behind it: they answer as a transport
// whose managers were never made.
#include <mutex>
#include <utility>

#include "quarn/vault/ble_transport.h"

extern "C" {
void quarn_vault_ble_start(void) {}
void quarn_vault_ble_stop(void) {}
void quarn_vault_ble_nudge(void) {}
std::uint32_t quarn_vault_ble_nearby(void) { return 0; }
std::uint32_t quarn_vault_ble_radio(void) { return 0; }
}

namespace quarn::vault {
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
