#pragma once
// The window grants as the framework's access check: every page call passes through here after its
// invoke key and before any handler.
#include <memory>
#include <optional>
#include <string_view>

#include "quarn/fw/acl.h"
#include "quarn/manifest/app_context.h"
#include "quarn/manifest/grants.h"

namespace quarn::manifest {

class GrantAccessCheck final : public fw::AccessCheck {
 public:
  explicit GrantAccessCheck(std::shared_ptr<const AclTables> tables);

  // Each window holds one web view under its own label, so the label serves as both. A call that is
  // not local matches no grant of this application.
  Status check(std::string_view command, std::string_view window_label, bool local) const override;

  // What the opener applies to `plugin:opener|open_url` from `window_label`: the scope of the grant
  // that admitted the call, then the URL rule. Refusals: the ACL text, or "not allowed to open url {url}".
  Status check_open_url(std::string_view window_label, bool local, std::string_view url,
                        std::optional<std::string_view> with = std::nullopt) const;

 private:
  std::shared_ptr<const AclTables> tables_;
};

// The access check to hand to the framework's builder.
std::shared_ptr<const GrantAccessCheck> make_access_check(const AppContext& context);

}  // namespace quarn::manifest
