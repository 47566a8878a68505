#pragma once
// The vault's files: one folder per account under the vault base folder, each holding identity.json,
// device.json, peers.json, records.jsonl and cuts.json. Nothing here takes a lock; callers serialise
// their own use. Errors are the system's or the JSON reader's messages unless a literal is named.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/base/files.h"
#include "quarn/base/json.h"
#include "quarn/base/result.h"
#include "quarn/base/unique_fd.h"

namespace quarn::vault {

namespace fs = std::filesystem;

inline constexpr std::string_view kIdentityFile = "identity.json";
inline constexpr std::string_view kDeviceFile = "device.json";
inline constexpr std::string_view kPeersFile = "peers.json";
inline constexpr std::string_view kRecordsFile = "records.jsonl";
inline constexpr std::string_view kCutsFile = "cuts.json";
inline constexpr std::string_view kBleAccountFile = "ble-account";

// Longest line of records.jsonl that is read; longer lines are dropped whole.
inline constexpr std::size_t kMaxRecordLine = 262144;

// The vault base folder's name in the app data folder.
inline constexpr std::string_view kVaultFolder = "vault";

// base/<account>, or "invalid account" when the account breaks the account rule.
Result<fs::path> vault_account_dir(const fs::path& base, std::string_view account);

// The vault base folder (normally <app data>/vault) reached with base's open_own_dir from its parent,
// the app data folder: every folder from the app data folder down must be the user's own, a link in a
// folder's place only the user's own to a folder of the user's own (ours with loose modes is
// tightened). OwnDir::kIfExists gives an empty descriptor for a missing one.
Result<UniqueFd> open_vault_base(const fs::path& base, OwnDir how);

// vault_account_dir's folder reached the same way, for the path-based readers and writers below.
// "invalid account" before anything is looked at; otherwise open_own_dir's errors ("folder <path> not
// owned by this user", "<path> is not a folder"). With OwnDir::kIfExists a missing folder is no error:
// its files then read as missing.
Result<fs::path> own_account_dir(const fs::path& base, std::string_view account, OwnDir how);

// Removes the account folder (base/<account>, as vault_account_dir names it) with everything in it,
// working from the vault base folder reached as open_vault_base reaches it and never following a link:
// a link in the folder's place is removed itself, never what it reaches; another user's folder is
// refused with open_own_dir's text and left whole, as is anything else but a folder ("<path> is not a
// folder"). A missing folder, or a missing vault base folder, is no error.
Status remove_account_dir(const fs::path& base, const std::string& account);

// Absent for a missing file; the value of any JSON kind; or the read or parse error. The vault's files
// are opened as regular files only, never through a link (a FIFO, a folder or a link at their place
// answers "not a regular file", see open_regular_file).
Result<std::optional<Json>> read_json_file(const fs::path& path);
Result<std::optional<Json>> read_identity(const fs::path& account_dir);
Result<std::optional<Json>> read_device_file(const fs::path& account_dir);

// The "id" member of an identity, when there is one.
std::optional<Json> identity_id(const std::optional<Json>& identity);

// peers.json's texts in order; missing, or any shape but an array of texts, reads as an empty list.
Result<std::vector<std::string>> read_peers(const fs::path& account_dir);

// records.jsonl's values in file order; lines over kMaxRecordLine bytes, blank lines and lines that
// are not JSON are skipped (cheaply: no exception per line). A missing file is an empty list.
Result<std::vector<Json>> read_records(const fs::path& account_dir);

// Compact JSON, object members in ascending key order, no trailing newline.
std::string json_to_bytes(const Json& value);

// "device.json" -> "device.tmp"; a name without an extension gets ".tmp" added.
fs::path temp_path_for(const fs::path& path);

// Writes the value through a fresh temp_path_for(path) with base's write_file_atomic: writes (mode
// exactly 0600, no link followed), syncs, renames over path, syncs the folder. The path is a file of
// an account folder, <app data>/vault/<account>/<name>: when that folder is missing it is made first
// with own_account_dir (OwnDir::kCreate, from the app data folder), so its errors are this writer's
// too; a folder that is there is used as the caller resolved it. "no parent" for a path without a
// folder. On failure the target keeps its old content and the temporary is left (the next write
// replaces it); a failed folder sync is reported with the new content already in place.
Status write_json_atomic(const fs::path& path, const Json& value, FileOps& ops = system_file_ops());

// An open file descriptor that is closed when the handle goes, always through the FileOps it was
// opened with, so a test double sees (and may fail) the close as it sees the writes.
class FileHandle {
 public:
  FileHandle() = default;
  FileHandle(int fd, FileOps& ops) : fd_(fd), ops_(&ops) {}
  ~FileHandle() { reset(); }
  FileHandle(FileHandle&& other) noexcept = default;
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  int fd() const { return fd_.get(); }
  // Closes now and reports the close's error.
  Status close();

 private:
  void reset();
  UniqueFd fd_;  // released to ops_->close before its own close could run
  FileOps* ops_ = nullptr;
};

// Opens a regular file for writing with base's open_own_file, creating it with `mode` (before the
// umask) when missing: a link at the path, a FIFO or anything but a regular file is refused with "not
// a regular file" before it is changed, without blocking. append: writes go to the end; otherwise the
// file is truncated once it is known to be regular.
Result<FileHandle> open_for_write(const fs::path& path, bool append, FileOps& ops = system_file_ops(),
                                  mode_t mode = 0600);

}  // namespace quarn::vault
