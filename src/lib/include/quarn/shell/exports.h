#pragma once
// Export to a file and the vault backup: the pages hand over the bytes, the shell asks the user where
// to save them. Both are written to a temporary sibling of the chosen file (mode 0600: they hold the
// user's decrypted data) and renamed over it only once complete, so a failed or abandoned export
// never destroys the file the user chose to replace.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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

// The save dialog of each kind; it starts in the Downloads folder when there is one.
enum class SaveKind { kExport, kVaultBackup };
fw::SaveDialogOptions save_dialog_options(SaveKind kind, std::string_view parent_label, std::string_view name);

// "only the main window exports" unless `label` is exactly "main".
Status require_main_window(std::string_view label);

// A new file beside `target` (same folder, so the final rename stays on one file system), created
// exclusively with mode 0600 and close-on-exec.
struct TemporarySibling {
  UniqueFd fd;
  std::filesystem::path path;
};
Result<TemporarySibling> create_temporary_sibling(const std::filesystem::path& target);

// Appends one chunk through the export's buffer: smaller than the buffer's free space it is copied;
// otherwise the buffer goes to the file first, then a chunk at least as large as the whole buffer is
// written straight through and a smaller one is copied into the emptied buffer. A failure marks the
// export failed.
Status append_to_export(OpenExport& entry, std::span<const std::uint8_t> bytes);

// Writes out the buffer, forces the file to storage, closes it and renames it over the chosen file.
// An export marked failed, or any failing step, deletes the temporary file and answers the error;
// the chosen file is then untouched.
Status finish_export(OpenExport& entry);

// Closes the export and deletes its temporary file (errors ignored).
void discard_export(OpenExport& entry);

// Writes `contents` to `target` through a temporary sibling with mode 0600.
Status write_backup_file(const std::filesystem::path& target, std::string_view contents);

// The command bodies: each reads its arguments as the command table says and gives the answer's
// JSON text or the error text.
Result<std::string> export_open_command(const fw::Invoke& call);
Result<std::string> export_write_command(const fw::Invoke& call);
Result<std::string> export_close_command(const fw::Invoke& call);
Result<std::string> save_vault_backup_command(const fw::Invoke& call);

}  // namespace quarn::shell
