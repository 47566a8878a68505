#include "quarn/base/files.h"

#include <fcntl.h>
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

template <class Buffer>
int read_into(const std::filesystem::path& path, Buffer& out) {
  out.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buf[1 << 16];
  int err = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return err;
}

}  // namespace

Result<UniqueFd> open_regular_file(const std::filesystem::path& path, FollowLinks follow) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (follow == FollowLinks::kNo) flags |= O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) return fail(os_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  const int status_flags = ::fcntl(fd.get(), F_GETFL);
  if (status_flags < 0 || ::fcntl(fd.get(), F_SETFL, status_flags & ~O_NONBLOCK) != 0) {
    return fail(os_error_text(errno));
  }
  return fd;
}

int read_whole_file(const std::filesystem::path& path, std::string& out) { return read_into(path, out); }
int read_whole_file(const std::filesystem::path& path, Bytes& out) { return read_into(path, out); }

FileOps& system_file_ops() {
  static SystemFileOps ops;
  return ops;
}

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

Status write_all_fd(int fd, std::string_view data, FileOps& ops) {
  while (!data.empty()) {
    ssize_t n = ops.write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) return fail("failed to write whole buffer");
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status write_file_atomic(const std::filesystem::path& target, std::string_view data,
                         const AtomicWriteOptions& options, FileOps& ops) {
  const auto parent = target.parent_path();
  if (parent.empty()) return fail("no parent");
  if (options.create_parents) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail(os_error_text(ec.value()));
  }
  const auto temp = parent / options.temp_name;
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (options.exclusive ? O_EXCL : O_TRUNC);
  int fd = ops.open(temp.c_str(), flags, options.mode);
  if (fd < 0) return fail(os_error_text(errno));
  auto give_up = [&](int err, bool opened) -> Status {
    if (opened) ops.close(fd);
    if (options.remove_temp_on_failure) ops.unlink(temp.c_str());
    return fail(os_error_text(err));
  };
  if (auto st = write_all_fd(fd, data, ops); !st) {
    ops.close(fd);
    if (options.remove_temp_on_failure) ops.unlink(temp.c_str());
    return st;
  }
  if (options.sync) {
    int rc;
    do {
      rc = ops.fsync(fd);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return give_up(errno, true);
  }
  if (ops.close(fd) != 0) return give_up(errno, false);
  if (ops.rename(temp.c_str(), target.c_str()) != 0) return give_up(errno, false);
  return {};
}

}  // namespace quarn
