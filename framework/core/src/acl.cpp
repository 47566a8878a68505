/*
 * Provides an access check that refuses every command, and the refusal wording it shares with
 * App::dispatch.
 */
#include "quarn/fw/acl.h"

namespace quarn::fw {

std::string acl_refusal_text(std::string_view command) {
  std::string text = "Command ";
  text.append(command);
  text.append(" not allowed by ACL");
  return text;
}

namespace {

class DenyAll final : public AccessCheck {
 public:
  Status check(std::string_view command, std::string_view, bool) const override {
    return fail(acl_refusal_text(command));
  }
};

}  // namespace

std::shared_ptr<const AccessCheck> deny_all() {
  // Built once, on the first call; every caller shares this stateless instance.
  static const auto check = std::make_shared<DenyAll>();
  return check;
}

}  // namespace quarn::fw
