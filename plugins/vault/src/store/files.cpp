#include "quarn/vault/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "quarn/base/account.h"

namespace quarn::vault {
namespace {

constexpr std::size_t kReadBuffer = 8192;

// The vault's files are written by the vault itself, never as links: a link at their place is refused
// rather than followed out of the account folder.
constexpr FollowLinks kOwnFiles = FollowLinks::kNo;

// A line holding nothing but JSON whitespace is no value; it is dropped without asking the parser.
bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

Result<fs::path> vault_account_dir(const fs::path& base, std::string_view account) {
  QUARN_TRY_STATUS(check_account(account));
  return base / std::string(account);
}

Result<UniqueFd> open_vault_base(const fs::path& base, OwnDir how) {
  return open_own_dir(base.parent_path(), base.filename(), how);
}

Result<fs::path> own_account_dir(const fs::path& base, std::string_view account, OwnDir how) {
  QUARN_TRY(auto dir, vault_account_dir(base, account));
  QUARN_TRY_STATUS(open_own_dir(base.parent_path(), base.filename() / std::string(account), how));
  return dir;
}

Result<std::optional<Json>> read_json_file(const fs::path& path) {
  QUARN_TRY(auto text, read_whole_file(path, kOwnFiles));
  if (!text) return std::optional<Json>();
  QUARN_TRY(auto value, parse_json(*text));
  return std::optional<Json>(std::move(value));
}

Result<std::optional<Json>> read_identity(const fs::path& account_dir) {
  return read_json_file(account_dir / kIdentityFile);
}

Result<std::optional<Json>> read_device_file(const fs::path& account_dir) {
  return read_json_file(account_dir / kDeviceFile);
}

std::optional<Json> identity_id(const std::optional<Json>& identity) {
  if (!identity || !identity->is_object()) return std::nullopt;
  auto it = identity->find("id");
  if (it == identity->end()) return std::nullopt;
  return *it;
}

Result<std::vector<std::string>> read_peers(const fs::path& account_dir) {
  QUARN_TRY(auto value, read_json_file(account_dir / kPeersFile));
  std::vector<std::string> peers;
  if (!value || !value->is_array()) return peers;
  for (const auto& entry : *value) {
    if (!entry.is_string()) return std::vector<std::string>();
    peers.push_back(entry.get<std::string>());
  }
  return peers;
}

Result<std::vector<Json>> read_records(const fs::path& account_dir) {
  QUARN_TRY(auto file, open_regular_file_if_exists(account_dir / kRecordsFile, kOwnFiles));
  if (!file) return std::vector<Json>();
  const int fd = file->get();
  std::vector<Json> records;
  std::string line;
  bool too_long = false;  // the current line passed the limit; skip to its newline
  auto finish_line = [&] {
    if (!too_long && !is_blank(line)) {
      auto value = parse_json(line);
      if (value) records.push_back(std::move(*value));
    }
    line.clear();
    too_long = false;
  };
  char buf[kReadBuffer];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      if (!too_long) {
        if (line.size() + piece.size() > kMaxRecordLine) {
          too_long = true;
          line.clear();
        } else {
          line.append(piece);
        }
      }
      if (nl == std::string_view::npos) break;
      finish_line();
      chunk.remove_prefix(nl + 1);
    }
  }
  // A last line without a newline is still a line; an empty tail is not one.
  if (!line.empty() || too_long) finish_line();
  return records;
}

std::string json_to_bytes(const Json& value) { return to_compact_json(value); }

fs::path temp_path_for(const fs::path& path) {
  fs::path temp = path;
  temp.replace_extension("tmp");
  return temp;
}

Status write_json_atomic(const fs::path& path, const Json& value, FileOps& ops) {
  if (path.parent_path().empty()) return fail("no parent");
  AtomicWriteOptions options;
  options.temp_name = temp_path_for(path).filename().string();
  options.mode = 0600;
  // The folder comes from the checked walk: making it here would follow links and take another
  // user's folders.
  options.create_parents = false;
  options.remove_temp_on_failure = false;
  return write_file_atomic(path, json_to_bytes(value), options, ops);
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::move(other.fd_);
    ops_ = other.ops_;
  }
  return *this;
}

Status FileHandle::close() {
  if (!fd_) return {};
  if (ops_->close(fd_.release()) != 0) return fail(os_error_text(errno));
  return {};
}

void FileHandle::reset() {
  if (fd_) ops_->close(fd_.release());
}

Result<FileHandle> open_for_write(const fs::path& path, bool append, FileOps& ops, mode_t mode) {
  // Truncated only once it is known to be a regular file, so nothing else is ever emptied.
  QUARN_TRY(auto fd, open_own_file(path, O_WRONLY | O_CREAT | (append ? O_APPEND : 0), mode, ops));
  FileHandle file(fd.release(), ops);
  if (!append && ::ftruncate(file.fd(), 0) != 0) return fail(os_error_text(errno));
  return file;
}

}  // namespace quarn::vault
