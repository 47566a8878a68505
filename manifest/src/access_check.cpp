/*
 * Decides whether a window may call a command, and for opening a URL also whether the scopes
 * behind the admitted grants let that address through. Both checks turn an exception into an error
 * status and refuse when they hold no tables.
 */
#include "quarn/manifest/access_check.h"

namespace quarn::manifest {

GrantAccessCheck::GrantAccessCheck(std::shared_ptr<const AclTables> tables) : tables_(std::move(tables)) {}

Status GrantAccessCheck::check(std::string_view command, std::string_view window_label, bool local) const {
  // The framework calls this on the main thread and must not see an exception.
  try {
    if (!tables_) return fail(fw::acl_refusal_text(command));
    // The one label stands for both window and webview, and the caller's URL stays empty.
    auto admitted = check_access(*tables_, command, Caller{window_label, window_label, local, {}});
    if (!admitted) return std::move(admitted).take_error();
    return {};
  } catch (...) {
    return fail("Command not allowed by ACL");
  }
}

Status GrantAccessCheck::check_open_url(std::string_view window_label, bool local, std::string_view url,
                                        std::optional<std::string_view> with) const {
  constexpr std::string_view kOpenUrl = "plugin:opener|open_url";
  try {
    if (!tables_) return fail(fw::acl_refusal_text(kOpenUrl));
    auto admitted = check_access(*tables_, kOpenUrl, Caller{window_label, window_label, local, {}});
    if (!admitted) return std::move(admitted).take_error();
    // Collects the scopes of the grants that admitted this caller, plus the entries that rules of
    // the opener group carry themselves.
    const auto scopes = scopes_for(*tables_, *admitted, "opener");
    return manifest::check_open_url(scopes, url, with);
  } catch (...) {
    return fail("not allowed to open url");
  }
}

std::shared_ptr<const GrantAccessCheck> make_access_check(const AppContext& context) {
  return std::make_shared<const GrantAccessCheck>(context.acl);
}

}  // namespace quarn::manifest
