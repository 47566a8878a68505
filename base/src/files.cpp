#include "quarn/base/files.h"
#include "quarn/base/no_destructor.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace quarn {
namespace {

class SystemFileOps final : public FileOps {
 public:
  int open(const char* path, int flags, mode_t mode) override { return ::open(path, flags, mode); }
  ssize_t write(int fd, const void* data, size_t size) override { return ::write(fd, data, size); }
  int fsync(int fd) override { return ::fsync(fd); }
  int close(int fd) override { return ::close(fd); }
  int rename(const char* from, const char* to) override { return ::rename(from, to); }
  int unlink(const char* path) override { return ::unlink(path); }
};

// Opens with O_NONBLOCK so a FIFO or a device cannot hold the open, checks the type, then restores
// blocking reads. err is the failing call's errno, or 0 with an empty descriptor for a file that is not
// regular.
UniqueFd open_regular(const std::filesystem::path& path, FollowLinks follow, int& err) {
  err = 0;
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (follow == FollowLinks::kNo) flags |= O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) {
    // A link at the name, when links are not followed, is just another thing that is not a file.
    err = follow == FollowLinks::kNo && errno == ELOOP ? 0 : errno;
    return fd;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    err = errno;
    return UniqueFd();
  }
  if (!S_ISREG(st.st_mode)) return UniqueFd();
  const int status_flags = ::fcntl(fd.get(), F_GETFL);
  if (status_flags < 0 || ::fcntl(fd.get(), F_SETFL, status_flags & ~O_NONBLOCK) != 0) {
    err = errno;
    return UniqueFd();
  }
  return fd;
}

template <class Buffer>
Result<std::optional<Buffer>> read_to_end(int fd) {
  Buffer out;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return std::optional<Buffer>(std::move(out));
}

template <class Buffer>
Result<std::optional<Buffer>> read_into(const std::filesystem::path& path, FollowLinks follow) {
  QUARN_TRY(auto fd, open_regular_file_if_exists(path, follow));
  if (!fd) return std::optional<Buffer>();
  return read_to_end<Buffer>(fd->get());
}

// Makes the rename inside dir survive a crash.
Status sync_dir(const std::filesystem::path& dir, FileOps& ops) {
  const int fd = ops.open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return fail(os_error_text(errno));
  if (fsync_retrying(ops, fd) != 0) {
    const int err = errno;
    ops.close(fd);
    return fail(os_error_text(err));
  }
  if (ops.close(fd) != 0) return fail(os_error_text(errno));
  return {};
}

}  // namespace

int FileOps::fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }

