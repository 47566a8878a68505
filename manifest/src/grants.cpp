/*
 * Turns capabilities and permission groups into tables from command to grants, and decides calls
 * against them. Building opens each reference into invoke names and files these as grants or
 * denials, with a number that links a grant to its entry's scope if it has one. A check looks at
 * denials first, then collects the grants that fit the caller, and the scopes behind those decide
 * which URL may be opened. The collected grants are pointers into the tables, so the tables must
 * outlive them unchanged.
 */
#include "quarn/manifest/grants.h"

#include <algorithm>

namespace quarn::manifest {
namespace {

// Patterns are compared by their text. Grants that differ only in scope number count as different,
// so no scope is lost when duplicates are dropped.
bool same_grant(const CommandGrant& a, const CommandGrant& b) {
  auto texts = [](const std::vector<GlobPattern>& patterns) {
    std::vector<std::string> out;
    for (const auto& p : patterns) out.push_back(p.text());
    return out;
  };
  const bool same_context = a.context.local == b.context.local &&
                            a.context.url.has_value() == b.context.url.has_value() &&
                            (!a.context.url || a.context.url->text() == b.context.url->text());
  return same_context && a.scope_id == b.scope_id && texts(a.windows) == texts(b.windows) &&
         texts(a.webviews) == texts(b.webviews);
}

// Two references may open to the same command, as when a set and a single rule both name it; the
// second equal grant is dropped.
void add_grant(GrantTable& table, const std::string& key, const CommandGrant& grant) {
  auto& list = table[key];
  for (const auto& existing : list) {
    if (same_grant(existing, grant)) return;
  }
  list.push_back(grant);
}

bool context_matches(const ExecutionContext& context, const Caller& caller) {
  if (context.local) return caller.local;
  // A remote context without a URL pattern matches nobody.
  return !caller.local && context.url && context.url->matches(caller.url);
}

bool any_matches(const std::vector<GlobPattern>& patterns, std::string_view label) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const GlobPattern& p) { return p.matches(label); });
}

// Null unless the entry is an object with text under "url". The pointer leads into the entry and
// lives no longer than it.
const std::string* url_of(const Json& entry) {
  if (!entry.is_object()) return nullptr;
  const auto it = entry.find("url");
  if (it == entry.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

bool url_matches(const Json& entry, std::string_view url) {
  const auto* pattern = url_of(entry);
  if (!pattern) return false;
  auto compiled = GlobPattern::compile(*pattern);
  return compiled && compiled->matches(url);
}

}  // namespace

Result<AclTables> build_acl_tables(const PermissionGroups& groups, std::span<const Capability> capabilities) {
  AclTables tables;
  // Starts at 1, so that grants without a scope, counted as 0 in the sort below, come first.
  std::uint64_t next_scope = 1;
  for (const auto& capability : capabilities) {
    auto window = GlobPattern::compile(capability.window);
    if (!window) return std::move(window).take_error();
    for (const auto& entry : capability.permissions) {
      auto expansion = expand_reference(groups, entry.reference);
      if (!expansion) return std::move(expansion).take_error();
      CommandGrant grant;
      grant.windows.push_back(*window);
      if (entry.scope) {
        grant.scope_id = next_scope++;
        tables.scopes.emplace(*grant.scope_id, *entry.scope);
      }
      // All commands opened from one entry share its scope number.
      for (const auto& key : expansion->allowed) add_grant(tables.grants, key, grant);
      CommandGrant denial;
      denial.windows.push_back(*window);
      for (const auto& key : expansion->denied) add_grant(tables.denials, key, denial);
      // Entries carried by rules are pooled by group across the capabilities, so they apply
      // whichever window asks.
      for (const auto& [group, entries] : expansion->scopes) {
        auto& scope = tables.group_scopes[group];
        scope.allow.insert(scope.allow.end(), entries.allow.begin(), entries.allow.end());
        scope.deny.insert(scope.deny.end(), entries.deny.begin(), entries.deny.end());
      }
    }
  }
  // Orders by first window pattern, then by scope number. The sort is stable, so grants equal in
  // both keep the order in which they were filed.
  auto order = [](const CommandGrant& a, const CommandGrant& b) {
    const std::string_view wa = a.windows.empty() ? std::string_view() : a.windows.front().text();
    const std::string_view wb = b.windows.empty() ? std::string_view() : b.windows.front().text();
    if (wa != wb) return wa < wb;
    return a.scope_id.value_or(0) < b.scope_id.value_or(0);
  };
  for (auto* table : {&tables.grants, &tables.denials}) {
    for (auto& [key, list] : *table) std::stable_sort(list.begin(), list.end(), order);
  }
  return tables;
}

std::string acl_refusal(std::string_view key) { return "Command " + std::string(key) + " not allowed by ACL"; }

Result<std::vector<const CommandGrant*>> check_access(const AclTables& tables, std::string_view key,
                                                       const Caller& caller) {
  // A denial ignores window patterns: it takes the command from every caller of its context.
  if (const auto denied = tables.denials.find(key); denied != tables.denials.end()) {
    for (const auto& grant : denied->second) {
      if (context_matches(grant.context, caller)) return fail(acl_refusal(key));
    }
  }
  const auto granted = tables.grants.find(key);
  if (granted == tables.grants.end()) return fail(acl_refusal(key));
  std::vector<const CommandGrant*> kept;
  for (const auto& grant : granted->second) {
    if (!context_matches(grant.context, caller)) continue;
    // Either label is enough, and an empty pattern list matches nothing.
    if (any_matches(grant.webviews, caller.webview) || any_matches(grant.windows, caller.window)) {
      kept.push_back(&grant);
    }
  }
  if (kept.empty()) return fail(acl_refusal(key));
  return kept;
}

std::vector<const GrantScope*> scopes_for(const AclTables& tables, std::span<const CommandGrant* const> admitted,
                                          std::string_view group) {
  std::vector<const GrantScope*> out;
  for (const auto* grant : admitted) {
    // A grant without a scope adds no entries, so an unscoped grant for open_url alone leaves each
    // URL refused.
    if (!grant->scope_id) continue;
    if (const auto it = tables.scopes.find(*grant->scope_id); it != tables.scopes.end()) out.push_back(&it->second);
  }
  if (const auto it = tables.group_scopes.find(group); it != tables.group_scopes.end()) out.push_back(&it->second);
  return out;
}

Status check_open_url(std::span<const GrantScope* const> scopes, std::string_view url,
                      std::optional<std::string_view> with) {
  const auto refusal = [&] { return fail("not allowed to open url " + std::string(url)); };
  // The deny entries of all scopes are tried before the first allow entry, so a denial in one
  // scope beats an allowance in another. With no scopes at all the answer is a refusal.
  for (const auto* scope : scopes) {
    for (const auto& entry : scope->deny) {
      if (url_matches(entry, url)) return refusal();
    }
  }
  // Entries hold only a URL pattern, so none admits a call that names an application.
  if (with) return refusal();
  for (const auto* scope : scopes) {
    for (const auto& entry : scope->allow) {
      if (url_matches(entry, url)) return {};
    }
  }
  return refusal();
}

}  // namespace quarn::manifest
