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

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// unlinkat, where a name already gone is no error.
Status remove_entry(int dir_fd, const std::string& name, int flags) {
  if (::unlinkat(dir_fd, name.c_str(), flags) != 0 && errno != ENOENT) return fail(os_error_text(errno));
  return {};
}

// Empties the open folder, folders below it included, one level at a time relative to its parent's
// descriptor: a link is removed as itself and nothing is reached through one. Without recursion, so a
// deep tree cannot exhaust the stack.
Status remove_folder_contents(UniqueFd top) {
  struct Level {
    UniqueFd fd;
    std::vector<std::string> names;  // still to remove
    std::string name;                // its name in the level above
  };
  std::vector<Level> levels;
  auto names = names_in_folder(top.get());
  levels.push_back(Level{std::move(top), std::move(names), {}});
  while (!levels.empty()) {
    if (levels.back().names.empty()) {
      std::string done = std::move(levels.back().name);
      levels.pop_back();
      if (!levels.empty()) QUARN_TRY_STATUS(remove_entry(levels.back().fd.get(), done, AT_REMOVEDIR));
      continue;
    }
    const int parent = levels.back().fd.get();
    std::string name = std::move(levels.back().names.back());
    levels.back().names.pop_back();
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return fail(os_error_text(errno));
    }
    if (!S_ISDIR(st.st_mode)) {
      QUARN_TRY_STATUS(remove_entry(parent, name, 0));
      continue;
    }
    UniqueFd sub(::openat(parent, name.c_str(), kFolderFlags));
    if (!sub) {
      if (errno == ENOENT) continue;
      return fail(os_error_text(errno));
    }
    auto below = names_in_folder(sub.get());
    levels.push_back(Level{std::move(sub), std::move(below), std::move(name)});
  }
  return {};
}

// A missing account folder is made through the checked walk. One that is there was resolved by the
// caller and is not climbed again: the walk starts two folders up, which for a folder outside the app
// data folder's layout is nothing of ours to check or tighten.
Status make_missing_account_dir(const fs::path& dir) {
  UniqueFd there(::open(dir.c_str(), kFolderFlags));
  if (there || errno != ENOENT) return {};
  QUARN_TRY_STATUS(own_account_dir(dir.parent_path(), dir.filename().string(), OwnDir::kCreate));
  return {};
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

Status remove_account_dir(const fs::path& base, const std::string& account) {
  const fs::path shown = base / account;
  QUARN_TRY(auto base_fd, open_vault_base(base, OwnDir::kIfExists));
  if (!base_fd) return {};
  struct stat st {};
  if (::fstatat(base_fd.get(), account.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return fail(os_error_text(errno));
  }
  // The link goes, never what it reaches.
  if (S_ISLNK(st.st_mode)) return remove_entry(base_fd.get(), account, 0);
  if (!S_ISDIR(st.st_mode)) return fail(shown.string() + " is not a folder");
  UniqueFd dir(::openat(base_fd.get(), account.c_str(), kFolderFlags));
  if (!dir) {
    if (errno == ENOENT) return {};
    if (errno == ELOOP || errno == ENOTDIR) return fail(shown.string() + " is not a folder");
    return fail(os_error_text(errno));
  }
  if (::fstat(dir.get(), &st) != 0) return fail(os_error_text(errno));
  if (st.st_uid != ::geteuid()) return fail("folder " + shown.string() + " not owned by this user");
  QUARN_TRY_STATUS(remove_folder_contents(std::move(dir)));
  return remove_entry(base_fd.get(), account, AT_REMOVEDIR);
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
  QUARN_TRY_STATUS(make_missing_account_dir(path.parent_path()));
  AtomicWriteOptions options;
  options.temp_name = temp_path_for(path).filename().string();
  options.mode = 0600;
  // Folders are made only by the checked walk above: base's maker would follow links and take
  // another user's folders.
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