int fsync_retrying(FileOps& ops, int fd) {
  int rc;
  do {
    rc = ops.fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

Result<UniqueFd> open_regular_file(const std::filesystem::path& path, FollowLinks follow) {
  int err = 0;
  UniqueFd fd = open_regular(path, follow, err);
  if (err != 0) return fail(os_error_text(err));
  if (!fd) return fail("not a regular file");
  return fd;
}

Result<std::optional<UniqueFd>> open_regular_file_if_exists(const std::filesystem::path& path,
                                                            FollowLinks follow) {
  int err = 0;
  UniqueFd fd = open_regular(path, follow, err);
  if (err == ENOENT) return std::optional<UniqueFd>();
  if (err != 0) return fail(os_error_text(err));
  if (!fd) return fail("not a regular file");
  return std::optional<UniqueFd>(std::move(fd));
}

Result<std::optional<std::string>> read_whole_file(const std::filesystem::path& path, FollowLinks follow) {
  return read_into<std::string>(path, follow);
}

Result<std::optional<Bytes>> read_whole_file_bytes(const std::filesystem::path& path, FollowLinks follow) {
  return read_into<Bytes>(path, follow);
}

Status create_dirs(const std::filesystem::path& dir, mode_t mode) {
  if (dir.empty()) return fail(os_error_text(ENOENT));
  std::filesystem::path current;
  for (const auto& part : dir) {
    current /= part;
    if (part == current.root_path() || part.empty()) continue;
    if (::mkdir(current.c_str(), mode) == 0) continue;
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return fail(os_error_text(err));
  }
  return {};
}

Status check_own_dir(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return fail(os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return fail("not a folder");
  if (st.st_uid != ::geteuid()) return fail("not owned by this user");
  return {};
}

namespace {

// Where a file opened without blocking turned out not to be one of ours to read or write: a link at
// the name (ELOOP under O_NOFOLLOW), a folder opened for writing (EISDIR), a FIFO without a reader for
// writing (ENXIO), a device that refuses the open without a peer.
bool refused_as_not_regular(int err) { return err == ELOOP || err == EISDIR || err == ENXIO || err == ENODEV; }

Result<UniqueFd> finish_own_file(UniqueFd fd) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  const int status_flags = ::fcntl(fd.get(), F_GETFL);
  if (status_flags < 0 || ::fcntl(fd.get(), F_SETFL, status_flags & ~O_NONBLOCK) != 0) {
    return fail(os_error_text(errno));
  }
  return fd;
}

constexpr int kOwnFileFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// A link the user (or root) made to a folder of the user's own is followed: data moved to another disk
// is a common set-up. Checked again on the folder opened, so a swap between the two looks gains
// nothing.
Result<UniqueFd> follow_own_link(int parent, const std::string& name, const std::filesystem::path& shown) {
  struct stat link {};
  if (::fstatat(parent, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0) return fail(os_error_text(errno));
  if (!S_ISLNK(link.st_mode)) return fail(shown.string() + " is not a folder");
  if (link.st_uid != ::geteuid() && link.st_uid != 0) {
    return fail("folder " + shown.string() + " not owned by this user");
  }
  UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    // Dangling, or reaching a file: nothing is made through a link.
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return fail(shown.string() + " is not a folder");
    return fail(os_error_text(errno));
  }
  return fd;
}

// One step down from parent: the folder `name`, made first when asked, checked and tightened.
Result<UniqueFd> own_dir_step(int parent, const std::string& name, const std::filesystem::path& shown,
                              OwnDir how) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd fd(::openat(parent, name.c_str(), kFlags));
  if (!fd && errno == ENOENT && how == OwnDir::kCreate) {
    if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error_text(errno));
    fd = UniqueFd(::openat(parent, name.c_str(), kFlags));
  }
  if (!fd) {
    if (errno == ENOENT && how == OwnDir::kIfExists) return UniqueFd();
    if (errno == ELOOP || errno == ENOTDIR) {
      QUARN_TRY(fd, follow_own_link(parent, name, shown));
    } else {
      return fail(os_error_text(errno));
    }
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(os_error_text(errno));
  if (st.st_uid != ::geteuid()) return fail("folder " + shown.string() + " not owned by this user");
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), st.st_mode & 0700) != 0) return fail(os_error_text(errno));
  return fd;
}

}  // namespace

Result<UniqueFd> open_own_dir(const std::filesystem::path& root, const std::filesystem::path& sub, OwnDir how) {
  const auto parent = root.parent_path();
  const auto root_name = root.filename();
  if (parent.empty() || root_name.empty() || root_name == "." || root_name == "..") {
    return fail(root.string() + " is not a folder");
  }
  if (how == OwnDir::kCreate) QUARN_TRY_STATUS(create_dirs(parent, 0700));
  UniqueFd current(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current) {
    if (errno == ENOENT && how == OwnDir::kIfExists) return UniqueFd();
    return fail(os_error_text(errno));
  }
  std::filesystem::path shown = root;
  QUARN_TRY(current, own_dir_step(current.get(), root_name.string(), shown, how));
  for (const auto& part : sub.relative_path()) {
    if (!current) return current;
    if (part.empty() || part == ".") continue;
    // Nothing below the app data folder is reached through "..".
    if (part == "..") return fail((shown / part).string() + " is not a folder");
    shown /= part;
    QUARN_TRY(current, own_dir_step(current.get(), part.string(), shown, how));
  }
  return current;
}

Status make_own_dir(const std::filesystem::path& root, const std::filesystem::path& sub) {
  QUARN_TRY(auto fd, open_own_dir(root, sub, OwnDir::kCreate));
  return {};
}

