#include "quarn/offline/record_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <limits>
#include <utility>

#include "quarn/base/crypto.h"
#include "statement.h"

namespace quarn::offline {

using detail::Statement;

const char* const kSchemaSql =
    "CREATE TABLE IF NOT EXISTS records (\n"
    "                tbl TEXT NOT NULL,\n"
    "                key TEXT NOT NULL,\n"
    "                value BLOB,\n"
    "                bytes INTEGER NOT NULL,\n"
    "                pinned INTEGER NOT NULL,\n"
    "                touched INTEGER NOT NULL,\n"
    "                PRIMARY KEY (tbl, key)\n"
    "            )";

namespace {

constexpr const char* kDeleteSql = "DELETE FROM records WHERE tbl = ?1 AND key = ?2";
constexpr const char* kListKeysSql =
    "SELECT key FROM records WHERE tbl = ?1 AND (?2 IS NULL OR substr(key, 1, length(?2)) = ?2)\n"
    "                 ORDER BY key";
constexpr int kBusyTimeoutMs = 5000;

}  // namespace

std::uint64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

RecordStore::RecordStore(std::filesystem::path dir, sqlite3* conn, Clock clock, FileOps* ops)
    : dir_(std::move(dir)), blobs_dir_(dir_ / "blobs"), conn_(conn), clock_(std::move(clock)), ops_(ops) {}

RecordStore::~RecordStore() {
  if (conn_ != nullptr) sqlite3_close(conn_);
}

RecordStore::RecordStore(RecordStore&& other) noexcept
    : dir_(std::move(other.dir_)),
      blobs_dir_(std::move(other.blobs_dir_)),
      conn_(std::exchange(other.conn_, nullptr)),
      clock_(std::move(other.clock_)),
      ops_(other.ops_) {}

RecordStore& RecordStore::operator=(RecordStore&& other) noexcept {
  if (this != &other) {
    if (conn_ != nullptr) sqlite3_close(conn_);
    dir_ = std::move(other.dir_);
    blobs_dir_ = std::move(other.blobs_dir_);
    conn_ = std::exchange(other.conn_, nullptr);
    clock_ = std::move(other.clock_);
    ops_ = other.ops_;
  }
  return *this;
}

std::int64_t RecordStore::touched_now() const {
  const std::uint64_t now = clock_();
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(now < kMax ? now : kMax);
}

Status create_private_dir(const std::filesystem::path& dir) { return create_dirs(dir, 0700); }

Result<int> open_private_file(const std::filesystem::path& path, bool truncate, FileOps& ops) {
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
  if (truncate) flags |= O_TRUNC;
  const int fd = ops.open(path.c_str(), flags, 0600);
  if (fd < 0) return fail(os_error_text(errno));
  return fd;
}

Result<RecordStore> open_store(const std::filesystem::path& dir, Clock clock, FileOps& ops) {
  QUARN_TRY_STATUS(create_private_dir(dir));
  const auto db_path = dir / "cache.sqlite";
  {
    QUARN_TRY(const int fd, open_private_file(db_path, false, ops));
    ops.close(fd);
  }

  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                    SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  int rc = sqlite3_open_v2(db_path.c_str(), &db, flags, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_busy_timeout(db, kBusyTimeoutMs);
  if (rc != SQLITE_OK) {
    std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return fail(std::move(message));
  }
  // From here the store owns the connection and closes it on every failure path.
  RecordStore store(dir, db, std::move(clock), &ops);

  {
    Statement wal(db, "PRAGMA journal_mode='WAL'");
    QUARN_TRY(const bool row, wal.step());
    if (!row) return fail("query returned no rows");
  }
  QUARN_TRY_STATUS(detail::exec_plain(db, "PRAGMA synchronous='NORMAL'"));
  QUARN_TRY_STATUS(detail::exec_plain(db, kSchemaSql));
  return store;
}

std::filesystem::path blob_path(const RecordStore& store, std::string_view table,
                                std::string_view key) {
  std::string joined;
  joined.reserve(table.size() + 1 + key.size());
  joined.append(table).append("/").append(key);
  // Joined as text: the same path as blobs_dir() / name without operator/'s component handling.
  std::string path = store.blobs_dir().native();
  path += '/';
  path += hex_encode(sha256(joined));
  return std::filesystem::path(std::move(path));
}

Result<bool> blobs_dir_ready(const RecordStore& store, bool create) {
  const auto& dir = store.blobs_dir();
  if (create) {
    QUARN_TRY_STATUS(create_private_dir(dir));
    if (auto own = check_own_dir(dir); !own) return fail("blobs folder refused: " + own.error());
    return true;
  }
  // Every small put asks this: one lstat answers both whether the folder is there and whether it is ours,
  // with check_own_dir's texts.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return fail("blobs folder refused: " + os_error_text(errno));
  }
  if (!S_ISDIR(st.st_mode)) return fail("blobs folder refused: not a folder");
  if (st.st_uid != ::geteuid()) return fail("blobs folder refused: not owned by this user");
  return true;
}

Status remove_blob(const std::filesystem::path& path, FileOps& ops) {
  if (ops.unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return fail(os_error_text(errno));
}

Status remove_blob_of(const RecordStore& store, std::string_view table, std::string_view key) {
  QUARN_TRY(const bool blobs, blobs_dir_ready(store, false));
  if (!blobs) return {};
  return remove_blob(blob_path(store, table, key), store.ops());
}

Status delete_record(RecordStore& store, std::string_view table, std::string_view key) {
  Statement stmt(store.conn(), kDeleteSql);
  stmt.bind_text(1, table).bind_text(2, key);
  QUARN_TRY_STATUS(stmt.exec());
  return remove_blob_of(store, table, key);
}

Result<std::vector<std::string>> list_keys(RecordStore& store, std::string_view table,
                                           const std::optional<std::string>& prefix) {
  Statement stmt(store.conn(), kListKeysSql);
  stmt.bind_text(1, table);
  if (prefix) {
    stmt.bind_text(2, *prefix);
  } else {
    stmt.bind_null(2);
  }
  std::vector<std::string> keys;
  for (;;) {
    QUARN_TRY(const bool row, stmt.step());
    if (!row) break;
    QUARN_TRY(auto key, stmt.column_text(0));
    keys.push_back(std::move(key));
  }
  return keys;
}

}  // namespace quarn::offline
