#pragma once
// Launch services on GIO: an application's bundle identifier is its desktop id without ".desktop"
// ("com.quarnhaven.app" is "com.quarnhaven.app.desktop"); a scheme's handler is the default
// application of the type "x-scheme-handler/<scheme>"; URLs open in the default application of their
// scheme, started directly (no shell) with standard input, output and error on the null device.
#include <memory>

#include "quarn/launch_services/launch_services.h"

namespace quarn::launch_services {

class GioLaunchServices final : public LaunchServices {
 public:
  std::optional<std::string> default_handler_for_url_scheme(std::string_view scheme) override;
  // The entry is looked up by file name in the XDG data folders, so it is found without GIO watching
  // them (no inotify). kApplicationNotFound when no valid, unhidden desktop file has that id;
  // kUnknownError for a scheme that is no URL scheme, a mimeapps.list that is no regular file or does
  // not parse, or when writing the choice fails.
  int set_default_handler_for_url_scheme(std::string_view scheme, std::string_view bundle_id) override;
  // kApplicationNotFound when the scheme has no application; kUnknownError when it cannot start.
  int open_url(std::string_view url) override;
};

std::shared_ptr<LaunchServices> gio_launch_services();

}  // namespace quarn::launch_services
