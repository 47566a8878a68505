/*
 * Checks the built-in permission table and the expansion of references such as
 * "core:window:allow-set-title" into the command keys that the reference allows or denies. The
 * table tests pin each group's size, its rule names and the order of its default set. The
 * expansion tests then follow references through sets and rules to their commands, scopes or
 * errors. They share one table, built on first use and read-only after that, so they can run in
 * any order. Only the last test builds a small table by hand, to reach nesting that it needs to
 * control.
 */
#include "quarn/manifest/permissions.h"
#include "quarn/testing/matchers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace quarn::manifest {
namespace {

using quarn::testing::IsOk;

using Strings = std::vector<std::string>;

// The function-local static is built once, on the first call, and every later caller gets the same
// const table.
const PermissionGroups& groups() {
  static const PermissionGroups table = build_permission_groups();
  return table;
}

// For references that should expand: a failure is recorded with the reference and its error, and
// the caller gets an empty list. Tests that expect an error call expand_reference directly.
Strings expand_allowed(std::string_view reference) {
  auto expansion = expand_reference(groups(), reference);
  EXPECT_THAT(expansion, IsOk()) << reference << ": " << (expansion.ok() ? "" : expansion.error());
  return expansion.ok() ? expansion->allowed : Strings{};
}

// Expected counts for one group. Usually rules is twice commands, as each command has an allow and
// a deny rule.
struct GroupShape {
  const char* name;
  const char* invoke_prefix;  // "" for plain names
  // Distinct command names over both the allowed and denied lists, so a command named by several
  // rules counts once.
  size_t commands;
  size_t rules;
  // Counts the entries as listed, before expansion: "core" has 9 members although they open to
  // many more commands.
  int default_members;  // -1: no default set
};

// Two rows break the two-rules-per-command ratio. In dialog, the ask and confirm rules name the
// message command, so 10 rules cover 3 commands. In opener, three pairs plus allow-default-urls,
// which names no command, make 7. The "core" group has no rules at all, just a default set that
// points at other groups.
TEST(PermissionGroups, EveryGroupHasItsShape) {
  const GroupShape shapes[] = {
      {"__app-acl__", "", 27, 54, -1},
      {"core", "plugin:core|", 0, 0, 9},
      {"core:app", "plugin:app|", 16, 32, 8},
      {"core:event", "plugin:event|", 4, 8, 4},
      {"core:image", "plugin:image|", 5, 10, 5},
      {"core:menu", "plugin:menu|", 22, 44, 22},
      {"core:path", "plugin:path|", 8, 16, 8},
      {"core:resources", "plugin:resources|", 1, 2, 1},
      {"core:tray", "plugin:tray|", 12, 24, 12},
      {"core:webview", "plugin:webview|", 18, 36, 4},
      {"core:window", "plugin:window|", 79, 158, 28},
      {"deep-link", "plugin:deep-link|", 4, 8, 1},
      {"dialog", "plugin:dialog|", 3, 10, 3},
      {"notification", "plugin:notification|", 17, 34, 17},
      {"opener", "plugin:opener|", 3, 7, 3},
      {"process", "plugin:process|", 2, 4, 2},
      {"quarn-offline", "plugin:quarn-offline|", 13, 26, 13},
      {"quarn-push", "plugin:quarn-push|", 13, 26, 13},
      {"quarn-vault", "plugin:quarn-vault|", 29, 58, 29},
      {"quarn-widget", "plugin:quarn-widget|", 2, 4, 2},
      {"updater", "plugin:updater|", 4, 8, 4},
  };
  // Comparing sizes first means a group added to the table without a row here fails, which the
  // loop over the rows alone would miss.
  ASSERT_EQ(groups().size(), std::size(shapes));
  size_t framework_rules = 0;
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const auto it = groups().find(shape.name);
    ASSERT_NE(it, groups().end());
    const auto& group = it->second;
    EXPECT_EQ(group.rules.size(), shape.rules);
    std::set<std::string> commands;
    for (const auto& [id, rule] : group.rules) {
      // The map key repeats the rule's own identifier; the two must not drift apart, since lookups
      // go by the key.
      EXPECT_EQ(id, rule.identifier);
      EXPECT_FALSE(rule.description.has_value());
      commands.insert(rule.allowed.begin(), rule.allowed.end());
      commands.insert(rule.denied.begin(), rule.denied.end());
    }
    EXPECT_EQ(commands.size(), shape.commands);
    if (shape.default_members < 0) {
      EXPECT_FALSE(group.default_set.has_value());
    } else {
      ASSERT_TRUE(group.default_set.has_value());
      EXPECT_EQ(group.default_set->identifier, "default");
      EXPECT_EQ(group.default_set->description, "");
      EXPECT_EQ(group.default_set->members.size(), static_cast<size_t>(shape.default_members));
      for (const auto& member : group.default_set->members) {
        // Takes the part after the last colon, or the whole member when it has none:
        // "core:path:default" gives "default" and "allow-set" stays as it is. A default set may
        // therefore hold allow rules and other defaults, but no deny rule.
        const auto id = member.substr(member.rfind(':') == std::string::npos ? 0 : member.rfind(':') + 1);
        EXPECT_TRUE(id == "default" || id.starts_with("allow-")) << member;
      }
    }
    EXPECT_TRUE(group.sets.empty());
    EXPECT_FALSE(group.value.has_value());
    // The prefix is not always the group name: "core:window" invokes as "plugin:window|cmd", and
    // the app group adds nothing.
    EXPECT_EQ(invoke_name(shape.name, "cmd"), std::string(shape.invoke_prefix) + "cmd");
    const std::string_view name = shape.name;
    // Leaves out the app's own group and the quarn- plug-ins, so the total below changes only when
    // a framework group does. The nine core:* groups give 330 rules and the six others 71, which
    // makes 401.
    if (!name.starts_with("quarn-") && name != kAppGroup) framework_rules += shape.rules;
  }
  EXPECT_EQ(framework_rules, 401u);
}

