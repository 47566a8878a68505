#include "quarn/shell/exports.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "quarn/base/files.h"
#include "quarn/base/utf8.h"
#include "quarn/fw/app.h"
#include "quarn/shell/navigation.h"

namespace quarn::shell {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNull = "null";

Status sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return fail(os_error_text(errno));
  }
  return {};
}

fs::path folder_of(const fs::path& file) {
  fs::path folder = file.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

std::string proc_fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Twelve letters and digits: a name nobody can guess in advance.
std::string random_suffix() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::uint8_t bytes[12] = {};
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Without the entropy source the name is still fresh enough: a taken one is retried.
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t mix = counter.fetch_add(1) * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint64_t>(::getpid());
  std::string out;
  for (std::size_t i = 0; i < sizeof bytes; ++i) {
    out.push_back(kAlphabet[(bytes[i] ^ static_cast<std::uint8_t>(mix >> (i % 8 * 8))) % (sizeof kAlphabet - 1)]);
  }
  return out;
}

// The folder's entry for the renamed file survives a crash too; a failure here changes nothing the
// user can see, so it is not reported.
void sync_folder_of(const fs::path& file) {
  const fs::path folder = folder_of(file);
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)sync_fd(fd.get());
}

}  // namespace

std::string proposed_file_name(std::string_view name, std::string_view fallback) {
  // Trailing slashes end no component, as in "exports/".
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  auto slash = name.rfind('/');
  std::string last(slash == std::string_view::npos ? name : name.substr(slash + 1));
  if (last.empty() || last == "." || last == ".." || !is_valid_utf8(last)) return std::string(fallback);
  return last;
}

std::optional<std::uint32_t> parse_export_id(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  for (char c : *value) {
    auto byte = static_cast<unsigned char>(c);
    if (!(byte == '\t' || (byte >= 0x20 && byte <= 0x7e))) return std::nullopt;
  }
  std::string_view digits = *value;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t id = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    id = id * 10 + static_cast<std::uint64_t>(c - '0');
    if (id > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(id);
}

fw::SaveDialogOptions save_dialog_options(SaveKind kind, std::string_view parent_label, std::string_view name,
                                          const Paths& paths) {
  fw::SaveDialogOptions options;
  options.parent_label = std::string(parent_label);
  if (kind == SaveKind::kExport) {
    options.title = "Export everything";
    options.file_name = proposed_file_name(name, kDefaultExportName);
    options.filters.push_back({"Zip archive", {"zip"}});
  } else {
    options.title = "Save vault backup";
    options.file_name = proposed_file_name(name, kDefaultBackupName);
    options.filters.push_back({"Quarn Vault backup", {"quarnvault"}});
  }
  // A Downloads folder that does not exist is no place to start.
  auto downloads = downloads_folder(paths);
  std::error_code ec;
  if (downloads && fs::is_directory(*downloads, ec)) options.directory = downloads;
  return options;
}

Status require_main_window(std::string_view label) {
  if (label != "main") return fail("only the main window exports");
  return {};
}

Result<PendingFile> create_pending_file(const fs::path& target, PendingName naming) {
  const std::string name = target.filename().string();
  if (name.empty()) return fail(os_error_text(EISDIR));
  // Whether the chosen file could be opened for writing, checked without truncating it (the old file
  // stays whole until the export completes) and without waiting for a reader of a FIFO.
  if (UniqueFd probe(::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)); !probe && errno != ENOENT) {
    return fail(os_error_text(errno));
  }
  const fs::path folder = folder_of(target);
  if (naming == PendingName::kUnnamedIfSupported) {
    UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (fd) {
      // It is named later through /proc; without /proc it could never be named.
      struct stat info {};
      if (::stat(proc_fd_path(fd.get()).c_str(), &info) == 0) return PendingFile{std::move(fd), {}};
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      return fail(os_error_text(errno));
    }
  }
  // A dot name keeps the half-written file out of ordinary listings.
  std::string pattern = (folder / ("." + name + ".XXXXXX")).string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  int fd = ::mkostemp(buffer.data(), O_CLOEXEC);  // O_EXCL, mode 0600
  if (fd < 0) return fail(os_error_text(errno));
  return PendingFile{UniqueFd(fd), fs::path(buffer.data())};
}

