#pragma once
// The record store of one account: cache.sqlite plus a blobs/ folder for values over 1 MiB.
// A RecordStore is used by one thread at a time (the caller holds the Stores lock), so the
// connection is opened without SQLite's own mutex.
//
// The store's folders are the program's own: each is reached with base's open_own_dir from the app
// data folder down (another user's folder, or a link in a folder's place other than the user's own to
// a folder of the user's own, is refused and never read or written), and each file in them opens
// without blocking and without following a final link.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarn/base/base64url.h"
#include "quarn/base/files.h"
#include "quarn/base/result.h"

struct sqlite3;

namespace quarn::offline {

// Where a store lives: the folder root / sub, where root (the app data folder) and every folder below
// it must be the user's own. A folder given alone is its own root.
struct StoreFolder {
  StoreFolder(std::filesystem::path dir) : root(std::move(dir)) {}  // NOLINT: a bare folder is a root
  StoreFolder(std::filesystem::path root_dir, std::filesystem::path sub_dir)
      : root(std::move(root_dir)), sub(std::move(sub_dir)) {}
  std::filesystem::path path() const { return sub.empty() ? root : root / sub; }

  std::filesystem::path root;
  std::filesystem::path sub;
};

// Values of at most this many bytes live in their row; larger ones in a blob file.
inline constexpr std::size_t kMaxInlineBytes = 1024 * 1024;

// Milliseconds since the Unix epoch.
using Clock = std::function<std::uint64_t()>;

// The system's real-time clock in milliseconds; 0 when it reads before the epoch.
std::uint64_t now_ms();

// The schema statement, byte for byte as stored in sqlite_master.
extern const char* const kSchemaSql;

class RecordStore {
 public:
  RecordStore(StoreFolder folder, sqlite3* conn, Clock clock, FileOps* ops);
  ~RecordStore();
  RecordStore(RecordStore&& other) noexcept;
  RecordStore& operator=(RecordStore&& other) noexcept;
  RecordStore(const RecordStore&) = delete;
  RecordStore& operator=(const RecordStore&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  const StoreFolder& folder() const { return folder_; }
  // dir()/blobs, built once: every small put looks there.
  const std::filesystem::path& blobs_dir() const { return blobs_dir_; }
  sqlite3* conn() const { return conn_; }
  // The clock reading to store as `touched`: capped at the largest signed 64-bit value.
  std::int64_t touched_now() const;
  std::uint64_t clock_now() const { return clock_(); }
  FileOps& ops() const { return *ops_; }

 private:
  StoreFolder folder_;
  std::filesystem::path dir_;
  std::filesystem::path blobs_dir_;
  sqlite3* conn_ = nullptr;
  Clock clock_;
  FileOps* ops_;
};

// Opens for writing, creating with mode 0600, through base's open_own_file: never follows a link at
// the final component, never blocks (a FIFO with or without a reader, a device), close-on-exec;
// anything but a regular file answers "not a regular file". The caller owns the returned descriptor.
Result<int> open_private_file(const std::filesystem::path& path, bool truncate,
                              FileOps& ops = system_file_ops());

// Makes the folder (0700, with open_own_dir: another user's folder, or a link in the place of one that
// open_own_dir does not follow, answers its error; ours with loose modes is tightened) and an empty cache.sqlite (0600) if missing,
// opens it (WAL, synchronous NORMAL, busy timeout 5000 ms) and makes sure the records table exists.
// cache.sqlite and the companions SQLite opens by name (-wal, -shm, -journal) must be regular files
// ("not a regular file"); SQLite opens the database without following links, by the folder's path
// without links.
Result<RecordStore> open_store(const StoreFolder& folder, Clock clock = now_ms,
                               FileOps& ops = system_file_ops());

// <dir>/blobs/<hex sha256 of table "/" key>. Never fails.
std::filesystem::path blob_path(const RecordStore& store, std::string_view table,
                                std::string_view key);
// <dir>/blobs reached with open_own_dir from the store's root: a link another user planted there would
// send blob reads, writes and removals elsewhere, so it is refused ("folder <path> not owned by this
// user"), as is another user's folder or a file there ("<path> is not a folder"). OwnDir::kCreate makes it (mode 0700); with OwnDir::kIfExists a missing folder is an
// empty descriptor.
Result<UniqueFd> open_blobs_dir(const RecordStore& store, OwnDir how);
// Removes a file; a missing file is success.
Status remove_blob(const std::filesystem::path& path, FileOps& ops = system_file_ops());
// Removes the record's blob file, if there is a blobs folder (checked as above) and the file.
Status remove_blob_of(const RecordStore& store, std::string_view table, std::string_view key);
// Deletes the row, then always removes the blob file of that name.
Status delete_record(RecordStore& store, std::string_view table, std::string_view key);
// Keys of a table in byte order; with a prefix only those starting with it (case-sensitive).
Result<std::vector<std::string>> list_keys(RecordStore& store, std::string_view table,
                                           const std::optional<std::string>& prefix);

}  // namespace quarn::offline
