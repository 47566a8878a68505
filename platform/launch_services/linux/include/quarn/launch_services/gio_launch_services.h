#pragma once
// Launch services on GIO: an application's bundle identifier is its desktop id without ".desktop"
// ("com.quarnhaven.app" is "com.quarnhaven.app.desktop"); a scheme's handler is the default
// application of the type "x-scheme-handler/<scheme>"; URLs open in the default application of their
// scheme, started directly (no shell) with standard input, output and error on the null device.
//
// GIO reads its lists of choices with blocking opens, so a FIFO at one of them would hold the caller
// until someone writes to it: every call first checks those files and refuses with kUnknownError and
// "<path>: not a regular file" when one is anything but a regular file (links followed, as GIO does).
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "quarn/launch_services/launch_services.h"

namespace quarn::launch_services {

class GioLaunchServices final : public LaunchServices {
 public:
  LaunchResult<std::optional<std::string>> default_handler_for_url_scheme(std::string_view scheme) override;
  // The entry is looked up by file name in the XDG data folders, so it is found without GIO watching
  // them (no inotify). kApplicationNotFound when no valid, unhidden desktop file has that id;
  // kUnknownError for a scheme that is no URL scheme, a list of choices that is no regular file, a
  // mimeapps.list that does not parse, or when writing the choice fails.
  LaunchResult<void> set_default_handler_for_url_scheme(std::string_view scheme, std::string_view bundle_id) override;
  // kApplicationNotFound when the scheme has no application; kUnknownError when it cannot start.
  LaunchResult<void> open_url(std::string_view url) override;

 private:
  // One rewrite of the user's mimeapps.list at a time: calls come from several workers, and two
  // writers through the one temporary name could rename each other's half-written file into place.
  std::mutex write_mu_;
};

// The files GIO reads to learn the default applications, in its order: in the user's and the system's
// configuration folders and in the "applications" folder of each data folder (the user's first),
// "<desktop>-mimeapps.list" for each desktop of XDG_CURRENT_DESKTOP, then "mimeapps.list"; in the
// applications folders also "defaults.list" and "mimeinfo.cache".
std::vector<std::filesystem::path> association_files();

// Refuses (kUnknownError, with the path) when one of association_files() exists and is not a regular
// file. Missing files, and files that cannot be reached, pass: GIO passes over them without waiting.
LaunchResult<void> check_association_files();

std::shared_ptr<LaunchServices> gio_launch_services();

}  // namespace quarn::launch_services
