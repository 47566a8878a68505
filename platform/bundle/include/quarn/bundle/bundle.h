#pragma once
// Information about the running bundle: where it lives, its identifier and its Info.plist values.
// The application reads it to tell whether it runs from an application bundle; both deliverables read
// their keychain group from it. Implementations are immutable once built and safe to share between
// threads.
#include <optional>
#include <string>
#include <string_view>

#include "quarn/base/json.h"

namespace quarn::bundle {

// Info.plist key of the bundle identifier.
inline constexpr std::string_view kBundleIdentifierKey = "CFBundleIdentifier";

class BundleInfo {
 public:
  virtual ~BundleInfo() = default;

  // Path of the bundle's folder (the main bundle's URL path), e.g. ".../quarnhaven.app".
  virtual std::string bundle_path() const = 0;

  // The Info.plist value for key, as JSON (text, number, boolean, array or dictionary); none when the
  // key is absent or the bundle has no Info.plist.
  virtual std::optional<Json> info_value(std::string_view key) const = 0;

  // The bundle identifier: the Info.plist text under kBundleIdentifierKey; none when absent, empty or
  // not a text.
  std::optional<std::string> bundle_identifier() const;
};

// True when the bundle's path has the extension "app" exactly (case-sensitive) and the bundle has an
// identifier. Spelled as the platform's API is, on purpose, like the other names callers know from it. A bare executable or an extension bundle (".appex") is not an application bundle.
bool isAppBundle(const BundleInfo& bundle);

}  // namespace quarn::bundle
