#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>

#include "quarn/offline/store_ops.h"
#include "statement.h"

namespace quarn::offline {

using detail::Statement;

namespace {

constexpr const char* kReadSql = "SELECT value, bytes FROM records WHERE tbl = ?1 AND key = ?2";
constexpr const char* kTouchSql = "UPDATE records SET touched = ?3 WHERE tbl = ?1 AND key = ?2";
constexpr const char* kWriteSql =
    "INSERT OR REPLACE INTO records (tbl, key, value, bytes, pinned, touched)\n"
    "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

Status write_row(RecordStore& store, std::string_view table, std::string_view key,
                 const Bytes* value, std::size_t length, bool pinned) {
  const std::int64_t touched = store.touched_now();
  Statement stmt(store.conn(), kWriteSql);
  stmt.bind_text(1, table).bind_text(2, key);
  if (value != nullptr) {
    stmt.bind_blob(3, *value);
  } else {
    stmt.bind_null(3);
  }
  stmt.bind_int64(4, static_cast<std::int64_t>(length))
      .bind_int64(5, pinned ? 1 : 0)
      .bind_int64(6, touched);
  QUARN_TRY_STATUS(stmt.exec());
  return {};
}

// A folder where a blob or its temporary should be is no file of ours.
std::string file_error(int err) { return err == EISDIR ? std::string("not a regular file") : os_error_text(err); }

// Writes a blob in the folder blobs_fd: a fresh "<name>.tmp" (a leftover one, which may carry another
// mode or be a link, is removed first; never followed), synced, renamed over the name, then the folder
// synced. A failure keeps the temporary; the next large put of the record replaces it.
Status write_blob(int blobs_fd, const std::string& name, std::string_view data, FileOps& ops) {
  const std::string temp = name + ".tmp";
  if (::unlinkat(blobs_fd, temp.c_str(), 0) != 0 && errno != ENOENT) return fail(file_error(errno));
  QUARN_TRY(auto opened, open_own_file_at(blobs_fd, temp, O_WRONLY | O_CREAT | O_EXCL, 0600));
  const int fd = opened.release();
  Status written;
  if (ops.fchmod(fd, 0600) != 0) {
    written = fail(os_error_text(errno));
  } else if (written = write_all_fd(fd, data, ops); written && fsync_retrying(ops, fd) != 0) {
    written = fail(os_error_text(errno));
  }
  if (ops.close(fd) != 0 && written) written = fail(os_error_text(errno));
  QUARN_TRY_STATUS(written);
  if (::renameat(blobs_fd, temp.c_str(), blobs_fd, name.c_str()) != 0) return fail(file_error(errno));
  if (fsync_retrying(ops, blobs_fd) != 0) return fail(os_error_text(errno));
  return {};
}

}  // namespace

Result<std::optional<Bytes>> store_get(RecordStore& store, std::string_view table,
                                       std::string_view key) {
  std::optional<Bytes> in_row;
  std::int64_t bytes = 0;
  {
    Statement read(store.conn(), kReadSql);
    read.bind_text(1, table).bind_text(2, key);
    QUARN_TRY(const bool row, read.step());
    if (!row) return std::optional<Bytes>();
    if (read.column_type(0) != SQLITE_NULL) in_row = read.column_bytes(0);
    QUARN_TRY(bytes, read.column_int64(1));
  }

  Bytes value;
  if (in_row) {
    value = std::move(*in_row);
  } else {
    // Blob files are ours: a link at their place (or at the blobs folder) is refused, never served.
    std::optional<Bytes> file;
    QUARN_TRY(const int blobs, store.blobs_fd(OwnDir::kIfExists, true));
    if (blobs >= 0) {
      QUARN_TRY(file, read_own_file_bytes_at(blobs, blob_name(table, key)));
    }
    if (!file || bytes < 0 || file->size() != static_cast<std::uint64_t>(bytes)) {
      // The row points at a file that is gone or not the value it describes: drop the record.
      QUARN_TRY_STATUS(delete_record(store, table, key));
      return std::optional<Bytes>();
    }
    value = std::move(*file);
  }

  Statement touch(store.conn(), kTouchSql);
  touch.bind_text(1, table).bind_text(2, key).bind_int64(3, store.touched_now());
  QUARN_TRY_STATUS(touch.exec());
  return std::optional<Bytes>(std::move(value));
}

Status store_put(RecordStore& store, std::string_view table, std::string_view key,
                 const Bytes& value, bool pinned) {
  if (value.size() <= kMaxInlineBytes) {
    // Blob first: a blob that cannot be removed must not end up beside a row that holds the value,
    // so the put fails before the row changes.
    QUARN_TRY_STATUS(remove_blob_of(store, table, key));
    return write_row(store, table, key, &value, value.size(), pinned);
  }

  QUARN_TRY(const int blobs, store.blobs_fd(OwnDir::kCreate, true));
  const std::string_view data(reinterpret_cast<const char*>(value.data()), value.size());
  QUARN_TRY_STATUS(write_blob(blobs, blob_name(table, key), data, store.ops()));
  return write_row(store, table, key, nullptr, value.size(), pinned);
}

Status store_delete(RecordStore& store, std::string_view table, std::string_view key) {
  return delete_record(store, table, key);
}

Result<std::vector<std::string>> store_keys(RecordStore& store, std::string_view table,
                                            const std::optional<std::string>& prefix) {
  return list_keys(store, table, prefix);
}

}  // namespace quarn::offline