mode_t file_creation_mask() {
  // umask() sets the mask as it reads it, racing every thread that creates a file meanwhile.
  auto status = read_whole_file("/proc/self/status", FollowLinks::kYes);
  if (status.ok() && *status) {
    std::string_view text = **status;
    constexpr std::string_view kKey = "\nUmask:";
    if (auto at = text.find(kKey); at != std::string_view::npos) {
      text.remove_prefix(at + kKey.size());
      while (!text.empty() && (text.front() == '\t' || text.front() == ' ')) text.remove_prefix(1);
      mode_t mask = 0;
      std::size_t digits = 0;
      for (; digits < text.size() && text[digits] >= '0' && text[digits] <= '7'; ++digits) {
        mask = static_cast<mode_t>(mask * 8 + static_cast<mode_t>(text[digits] - '0'));
      }
      if (digits > 0 && digits <= 4) return mask & 0777;
    }
  }
  return 077;  // the strictest mask that still lets the user read the file
}

mode_t replacement_mode(const fs::path& target) {
  struct stat info {};
  if (::stat(target.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return info.st_mode & 0777;
  return 0666 & ~file_creation_mask();
}

Status publish_pending_file(int fd, const fs::path& pending_path, const fs::path& target) {
  if (::fchmod(fd, replacement_mode(target)) != 0) return fail(os_error_text(errno));
  QUARN_TRY_STATUS(sync_fd(fd));
  if (!pending_path.empty()) {
    if (::rename(pending_path.c_str(), target.c_str()) != 0) return fail(os_error_text(errno));
    sync_folder_of(target);
    return {};
  }
  // linkat with AT_EMPTY_PATH needs CAP_DAC_READ_SEARCH; the /proc link of the descriptor does not.
  const std::string source = proc_fd_path(fd);
  auto link_as = [&](const fs::path& name) {
    return ::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
  };
  // A free name is taken at once: the file is never seen under a second name.
  int err = link_as(target);
  if (err == 0) {
    sync_folder_of(target);
    return {};
  }
  if (err != EEXIST) return fail(os_error_text(err));
  fs::path fresh;
  for (int attempt = 0;; ++attempt) {
    fresh = folder_of(target) / ("." + target.filename().string() + "." + random_suffix());
    err = link_as(fresh);
    if (err == 0) break;
    if (err != EEXIST || attempt == 99) return fail(os_error_text(err));
  }
  if (::rename(fresh.c_str(), target.c_str()) != 0) {
    err = errno;
    ::unlink(fresh.c_str());
    return fail(os_error_text(err));
  }
  sync_folder_of(target);
  return {};
}

Status append_to_export(OpenExport& entry, std::span<const std::uint8_t> bytes) {
  Bytes& buffer = entry.buffer();
  auto failed = [&entry](Status status) {
    if (!status.ok()) entry.mark_failed(status.error());
    return status;
  };
  if (bytes.size() < kExportBufferSize - buffer.size()) {
    buffer.insert(buffer.end(), bytes.begin(), bytes.end());
    return {};
  }
  QUARN_TRY_STATUS(failed(entry.flush()));
  if (bytes.size() >= kExportBufferSize) {
    if (entry.fd() < 0) return failed(fail("export file is closed"));
    const std::string_view whole(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return failed(write_all_fd(entry.fd(), whole));
  }
  buffer.insert(buffer.end(), bytes.begin(), bytes.end());
  return {};
}

void discard_export(OpenExport& entry) {
  entry.close();
  // An unnamed file is gone with its descriptor.
  if (entry.path().empty()) return;
  std::error_code ignored;
  fs::remove(entry.path(), ignored);
}

Status finish_export(OpenExport& entry) {
  auto give_up = [&entry](const Status& status) {
    discard_export(entry);
    return status;
  };
  if (entry.failure()) return give_up(fail("the export was not written completely: " + *entry.failure()));
  if (entry.fd() < 0) return give_up(fail("export file is closed"));
  if (auto flushed = entry.flush(); !flushed) return give_up(flushed);
  if (auto published = publish_pending_file(entry.fd(), entry.path(), entry.target()); !published) {
    return give_up(published);
  }
  entry.close();
  return {};
}

Status write_backup_file(const fs::path& target, std::string_view contents) {
  QUARN_TRY(auto pending, create_pending_file(target));
  auto give_up = [&pending](const Status& status) {
    pending.fd.reset();
    if (!pending.path.empty()) {
      std::error_code ignored;
      fs::remove(pending.path, ignored);
    }
    return status;
  };
  if (auto written = write_all_fd(pending.fd.get(), contents); !written) return give_up(written);
  if (auto published = publish_pending_file(pending.fd.get(), pending.path, target); !published) {
    return give_up(published);
  }
  return {};
}

Result<std::string> export_open_command(const fw::Invoke& call) {
  QUARN_TRY(auto name, fw::string_arg(call, "name"));
  QUARN_TRY_STATUS(require_main_window(call.window_label()));
  fw::App app = call.app();
  auto& exports = app.state<Exports>();
  // The pages have one export open at a time: one still open is abandoned.
  close_all_exports(exports);
  QUARN_TRY(auto chosen, app.save_file_dialog_blocking(
                             save_dialog_options(SaveKind::kExport, call.window_label(), name, app.state<Paths>())));
  if (!chosen) return std::string(kNull);
  QUARN_TRY(auto pending, create_pending_file(*chosen));
  std::uint32_t id = exports.last_id.fetch_add(1) + 1;
  std::optional<OpenExport> replaced;
  {
    std::lock_guard lock(exports.mu);
    // Only a wrapped counter meets an id still in use; that export can never be finished now.
    if (auto it = exports.table.find(id); it != exports.table.end()) {
      replaced.emplace(std::move(it->second));
      exports.table.erase(it);
    }
    exports.table.emplace(id, OpenExport(std::move(pending.fd), pending.path, *chosen));
  }
  if (replaced) discard_export(*replaced);
  return std::to_string(id);
}

Result<std::string> export_write_command(const fw::Invoke& call) {
  QUARN_TRY_STATUS(require_main_window(call.window_label()));
  auto id = parse_export_id(call.header(kExportIdHeader));
  if (!id) return fail("no export named");
  const auto* bytes = std::get_if<Bytes>(&call.body());
  if (bytes == nullptr) return fail("expected raw bytes");
  auto& exports = call.app().state<Exports>();
  // The lock is held while the chunk is written, so chunks of two calls never interleave.
  std::lock_guard lock(exports.mu);
  auto it = exports.table.find(*id);
  if (it == exports.table.end()) return fail("no such export");
  QUARN_TRY_STATUS(append_to_export(it->second, *bytes));
  return std::string(kNull);
}

Result<std::string> export_close_command(const fw::Invoke& call) {
  QUARN_TRY(std::uint32_t id, fw::u32_arg(call, "id"));
  QUARN_TRY(bool ok, fw::bool_arg(call, "ok"));
  QUARN_TRY_STATUS(require_main_window(call.window_label()));
  auto& exports = call.app().state<Exports>();
  std::optional<OpenExport> entry;
  {
    std::lock_guard lock(exports.mu);
    auto it = exports.table.find(id);
    if (it == exports.table.end()) return fail("no such export");
    entry.emplace(std::move(it->second));
    exports.table.erase(it);
  }
  if (!ok) {
    discard_export(*entry);
    return std::string(kNull);
  }
  QUARN_TRY_STATUS(finish_export(*entry));
  return std::string(kNull);
}

Result<std::string> save_vault_backup_command(const fw::Invoke& call) {
  QUARN_TRY(auto name, fw::string_arg(call, "name"));
  QUARN_TRY(auto contents, fw::string_arg(call, "contents"));
  if (call.window_label() != "vault") return fail("only the vault window saves its backup");
  QUARN_TRY(auto chosen,
            call.app().save_file_dialog_blocking(save_dialog_options(SaveKind::kVaultBackup, call.window_label(), name,
                                                                     call.app().state<Paths>())));
  if (!chosen) return std::string(kNull);
  QUARN_TRY_STATUS(write_backup_file(*chosen, contents));
  std::optional<std::string> file_name;
  std::string last = chosen->filename().string();
  if (!last.empty() && is_valid_utf8(last)) file_name = last;
  return fw::optional_string_body(file_name);
}

}  // namespace quarn::shell
