#pragma once
// Export to a file and the vault backup: the pages hand over the bytes, the shell asks the user where
// to save them. Both are written to an unnamed file in the chosen folder that gets a name only once
// complete (linked in, then renamed over the chosen file), so a failed, abandoned or killed export
// never destroys the file the user chose to replace and never leaves a partial file behind.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quarn/base/paths.h"
#include "quarn/base/result.h"
#include "quarn/base/unique_fd.h"
#include "quarn/fw/dialog.h"
#include "quarn/fw/invoke.h"
#include "quarn/shell/states.h"

namespace quarn::shell {

inline constexpr const char* kExportIdHeader = "x-export-id";
inline constexpr const char* kDefaultExportName = "quarnhaven-export.zip";
inline constexpr const char* kDefaultBackupName = "quarn-vault.quarnvault";

// The final component of `name` read as a path, when it is valid UTF-8 and not empty, "." or "..";
// otherwise `fallback`.
std::string proposed_file_name(std::string_view name, std::string_view fallback);

// The export id of an "x-export-id" value: visible ASCII, spaces and tabs only, digits after at most
// one leading "+", at least one digit, at most 2^32-1. None for anything else (or no header).
std::optional<std::uint32_t> parse_export_id(const std::optional<std::string>& value);

// The save dialog of each kind; it starts in the Downloads folder of `paths` when there is one.
enum class SaveKind { kExport, kVaultBackup };
fw::SaveDialogOptions save_dialog_options(SaveKind kind, std::string_view parent_label, std::string_view name,
                                          const Paths& paths);

// "only the main window exports" unless `label` is exactly "main".
Status require_main_window(std::string_view label);

// The file an export or backup is written to before it replaces `target`. `path` is empty while the
// file has no name (O_TMPFILE): nothing of it outlives the process. On a file system without unnamed
// files it is a hidden sibling with a random name, created exclusively with mode 0600, which only a
// killed process leaves behind.
struct PendingFile {
  UniqueFd fd;
  std::filesystem::path path;
};
enum class PendingName {
  kUnnamedIfSupported,
  kNamed,  // what a file system without unnamed files gets
};
// Fails, as opening `target` for writing would, with the system's text when it cannot be written:
// a folder (EISDIR), a missing folder (ENOENT), a file without write permission (EACCES). The old
// file is not touched.
Result<PendingFile> create_pending_file(const std::filesystem::path& target,
                                        PendingName naming = PendingName::kUnnamedIfSupported);

// The process's file-creation mask, read without setting it; 077 when it cannot be read.
mode_t file_creation_mask();

// The permission bits a replacement of `target` gets: those of the file it replaces (as when a file
// is truncated in place), else 0666 less the file-creation mask (as when it is created).
mode_t replacement_mode(const std::filesystem::path& target);

// Gives the pending file `replacement_mode(target)`, forces it to storage and puts it in place of
// `target`: a free name is linked directly, a taken one is replaced by a rename from a fresh random
// name. The folder is then synced. The descriptor stays open; on failure no name of it is left.
Status publish_pending_file(int fd, const std::filesystem::path& pending_path, const std::filesystem::path& target);

// Appends one chunk through the export's buffer: smaller than the buffer's free space it is copied;
// otherwise the buffer goes to the file first, then a chunk at least as large as the whole buffer is
// written straight through and a smaller one is copied into the emptied buffer. A failure marks the
// export failed.
Status append_to_export(OpenExport& entry, std::span<const std::uint8_t> bytes);

// Writes out the buffer and publishes the file over the chosen one, then closes it. An export marked
// failed, or any failing step, deletes the pending file and answers the error; the chosen file is
// then untouched.
Status finish_export(OpenExport& entry);

// Closes the export and deletes its pending file (errors ignored).
void discard_export(OpenExport& entry);

// Writes `contents` to `target` through a pending file.
Status write_backup_file(const std::filesystem::path& target, std::string_view contents);

// The command bodies: each reads its arguments as the command table says and gives the answer's
// JSON text or the error text.
Result<std::string> export_open_command(const fw::Invoke& call);
Result<std::string> export_write_command(const fw::Invoke& call);
Result<std::string> export_close_command(const fw::Invoke& call);
Result<std::string> save_vault_backup_command(const fw::Invoke& call);

}  // namespace quarn::shell
