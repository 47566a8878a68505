#pragma once
// The per-account lock of records.jsonl.
#include <filesystem>

namespace quarn::vault {

// Serialises appends to an account's records.jsonl within this process; held by whoever reads the log
// to decide what to append. Keyed by the folder's absolute, normalised path, so two spellings of one
// folder share the lock. Blocks until the lock is free; released when destroyed.
class AccountLogLock {
 public:
  explicit AccountLogLock(const std::filesystem::path& account_dir);
  ~AccountLogLock();
  AccountLogLock(const AccountLogLock&) = delete;
  AccountLogLock& operator=(const AccountLogLock&) = delete;

  struct Entry;

 private:
  Entry* entry_;
};

}  // namespace quarn::vault