// Samples both directions of a rule: the command must stand on the named side and the other side
// must be empty. The six dialog cases fix that ask, confirm and message all resolve to the one
// message command.
TEST(PermissionGroups, CommandRulesAllowOrDenyExactlyTheirCommand) {
  struct Case {
    const char* group;
    const char* rule;
    Strings allowed;
    Strings denied;
  };
  const Case cases[] = {
      {"quarn-push", "allow-hold-quit", {"hold_quit"}, {}},
      {"quarn-push", "deny-hold-quit", {}, {"hold_quit"}},
      {"quarn-push", "allow-clear-secret-if-unchanged", {"clear_secret_if_unchanged"}, {}},
      {"quarn-offline", "deny-store-delete-all", {}, {"store_delete_all"}},
      {"quarn-widget", "allow-set", {"set"}, {}},
      {"quarn-widget", "deny-clear", {}, {"clear"}},
      {"__app-acl__", "allow-tray-hide", {"tray_hide"}, {}},
      {"__app-acl__", "deny-tray-summary", {}, {"tray_summary"}},
      {"core:window", "allow-set-title", {"set_title"}, {}},
      {"core:app", "allow-framework-version", {"framework_version"}, {}},
      {"dialog", "allow-ask", {"message"}, {}},
      {"dialog", "allow-confirm", {"message"}, {}},
      {"dialog", "allow-message", {"message"}, {}},
      {"dialog", "deny-ask", {}, {"message"}},
      {"dialog", "deny-confirm", {}, {"message"}},
      {"dialog", "deny-message", {}, {"message"}},
      {"opener", "allow-default-urls", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.group) + " " + c.rule);
    const auto& rules = groups().at(c.group).rules;
    const auto it = rules.find(c.rule);
    ASSERT_NE(it, rules.end());
    EXPECT_EQ(it->second.allowed, c.allowed);
    EXPECT_EQ(it->second.denied, c.denied);
    // This rule works through its scope instead of a command; its URL patterns are checked in
    // DenialsAndScopesComeOutSeparately.
    if (std::string_view(c.rule) != "allow-default-urls") {
      EXPECT_FALSE(it->second.scope_allow.has_value());
      EXPECT_FALSE(it->second.scope_deny.has_value());
    }
  }
}

