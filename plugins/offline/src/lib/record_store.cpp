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

// A descriptor from FileOps, closed through it.
struct ClosedBy {
  ClosedBy(int fd_in, FileOps& ops_in) : fd(fd_in), ops(ops_in) {}
  ~ClosedBy() { ops.close(fd); }
  ClosedBy(const ClosedBy&) = delete;
  ClosedBy& operator=(const ClosedBy&) = delete;
  int fd;
  FileOps& ops;
};

Result<struct stat> stat_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(os_error_text(errno));
  return st;
}

// What is at name in dir_fd (AT_FDCWD: the path), the last link not followed.
Result<struct stat> lstat_at(int dir_fd, const char* name) {
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(os_error_text(errno));
  return st;
}

// The same file or folder reached two ways: nothing was swapped in between.
Status unmoved(const struct stat& a, const struct stat& b) {
  if (a.st_dev == b.st_dev && a.st_ino == b.st_ino) return {};
  return fail("the store folder changed while it was opened");
}

// SQLite opens these itself, blocking and following links: anything but a regular file is refused
// before it looks.
Status check_companion(int dir_fd, const char* name) {
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Status{} : Status(fail(os_error_text(errno)));
  }
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  return {};
}

}  // namespace

std::uint64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

RecordStore::RecordStore(StoreFolder folder, UniqueFd dir_fd, sqlite3* conn, Clock clock, FileOps* ops)
    : folder_(std::move(folder)),
      dir_(folder_.path()),
      blobs_dir_(dir_ / "blobs"),
      dir_fd_(std::move(dir_fd)),
      conn_(conn),
      clock_(std::move(clock)),
      ops_(ops) {}

RecordStore::~RecordStore() {
  if (conn_ != nullptr) sqlite3_close(conn_);
}

RecordStore::RecordStore(RecordStore&& other) noexcept
    : folder_(std::move(other.folder_)),
      dir_(std::move(other.dir_)),
      blobs_dir_(std::move(other.blobs_dir_)),
      dir_fd_(std::move(other.dir_fd_)),
      blobs_fd_(std::move(other.blobs_fd_)),
      conn_(std::exchange(other.conn_, nullptr)),
      clock_(std::move(other.clock_)),
      ops_(other.ops_) {}

RecordStore& RecordStore::operator=(RecordStore&& other) noexcept {
  if (this != &other) {
    if (conn_ != nullptr) sqlite3_close(conn_);
    folder_ = std::move(other.folder_);
    dir_ = std::move(other.dir_);
    blobs_dir_ = std::move(other.blobs_dir_);
    dir_fd_ = std::move(other.dir_fd_);
    blobs_fd_ = std::move(other.blobs_fd_);
    conn_ = std::exchange(other.conn_, nullptr);
    clock_ = std::move(other.clock_);
    ops_ = other.ops_;
  }
  return *this;
}

