#pragma once
// Launch Services: which application handles a URL scheme, and handing a URL to the user's
// applications. Only what the shell needs: the "mailto" handler and opening outside links.
#include <optional>
#include <string>
#include <string_view>

#include "quarn/base/result.h"

namespace quarn::launch_services {

// Statuses in the system's own numbering.
inline constexpr int kNoErr = 0;
inline constexpr int kApplicationNotFound = -10814;  // no application with that identifier
inline constexpr int kUnknownError = -10810;         // the system refused for another reason

// A refusal: the status (never kNoErr) and, where the status alone would not tell a person what is
// wrong, a text saying it (empty otherwise).
struct LaunchError {
  int status = kUnknownError;
  std::string detail;
  bool operator==(const LaunchError&) const = default;
};

template <class T>
using LaunchResult = Result<T, LaunchError>;

// kNoErr for a success, else the refusal's status.
template <class T>
int status_of(const LaunchResult<T>& outcome) {
  return outcome.ok() ? kNoErr : outcome.error().status;
}

class LaunchServices {
 public:
  virtual ~LaunchServices() = default;

  // The bundle identifier of the default handler for URLs of `scheme` (as LSCopyDefaultHandlerForURLScheme
  // reports it); none when no handler is set; an error when the system cannot tell. Any thread; it may
  // wait on the system's files, so never on the main thread.
  virtual LaunchResult<std::optional<std::string>> default_handler_for_url_scheme(std::string_view scheme) = 0;

  // Makes the application `bundle_id` the default handler of `scheme` (LSSetDefaultHandlerForURLScheme).
  // Any thread but the main one, as above.
  virtual LaunchResult<void> set_default_handler_for_url_scheme(std::string_view scheme, std::string_view bundle_id) = 0;

  // Hands `url` to the user's default application for it and returns once the system has taken it over;
  // an error when no application took it. Nothing is run through a shell. Any thread but the main one.
  virtual LaunchResult<void> open_url(std::string_view url) = 0;
};

}  // namespace quarn::launch_services
