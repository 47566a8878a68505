#pragma once
// The process-wide Bluetooth state the vault core shares with the Bluetooth transport: the vault base
// folder, the folder of the account that syncs over Bluetooth, and the callback told about each
// finished Bluetooth sync. One per process, reached only through ble_state_lock(). Its lock is a plain
// mutex: a failure while it was held leaves nothing half-done that a later holder must refuse.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

namespace quarn::vault {

using BleSyncedCallback = std::function<void(std::uint64_t received, std::uint64_t sent)>;

struct BleState {
  std::optional<std::filesystem::path> base_dir;         // <app data>/vault, set by the plugin's setup
  std::optional<std::filesystem::path> ble_account_dir;  // the account that syncs over Bluetooth
  BleSyncedCallback on_synced;                            // runs with the lock held; must not relock
};

// The locked state. Never hold it while calling quarn_vault_ble_nearby or quarn_vault_ble_radio: they
// wait for the transport's queue, whose work takes this lock.
class LockedBleState {
 public:
  LockedBleState(std::unique_lock<std::mutex> lock, BleState& state) : lock_(std::move(lock)), state_(&state) {}
  BleState* operator->() const { return state_; }
  BleState& operator*() const { return *state_; }
  void unlock() { lock_.unlock(); }

 private:
  std::unique_lock<std::mutex> lock_;
  BleState* state_;
};

LockedBleState ble_state_lock();

// Bluetooth sync is wanted: an account is set and its peers.json lists at least one entry (entries
// are not decoded). A read error counts as not wanted. Takes the lock.
bool ble_wants();

// Forgets the Bluetooth account: deletes "ble-account" in the base folder (failures ignored) and
// clears the account folder. Takes the lock.
void stop_ble_sync();

}  // namespace quarn::vault
