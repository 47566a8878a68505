#pragma once
// The store's operations behind the store commands. Each runs on an open store while the caller holds
// the Stores lock; failures come back as the texts the pages see (SQLite's message, or the system's
// error text).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/base/base64url.h"
#include "quarn/base/json.h"
#include "quarn/base/result.h"
#include "quarn/offline/record_store.h"
#include "quarn/offline/stores.h"

namespace quarn::offline {

// Records of these tables are never evicted (they still count towards the budget).
inline constexpr const char* kProtectedTables[2] = {"tree", "outbox"};

struct EvictedRecord {
  std::string table;
  std::string key;
  bool operator==(const EvictedRecord&) const = default;
};

struct StoreUsage {
  std::uint64_t bytes = 0;
  std::map<std::string, std::uint64_t> by_table;  // byte-wise ascending
};

// The value, or none when there is no record. A record whose blob file is missing or of the wrong
// length is deleted and answered as none. Refreshes `touched` of a record it answers.
Result<std::optional<Bytes>> store_get(RecordStore& store, std::string_view table,
                                       std::string_view key);
// Writes the record whole (value, bytes, pinned, touched). Values over kMaxInlineBytes go to a blob
// file first (temporary, sync, rename); the row is always written before an old blob is removed, so
// a failed put never loses the previous value.
Status store_put(RecordStore& store, std::string_view table, std::string_view key,
                 const Bytes& value, bool pinned);
Status store_delete(RecordStore& store, std::string_view table, std::string_view key);
Result<std::vector<std::string>> store_keys(RecordStore& store, std::string_view table,
                                            const std::optional<std::string>& prefix);

// Total and per-table value bytes over every record.
Result<StoreUsage> table_usage(RecordStore& store);
// Deletes unpinned records outside the protected tables, least recently touched first, while the
// store is over `cap` bytes or the record is older than `max_age_ms`. No transaction: on a failure
// the earlier deletions stay and only the error is answered.
Result<std::vector<EvictedRecord>> store_evict(RecordStore& store, std::uint64_t cap,
                                               std::uint64_t max_age_ms);

// Deletes every record of the table whose key is not in keep (exact match), pinned ones included.
Status store_retain(RecordStore& store, std::string_view table,
                    const std::vector<std::string>& keep);
// Sets pinned on every record of the table whose key starts with prefix; answers SQLite's count of
// changed rows.
Result<std::int64_t> store_set_pinned(RecordStore& store, std::string_view table,
                                      std::string_view prefix, bool pinned);
// Closes the account's store (if open) and removes its folder without following links. A link or file
// in the folder's place is removed itself; a folder that is not the user's own (or lies under one that
// is not) answers open_own_dir's error and is left alone.
Status store_delete_all(LockedStores& table, std::string_view account, const StoreFolder& folder);

// Answers as the pages see them: fields in declared order.
OrderedJson evicted_to_json(const std::vector<EvictedRecord>& evicted);
OrderedJson usage_to_json(const StoreUsage& usage);

}  // namespace quarn::offline
