#pragma once
// Launch Services: which application handles a URL scheme, and handing a URL to the user's
// applications. Only what the shell needs: the "mailto" handler and opening outside links.
#include <optional>
#include <string>
#include <string_view>

namespace quarn::launch_services {

// Statuses in the system's own numbering.
inline constexpr int kNoErr = 0;
inline constexpr int kApplicationNotFound = -10814;  // no application with that identifier
inline constexpr int kUnknownError = -10810;         // the system refused for another reason

class LaunchServices {
 public:
  virtual ~LaunchServices() = default;

  // The bundle identifier of the default handler for URLs of `scheme` (as LSCopyDefaultHandlerForURLScheme
  // reports it); none when no handler is set. Any thread.
  virtual std::optional<std::string> default_handler_for_url_scheme(std::string_view scheme) = 0;

  // Makes the application `bundle_id` the default handler of `scheme` (LSSetDefaultHandlerForURLScheme):
  // kNoErr on success, another status otherwise. Any thread.
  virtual int set_default_handler_for_url_scheme(std::string_view scheme, std::string_view bundle_id) = 0;

  // Hands `url` to the user's default application for it and returns once the system has taken it over:
  // kNoErr, or a status when no application took it. Nothing is run through a shell. Any thread.
  virtual int open_url(std::string_view url) = 0;
};

}  // namespace quarn::launch_services
