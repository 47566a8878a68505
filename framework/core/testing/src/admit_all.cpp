/*
 * Hands out one shared access check that answers success whatever it is asked, created on first
 * use.
 */
#include "quarn/fw/testing/admit_all.h"

namespace quarn::fw {

namespace {

class AllowAll final : public AccessCheck {
 public:
  Status check(std::string_view, std::string_view, bool) const override { return {}; }
};

}  // namespace

std::shared_ptr<const AccessCheck> allow_all_for_tests() {
  static const auto check = std::make_shared<AllowAll>();
  return check;
}

}  // namespace quarn::fw
