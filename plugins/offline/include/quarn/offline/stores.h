#pragma once
// The table of open stores: one lock over every account's RecordStore. Store commands of all
// accounts run one after another under it; opening an account's store happens outside it, so a slow
// or refused open of one account never holds up another.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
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
  // Counts the calls of take_store: a store opened outside the lock is put in only when none came
  // meanwhile (the account's folder may have gone with it).
  std::uint64_t generation() const;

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

  // Fixed at construction: read without the lock.
  const Clock& clock() const { return clock_; }
  FileOps& ops() const { return *ops_; }

 private:
  friend class LockedStores;
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  std::uint64_t generation_ = 0;
  std::unordered_map<std::string, RecordStore> map_;
  const Clock clock_;
  FileOps* const ops_;
};

// Runs op on the account's store under the lock. A store not open yet is opened first outside the
// lock (an open failure answers and leaves the table unchanged); when two open it at once, the first
// put in is kept.
template <class T>
Result<T> with_store(Stores& stores, const StoreFolder& folder, std::string_view account,
                     const std::function<Result<T>(RecordStore&)>& op) {
  std::optional<RecordStore> opened;  // closed outside the lock when not kept
  std::uint64_t opened_at = 0;
  for (;;) {
    bool needs_open = false;
    std::uint64_t generation = 0;
    auto result = stores.locked<T>([&](LockedStores& table) -> Result<T> {
      RecordStore* store = table.find(account);
      if (store == nullptr && opened && opened_at == table.generation()) {
        table.insert_store(std::string(account), std::move(*opened));
        opened.reset();
        store = table.find(account);
      }
      if (store == nullptr) {
        needs_open = true;
        generation = table.generation();
        return fail(std::string());
      }
      return op(*store);
    });
    if (!needs_open) return result;
    opened.reset();
    try {
      auto fresh = open_store(folder, stores.clock(), stores.ops());
      if (!fresh) return std::move(fresh).take_error();
      opened.emplace(std::move(*fresh));
    } catch (...) {
      // Nothing of the table was touched: the lock stays whole.
      return fail("task failed: " + current_exception_text());
    }
    opened_at = generation;
  }
}

// <app data>/offline/<account>, or "invalid account". The folder is neither made nor checked.
Result<std::filesystem::path> account_dir_in(const std::filesystem::path& app_data,
                                             std::string_view account);
// The same folder as a store folder rooted at the app data folder, so that the app data folder,
// offline/ and the account's folder are each checked to be the user's own.
Result<StoreFolder> account_folder_in(const std::filesystem::path& app_data, std::string_view account);

}  // namespace quarn::offline
