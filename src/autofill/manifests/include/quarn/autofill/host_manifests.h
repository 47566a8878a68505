#pragma once
// Native messaging host manifests: a browser starts our host mode only when it finds this file in its
// own folder, so the application writes one into every supported browser that is installed.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quarn/base/files.h"

namespace quarn::autofill {

inline constexpr const char* kHostName = "com.quarnhaven.vault";

enum class ExtensionList { kAllowedOrigins, kAllowedExtensions };

struct BrowserFolders {
  const char* tested;    // under <home>/Library/Application Support; the browser is installed when it is a folder
  const char* manifest;  // where the manifest goes, under the same base
  ExtensionList list;
};

// In the order they are served.
extern const BrowserFolders kBrowserFolders[7];

// Where browsers on this platform look, under the home folder itself; served after the table.
// On Linux Chromium reads hosts from its default profile folder (~/.config/chromium), Firefox from
// ~/.mozilla/native-messaging-hosts.
extern const BrowserFolders kPlatformBrowserFolders[2];

// Who may start the host: the lists a manifest names.
struct AllowedExtensions {
  std::vector<std::string> origins;     // "allowed_origins": chrome-extension://<id>/
  std::vector<std::string> extensions;  // "allowed_extensions": Firefox extension identifiers
};

// The suite's own extensions, from the build settings.
AllowedExtensions suite_extensions();

// The manifest's text: pretty JSON, two-space indent, keys in ascending order, no final line feed.
// The path is written as UTF-8 with invalid bytes replaced.
std::string native_messaging_manifest_text(const std::filesystem::path& executable, ExtensionList list,
                                           const AllowedExtensions& allowed = suite_extensions());

// Writes the manifest of every installed browser, each through a temporary sibling and a rename so a
// browser never reads half a file. A browser whose folder cannot be created or whose file cannot be
// written is skipped. Returns the manifests written.
std::vector<std::filesystem::path> write_native_messaging_manifests(
    const std::filesystem::path& executable, const std::filesystem::path& home,
    FileOps& ops = system_file_ops());
// The same for other extensions than the suite's (a test's own extension).
std::vector<std::filesystem::path> write_native_messaging_manifests(
    const std::filesystem::path& executable, const std::filesystem::path& home, const AllowedExtensions& allowed,
    FileOps& ops = system_file_ops());

// Writes the manifests once, for the running executable, on a thread of its own that the writer's
// owner joins (the program's process object, at shutdown).
class ManifestWriter {
 public:
  ManifestWriter() = default;
  ~ManifestWriter() { join(); }
  ManifestWriter(const ManifestWriter&) = delete;
  ManifestWriter& operator=(const ManifestWriter&) = delete;

  // Starts writing into `home`; false (and nothing written) when the home or the executable is
  // unknown, a writing was already started, or no thread can be started.
  bool start(const std::optional<std::filesystem::path>& home);
  // Waits for the writing to end; returns at once when none was started. Not from the writer itself.
  void join();

 private:
  std::mutex mu_;
  bool started_ = false;
  std::thread thread_;
};

}  // namespace quarn::autofill
