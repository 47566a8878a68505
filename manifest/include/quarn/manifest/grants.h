#pragma once
// Window grants: the expansion of each window's capability into the tables every command call is checked
// against, the check itself, and the URL scope the opener applies.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/base/json.h"
#include "quarn/base/result.h"
#include "quarn/manifest/glob.h"
#include "quarn/manifest/permissions.h"

namespace quarn::manifest {

// Where a grant's caller must be: the application's own pages, or a remote page whose URL matches.
struct ExecutionContext {
  bool local = true;
  std::optional<GlobPattern> url;  // remote only
};

struct CommandGrant {
  ExecutionContext context;
  std::vector<GlobPattern> windows;
  std::vector<GlobPattern> webviews;
  std::optional<std::uint64_t> scope_id;
};

using GrantScope = ScopeEntries;

// Keyed by invoke name ("open_vault", "plugin:quarn-offline|store_get"), byte order.
using GrantTable = std::map<std::string, std::vector<CommandGrant>, std::less<>>;
using DenialTable = GrantTable;
using ScopeTable = std::map<std::uint64_t, GrantScope>;

struct AclTables {
  GrantTable grants;
  DenialTable denials;
  ScopeTable scopes;
  // Scope entries carried by rules themselves, per group ("opener"); applies to every grant of the group.
  std::map<std::string, GrantScope, std::less<>> group_scopes;
};

// One permission of a capability, with the scope its grants carry.
struct CapabilityEntry {
  std::string reference;
  std::optional<GrantScope> scope;
};

struct Capability {
  std::string window;  // window label pattern
  std::vector<CapabilityEntry> permissions;
};

// The capability of the windows "main", "vault" and "present", in that order.
std::vector<Capability> window_capabilities();

// Expands the capabilities through the groups. Scope ids are numbered from 1 in the order the scoped
// entries are met. Fails on an unknown reference or a pattern that does not compile.
Result<AclTables> build_acl_tables(const PermissionGroups& groups, std::span<const Capability> capabilities);

// Who is calling. `local` is true only for a top-level document of the application's own origin.
struct Caller {
  std::string_view window;
  std::string_view webview;
  bool local = false;
  std::string_view url;  // the page's URL, compared with remote grants only
};

// "Command {key} not allowed by ACL"
std::string acl_refusal(std::string_view key);

// Denials first, then the grants of the calling window or webview. On success the grants that admit the
// caller, in table order (pointers into `tables`, valid as long as it is).
Result<std::vector<const CommandGrant*>> check_access(const AclTables& tables, std::string_view key,
                                                       const Caller& caller);

// The scopes that apply to a call admitted with `admitted`: each grant's own scope, then the group scope.
std::vector<const GrantScope*> scopes_for(const AclTables& tables, std::span<const CommandGrant* const> admitted,
                                          std::string_view group);

// The opener's check of one URL: refused when a deny entry's "url" matches, admitted when an allow entry's
// "url" matches and the call names no application to open it with. Refusal: "not allowed to open url {url}".
Status check_open_url(std::span<const GrantScope* const> scopes, std::string_view url,
                      std::optional<std::string_view> with = std::nullopt);

}  // namespace quarn::manifest
