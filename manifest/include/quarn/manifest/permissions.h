#pragma once
// The table of permission groups: for every family of commands the pages may call, one allow- and one
// deny- rule per command, a few irregular rules and the default set a capability names to grant them all.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarn/base/json.h"
#include "quarn/base/result.h"

namespace quarn::manifest {

// Key of the group that holds the shell's own commands (called by plain name).
inline constexpr std::string_view kAppGroup = "__app-acl__";

// Allow and deny entries of a scope: JSON objects such as {"url": "https://*"}.
struct ScopeEntries {
  std::vector<Json> allow;
  std::vector<Json> deny;
  bool operator==(const ScopeEntries&) const = default;
};

struct PermissionRule {
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> allowed;  // command names as the group knows them (snake_case)
  std::vector<std::string> denied;
  std::optional<std::vector<Json>> scope_allow;
  std::optional<std::vector<Json>> scope_deny;
  bool operator==(const PermissionRule&) const = default;
};

struct RuleSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> members;  // bare rule identifiers or full "group:identifier" references
  bool operator==(const RuleSet&) const = default;
};

struct PermissionGroup {
  std::optional<RuleSet> default_set;
  std::map<std::string, PermissionRule> rules;
  std::map<std::string, RuleSet> sets;
  std::optional<Json> value;
};

using PermissionGroups = std::map<std::string, PermissionGroup, std::less<>>;

// "allow-"/"deny-" plus the command with every underscore turned into a hyphen.
std::string allow_rule_id(std::string_view command);
std::string deny_rule_id(std::string_view command);
// The two rules every command has: first the allow- rule, then the deny- rule.
std::pair<PermissionRule, PermissionRule> command_rules(std::string_view command);

// How the pages call a command of a group: the plain name for the shell's group, "plugin:<family>|cmd"
// for "core:<family>", "plugin:<plugin>|cmd" for a plug-in.
std::string invoke_name(std::string_view group, std::string_view command);

// All 21 groups with their rules and default sets.
PermissionGroups build_permission_groups();

// What one permission reference stands for once every set in it is opened.
struct Expansion {
  std::vector<std::string> allowed;  // invoke names, in expansion order
  std::vector<std::string> denied;   // invoke names
  std::map<std::string, ScopeEntries> scopes;  // scope entries carried by rules, by group
};

// Splits a reference at its last colon into group and identifier; no colon is an error.
Result<std::pair<std::string, std::string>> split_reference(std::string_view reference);

// Expands "group:identifier" ("group:default" for the default set); set members that hold a colon are
// full references, bare members name rules of the same group. Errors: "unknown permission {ref}",
// "permission set nesting too deep at {ref}".
Result<Expansion> expand_reference(const PermissionGroups& groups, std::string_view reference);

}  // namespace quarn::manifest
