#include "quarn/shell/states.h"

#include <unistd.h>

#include <cerrno>

#include "quarn/base/files.h"

namespace quarn::shell {

OpenExport::OpenExport(int fd, std::filesystem::path path, std::optional<std::filesystem::path> target)
    : fd_(fd), path_(std::move(path)), target_(target ? std::move(*target) : path_) {
  buffer_.reserve(kExportBufferSize);
}

OpenExport::OpenExport(OpenExport&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      target_(std::move(other.target_)),
      buffer_(std::move(other.buffer_)),
      failure_(std::move(other.failure_)) {}

OpenExport& OpenExport::operator=(OpenExport&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    target_ = std::move(other.target_);
    buffer_ = std::move(other.buffer_);
    failure_ = std::move(other.failure_);
  }
  return *this;
}

OpenExport::~OpenExport() { close(); }

Status OpenExport::flush() {
  if (buffer_.empty()) return {};
  if (fd_ < 0) return fail("export file is closed");
  size_t done = 0;
  Status status;
  while (done < buffer_.size()) {
    ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      status = fail(os_error_text(errno));
      break;
    }
    if (n == 0) {
      status = fail("failed to write whole buffer");
      break;
    }
    done += static_cast<size_t>(n);
  }
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(done));
  return status;
}

void OpenExport::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void close_all_exports(Exports& exports) {
  std::map<std::uint32_t, OpenExport> taken;
  {
    std::lock_guard lock(exports.mu);
    taken.swap(exports.table);
  }
  for (auto& [id, entry] : taken) {
    (void)entry.flush();
    entry.close();
    std::error_code ignored;
    std::filesystem::remove(entry.path(), ignored);
  }
}

}  // namespace quarn::shell
