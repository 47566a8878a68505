/*
 * Works on whole tables and whole accounts of the offline store: it sums value sizes, evicts old
 * records, drops or repins groups of records, removes an account's folder and shapes results as
 * JSON. Eviction and retaining first read their list of records and then remove them one at a time
 * through delete_record, which takes care of both row and blob file. They use no transaction, so a
 * failure midway leaves the earlier deletions in place. Removing an account works on the locked
 * table of stores instead of one store, because the open connection has to leave that table before
 * its files go.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>
#include <unordered_set>

#include "quarn/offline/store_ops.h"
#include "statement.h"

namespace quarn::offline {

using detail::Statement;

namespace {

constexpr const char* kUsageSql = "SELECT tbl, SUM(bytes) FROM records GROUP BY tbl";
// The order by touched is what lets store_evict stop at the first record it keeps; tbl and key
// settle ties, so equal times evict in a fixed order. The two placeholders match the two entries
// of kProtectedTables, and a further protected table needs a further one.
constexpr const char* kCandidatesSql =
    "SELECT tbl, key, bytes, touched FROM records\n"
    "                 WHERE pinned = 0 AND tbl NOT IN (?1, ?2)\n"
    "                 ORDER BY touched, tbl, key";
// Compares the key's first characters instead of using LIKE, so % and _ in a prefix are plain
// characters and case counts.
constexpr const char* kSetPinnedSql =
    "UPDATE records SET pinned = ?3 WHERE tbl = ?1 AND substr(key, 1, length(?2)) = ?2";

struct Candidate {
  std::string tbl;
  std::string key;
  std::int64_t bytes;
  std::int64_t touched;
};

// Reads every candidate into memory first, so that no SELECT is still stepping through the table
// while store_evict deletes from it.
Result<std::vector<Candidate>> read_candidates(RecordStore& store) {
  Statement stmt(store.conn(), kCandidatesSql);
  stmt.bind_text(1, kProtectedTables[0]).bind_text(2, kProtectedTables[1]);
  std::vector<Candidate> out;
  for (;;) {
    QUARN_TRY(const bool row, stmt.step());
    if (!row) break;
    QUARN_TRY(auto tbl, stmt.column_text(0));
    QUARN_TRY(auto key, stmt.column_text(1));
    QUARN_TRY(const auto bytes, stmt.column_int64(2));
    QUARN_TRY(const auto touched, stmt.column_int64(3));
    out.push_back({std::move(tbl), std::move(key), bytes, touched});
  }
  return out;
}

}  // namespace

// A table without records has no row in the grouping and so no entry in by_table; an empty store
// answers 0 bytes.
Result<StoreUsage> table_usage(RecordStore& store) {
  Statement stmt(store.conn(), kUsageSql);
  StoreUsage usage;
  for (;;) {
    QUARN_TRY(const bool row, stmt.step());
    if (!row) break;
    QUARN_TRY(auto tbl, stmt.column_text(0));
    QUARN_TRY(const auto sum, stmt.column_int64(1));
    usage.by_table[std::move(tbl)] = static_cast<std::uint64_t>(sum);
  }
  for (const auto& [_, bytes] : usage.by_table) usage.bytes += bytes;
  return usage;
}

Result<std::vector<EvictedRecord>> store_evict(RecordStore& store, std::uint64_t cap,
                                               std::uint64_t max_age_ms) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const std::uint64_t now = store.clock_now();
  // Both values are capped at the signed maximum, so the casts keep their value and the difference
  // cannot overflow. With now 10000 and max_age_ms 3000 the cutoff is 7000: touched 6999 is too
  // old, 7000 is not. An age above now gives a negative cutoff.
  const auto cutoff = static_cast<std::int64_t>(std::min(now, kMax)) -
                      static_cast<std::int64_t>(std::min(max_age_ms, kMax));

  QUARN_TRY(const auto candidates, read_candidates(store));
  QUARN_TRY(const auto usage, table_usage(store));
  // Includes pinned and protected records, so the total can stay over cap after every candidate is
  // gone.
  std::uint64_t total = usage.bytes;

  std::vector<EvictedRecord> evicted;
  for (const auto& c : candidates) {
    // Later candidates are at least as recent, so nothing after this one can qualify either. With
    // cap 100, total 150 and recent records of 30, 40 and 50 bytes, the total falls to 120, then
    // 80, and the third stays.
    if (total <= cap && c.touched >= cutoff) break;
    QUARN_TRY_STATUS(delete_record(store, c.tbl, c.key));
    const auto size = static_cast<std::uint64_t>(c.bytes);
    // Stops at 0, as an unsigned wrap would make the total huge and evict all remaining
    // candidates.
    total = total >= size ? total - size : 0;
    evicted.push_back({c.tbl, c.key});
  }
  return evicted;
}

// The key list is complete before the first deletion. An empty keep clears the table.
Status store_retain(RecordStore& store, std::string_view table,
                    const std::vector<std::string>& keep) {
  const std::unordered_set<std::string> kept(keep.begin(), keep.end());
  QUARN_TRY(const auto keys, list_keys(store, table, std::nullopt));
  for (const auto& key : keys) {
    if (kept.contains(key)) continue;
    QUARN_TRY_STATUS(delete_record(store, table, key));
  }
  return {};
}

Result<std::int64_t> store_set_pinned(RecordStore& store, std::string_view table,
                                      std::string_view prefix, bool pinned) {
  Statement stmt(store.conn(), kSetPinnedSql);
  stmt.bind_text(1, table).bind_text(2, prefix).bind_int64(3, pinned ? 1 : 0);
  return stmt.exec();
}

// Runs under the Stores lock. take_store also moves the generation on, so with_store does not put
// in a store it opened before this removal but opens it afresh.
Status store_delete_all(LockedStores& table, std::string_view account, const StoreFolder& folder) {
  // The connection must be closed before its files go.
  table.take_store(account).reset();
  const auto dir = folder.path();
  // The folder holding the account's is checked first: another user's is not even looked into.
  UniqueFd holder;
  if (!folder.sub.empty()) {
    QUARN_TRY(holder, open_own_dir(folder.root, folder.sub.parent_path(), OwnDir::kIfExists));
    if (!holder) return {};
  }
  // With sub "offline/a1" the holder is the offline folder and name is "a1", looked up in the
  // folder just checked; a bare root is looked up by its whole path.
  const int at = holder ? holder.get() : AT_FDCWD;
  const std::string name = holder ? dir.filename().string() : dir.string();
  struct stat st {};
  if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return fail(os_error_text(errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    // A link or file in the folder's place goes itself; nothing behind a link is touched.
    if (::unlinkat(at, name.c_str(), 0) != 0 && errno != ENOENT) return fail(os_error_text(errno));
    return {};
  }
  // Another user's folder, or theirs at blobs/, is never emptied (a link there goes itself).
  QUARN_TRY(const auto own, open_own_dir(folder.root, folder.sub, OwnDir::kIfExists));
  // The folder went away since the look above, which is the wanted result.
  if (!own) return {};
  struct stat blobs {};
  if (::fstatat(own.get(), "blobs", &blobs, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(blobs.st_mode) &&
      blobs.st_uid != ::geteuid()) {
    return fail("folder " + (dir / "blobs").string() + " not owned by this user");
  }
  // With ec a filesystem error comes back as a value; thrown inside Stores::locked, it would
  // poison the lock for every later command.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(os_error_text(ec.value()));
  return {};
}

// Keeps the order of eviction; with nothing evicted the page gets an empty array, not null.
OrderedJson evicted_to_json(const std::vector<EvictedRecord>& evicted) {
  OrderedJson out = OrderedJson::array();
  for (const auto& e : evicted) {
    OrderedJson item = OrderedJson::object();
    item["table"] = e.table;
    item["key"] = e.key;
    out.push_back(std::move(item));
  }
  return out;
}

OrderedJson usage_to_json(const StoreUsage& usage) {
  OrderedJson by_table = OrderedJson::object();
  for (const auto& [name, bytes] : usage.by_table) by_table[name] = bytes;
  OrderedJson out = OrderedJson::object();
  out["bytes"] = usage.bytes;
  out["by_table"] = std::move(by_table);
  return out;
}

}  // namespace quarn::offline