Result<UniqueFd> open_own_file(const std::filesystem::path& path, int flags, mode_t mode, FileOps& ops) {
  UniqueFd fd(ops.open(path.c_str(), flags | kOwnFileFlags, mode));
  if (!fd) {
    const int err = errno;
    if (refused_as_not_regular(err)) return fail("not a regular file");
    return fail(os_error_text(err));
  }
  return finish_own_file(std::move(fd));
}

Result<UniqueFd> open_own_file_at(int dir_fd, const std::string& name, int flags, mode_t mode) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return fail("not a regular file");
  }
  UniqueFd fd(::openat(dir_fd, name.c_str(), flags | kOwnFileFlags, mode));
  if (!fd) {
    const int err = errno;
    if (refused_as_not_regular(err)) return fail("not a regular file");
    return fail(os_error_text(err));
  }
  return finish_own_file(std::move(fd));
}

namespace {

template <class Buffer>
Result<std::optional<Buffer>> read_own_into(int dir_fd, const std::string& name) {
  auto file = open_own_file_at(dir_fd, name, O_RDONLY);
  if (!file) {
    if (file.error() == os_error_text(ENOENT)) return std::optional<Buffer>();
    return std::move(file).take_error();
  }
  return read_to_end<Buffer>(file->get());
}

}  // namespace

Result<std::optional<std::string>> read_own_file_at(int dir_fd, const std::string& name) {
  return read_own_into<std::string>(dir_fd, name);
}

Result<std::optional<Bytes>> read_own_file_bytes_at(int dir_fd, const std::string& name) {
  return read_own_into<Bytes>(dir_fd, name);
}

std::vector<std::string> names_in_folder(int dir_fd) {
  std::vector<std::string> names;
  // A copy of its own: readdir moves the descriptor it reads, and closedir closes it.
  const int copy = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return names;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return names;
  }
  ::rewinddir(dir);
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

FileOps& system_file_ops() {
  // A thread still writing while the process exits must not call into a destroyed object.
  static NoDestructor<SystemFileOps> ops;
  return *ops;
}

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

Status write_all_fd(int fd, std::string_view data, FileOps& ops, std::size_t* written) {
  std::size_t done = 0;
  Status status;
  while (done < data.size()) {
    ssize_t n = ops.write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      status = fail(os_error_text(errno));
      break;
    }
    if (n == 0) {
      status = fail("failed to write whole buffer");
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (written != nullptr) *written = done;
  return status;
}

std::size_t send_all(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Status write_file_atomic(const std::filesystem::path& target, std::string_view data,
                         const AtomicWriteOptions& options, FileOps& ops) {
  const auto parent = target.parent_path();
  if (parent.empty()) return fail("no parent");
  if (options.create_parents) QUARN_TRY_STATUS(create_dirs(parent, options.parent_mode));
  const auto temp = parent / options.temp_name;
  // A leftover temporary may carry another mode or owner, or be a link: never reuse it.
  if (!options.exclusive && ops.unlink(temp.c_str()) != 0 && errno != ENOENT) {
    return fail(errno == EISDIR ? std::string("not a regular file") : os_error_text(errno));
  }
  const int fd = ops.open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, options.mode);
  if (fd < 0) return fail(os_error_text(errno));
  auto give_up = [&](Error error, bool opened) -> Status {
    if (opened) ops.close(fd);
    if (options.remove_temp_on_failure) ops.unlink(temp.c_str());
    return error;
  };
  if (ops.fchmod(fd, options.mode) != 0) return give_up(fail(os_error_text(errno)), true);
  if (auto st = write_all_fd(fd, data, ops); !st) return give_up(std::move(st).take_error(), true);
  if (options.sync && fsync_retrying(ops, fd) != 0) return give_up(fail(os_error_text(errno)), true);
  if (ops.close(fd) != 0) return give_up(fail(os_error_text(errno)), false);
  if (ops.rename(temp.c_str(), target.c_str()) != 0) {
    // A folder at the target is not replaced: it is no file of ours.
    return give_up(fail(errno == EISDIR ? std::string("not a regular file") : os_error_text(errno)), false);
  }
  if (options.sync) return sync_dir(parent, ops);
  return {};
}

}  // namespace quarn
