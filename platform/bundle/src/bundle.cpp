/*
 * Decides what counts as a usable bundle identifier and an app bundle; an identifier that is
 * missing, not a string or empty is treated as no identifier at all.
 */
#include "quarn/bundle/bundle.h"

#include <filesystem>

namespace quarn::bundle {

std::optional<std::string> BundleInfo::bundle_identifier() const {
  auto value = info_value(kBundleIdentifierKey);
  if (!value || !value->is_string()) return std::nullopt;
  auto text = value->get<std::string>();
  if (text.empty()) return std::nullopt;
  return text;
}

bool isAppBundle(const BundleInfo& bundle) {
  std::filesystem::path path(bundle.bundle_path());
  return path.extension() == ".app" && bundle.bundle_identifier().has_value();
}

}  // namespace quarn::bundle
