/*
 * Gives a download a private folder beside its destination and clears away such folders when their
 * process ended midway. begin_download_staging makes the folder, notes an empty file already at
 * the destination as the placeholder, and writes a marker whose locked descriptor stays in the
 * DownloadStaging. That lock means "still running": remove_abandoned_downloads passes over folders
 * whose marker it cannot lock, and the system drops the lock when the process dies. The
 * placeholder is deleted only while it still matches its recorded identity. Folders are emptied
 * with the marker last, so an interrupted cleanup can be taken up again.
 */
#include "quarn/fw/download_staging.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include "quarn/base/files.h"

namespace quarn::fw {
namespace {

namespace fs = std::filesystem;

// The marker's text: a first line naming the format, then the placeholder's "<device> <inode>
// <change seconds> <change nanoseconds> <birth seconds> <birth nanoseconds>" (birth "-" when the file
// system keeps none; the whole line "-" for no placeholder), then the destination's file name to the end
// (a name may hold a line break). A marker of the first format ("<device> <inode>" alone) is still read,
// but the file it names is kept: device and inode cannot tell it from a later file.
constexpr std::string_view kMarkerHeader = "quarn-download 2\n";
// Both headers include the line break, so the prefix test covers the whole line and
// "quarn-download 20" matches neither.
constexpr std::string_view kFirstMarkerHeader = "quarn-download 1\n";
constexpr const char* kMarkerTemporary = ".quarn-download.new";
// A marker is a header, one line of numbers and one file name, so this leaves ample room;
// remove_abandoned refuses a longer file unparsed.
constexpr std::size_t kMarkerLimit = 4096;

struct Marker {
  std::string name;
  // Empty for "-" and for a marker of the first format; either way nothing at the destination is
  // deleted.
  std::optional<FileIdentity> placeholder;
};

std::string time_text(const FileTime& time) {
  return std::to_string(time.seconds) + " " + std::to_string(time.nanoseconds);
}

// The inverse of parse_marker. A placeholder without a birth time gives a line such as "2049 4711
// 1700000000 5 -".
std::string marker_text(const DownloadStaging& staging) {
  std::string text(kMarkerHeader);
  if (const auto& p = staging.placeholder) {
    text += std::to_string(p->device) + " " + std::to_string(p->inode) + " " + time_text(p->changed) + " " +
            (p->born ? time_text(*p->born) : std::string("-"));
  } else {
    text += "-";
  }
  text += "\n";
  // Only the file name is kept, because remove_abandoned looks it up in the folder being swept.
  // The name comes last and needs no escaping.
  text += staging.destination.filename().string();
  return text;
}

FileTime file_time(const struct statx_timestamp& time) {
  return {static_cast<std::int64_t>(time.tv_sec), time.tv_nsec};
}

struct EmptyFile {
  FileIdentity identity;
  // Kept outside the identity: it is not written to the marker, just compared with the current
  // user before a removal.
  uid_t owner = 0;
};

// `name` in dir_fd (a link not followed) when it is an empty regular file.
std::optional<EmptyFile> empty_regular_file_at(int dir_fd, const char* name) {
  struct statx info {};
  if (::statx(dir_fd, name, AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME,
              &info) != 0) {
    return std::nullopt;
  }
  // statx reports in stx_mask which fields it filled. If one of these is missing the file counts
  // as no match, while a missing birth time merely leaves `born` empty.
  constexpr unsigned kNeeded = STATX_TYPE | STATX_SIZE | STATX_INO | STATX_UID | STATX_CTIME;
  if ((info.stx_mask & kNeeded) != kNeeded || !S_ISREG(info.stx_mode) || info.stx_size != 0) return std::nullopt;
  EmptyFile file;
  file.identity.device = makedev(info.stx_dev_major, info.stx_dev_minor);
  file.identity.inode = static_cast<ino_t>(info.stx_ino);
  file.identity.changed = file_time(info.stx_ctime);
  if (info.stx_mask & STATX_BTIME) file.identity.born = file_time(info.stx_btime);
  file.owner = info.stx_uid;
  return file;
}

// Removes `name` in dir_fd while it is still `recorded`, empty and this user's.
bool remove_if_unchanged(int dir_fd, const char* name, const FileIdentity& recorded) {
  // The file is examined afresh right before the unlink. One that was written to, replaced or
  // taken over by another user no longer matches and stays.
  auto now = empty_regular_file_at(dir_fd, name);
  if (!now || now->owner != ::geteuid() || !same_unchanged_file(recorded, now->identity)) return false;
  return ::unlinkat(dir_fd, name, 0) == 0;
}

// The name is read back from disk and passed to unlinkat, so it must not lead out of the folder. A
// zero byte would cut c_str() short and name another file; a line break is allowed.
bool single_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

template <class T>
bool parse_number(std::string_view text, T& out) {
  // The whole text must be used up: "12x", an empty text and a number too large for the type all
  // fail.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

bool parse_time(std::string_view seconds, std::string_view nanoseconds, FileTime& out) {
  return parse_number(seconds, out.seconds) && parse_number(nanoseconds, out.nanoseconds) &&
         out.nanoseconds < 1'000'000'000u;
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    // At the last word `space` is npos, and substr cuts the oversized length down to what is left.
    // Two spaces in a row yield an empty word, which parse_number refuses.
    const std::size_t space = text.find(' ', start);
    out.push_back(text.substr(start, space - start));
    if (space == std::string_view::npos) return out;
    start = space + 1;
  }
}

std::optional<Marker> parse_marker(std::string_view text) {
  const bool first_format = text.starts_with(kFirstMarkerHeader);
  if (!first_format && !text.starts_with(kMarkerHeader)) return std::nullopt;
  text.remove_prefix((first_format ? kFirstMarkerHeader : kMarkerHeader).size());
  // The first line break ends the numbers; later ones belong to the file name.
  const std::size_t line_end = text.find('\n');
  if (line_end == std::string_view::npos) return std::nullopt;
  const std::string_view ids = text.substr(0, line_end);
  Marker marker;
  marker.name = std::string(text.substr(line_end + 1));
  if (!single_name(marker.name)) return std::nullopt;
  if (ids == "-") return marker;
  const auto parts = words(ids);
  std::uint64_t device = 0, inode = 0;
  // The count is tested before parts[0] and parts[1] are read. Markers of the first format must
  // have valid numbers too, although these are then dropped.
  if (parts.size() < 2 || !parse_number(parts[0], device) || !parse_number(parts[1], inode)) return std::nullopt;
  if (first_format) {
    if (parts.size() != 2) return std::nullopt;
    return marker;  // its placeholder cannot be told from a later file: it stays
  }
  FileIdentity identity;
  identity.device = static_cast<dev_t>(device);
  identity.inode = static_cast<ino_t>(inode);
  // Five words need "-" as the last, for no birth time; six words carry one. Other counts are
  // refused, and with them the whole marker, so its folder stays.
  if (parts.size() == 5 && parts[4] == "-") {
    if (!parse_time(parts[2], parts[3], identity.changed)) return std::nullopt;
  } else if (parts.size() == 6) {
    FileTime born;
    if (!parse_time(parts[2], parts[3], identity.changed) || !parse_time(parts[4], parts[5], born)) {
      return std::nullopt;
    }
    identity.born = born;
  } else {
    return std::nullopt;
  }
  marker.placeholder = identity;
  return marker;
}

// Everything but folders in dir_fd goes, the marker last.
void empty_folder(int dir_fd) {
  // Without AT_REMOVEDIR, unlinkat leaves subfolders alone. One that remains makes the caller's
  // later rmdir fail, and the staging folder stays.
  for (const auto& name : names_in_folder(dir_fd)) {
    if (name != kDownloadMarkerName) ::unlinkat(dir_fd, name.c_str(), 0);
  }
  ::unlinkat(dir_fd, kDownloadMarkerName, 0);
}

// Written under a temporary name, locked, then renamed: a marker is only ever seen whole and held.
Result<UniqueFd> write_marker(const DownloadStaging& staging) {
  UniqueFd dir(::open(staging.folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return fail(os_error_text(errno));
  QUARN_TRY(auto marker, open_own_file_at(dir.get(), kMarkerTemporary, O_WRONLY | O_CREAT | O_EXCL, 0600));
  Status done;
  // Locked before the rename, so a sweep cannot find the marker under its final name and lock it
  // first. The lock belongs to the open file, not to its name, and so survives the rename.
  if (::flock(marker.get(), LOCK_EX | LOCK_NB) != 0) {
    done = fail(os_error_text(errno));
  } else {
    done = write_all_fd(marker.get(), marker_text(staging));
  }
  if (done && ::renameat(dir.get(), kMarkerTemporary, dir.get(), kDownloadMarkerName) != 0) {
    done = fail(os_error_text(errno));
  }
  // Removing the temporary file lets begin_download_staging delete the folder with a plain rmdir.
  if (!done) {
    ::unlinkat(dir.get(), kMarkerTemporary, 0);
    return std::move(done).take_error();
  }
  return marker;
}

bool is_download_folder_name(std::string_view name) {
  // mkdtemp fills in six characters, so the length must fit exactly: ".download-a1B2c3" passes,
  // ".download-a1B2c" does not.
  if (!name.starts_with(kDownloadFolderPrefix) || name.size() != kDownloadFolderPrefix.size() + 6) return false;
  for (char c : name.substr(kDownloadFolderPrefix.size())) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letter) return false;
  }
  return true;
}

// One ".download-*" entry of the folder dir_fd; true when it was ours, abandoned, and is gone.
bool remove_abandoned(int dir_fd, const std::string& name) {
  // O_NOFOLLOW with O_DIRECTORY makes a link or a plain file of that name fail to open, and the
  // entry is left alone.
  UniqueFd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!sub) return false;
  struct stat info {};
  if (::fstat(sub.get(), &info) != 0 || info.st_uid != ::geteuid()) return false;
  auto marker = open_own_file_at(sub.get(), kDownloadMarkerName, O_RDONLY);
  if (!marker) return false;
  if (::fstat(marker->get(), &info) != 0 || info.st_uid != ::geteuid()) return false;
  // A download still running holds it.
  if (::flock(marker->get(), LOCK_EX | LOCK_NB) != 0) return false;
  // One byte more than the limit, so that a marker that is too long shows: 4096 bytes are
  // accepted, 4097 are not.
  std::string text(kMarkerLimit + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(marker->get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMarkerLimit) return false;
  text.resize(got);
  auto parsed = parse_marker(text);
  if (!parsed) return false;
  // Done while the marker still exists, as it is the only record of the placeholder. If the file
  // has changed it stays, and the folder is cleared all the same.
  if (parsed->placeholder) (void)remove_if_unchanged(dir_fd, parsed->name.c_str(), *parsed->placeholder);
  empty_folder(sub.get());
  return ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0;
}

}  // namespace

// The change time moves with writes, renames and permission changes, so a match means the file was
// left alone, not merely that an inode number was used again.
bool same_unchanged_file(const FileIdentity& recorded, const FileIdentity& now) {
  // Without a birth time on either side the change time alone tells a new file from the old one.
  const bool born_differs = recorded.born && now.born && *recorded.born != *now.born;
  return recorded.device == now.device && recorded.inode == now.inode && recorded.changed == now.changed &&
         !born_differs;
}

// A missing file, a link, a folder and a file with content all give nullopt alike.
std::optional<FileIdentity> empty_regular_file(const fs::path& path) {
  auto file = empty_regular_file_at(AT_FDCWD, path.c_str());
  if (!file) return std::nullopt;
  return file->identity;
}

bool remove_placeholder(const DownloadStaging& staging) {
  return staging.placeholder && remove_if_unchanged(AT_FDCWD, staging.destination.c_str(), *staging.placeholder);
}

Result<DownloadStaging> begin_download_staging(const fs::path& destination) {
  if (!destination.has_filename()) return fail("no file name");
  fs::path parent = destination.parent_path();
  // A bare "file.zip" has an empty parent path, and without this the pattern would start at the
  // root once joined by hand; "." names the current folder explicitly.
  if (parent.empty()) parent = ".";
  std::string pattern = (parent / (std::string(kDownloadFolderPrefix) + "XXXXXX")).string();
  // mkdtemp writes the chosen letters into `pattern` itself, which afterwards holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) return fail(os_error_text(errno));  // mode 0700
  DownloadStaging staging;
  staging.destination = destination;
  staging.folder = pattern;
  staging.file = staging.folder / destination.filename();
  // Must come before write_marker, which stores this identity in the marker.
  staging.placeholder = empty_regular_file(destination);
  auto marker = write_marker(staging);
  if (!marker) {
    ::rmdir(staging.folder.c_str());
    return std::move(marker).take_error();
  }
  // From here the staging object owns the lock; closing this descriptor would make the folder look
  // abandoned.
  staging.marker = std::move(*marker);
  return staging;
}

void remove_download_staging(DownloadStaging& staging) {
  if (UniqueFd dir(::open(staging.folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)); dir) {
    empty_folder(dir.get());
  }
  ::rmdir(staging.folder.c_str());
  // The lock is let go last, so a sweep running meanwhile does not take the half-emptied folder
  // for an abandoned one. The placeholder is not touched here; that is remove_placeholder's task.
  staging.marker.reset();
}

// Returns how many folders are entirely gone. A folder that cannot be opened gives 0, the same as
// one with nothing to remove.
std::size_t remove_abandoned_downloads(const fs::path& folder) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return 0;
  std::size_t removed = 0;
  for (const auto& name : names_in_folder(dir.get())) {
    if (is_download_folder_name(name) && remove_abandoned(dir.get(), name)) ++removed;
  }
  return removed;
}

}  // namespace quarn::fw
