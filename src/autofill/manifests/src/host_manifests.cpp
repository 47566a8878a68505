/*
 * Registers this program with the user's browsers as a native messaging host, by writing a JSON
 * manifest into the folder where each browser looks for one. Two tables pair a folder that shows a
 * browser is there with the folder its manifest goes to. The write functions walk both tables,
 * skip absent browsers and return the files written. ManifestWriter runs that pass once on its own
 * thread, so its caller does not wait for the disk until it calls join.
 */
#include "quarn/autofill/host_manifests.h"

#include <unistd.h>

#include <system_error>
#include <thread>

#include "quarn/autofill/launcher.h"
#include "quarn/base/build_settings.h"
#include "quarn/base/json.h"
#include "quarn/base/utf8.h"

namespace quarn::autofill {

// Paths relative to Library/Application Support under the home folder. The tested and manifest
// folders can differ: the last row looks for Firefox but writes under Mozilla.
const BrowserFolders kBrowserFolders[7] = {
    {"Google/Chrome", "Google/Chrome/NativeMessagingHosts", ExtensionList::kAllowedOrigins},
    {"Chromium", "Chromium/NativeMessagingHosts", ExtensionList::kAllowedOrigins},
    {"Microsoft Edge", "Microsoft Edge/NativeMessagingHosts", ExtensionList::kAllowedOrigins},
    {"BraveSoftware/Brave-Browser", "BraveSoftware/Brave-Browser/NativeMessagingHosts",
     ExtensionList::kAllowedOrigins},
    {"Arc/User Data", "Arc/User Data/NativeMessagingHosts", ExtensionList::kAllowedOrigins},
    {"Vivaldi", "Vivaldi/NativeMessagingHosts", ExtensionList::kAllowedOrigins},
    {"Firefox", "Mozilla/NativeMessagingHosts", ExtensionList::kAllowedExtensions},
};

// These rows are relative to the home folder itself, so they need a different base from the table
// above.
const BrowserFolders kPlatformBrowserFolders[2] = {
    {".config/chromium", ".config/chromium/NativeMessagingHosts", ExtensionList::kAllowedOrigins},
    {".mozilla", ".mozilla/native-messaging-hosts", ExtensionList::kAllowedExtensions},
};

AllowedExtensions suite_extensions() {
  return AllowedExtensions{{std::string("chrome-extension://") + build::kChromeExtensionId + "/"},
                           {build::kFirefoxExtensionId}};
}

std::string native_messaging_manifest_text(const std::filesystem::path& executable, ExtensionList list,
                                           const AllowedExtensions& allowed) {
  Json manifest = {
      {"name", kHostName},
      {"description", "Quarn Vault: fills passwords from the quarnhaven app"},
      {"path", utf8_lossy(executable.native())},
      {"type", "stdio"},
  };
  // Exactly one of the two keys is written, since the browser families name their permitted
  // callers differently.
  if (list == ExtensionList::kAllowedExtensions) {
    manifest["allowed_extensions"] = allowed.extensions;
  } else {
    manifest["allowed_origins"] = allowed.origins;
  }
  // Indented by two spaces with non-ASCII left as UTF-8; invalid bytes become replacement
  // characters instead of making dump throw.
  return manifest.dump(2, ' ', false, Json::error_handler_t::replace);
}

namespace {

void serve(const std::filesystem::path& base, const BrowserFolders& browser, const std::filesystem::path& executable,
           const AllowedExtensions& allowed, FileOps& ops, std::vector<std::filesystem::path>& written) {
  std::error_code ec;
  // With the error code, an unreadable or missing folder counts as an absent browser rather than
  // throwing.
  if (!std::filesystem::is_directory(base / browser.tested, ec)) return;
  const auto file = base / browser.manifest / (std::string(kHostName) + ".json");
  AtomicWriteOptions options;
  // Per process, so two instances starting together never write into one temporary.
  options.temp_name = "." + std::string(kHostName) + ".json." + std::to_string(::getpid()) + ".tmp";
  // Exact mode (the writer sets it whatever the umask): browsers read it, nobody else may change it.
  options.mode = 0644;
  // Only the tested folder is known to exist; the manifest folder may not yet.
  options.create_parents = true;
  // A browser's own folders, so made as any program of the user would make them.
  options.parent_mode = 0777;
  // A failed write affects this browser alone: it is left out of the result and the loop goes on.
  if (!write_file_atomic(file, native_messaging_manifest_text(executable, browser.list, allowed), options, ops)) {
    return;
  }
  written.push_back(file);
}

}  // namespace

std::vector<std::filesystem::path> write_native_messaging_manifests(const std::filesystem::path& executable,
                                                                    const std::filesystem::path& home,
                                                                    FileOps& ops) {
  return write_native_messaging_manifests(executable, home, suite_extensions(), ops);
}

std::vector<std::filesystem::path> write_native_messaging_manifests(const std::filesystem::path& executable,
                                                                    const std::filesystem::path& home,
                                                                    const AllowedExtensions& allowed,
                                                                    FileOps& ops) {
  std::vector<std::filesystem::path> written;
  const auto base = home / "Library" / "Application Support";
  for (const auto& browser : kBrowserFolders) serve(base, browser, executable, allowed, ops, written);
  for (const auto& browser : kPlatformBrowserFolders) serve(home, browser, executable, allowed, ops, written);
  return written;
}

bool ManifestWriter::start(const std::optional<std::filesystem::path>& home) {
  auto executable = current_executable_path();
  if (!executable || !home) return false;
  std::lock_guard lock(mu_);
  // Still true after join, so a second start is refused; a thread that could not be created leaves
  // it false and start may be tried again.
  if (started_) return false;
  try {
    thread_ = std::thread([exe = *executable, dir = *home] {
      try {
        (void)write_native_messaging_manifests(exe, dir);
      } catch (...) {
        // Nothing to report to: a browser without a manifest simply cannot start the host.
      }
    });
  } catch (const std::system_error&) {
    return false;
  }
  started_ = true;
  return true;
}

void ManifestWriter::join() {
  std::thread writer;
  {
    // Moved out under the lock but joined outside it, so a long write does not block start. A
    // second caller finds no thread and returns at once.
    std::lock_guard lock(mu_);
    writer = std::move(thread_);
  }
  if (writer.joinable()) writer.join();
}

}  // namespace quarn::autofill
