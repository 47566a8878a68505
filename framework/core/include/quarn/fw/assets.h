#pragma once
// What a backend serves on the app scheme: the embedded front end, each HTML page's security policy
// and the windows' default icon. The framework owns this interface; the program fills it from its
// configuration, so a backend never depends on where the files and the policy come from.
// Called on the main thread; an implementation must not call back into the framework.
#include <optional>
#include <string>
#include <string_view>

#include "quarn/base/base64url.h"
#include "quarn/fw/geometry.h"

namespace quarn::fw {

class AssetProvider {
 public:
  virtual ~AssetProvider() = default;

  // The bytes of the file at an absolute table path ("/mail/index.html"); none for an unknown path.
  // Paths match exactly: no percent-decoding, no normalisation.
  virtual std::optional<Bytes> file(std::string_view path) const = 0;
  // The Content-Security-Policy header value for the HTML page at `path`; each call may draw a fresh
  // nonce, so a response asks once.
  virtual std::string page_policy(std::string_view path) const = 0;
  // The icon of windows that set none; none leaves the desktop's default.
  virtual std::optional<Image> default_window_icon() const = 0;
};

}  // namespace quarn::fw
