/*
 * Holds the open stores by account and builds the folder paths they live in. Lookups, inserts and
 * removals go through LockedStores, which works directly on the map and generation counter of
 * Stores.
 */
#include "quarn/offline/stores.h"

#include "quarn/base/account.h"

namespace quarn::offline {

bool LockedStores::has_store(std::string_view account) const {
  return stores_.map_.find(std::string(account)) != stores_.map_.end();
}

std::optional<RecordStore> LockedStores::insert_store(std::string account, RecordStore store) {
  std::optional<RecordStore> previous;
  auto it = stores_.map_.find(account);
  if (it != stores_.map_.end()) {
    // Moved out before the overwrite, because assigning over a live store closes its connection;
    // the caller decides when the old one ends.
    previous.emplace(std::move(it->second));
    it->second = std::move(store);
  } else {
    stores_.map_.emplace(std::move(account), std::move(store));
  }
  return previous;
}

std::optional<RecordStore> LockedStores::take_store(std::string_view account) {
  // Raised even when no store is found, so a changed generation shows that a removal was asked
  // for.
  ++stores_.generation_;
  auto it = stores_.map_.find(std::string(account));
  if (it == stores_.map_.end()) return std::nullopt;
  std::optional<RecordStore> taken(std::move(it->second));
  stores_.map_.erase(it);
  return taken;
}

RecordStore* LockedStores::find(std::string_view account) {
  auto it = stores_.map_.find(std::string(account));
  return it == stores_.map_.end() ? nullptr : &it->second;
}

std::uint64_t LockedStores::generation() const { return stores_.generation_; }

Result<std::filesystem::path> account_dir_in(const std::filesystem::path& app_data,
                                             std::string_view account) {
  auto dir = app_data / "offline";
  QUARN_TRY_STATUS(check_account(account));
  return dir / std::string(account);
}

Result<StoreFolder> account_folder_in(const std::filesystem::path& app_data, std::string_view account) {
  QUARN_TRY_STATUS(check_account(account));
  // For the account "a" this gives the root app_data and the sub-path offline/a.
  return StoreFolder(app_data, std::filesystem::path("offline") / std::string(account));
}

}  // namespace quarn::offline