Result<int> RecordStore::blobs_fd(OwnDir how, bool live) {
  if (blobs_fd_) {
    if (!live) return blobs_fd_.get();
    QUARN_TRY(const auto held, stat_of(blobs_fd_.get()));
    if (held.st_nlink > 0) return blobs_fd_.get();
    // Removed behind the store's back: blobs go to the folder at its place now.
    blobs_fd_.reset();
  }
  if (how == OwnDir::kIfExists) {
    // The common case of a store that never held a large value costs this one look.
    struct stat st {};
    if (::fstatat(dir_fd_.get(), "blobs", &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return -1;
      return fail(os_error_text(errno));
    }
  }
  QUARN_TRY(auto fd, open_own_dir(folder_.root, folder_.sub / "blobs", how));
  if (!fd) return -1;
  blobs_fd_ = std::move(fd);
  return blobs_fd_.get();
}

std::int64_t RecordStore::touched_now() const {
  const std::uint64_t now = clock_();
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(now < kMax ? now : kMax);
}

Result<int> open_private_file(const std::filesystem::path& path, bool truncate, FileOps& ops) {
  int flags = O_WRONLY | O_CREAT;
  if (truncate) flags |= O_TRUNC;
  QUARN_TRY(auto fd, open_own_file(path, flags, 0600, ops));
  return fd.release();
}

Result<RecordStore> open_store(const StoreFolder& folder, Clock clock, FileOps& ops) {
  QUARN_TRY(auto dir_fd, open_own_dir(folder.root, folder.sub, OwnDir::kCreate));
  const auto dir = folder.path();
  for (const char* companion : {"cache.sqlite-wal", "cache.sqlite-shm", "cache.sqlite-journal"}) {
    QUARN_TRY_STATUS(check_companion(dir_fd.get(), companion));
  }
  const auto db_path = dir / "cache.sqlite";
  struct stat db_stat {};
  {
    QUARN_TRY(const int raw_fd, open_private_file(db_path, false, ops));
    // Closed before SQLite opens the file: closing any descriptor of it would drop SQLite's locks.
    ClosedBy db_file(raw_fd, ops);
    QUARN_TRY(db_stat, stat_of(db_file.fd));
    QUARN_TRY(const auto named, lstat_at(dir_fd.get(), "cache.sqlite"));
    QUARN_TRY_STATUS(unmoved(db_stat, named));
  }

  // SQLite's no-follow open refuses a link anywhere in the path (a linked home folder among them),
  // so it is given the folder's path without links, checked to be the folder just reached.
  std::error_code ec;
  const auto real_dir = std::filesystem::canonical(dir, ec);
  if (ec) return fail(os_error_text(ec.value()));
  QUARN_TRY(const auto dir_stat, stat_of(dir_fd.get()));
  QUARN_TRY(const auto real_dir_stat, lstat_at(AT_FDCWD, real_dir.c_str()));
  QUARN_TRY_STATUS(unmoved(dir_stat, real_dir_stat));
  const auto real_db = real_dir / "cache.sqlite";

  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
                    SQLITE_OPEN_EXRESCODE | SQLITE_OPEN_NOFOLLOW;
  int rc = sqlite3_open_v2(real_db.c_str(), &db, flags, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_busy_timeout(db, kBusyTimeoutMs);
  if (rc != SQLITE_OK) {
    std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return fail(std::move(message));
  }
  // From here the store owns the connection and closes it on every failure path.
  RecordStore store(folder, std::move(dir_fd), db, std::move(clock), &ops);
  // The file SQLite opened must still be the one made in the checked folder.
  QUARN_TRY(const auto opened_stat, lstat_at(AT_FDCWD, real_db.c_str()));
  QUARN_TRY_STATUS(unmoved(db_stat, opened_stat));
  // A blobs folder already there is reached now. One that cannot be used (a link, another user's)
  // fails the blob commands with its error when they come, not the whole store.
  (void)store.blobs_fd(OwnDir::kIfExists, false);

  {
    Statement wal(db, "PRAGMA journal_mode='WAL'");
    QUARN_TRY(const bool row, wal.step());
    if (!row) return fail("query returned no rows");
  }
  QUARN_TRY_STATUS(detail::exec_plain(db, "PRAGMA synchronous='NORMAL'"));
  QUARN_TRY_STATUS(detail::exec_plain(db, kSchemaSql));
  return store;
}

std::string blob_name(std::string_view table, std::string_view key) {
  std::string joined;
  joined.reserve(table.size() + 1 + key.size());
  joined.append(table).append("/").append(key);
  return hex_encode(sha256(joined));
}

std::filesystem::path blob_path(const RecordStore& store, std::string_view table,
                                std::string_view key) {
  return store.blobs_dir() / blob_name(table, key);
}

Status remove_blob(const std::filesystem::path& path, FileOps& ops) {
  if (ops.unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return fail(os_error_text(errno));
}

Status remove_blob_of(RecordStore& store, std::string_view table, std::string_view key) {
  // Every small put and every deletion asks: without a blobs folder that costs one look, with one a
  // single unlinkat in the folder the store keeps.
  QUARN_TRY(const int blobs, store.blobs_fd(OwnDir::kIfExists, false));
  if (blobs < 0) return {};
  if (::unlinkat(blobs, blob_name(table, key).c_str(), 0) == 0 || errno == ENOENT) return {};
  return fail(os_error_text(errno));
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
