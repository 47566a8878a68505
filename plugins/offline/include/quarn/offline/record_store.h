#pragma once
// The record store of one account: cache.sqlite plus a blobs/ folder for values over 1 MiB.
// A RecordStore is used by one thread at a time (the caller holds the Stores lock), so the
// connection is opened without SQLite's own mutex.
//
// The store's folders are the program's own: each is reached with base's open_own_dir from the app
// data folder down (another user's folder, or a link in a folder's place other than the user's own to
// a folder of the user's own, is refused and never read or written), and each file in them opens
// without blocking and without following a final link.
// The account folder is reached once, when the store opens, and the blobs folder once, when the store
// opens or when it is first made; the store keeps both descriptors, and every blob is read, written and
// removed relative to them, never by path again. SQLite alone opens its files by path.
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
  // dir_fd: the account folder as reached when the store opened.
  RecordStore(StoreFolder folder, UniqueFd dir_fd, sqlite3* conn, Clock clock, FileOps* ops);
  ~RecordStore();
  RecordStore(RecordStore&& other) noexcept;
  RecordStore& operator=(RecordStore&& other) noexcept;
  RecordStore(const RecordStore&) = delete;
  RecordStore& operator=(const RecordStore&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  const StoreFolder& folder() const { return folder_; }
  // dir()/blobs, for messages and tests: the store itself reaches it through blobs_fd().
  const std::filesystem::path& blobs_dir() const { return blobs_dir_; }
  // The blobs folder's descriptor, reached with open_own_dir the first time and kept (a link or another
  // user's folder there answers its error, and is looked at again next time). With OwnDir::kIfExists a
  // missing folder answers -1, settled by one look into the account folder. `live`: a kept folder that
  // has since been removed is let go and the one now at its place reached instead, for the uses that
  // read or write a blob; a removal needs no such check, as a removed folder holds nothing to remove.
  Result<int> blobs_fd(OwnDir how, bool live);
  sqlite3* conn() const { return conn_; }
  // The clock reading to store as `touched`: capped at the largest signed 64-bit value.
  std::int64_t touched_now() const;
  std::uint64_t clock_now() const { return clock_(); }
  FileOps& ops() const { return *ops_; }

 private:
  StoreFolder folder_;
  std::filesystem::path dir_;
  std::filesystem::path blobs_dir_;
  UniqueFd dir_fd_;
  UniqueFd blobs_fd_;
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
// without links. The store keeps the account folder's descriptor, and the blobs folder's when there is
// one (one that cannot be used does not stop the opening: the blob commands answer its error).
Result<RecordStore> open_store(const StoreFolder& folder, Clock clock = now_ms,
                               FileOps& ops = system_file_ops());

// The blob file's name: the hex sha256 of table "/" key. Never fails.
std::string blob_name(std::string_view table, std::string_view key);
// <dir>/blobs/<blob_name>. Never fails.
std::filesystem::path blob_path(const RecordStore& store, std::string_view table,
                                std::string_view key);
// Removes a file; a missing file is success.
Status remove_blob(const std::filesystem::path& path, FileOps& ops = system_file_ops());
// Removes the record's blob file from the store's blobs folder (RecordStore::blobs_fd), if there is
// that folder and the file.
Status remove_blob_of(RecordStore& store, std::string_view table, std::string_view key);
// Deletes the row, then always removes the blob file of that name.
Status delete_record(RecordStore& store, std::string_view table, std::string_view key);
// Keys of a table in byte order; with a prefix only those starting with it (case-sensitive).
Result<std::vector<std::string>> list_keys(RecordStore& store, std::string_view table,
                                           const std::optional<std::string>& prefix);

}  // namespace quarn::offline
