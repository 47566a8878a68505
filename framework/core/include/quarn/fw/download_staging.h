#pragma once
// The private folder a download is written into beside its destination, and the removal of the ones a
// killed program left behind.
//
// A download's folder is a hidden ".download-XXXXXX" beside its destination (mode 0700) holding the
// web view's file and a marker, ".quarn-download", that names the destination's file and, when the
// destination was an empty regular file (the placeholder a download handler made), what tells that
// file from any other: device, inode, change time and birth time. The marker stays locked (flock)
// while the download runs, so a live download is told from one whose program died.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quarn/base/result.h"
#include "quarn/base/unique_fd.h"

namespace quarn::fw {

inline constexpr std::string_view kDownloadFolderPrefix = ".download-";
inline constexpr const char* kDownloadMarkerName = ".quarn-download";

struct FileTime {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  bool operator==(const FileTime&) const = default;
};

// A file system gives a deleted file's inode number to the next file made, often at once, so device
// and inode alone would take a user's new file for the one that went before. The change time (and the
// birth time, where the file system keeps one) tell them apart.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  FileTime changed;
  std::optional<FileTime> born;
};

// True when `now` is the file `recorded` was taken from and unchanged since: same device, inode and
// change time, and same birth time when both have one.
bool same_unchanged_file(const FileIdentity& recorded, const FileIdentity& now);

struct DownloadStaging {
  std::filesystem::path destination;
  std::filesystem::path folder;  // <destination's folder>/.download-XXXXXX
  std::filesystem::path file;    // folder / destination's file name: where the web view writes
  // The empty regular file that stood at the destination when the download began, taken after the
  // last change the program makes to it (none: it is only ever created, then replaced or removed).
  std::optional<FileIdentity> placeholder;
  // The marker, locked for as long as it is held.
  UniqueFd marker;
};

// The identity of `path` when it is an empty regular file (a link is not followed).
std::optional<FileIdentity> empty_regular_file(const std::filesystem::path& path);

// Removes the destination when it is still the staging's placeholder: an empty regular file of this
// user, the very file and unchanged. Anything else at the name stays. True when it was removed.
bool remove_placeholder(const DownloadStaging& staging);

// Makes the private folder beside `destination` with its locked marker. Errors: "no file name" for a
// destination without one, or the failing call's os_error_text (nothing is left behind then).
Result<DownloadStaging> begin_download_staging(const std::filesystem::path& destination);

// Removes what the folder holds (the marker last) and the folder; the lock goes with the marker.
void remove_download_staging(DownloadStaging& staging);

// At start, before any download can begin: in `folder` (links to it followed), every ".download-*"
// folder of this user (not a link) whose marker is a regular file nobody holds locked is removed with
// what it holds, and so is its placeholder, but only while that is still an empty regular file of this
// user and the very file recorded, unchanged (see same_unchanged_file). Everything else stays: another
// user's folder, one without a marker or with a marker it cannot read, a live download's, a file the
// user put at the name (a new empty one that took the old one's inode among them), and the
// placeholder named by an older marker that kept only device and inode.
// Answers how many folders were removed.
std::size_t remove_abandoned_downloads(const std::filesystem::path& folder);

}  // namespace quarn::fw