// Works backwards from the command to the identifier, so a rule whose name and command disagree is
// caught without a row of its own.
TEST(PermissionGroups, EveryOrdinaryRuleFollowsTheNamingPattern) {
  for (const auto& [name, group] : groups()) {
    for (const auto& [id, rule] : group.rules) {
      // For these the identifier can't be derived from the command: allow-ask holds "message",
      // which would give allow-message. The suffix test covers their deny rules too.
      const bool irregular = (name == "dialog" && (id.ends_with("-ask") || id.ends_with("-confirm"))) ||
                             (name == "opener" && id == "allow-default-urls");
      if (irregular) continue;
      // The prefix decides which side must hold the single command; the check further down
      // requires the other side to be empty.
      const Strings& commands = id.starts_with("allow-") ? rule.allowed : rule.denied;
      ASSERT_EQ(commands.size(), 1u) << name << " " << id;
      EXPECT_EQ(id, id.starts_with("allow-") ? allow_rule_id(commands[0]) : deny_rule_id(commands[0]));
      EXPECT_TRUE((id.starts_with("allow-") ? rule.denied : rule.allowed).empty()) << name << " " << id;
      // Every command has both of its rules.
      EXPECT_TRUE(group.rules.contains(allow_rule_id(commands[0])) && group.rules.contains(deny_rule_id(commands[0])));
    }
  }
}

// Names with several underscores guard against replacing only the first one. Commands reach their
// rules by this mapping, so a partial replacement would break lookups.
TEST(PermissionGroups, RuleIdsMapEveryUnderscore) {
  EXPECT_EQ(allow_rule_id("clear_secret_if_unchanged"), "allow-clear-secret-if-unchanged");
  EXPECT_EQ(deny_rule_id("set_as_windows_menu_for_nsapp"), "deny-set-as-windows-menu-for-nsapp");
  EXPECT_EQ(allow_rule_id("set"), "allow-set");
  // The pair comes back allow first, deny second; callers unpack it by position.
  const auto [allow, deny] = command_rules("take_tap");
  EXPECT_EQ(allow.identifier, "allow-take-tap");
  EXPECT_EQ(allow.allowed, Strings{"take_tap"});
  EXPECT_TRUE(allow.denied.empty());
  EXPECT_EQ(deny.identifier, "deny-take-tap");
  EXPECT_EQ(deny.denied, Strings{"take_tap"});
  EXPECT_TRUE(deny.allowed.empty());
}

