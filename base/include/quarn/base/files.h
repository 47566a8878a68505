#pragma once
// File helpers. Every replacement of a file goes through a fresh sibling temporary: write, sync, rename,
// then sync the folder. The system calls of a replacement go through FileOps so tests can make any step
// fail.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  // The system call by default, so that a double which scripts other steps need not spell it out.
  virtual int fchmod(int fd, mode_t mode);
};

// The real system calls.
FileOps& system_file_ops();

// ops.fsync(fd), repeated while a signal interrupts it; 0, or -1 with errno set.
int fsync_retrying(FileOps& ops, int fd);

// Text of errno in the system's words, e.g. "No such file or directory (os error 2)".
std::string os_error_text(int err);

enum class FollowLinks { kNo, kYes };

// Opens a file named by someone else for reading: close-on-exec and without blocking on a FIFO or a
// device (the type is checked before anything is read), then back to blocking reads. Anything but a
// regular file is refused with "not a regular file"; with FollowLinks::kNo a symbolic link as the last
// component is refused too, with the same text. Other failures: os_error_text of the failing call.
Result<UniqueFd> open_regular_file(const std::filesystem::path& path, FollowLinks follow = FollowLinks::kNo);

// open_regular_file, except that a missing file (ENOENT) is an absent descriptor rather than an error.
Result<std::optional<UniqueFd>> open_regular_file_if_exists(const std::filesystem::path& path,
                                                            FollowLinks follow = FollowLinks::kNo);

// Reads a whole regular file opened with open_regular_file_if_exists (reads interrupted by a signal
// retried). Absent for a missing file; otherwise open_regular_file's error or the failing read's
// os_error_text.
Result<std::optional<std::string>> read_whole_file(const std::filesystem::path& path,
                                                   FollowLinks follow = FollowLinks::kNo);
Result<std::optional<Bytes>> read_whole_file_bytes(const std::filesystem::path& path,
                                                   FollowLinks follow = FollowLinks::kNo);

// Creates dir and every missing ancestor with `mode` (before the umask, as mkdir does). An existing
// folder, or a link to one, is accepted as it is. Errors: the failing mkdir's os_error_text.
Status create_dirs(const std::filesystem::path& dir, mode_t mode);

// Checks that dir itself (not followed if a link) is a folder owned by the effective user: "not a
// folder" for a link or anything else, "not owned by this user", or lstat's os_error_text (ENOENT for
// a missing one). A check, not a lock: fit for folders inside a tree only the user can change.
Status check_own_dir(const std::filesystem::path& dir);

// The program's own folders (the app data folder and all it keeps below it). open_own_dir reaches
// root / sub one folder at a time with openat(O_DIRECTORY), starting from root's parent (opened as the
// user's own tree, links and all). Each folder from root down must be owned by the effective user:
// another user's is never entered ("folder <path> not owned by this user"); ours with any group or
// other bits is tightened to owner-only (the folder a followed link reaches too: it is the user's).
// A symbolic link in a folder's place is followed only when the link itself is owned by the effective
// user or by root; a link owned by anyone else, or one reaching a folder the user does not own (checked
// on the folder opened), answers "folder <path> not owned by this user". A dangling link, a link to
// anything but a folder, or anything else where a folder should be answers "<path> is not a folder";
// nothing is made through a link. ".." in sub is refused the same way. With OwnDir::kCreate missing
// folders are made (mode 0700, missing ancestors of root too); with OwnDir::kIfExists a missing one
// gives an empty descriptor, not an error. The descriptor returned is root / sub itself, for openat.
enum class OwnDir { kCreate, kIfExists };
Result<UniqueFd> open_own_dir(const std::filesystem::path& root, const std::filesystem::path& sub,
                              OwnDir how = OwnDir::kCreate);
// open_own_dir for a folder that must be there (made when missing); the descriptor is dropped.
Status make_own_dir(const std::filesystem::path& root, const std::filesystem::path& sub = {});

// Opens a file kept in the program's own folders with the given access and creation flags (O_RDONLY,
// O_WRONLY or O_RDWR with any of O_CREAT, O_EXCL, O_TRUNC, O_APPEND): never following a link as its
// last component, close-on-exec, and without blocking on a FIFO or a device (with or without a peer),
// then back to blocking I/O. Anything but a regular file, a link at the name among them, answers
// "not a regular file"; other failures the failing call's os_error_text (ENOENT for a missing file
// opened without O_CREAT). With dir_fd (from open_own_dir) the name is taken in that folder.
Result<UniqueFd> open_own_file(const std::filesystem::path& path, int flags, mode_t mode = 0600,
                               FileOps& ops = system_file_ops());
Result<UniqueFd> open_own_file_at(int dir_fd, const std::string& name, int flags, mode_t mode = 0600);

// Reads the regular file `name` in the folder dir_fd (from open_own_dir) whole, opened as
// open_own_file_at opens it. Absent for a missing file; otherwise open_own_file_at's error or the
// failing read's os_error_text.
Result<std::optional<std::string>> read_own_file_at(int dir_fd, const std::string& name);
Result<std::optional<Bytes>> read_own_file_bytes_at(int dir_fd, const std::string& name);

// The names in an open folder, "." and ".." left out; the descriptor stays open and is not moved.
// Empty when the folder cannot be read.
std::vector<std::string> names_in_folder(int dir_fd);

// Writes all of data to fd, retrying short writes and EINTR; any other error, or a write that takes
// no bytes ("failed to write whole buffer"), stops it. `written` (when given) receives the bytes that
// went out, all of them on success, those before the failure otherwise.
Status write_all_fd(int fd, std::string_view data, FileOps& ops = system_file_ops(),
                    std::size_t* written = nullptr);

// The same for a connected socket, with MSG_NOSIGNAL: a peer that has gone comes back as EPIPE, never
// as SIGPIPE. EINTR is retried; any other error (EAGAIN on a non-blocking socket among them) or a send
// that takes nothing stops it. Returns the bytes sent: fewer than data.size() when it stopped (errno
// then says why, unless the send took nothing).
std::size_t send_all(int fd, std::string_view data);

struct AtomicWriteOptions {
  // File name of the temporary sibling, in the target's folder (e.g. "device.json.tmp", "key.tmp").
  std::string temp_name;
  // The exact permission bits of the new file: set with fchmod after creation, so the umask neither
  // narrows nor widens them. Name only bits that others may really have.
  mode_t mode = 0600;
  // Fail with EEXIST when the temporary already exists (someone else may be writing it). Otherwise a
  // leftover temporary is removed first, so its mode, owner and links never reach the new file.
  bool exclusive = false;
  // Sync the file before the rename and the folder after it.
  bool sync = true;
  // Create the target's missing folders first, with parent_mode (before the umask).
  bool create_parents = false;
  mode_t parent_mode = 0700;
  // Remove the temporary after a failure; some file formats leave it behind (the next write replaces
  // it with a fresh one).
  bool remove_temp_on_failure = true;
};

// Writes data to a freshly created temporary sibling (O_CREAT|O_EXCL, no link followed,
// close-on-exec, then fchmod to options.mode), syncs it, renames it over target and syncs the folder.
// A failure up to the rename leaves the old target untouched. A failure of the folder sync is reported
// too, but then the new content is already in place (only its survival of a crash is in doubt).
// Errors: "no parent" when target has no folder part; "not a regular file" when a folder stands at the
// temporary's name or at target (both left as they are); otherwise the failing call's os_error_text.
Status write_file_atomic(const std::filesystem::path& target, std::string_view data,
                         const AtomicWriteOptions& options, FileOps& ops = system_file_ops());

}  // namespace quarn
