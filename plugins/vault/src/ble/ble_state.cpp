#include "quarn/vault/ble_state.h"

#include <unistd.h>

#include "quarn/vault/files.h"

namespace quarn::vault {
namespace {

struct Shared {
  std::mutex mu;
  BleState state;
};

// Never destroyed: the transport's queue may still reach it while static objects go away at exit.
Shared& shared() {
  static auto* s = new Shared();
  return *s;
}

}  // namespace

LockedBleState ble_state_lock() {
  Shared& s = shared();
  return LockedBleState(std::unique_lock(s.mu), s.state);
}

bool ble_wants() {
  auto state = ble_state_lock();
  if (!state->ble_account_dir) return false;
  auto peers = read_peers(*state->ble_account_dir);
  return peers.ok() && !peers->empty();
}

void stop_ble_sync() {
  auto state = ble_state_lock();
  if (state->base_dir) {
    // A missing file or any other failure leaves nothing to do.
    (void)::unlink((*state->base_dir / std::string(kBleAccountFile)).c_str());
  }
  state->ble_account_dir.reset();
}

}  // namespace quarn::vault
