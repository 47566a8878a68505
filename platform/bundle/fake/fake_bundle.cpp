/*
 * Answers lookups from the values a test has set, or none.
 */
#include "quarn/bundle/fake_bundle.h"

namespace quarn::bundle {

std::optional<Json> FakeBundle::info_value(std::string_view key) const {
  auto it = info_.find(key);
  if (it == info_.end()) return std::nullopt;
  return it->second;
}

}  // namespace quarn::bundle
