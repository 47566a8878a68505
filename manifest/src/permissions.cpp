/*
 * Builds the permission table from the fixed data and expands a reference such as group:id into
 * the invoke names and scope entries behind it. build_permission_groups turns each command into an
 * allow- and a deny- rule, then adds irregular rules and the default set. expand_reference splits
 * a reference and walks it through Expander, which collects the findings of the whole recursion in
 * one Expansion. The first error at any depth ends the walk, and the partial result is not
 * returned.
 */
#include "quarn/manifest/permissions.h"

#include "permission_data.h"

namespace quarn::manifest {
namespace {

// Rule ids carry hyphens where commands carry underscores, so from_path becomes from-path. Two
// commands that differ only in that character would share one rule id.
std::string kebab(std::string_view command) {
  std::string out(command);
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

// Sets may name each other; the fixed data nests two deep, anything past this is a loop.
constexpr int kMaxNesting = 16;

// Holds the table by reference, so the table must outlive the walk. out is only ever appended to,
// which means a rule reached through two sets puts its commands in the lists twice.
struct Expander {
  const PermissionGroups& groups;
  Expansion out;

  Status add_rule(const std::string& group, const PermissionRule& rule) {
    for (const auto& command : rule.allowed) out.allowed.push_back(invoke_name(group, command));
    for (const auto& command : rule.denied) out.denied.push_back(invoke_name(group, command));
    // Touch out.scopes only for a rule that carries a scope, because operator[] would otherwise
    // create an empty entry for the group.
    if (rule.scope_allow || rule.scope_deny) {
      auto& scope = out.scopes[group];
      if (rule.scope_allow) scope.allow.insert(scope.allow.end(), rule.scope_allow->begin(), rule.scope_allow->end());
      if (rule.scope_deny) scope.deny.insert(scope.deny.end(), rule.scope_deny->begin(), rule.scope_deny->end());
    }
    return {};
  }

  // A member with a colon is a full reference and may lead into another group; a bare one is
  // looked up in the set's own group. Both go one level deeper, which is what lets expand_in end a
  // loop.
  Status add_set(const std::string& group, const RuleSet& set, int depth) {
    for (const auto& member : set.members) {
      if (member.find(':') != std::string::npos) {
        if (auto status = expand_full(member, depth + 1); !status) return status;
      } else if (auto status = expand_in(group, member, group + ":" + member, depth + 1); !status) {
        return status;
      }
    }
    return {};
  }

  // Looks an id up as default first, then as a rule, then as a set, so a rule hides a set of the
  // same name. reference serves only the error text. Two sets naming each other are stopped at
  // depth 17.
  Status expand_in(const std::string& group_name, const std::string& id, std::string_view reference,
                   int depth) {
    if (depth > kMaxNesting) return fail("permission set nesting too deep at " + std::string(reference));
    const auto group = groups.find(group_name);
    if (group == groups.end()) return fail("unknown permission " + std::string(reference));
    if (id == "default") {
      if (!group->second.default_set) return fail("unknown permission " + std::string(reference));
      return add_set(group_name, *group->second.default_set, depth);
    }
    if (const auto rule = group->second.rules.find(id); rule != group->second.rules.end()) {
      return add_rule(group_name, rule->second);
    }
    if (const auto set = group->second.sets.find(id); set != group->second.sets.end()) {
      return add_set(group_name, set->second, depth);
    }
    return fail("unknown permission " + std::string(reference));
  }

  Status expand_full(std::string_view reference, int depth) {
    auto split = split_reference(reference);
    if (!split) return std::move(split).take_error();
    return expand_in(split->first, split->second, reference, depth);
  }
};

}  // namespace

std::string allow_rule_id(std::string_view command) { return "allow-" + kebab(command); }
std::string deny_rule_id(std::string_view command) { return "deny-" + kebab(command); }

// For open_vault the ids are allow-open-vault and deny-open-vault, while the lists keep the
// command as spelled, since invoke_name copies it unchanged into the name.
std::pair<PermissionRule, PermissionRule> command_rules(std::string_view command) {
  PermissionRule allow;
  allow.identifier = allow_rule_id(command);
  allow.allowed.emplace_back(command);
  PermissionRule deny;
  deny.identifier = deny_rule_id(command);
  deny.denied.emplace_back(command);
  return {std::move(allow), std::move(deny)};
}

// App commands stay bare. Other groups lose a leading core: and gain the plugin form, so
// core:window with close gives plugin:window|close.
std::string invoke_name(std::string_view group, std::string_view command) {
  if (group == kAppGroup) return std::string(command);
  constexpr std::string_view kCore = "core:";
  if (group.starts_with(kCore)) group.remove_prefix(kCore.size());
  return "plugin:" + std::string(group) + "|" + std::string(command);
}

PermissionGroups build_permission_groups() {
  PermissionGroups table;
  for (const auto& data : data::groups()) {
    PermissionGroup group;
    for (auto command : data.commands) {
      auto [allow, deny] = command_rules(command);
      group.rules.insert_or_assign(allow.identifier, std::move(allow));
      group.rules.insert_or_assign(deny.identifier, std::move(deny));
    }
    for (const auto& irregular : data.irregular) {
      PermissionRule rule;
      rule.identifier = std::string(irregular.id);
      if (!irregular.allows.empty()) rule.allowed.emplace_back(irregular.allows);
      if (!irregular.denies.empty()) rule.denied.emplace_back(irregular.denies);
      // Without urls scope_allow stays unset, so add_rule makes no scope entry for the group.
      if (!irregular.scope_urls.empty()) {
        rule.scope_allow.emplace();
        for (auto url : irregular.scope_urls) rule.scope_allow->push_back(Json{{"url", std::string(url)}});
      }
      // Irregular rules go in after the generated ones, so one with the same identifier replaces
      // the command's rule.
      group.rules.insert_or_assign(rule.identifier, std::move(rule));
    }
    if (data.has_default) {
      RuleSet set;
      set.identifier = "default";
      set.members.assign(data.default_members.begin(), data.default_members.end());
      group.default_set = std::move(set);
    }
    table.insert_or_assign(std::string(data.name), std::move(group));
  }
  return table;
}

// Splits at the last colon because a group name may hold one itself: core:window:default gives
// core:window and default. A missing colon, an empty group and an empty id are refused.
Result<std::pair<std::string, std::string>> split_reference(std::string_view reference) {
  const auto colon = reference.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == reference.size()) {
    return fail("unknown permission " + std::string(reference));
  }
  return std::pair{std::string(reference.substr(0, colon)), std::string(reference.substr(colon + 1))};
}

Result<Expansion> expand_reference(const PermissionGroups& groups, std::string_view reference) {
  Expander expander{groups, {}};
  if (auto status = expander.expand_full(reference, 0); !status) return std::move(status).take_error();
  return std::move(expander.out);
}

}  // namespace quarn::manifest
