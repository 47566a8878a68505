#include "quarn/fw/download_staging.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include "quarn/base/files.h"

namespace quarn::fw {
namespace {

namespace fs = std::filesystem;

// The marker's text: a first line naming the format, then "<device> <inode>" of the placeholder (or
// "-" for none), then the destination's file name to the end (a name may hold a line break).
constexpr std::string_view kMarkerHeader = "quarn-download 1\n";
constexpr const char* kMarkerTemporary = ".quarn-download.new";
constexpr std::size_t kMarkerLimit = 4096;

struct Marker {
  std::string name;
  std::optional<std::pair<dev_t, ino_t>> placeholder;
};

std::string marker_text(const DownloadStaging& staging) {
  std::string text(kMarkerHeader);
  if (staging.placeholder) {
    text += std::to_string(staging.placeholder->first) + " " + std::to_string(staging.placeholder->second);
  } else {
    text += "-";
  }
  text += "\n";
  text += staging.destination.filename().string();
  return text;
}

bool single_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

template <class T>
bool parse_number(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

std::optional<Marker> parse_marker(std::string_view text) {
  if (!text.starts_with(kMarkerHeader)) return std::nullopt;
  text.remove_prefix(kMarkerHeader.size());
  const std::size_t line_end = text.find('\n');
  if (line_end == std::string_view::npos) return std::nullopt;
  const std::string_view ids = text.substr(0, line_end);
  Marker marker;
  marker.name = std::string(text.substr(line_end + 1));
  if (!single_name(marker.name)) return std::nullopt;
  if (ids != "-") {
    const std::size_t space = ids.find(' ');
    std::uint64_t device = 0, inode = 0;
    if (space == std::string_view::npos || !parse_number(ids.substr(0, space), device) ||
        !parse_number(ids.substr(space + 1), inode)) {
      return std::nullopt;
    }
    marker.placeholder = std::make_pair(static_cast<dev_t>(device), static_cast<ino_t>(inode));
  }
  return marker;
}

// Everything but folders in dir_fd goes, the marker last.
void empty_folder(int dir_fd) {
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
  if (::flock(marker.get(), LOCK_EX | LOCK_NB) != 0) {
    done = fail(os_error_text(errno));
  } else {
    done = write_all_fd(marker.get(), marker_text(staging));
  }
  if (done && ::renameat(dir.get(), kMarkerTemporary, dir.get(), kDownloadMarkerName) != 0) {
    done = fail(os_error_text(errno));
  }
  if (!done) {
    ::unlinkat(dir.get(), kMarkerTemporary, 0);
    return std::move(done).take_error();
  }
  return marker;
}

bool is_download_folder_name(std::string_view name) {
  if (!name.starts_with(kDownloadFolderPrefix) || name.size() != kDownloadFolderPrefix.size() + 6) return false;
  for (char c : name.substr(kDownloadFolderPrefix.size())) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letter) return false;
  }
  return true;
}

// One ".download-*" entry of the folder dir_fd; true when it was ours, abandoned, and is gone.
bool remove_abandoned(int dir_fd, const std::string& name) {
  UniqueFd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!sub) return false;
  struct stat info {};
  if (::fstat(sub.get(), &info) != 0 || info.st_uid != ::geteuid()) return false;
  auto marker = open_own_file_at(sub.get(), kDownloadMarkerName, O_RDONLY);
  if (!marker) return false;
  if (::fstat(marker->get(), &info) != 0 || info.st_uid != ::geteuid()) return false;
  // A download still running holds it.
  if (::flock(marker->get(), LOCK_EX | LOCK_NB) != 0) return false;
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
  if (parsed->placeholder) {
    struct stat placeholder {};
    if (::fstatat(dir_fd, parsed->name.c_str(), &placeholder, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(placeholder.st_mode) && placeholder.st_size == 0 && placeholder.st_uid == ::geteuid() &&
        placeholder.st_dev == parsed->placeholder->first && placeholder.st_ino == parsed->placeholder->second) {
      ::unlinkat(dir_fd, parsed->name.c_str(), 0);
    }
  }
  empty_folder(sub.get());
  return ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0;
}

}  // namespace

std::optional<std::pair<dev_t, ino_t>> empty_regular_file(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size != 0) return std::nullopt;
  return std::make_pair(info.st_dev, info.st_ino);
}

Result<DownloadStaging> begin_download_staging(const fs::path& destination) {
  if (!destination.has_filename()) return fail("no file name");
  fs::path parent = destination.parent_path();
  if (parent.empty()) parent = ".";
  std::string pattern = (parent / (std::string(kDownloadFolderPrefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return fail(os_error_text(errno));  // mode 0700
  DownloadStaging staging;
  staging.destination = destination;
  staging.folder = pattern;
  staging.file = staging.folder / destination.filename();
  staging.placeholder = empty_regular_file(destination);
  auto marker = write_marker(staging);
  if (!marker) {
    ::rmdir(staging.folder.c_str());
    return std::move(marker).take_error();
  }
  staging.marker = std::move(*marker);
  return staging;
}

void remove_download_staging(DownloadStaging& staging) {
  if (UniqueFd dir(::open(staging.folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)); dir) {
    empty_folder(dir.get());
  }
  ::rmdir(staging.folder.c_str());
  staging.marker.reset();
}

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