// A set lists its members in written order, while the rules map iterates in identifier order. In
// quarn-widget the set starts with allow-set but the map starts with allow-clear, so the members
// can't have been generated by walking the map.
TEST(PermissionGroups, DefaultSetsKeepTheirOwnOrder) {
  EXPECT_EQ(groups().at("quarn-widget").default_set->members, (Strings{"allow-set", "allow-clear"}));
  EXPECT_EQ(groups().at("quarn-widget").rules.begin()->first, "allow-clear");
  EXPECT_EQ(groups().at("opener").default_set->members,
            (Strings{"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}));
  EXPECT_EQ(groups().at("core").default_set->members,
            (Strings{"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
                     "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
                     "core:tray:default"}));
  // Expansion keeps the list order too, so the first and last members give the first and last
  // commands.
  EXPECT_EQ(expand_allowed("quarn-offline:default").front(), "plugin:quarn-offline|store_get");
  EXPECT_EQ(expand_allowed("quarn-offline:default").back(), "plugin:quarn-offline|key_drop");
}

// Group names may contain colons themselves, so only the last colon separates group from
// identifier.
TEST(PermissionExpansion, SplitsAtTheLastColon) {
  auto split = split_reference("core:window:allow-set-title");
  ASSERT_THAT(split, IsOk());
  EXPECT_EQ(split->first, "core:window");
  EXPECT_EQ(split->second, "allow-set-title");
  EXPECT_EQ(expand_allowed("core:window:allow-set-title"), Strings{"plugin:window|set_title"});
  // Never read as group "core" with identifier "window:allow-set-title".
  EXPECT_THAT(expand_reference(groups(), "core:allow-set-title"), ::testing::Not(IsOk()));
  // Covers an empty text, no colon, an empty group, an empty identifier, an unknown rule, an
  // unknown group, a group without a default set, and wrong letter case.
  for (const char* bad : {"", "nocolon", ":allow-x", "core:window:", "core:window:allow-nonesuch",
                          "nonesuch:default", "__app-acl__:default", "core:window:Allow-close"}) {
    auto expansion = expand_reference(groups(), bad);
    ASSERT_THAT(expansion, ::testing::Not(IsOk())) << bad;
    // All of these share one message that repeats the reference unchanged, so the empty reference
    // ends in a trailing space.
    EXPECT_EQ(expansion.error(), std::string("unknown permission ") + bad);
  }
}

// The total is the sum of the nine default sets: 8 + 4 + 5 + 22 + 8 + 1 + 12 + 4 + 28 = 92.
TEST(PermissionExpansion, CoreDefaultOpensTheNineCoreSets) {
  const Strings all = expand_allowed("core:default");
  EXPECT_EQ(all.size(), 92u);
  // Expansion does not remove duplicates, so an equal set size shows that no command is granted
  // twice here.
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 92u);
  std::map<std::string, int> per_family;
  // Cuts each key before the '|', so "plugin:menu|new" would count towards "plugin:menu".
  for (const auto& key : all) per_family[key.substr(0, key.find('|'))]++;
  EXPECT_EQ(per_family, (std::map<std::string, int>{{"plugin:app", 8}, {"plugin:event", 4}, {"plugin:image", 5},
                                                    {"plugin:menu", 22}, {"plugin:path", 8},
                                                    {"plugin:resources", 1}, {"plugin:tray", 12},
                                                    {"plugin:webview", 4}, {"plugin:window", 28}}));
  // Members open in list order: path first, tray last.
  EXPECT_EQ(all.front(), "plugin:path|resolve_directory");
  EXPECT_EQ(all.back(), "plugin:tray|set_show_menu_on_left_click");
}

// A default set can be much narrower than its group: core:window has 79 commands and grants 28,
// core:webview has 18 and grants 4. Adding a member widens what every holder of the default may
// call, so the short lists are spelled out in full.
TEST(PermissionExpansion, DefaultSetsGrantOnlyTheirMembers) {
  EXPECT_EQ(expand_allowed("core:app:default"),
            (Strings{"plugin:app|version", "plugin:app|name", "plugin:app|framework_version", "plugin:app|identifier",
                     "plugin:app|bundle_type", "plugin:app|register_listener", "plugin:app|remove_listener",
                     "plugin:app|supports_multiple_windows"}));
  EXPECT_EQ(expand_allowed("core:webview:default"),
            (Strings{"plugin:webview|get_all_webviews", "plugin:webview|webview_position",
                     "plugin:webview|webview_size", "plugin:webview|internal_toggle_devtools"}));
  const Strings window = expand_allowed("core:window:default");
  EXPECT_EQ(window.size(), 28u);
  // These commands exist in the window group or change window state, and a page must be granted
  // them by name.
  for (const char* absent : {"toggle_maximize", "set_title", "show", "hide", "close", "create", "start_dragging"}) {
    EXPECT_EQ(std::count(window.begin(), window.end(), std::string("plugin:window|") + absent), 0) << absent;
  }
  // The comparison is on the whole key, so this grant is not confused with toggle_maximize, which
  // must be absent.
  EXPECT_EQ(std::count(window.begin(), window.end(), "plugin:window|internal_toggle_maximize"), 1);
  EXPECT_EQ(expand_allowed("deep-link:default"), Strings{"plugin:deep-link|get_current"});
  EXPECT_EQ(expand_allowed("notification:default").size(), 17u);
  // The set has three members but yields two commands, because allow-default-urls contributes only
  // a scope.
  EXPECT_EQ(expand_allowed("opener:default"), (Strings{"plugin:opener|open_url", "plugin:opener|reveal_item_in_dir"}));
  const Strings image = expand_allowed("core:image:default");
  EXPECT_EQ(std::count(image.begin(), image.end(), "plugin:image|from_path"), 1);
  // Same identifier in different groups, different commands.
  EXPECT_EQ(expand_allowed("core:resources:allow-close"), Strings{"plugin:resources|close"});
  EXPECT_EQ(expand_allowed("core:window:allow-close"), Strings{"plugin:window|close"});
  EXPECT_EQ(expand_allowed("core:tray:allow-new"), Strings{"plugin:tray|new"});
  // The shell's commands keep their plain names.
  EXPECT_EQ(expand_allowed("__app-acl__:allow-open-vault"), Strings{"open_vault"});
}

// One expansion carries three separate results: allowed commands, denied commands and scopes. A
// caller that reads just the allowed list would lose the other two.
TEST(PermissionExpansion, DenialsAndScopesComeOutSeparately) {
  auto deny = expand_reference(groups(), "core:image:deny-from-path");
  ASSERT_THAT(deny, IsOk());
  EXPECT_TRUE(deny->allowed.empty());
  EXPECT_EQ(deny->denied, Strings{"plugin:image|from_path"});

  auto urls = expand_reference(groups(), "opener:allow-default-urls");
  ASSERT_THAT(urls, IsOk());
  EXPECT_TRUE(urls->allowed.empty());
  EXPECT_TRUE(urls->denied.empty());
  ASSERT_EQ(urls->scopes.size(), 1u);
  // Scopes are keyed by group name, not by command.
  const auto& scope = urls->scopes.at("opener");
  EXPECT_EQ(scope.allow, (std::vector<Json>{{{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}},
                                            {{"url", "https://*"}}}));
  EXPECT_TRUE(scope.deny.empty());

  // Denying confirm denies the shared message command, and so affects ask and message as well.
  auto confirm = expand_reference(groups(), "dialog:deny-confirm");
  ASSERT_THAT(confirm, IsOk());
  EXPECT_EQ(confirm->denied, Strings{"plugin:dialog|message"});
}

// Two groups, "a" and "b", let a set refer to its own rule, to another group's set and to another
// group's rule.
TEST(PermissionExpansion, FullReferenceMembersAndLoops) {
  PermissionGroups table;
  PermissionGroup a;
  auto [allow, deny] = command_rules("ping");
  a.rules.emplace(allow.identifier, allow);
  a.rules.emplace(deny.identifier, deny);
  a.default_set = RuleSet{"default", "", {"allow-ping", "b:default", "b:allow-pong"}};
  // The set names itself as its only member, the shortest possible cycle.
  a.sets.emplace("loop", RuleSet{"loop", "", {"a:loop"}});
  table.emplace("a", a);
  PermissionGroup b;
  auto [pong, unpong] = command_rules("pong");
  b.rules.emplace(pong.identifier, pong);
  b.default_set = RuleSet{"default", "", {"allow-pong"}};
  table.emplace("b", b);

  auto expansion = expand_reference(table, "a:default");
  ASSERT_THAT(expansion, IsOk());
  // A bare member is a rule of the set's own group; a member with a colon is a full reference.
  EXPECT_EQ(expansion->allowed, (Strings{"plugin:a|ping", "plugin:b|pong", "plugin:b|pong"}));

  // A cycle must end in an error rather than endless recursion, and the message names the
  // reference at which expansion stopped.
  auto loop = expand_reference(table, "a:loop");
  ASSERT_THAT(loop, ::testing::Not(IsOk()));
  EXPECT_EQ(loop.error(), "permission set nesting too deep at a:loop");
}

}  // namespace
}  // namespace quarn::manifest
