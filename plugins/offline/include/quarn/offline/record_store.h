#pragma once
// The record store of one account: cache.sqlite plus a blobs/ folder for values over 1 MiB.
// A RecordStore is used by one thread at a time (the caller holds the Stores lock), so the
// connection is opened without SQLite's own mutex.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/base/base64url.h"
#include "quarn/base/files.h"
#include "quarn/base/result.h"

struct sqlite3;

namespace quarn::offline {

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
  RecordStore(std::filesystem::path dir, sqlite3* conn, Clock clock, FileOps* ops);
  ~RecordStore();
  RecordStore(RecordStore&& other) noexcept;
  RecordStore& operator=(RecordStore&& other) noexcept;
  RecordStore(const RecordStore&) = delete;
  RecordStore& operator=(const RecordStore&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  // dir()/blobs, built once: every small put looks there.
  const std::filesystem::path& blobs_dir() const { return blobs_dir_; }
  sqlite3* conn() const { return conn_; }
  // The clock reading to store as `touched`: capped at the largest signed 64-bit value.
  std::int64_t touched_now() const;
  std::uint64_t clock_now() const { return clock_(); }
  FileOps& ops() const { return *ops_; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path blobs_dir_;
  sqlite3* conn_ = nullptr;
  Clock clock_;
  FileOps* ops_;
};

// Creates the folder and any missing parents with mode 0700 (base's create_dirs); an existing folder
// keeps its mode.
Status create_private_dir(const std::filesystem::path& dir);

// Opens for writing, creating with mode 0600. Never follows a link at the final component and the
// descriptor is close-on-exec. The caller owns the returned descriptor.
Result<int> open_private_file(const std::filesystem::path& path, bool truncate,
                              FileOps& ops = system_file_ops());

// Creates the folder and an empty cache.sqlite (0600) if missing, opens it (WAL, synchronous NORMAL,
// busy timeout 5000 ms) and makes sure the records table exists.
Result<RecordStore> open_store(const std::filesystem::path& dir, Clock clock = now_ms,
                               FileOps& ops = system_file_ops());

// <dir>/blobs/<hex sha256 of table "/" key>. Never fails.
std::filesystem::path blob_path(const RecordStore& store, std::string_view table,
                                std::string_view key);
// Whether <dir>/blobs exists, once checked to be a real folder of this user: a link planted there
// would send blob reads, writes and removals elsewhere, so it is refused ("blobs folder refused:
// not a folder"). create: make it first (mode 0700).
Result<bool> blobs_dir_ready(const RecordStore& store, bool create);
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
