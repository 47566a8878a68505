#pragma once
// The table of open stores: one lock over every account's RecordStore. Store commands of all
// accounts run one after another under it.
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "quarn/base/result.h"
#include "quarn/offline/record_store.h"

namespace quarn::offline {

inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

class Stores;

// Access to the table while its lock is held (given to the body of store_delete_all).
class LockedStores {
 public:
  bool has_store(std::string_view account) const;
  // Puts the store under the account; answers a store that was there before (the caller closes it).
  std::optional<RecordStore> insert_store(std::string account, RecordStore store);
  // Takes the account's store out of the table, if any; it closes when the result is dropped.
  std::optional<RecordStore> take_store(std::string_view account);
  RecordStore* find(std::string_view account);
  const Clock& clock() const;
  FileOps& ops() const;

 private:
  friend class Stores;
  explicit LockedStores(Stores& stores) : stores_(stores) {}
  Stores& stores_;
};

class Stores {
 public:
  // New stores are opened with this clock and these file operations (tests inject their own).
  explicit Stores(Clock clock = now_ms, FileOps& ops = system_file_ops())
      : clock_(std::move(clock)), ops_(&ops) {}
  Stores(const Stores&) = delete;
  Stores& operator=(const Stores&) = delete;

  // Runs body with the table locked. A body that throws breaks the lock for good: this call answers
  // the exception's text and every later call answers kPoisonedLock without running its body.
  // The lock is held for the whole body; nothing inside may wait on another store command.
  template <class T>
  Result<T> locked(const std::function<Result<T>(LockedStores&)>& body) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (poisoned_) return fail(kPoisonedLock);
    LockedStores table(*this);
    try {
      return body(table);
    } catch (const std::exception& e) {
      poisoned_ = true;
      return fail(std::string("task failed: ") + e.what());
    } catch (...) {
      poisoned_ = true;
      return fail("task failed");
    }
  }

  bool poisoned() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return poisoned_;
  }

 private:
  friend class LockedStores;
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  std::unordered_map<std::string, RecordStore> map_;
  Clock clock_;
  FileOps* ops_;
};

// Under the lock: opens the account's store on first use (an open failure leaves the table
// unchanged), then runs op on it. `dir` must already be the checked account folder.
template <class T>
Result<T> with_store(Stores& stores, const std::filesystem::path& dir, std::string_view account,
                     const std::function<Result<T>(RecordStore&)>& op) {
  return stores.locked<T>([&](LockedStores& table) -> Result<T> {
    if (!table.has_store(account)) {
      QUARN_TRY(auto opened, open_store(dir, table.clock(), table.ops()));
      table.insert_store(std::string(account), std::move(opened));
    }
    return op(*table.find(account));
  });
}

// <app data>/offline/<account>, or "invalid account". The folder is neither made nor checked.
Result<std::filesystem::path> account_dir_in(const std::filesystem::path& app_data,
                                             std::string_view account);

}  // namespace quarn::offline
