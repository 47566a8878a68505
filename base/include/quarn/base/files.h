#pragma once
// File helpers. Every replacement of a file goes: sibling temporary, write, sync, rename. The system
// calls go through FileOps so tests can make any step fail.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "quarn/base/base64url.h"
#include "quarn/base/result.h"
#include "quarn/base/unique_fd.h"

namespace quarn {

class FileOps {
 public:
  virtual ~FileOps() = default;
  // Each returns -1 and sets errno on failure, like the system call of the same name.
  virtual int open(const char* path, int flags, mode_t mode) = 0;
  virtual ssize_t write(int fd, const void* data, size_t size) = 0;
  virtual int fsync(int fd) = 0;
  virtual int close(int fd) = 0;
  virtual int rename(const char* from, const char* to) = 0;
  virtual int unlink(const char* path) = 0;
};

// The real system calls.
FileOps& system_file_ops();

// Text of errno in the system's words, e.g. "No such file or directory (os error 2)".
std::string os_error_text(int err);

enum class FollowLinks { kNo, kYes };

// Opens a file named by someone else for reading: close-on-exec and without blocking on a FIFO or a
// device (the type is checked before anything is read), then back to blocking reads. Anything but a
// regular file is refused with "not a regular file"; with FollowLinks::kNo a symbolic link as the last
// component is refused too (ELOOP). Other failures: os_error_text of the failing call.
Result<UniqueFd> open_regular_file(const std::filesystem::path& path, FollowLinks follow = FollowLinks::kNo);

// Reads a whole file (close-on-exec, reads interrupted by a signal retried) into out. Returns 0, or the
// errno of the call that failed (ENOENT for a missing file); out then holds what was read before it.
int read_whole_file(const std::filesystem::path& path, std::string& out);
int read_whole_file(const std::filesystem::path& path, Bytes& out);

// Writes all of data to fd, retrying short writes and EINTR.
Status write_all_fd(int fd, std::string_view data, FileOps& ops = system_file_ops());

struct AtomicWriteOptions {
  // File name of the temporary sibling, in the target's folder (e.g. "device.json.tmp", "key.tmp").
  std::string temp_name;
  mode_t mode = 0600;
  // O_EXCL on the temporary: fail when it already exists instead of reusing it.
  bool exclusive = false;
  bool sync = true;
  // Create the target's missing folders first (mode 0777 before the umask).
  bool create_parents = false;
  // Remove the temporary after a failure; some file formats leave it for the next write to truncate.
  bool remove_temp_on_failure = true;
};

// Writes data to the temporary sibling (created without following links, close-on-exec), syncs it and
// renames it over target. On failure the old target is left untouched.
// Errors: "no parent" when target has no folder part, otherwise the failing call's os_error_text.
Status write_file_atomic(const std::filesystem::path& target, std::string_view data,
                         const AtomicWriteOptions& options, FileOps& ops = system_file_ops());

}  // namespace quarn
