/*
 * Checks the production permission tables against hand-written key lists, then checks the
 * decisions made from them. The tables are built once and shared read-only, while the expected
 * sets come from the golden lists, so a mistake in the permission groups cannot hide on both
 * sides. A decision has up to two steps: check_access picks the grants that admit a caller, and
 * for opening URLs scopes_for turns those grants into the scopes that check_open_url applies.
 * Rules that the production data cannot show are tested on small tables built by hand.
 */
#include "quarn/manifest/grants.h"
#include "quarn/testing/matchers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "golden_grants.h"

namespace quarn::manifest {
namespace {

using quarn::testing::IsOk;

using KeySet = std::set<std::string>;

// Built on the first call and kept until the program ends, so references and grant pointers into
// it stay valid across tests. If the build fails, the error is reported once, in the test that
// called first, and the later tests see empty tables.
const AclTables& tables() {
  static const AclTables built = [] {
    auto result = build_acl_tables(build_permission_groups(), window_capabilities());
    EXPECT_THAT(result, IsOk()) << (result.ok() ? "" : result.error());
    return result.ok() ? std::move(*result) : AclTables{};
  }();
  return built;
}

// Taking the array by reference lets N be deduced. The set drops repeated keys, so a key listed
// twice makes the sizes checked below come out too small.
template <size_t N>
void add_all(KeySet& set, const std::string_view (&keys)[N]) {
  for (auto key : keys) set.emplace(key);
}

// The expected key set of each window, from the golden lists.
std::map<std::string, KeySet> golden_by_window() {
  // The lists add up per window: main has 92 + 67 + 7 = 166 keys, vault 92 + 32 + 7 = 131 and
  // present 92 + 1 = 93.
  std::map<std::string, KeySet> out;
  for (const char* window : {"main", "present", "vault"}) add_all(out[window], golden::kToAllThree);
  add_all(out["main"], golden::kToMainOnly);
  add_all(out["vault"], golden::kToVaultOnly);
  add_all(out["main"], golden::kToMainAndVault);
  add_all(out["vault"], golden::kToMainAndVault);
  add_all(out["present"], golden::kToPresentOnly);
  return out;
}

// Gives the text of the grant's single window pattern, which here equals the window label. The
// size check does not stop the test, so the empty case is handled before front is called.
std::string label_of(const CommandGrant& grant) {
  EXPECT_EQ(grant.windows.size(), 1u);
  return grant.windows.empty() ? std::string() : grant.windows.front().text();
}

TEST(WindowGrants, MatchTheGoldenListsKeyByKey) {
  const auto expected = golden_by_window();
  // Regroups the table from key to grants into window to keys, so that it can be compared with the
  // golden sets in both directions.
  std::map<std::string, KeySet> actual;
  size_t grant_count = 0;
  for (const auto& [key, grants] : tables().grants) {
    std::vector<std::string> labels;
    for (const auto& grant : grants) {
      ++grant_count;
      EXPECT_TRUE(grant.context.local) << key;
      EXPECT_FALSE(grant.context.url.has_value()) << key;
      EXPECT_TRUE(grant.webviews.empty()) << key;
      labels.push_back(label_of(grant));
      actual[labels.back()].insert(key);
    }
    // One grant per window, in ascending label order.
    EXPECT_TRUE(std::is_sorted(labels.begin(), labels.end())) << key;
    // is_sorted accepts equal neighbours, so a window granted twice for one key needs this second
    // check.
    EXPECT_EQ(std::set<std::string>(labels.begin(), labels.end()).size(), labels.size()) << key;
  }
  for (const char* window : {"main", "present", "vault"}) {
    SCOPED_TRACE(window);
    const auto& want = expected.at(window);
    // operator[] adds an empty set for a window without grants. The size check after the loop
    // therefore only catches a fourth label; an absent window shows up as missing keys.
    const auto& got = actual[window];
    for (const auto& key : want) EXPECT_TRUE(got.contains(key)) << "missing " << key;
    for (const auto& key : got) EXPECT_TRUE(want.contains(key)) << "unexpected " << key;
  }
  EXPECT_EQ(actual.size(), 3u);
  // Distinct keys are 92 + 67 + 32 + 7 + 1 = 199, while grants count a shared key once per window:
  // 166 + 131 + 93 = 390.
  EXPECT_EQ(tables().grants.size(), 199u);
  EXPECT_EQ(grant_count, 390u);
  EXPECT_EQ(actual["main"].size(), 166u);
  EXPECT_EQ(actual["vault"].size(), 131u);
  EXPECT_EQ(actual["present"].size(), 93u);
}

TEST(WindowGrants, OnlyTheOpenerGrantsCarryScopes) {
  for (const auto& [key, grants] : tables().grants) {
    for (const auto& grant : grants) {
      if (key == "plugin:opener|open_url") continue;
      EXPECT_FALSE(grant.scope_id.has_value()) << key << " " << label_of(grant);
    }
  }
  const auto& open_url = tables().grants.at("plugin:opener|open_url");
  // Fatal, because both elements are indexed below.
  ASSERT_EQ(open_url.size(), 2u);
  EXPECT_EQ(label_of(open_url[0]), "main");
  // A scope_id is the key of an entry in the scopes table: main's grant leads to entry 1 and
  // vault's to entry 2.
  EXPECT_EQ(open_url[0].scope_id, std::optional<std::uint64_t>(1));
  EXPECT_EQ(label_of(open_url[1]), "vault");
  EXPECT_EQ(open_url[1].scope_id, std::optional<std::uint64_t>(2));

  ScopeTable want;
  want[1].allow = {{{"url", "https://*"}}, {{"url", "http://*"}}, {{"url", "mailto:*"}}};
  // Vault's scope has no mailto entry, which is the only difference between the two.
  want[2].allow = {{{"url", "https://*"}}, {{"url", "http://*"}}};
  EXPECT_EQ(tables().scopes, want);
  // The opener's own URL list is granted to no window, so no plug-in-wide scope exists.
  EXPECT_TRUE(tables().group_scopes.empty());
}

TEST(WindowGrants, TheOneDenialCoversAllThreeWindows) {
  // Must hold before begin is dereferenced.
  ASSERT_EQ(tables().denials.size(), 1u);
  const auto& [key, grants] = *tables().denials.begin();
  // This key is also in the golden list for all three windows, so it is both granted and denied;
  // DecisionMatrix shows that the denial wins.
  EXPECT_EQ(key, "plugin:image|from_path");
  std::vector<std::string> labels;
  for (const auto& grant : grants) {
    labels.push_back(label_of(grant));
    EXPECT_TRUE(grant.context.local);
    EXPECT_TRUE(grant.webviews.empty());
    EXPECT_FALSE(grant.scope_id.has_value());
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"main", "present", "vault"}));
}

TEST(WindowGrants, EveryCommandKeyIsEitherGrantedOrListedAsNeverGranted) {
  KeySet golden_all;
  for (const auto& [window, keys] : golden_by_window()) golden_all.insert(keys.begin(), keys.end());
  EXPECT_EQ(golden_all.size(), 199u);
  KeySet never;
  add_all(never, golden::kNeverGranted);
  EXPECT_EQ(never.size(), 83u);
  // A key in both golden collections would make the total below smaller than 199 + 83 = 282.
  for (const auto& key : never) EXPECT_FALSE(golden_all.contains(key)) << key;

  KeySet from_groups;
  // Denied commands are collected too, so a command that a rule only denies must still appear in
  // one of the golden lists. Adding a command to a group without listing it there fails this test.
  for (const auto& [name, group] : build_permission_groups()) {
    for (const auto& [id, rule] : group.rules) {
      for (const auto& command : rule.allowed) from_groups.insert(invoke_name(name, command));
      for (const auto& command : rule.denied) from_groups.insert(invoke_name(name, command));
    }
  }
  KeySet expected = golden_all;
  expected.insert(never.begin(), never.end());
  EXPECT_EQ(from_groups, expected);
}

// Every command key of every group plus junk, against each kind of caller.
TEST(AccessCheck, DecisionMatrix) {
  const auto golden = golden_by_window();
  std::vector<std::string> keys;
  for (const auto& [window, set] : golden) keys.insert(keys.end(), set.begin(), set.end());
  for (auto key : golden::kNeverGranted) keys.emplace_back(key);
  std::sort(keys.begin(), keys.end());
  // unique only removes neighbours, so the sort has to come first. Keys shared by several windows
  // collapse here, leaving 199 granted and 83 never granted.
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  ASSERT_EQ(keys.size(), 282u);
  // Near misses of real keys, wildcards and permission identifiers, none of which is in a golden
  // set, so every caller must be refused. The explicit length 12 keeps the NUL and the x after it;
  // without it the string would end at the NUL and become the valid key open_vault.
  const std::vector<std::string> junk = {
      "", "open_vaul", "open_vaultt", "Open_vault", "open-vault", " open_vault", "plugin:quarn-offline|store_ge",
      "plugin:quarn-offline|", "plugin:window|CLOSE", "plugin:window|close ", "plugin:core:window|close",
      "core:window:allow-close", "allow-open-vault", "plugin:quarn-vault|", "plugin:app|framework-version",
      "plugin:image|from_path\n", std::string("open_vault\0x", 12), "plugin:quarn-vault|append|x", "*", "plugin:*|*"};
  keys.insert(keys.end(), junk.begin(), junk.end());

  struct CallerCase {
    std::string name;
    Caller caller;
    // Points into golden or at none, so both must outlive the list of callers.
    const KeySet* admitted;
  };
  const KeySet none;
  // The last two callers use real window labels but are not local. Every production grant has a
  // local context without a URL, so they are refused for every key.
  const std::vector<CallerCase> callers = {
      {"main", {"main", "main", true, "quarn://localhost/mail/"}, &golden.at("main")},
      {"vault", {"vault", "vault", true, "quarn://localhost/vault/"}, &golden.at("vault")},
      {"present", {"present", "present", true, "quarn://localhost/present/"}, &golden.at("present")},
      {"Main", {"Main", "Main", true, "quarn://localhost/mail/"}, &none},
      {"unknown", {"settings", "settings", true, "quarn://localhost/"}, &none},
      {"empty", {"", "", true, "quarn://localhost/"}, &none},
      {"remote main", {"main", "main", false, "https://example.com/"}, &none},
      {"remote vault", {"vault", "vault", false, "https://example.com/"}, &none},
  };
  size_t admitted_count = 0;
  for (const auto& c : callers) {
    for (const auto& key : keys) {
      // The image key is in all three golden sets, but its denial overrides the grants.
      const bool want = c.admitted->contains(key) && key != "plugin:image|from_path";
      auto result = check_access(tables(), key, c.caller);
      ASSERT_EQ(result.ok(), want) << c.name << " " << key;
      if (result.ok()) {
        ++admitted_count;
        // Production has one grant per key and window, so exactly one can match.
        ASSERT_EQ(result->size(), 1u) << key;
        EXPECT_EQ(result->front()->windows.front().text(), c.caller.window);
      } else {
        EXPECT_EQ(result.error(), "Command " + key + " not allowed by ACL");
      }
    }
  }
  // Each window loses one key to the denial: 166 - 1, 131 - 1 and 93 - 1, or 387 in all. The
  // refused callers add nothing.
  EXPECT_EQ(admitted_count, 165u + 130u + 92u);
}

TEST(AccessCheck, NamedCases) {
  struct Row {
    const char* key;
    const char* window;
    bool admitted;
  };
  const Row rows[] = {
      {"plugin:image|from_path", "main", false},     {"plugin:image|from_path", "present", false},
      {"plugin:image|from_bytes", "vault", true},    {"plugin:window|close", "present", true},
      {"plugin:window|close", "main", false},        {"plugin:window|start_dragging", "vault", true},
      {"plugin:window|toggle_maximize", "present", false}, {"open_vault", "vault", false},
      {"open_vault", "main", true},                  {"lock_windows", "vault", true},
      {"set_chrome_color", "present", false},        {"save_vault_backup", "main", false},
      {"autofill_subscribe", "vault", true},         {"plugin:quarn-vault|append", "main", false},
      {"plugin:quarn-vault|autofill_set", "vault", true}, {"plugin:quarn-offline|store_get", "vault", false},
      {"plugin:quarn-push|copy_secret", "vault", true}, {"plugin:quarn-push|register", "vault", false},
      {"tray_hide", "main", false},                  {"plugin:quarn-widget|set", "main", false},
      {"plugin:dialog|message", "main", false},      {"plugin:process|exit", "main", false},
      {"plugin:process|restart", "main", true},      {"plugin:updater|install", "main", false},
      {"plugin:updater|download_and_install", "main", true}, {"plugin:deep-link|get_current", "vault", false},
  };
  for (const auto& row : rows) {
    // The empty URL does no harm to a local caller, because the production grants carry no URL
    // pattern.
    auto result = check_access(tables(), row.key, Caller{row.window, row.window, true, ""});
    EXPECT_EQ(result.ok(), row.admitted) << row.key << " from " << row.window;
  }
}

// Mechanics that this application's data does not exercise: hand-built tables.
TEST(AccessCheck, DenialIgnoresWindowsAndWebviewsOrWindowsAdmit) {
  // Without remote_url the grant is for local callers; with one it is for remote callers whose URL
  // matches. The compile results are dereferenced unchecked, so pass only valid patterns.
  const auto grant = [](std::optional<const char*> remote_url, const char* window, const char* webview,
                        std::optional<std::uint64_t> scope) {
    CommandGrant g;
    g.context.local = !remote_url;
    if (remote_url) g.context.url = *GlobPattern::compile(*remote_url);
    g.windows.push_back(*GlobPattern::compile(window));
    if (webview) g.webviews.push_back(*GlobPattern::compile(webview));
    g.scope_id = scope;
    return g;
  };
  AclTables t;
  t.grants["cmd"].push_back(grant(std::nullopt, "ma*", nullptr, std::nullopt));
  // This grant can admit by window "other" or by a webview such as "panel-1"; one of the two is
  // enough.
  t.grants["cmd"].push_back(grant(std::nullopt, "other", "panel-?", 7));
  t.grants["remote"].push_back(grant("https://mail.example.com/*", "main", nullptr, std::nullopt));
  t.denials["cmd2"].push_back(grant(std::nullopt, "vault", nullptr, std::nullopt));
  t.grants["cmd2"].push_back(grant(std::nullopt, "main", nullptr, std::nullopt));

  // The first grant matches by window, since ma* takes "main", and the second by webview, since
  // panel-? takes "panel-1".
  auto both = check_access(t, "cmd", Caller{"main", "panel-1", true, ""});
  ASSERT_THAT(both, IsOk());
  ASSERT_EQ(both->size(), 2u);  // table order
  // The result points at the grants in the table itself, not at copies, so the table must be
  // filled before the check and left alone while the result is used.
  EXPECT_EQ((*both)[0], &t.grants["cmd"][0]);
  EXPECT_EQ((*both)[1]->scope_id, std::optional<std::uint64_t>(7));
  EXPECT_THAT(check_access(t, "cmd", Caller{"x", "panel-2", true, ""}), IsOk());
  // The ? stands for exactly one character, so "panel-10" does not match, and window "x" matches
  // neither grant.
  EXPECT_THAT(check_access(t, "cmd", Caller{"x", "panel-10", true, ""}), ::testing::Not(IsOk()));
  EXPECT_THAT(check_access(t, "cmd", Caller{"mainframe", "", true, ""}), IsOk());

  // A denial for "vault" still refuses "main": its window patterns are not compared.
  auto denied = check_access(t, "cmd2", Caller{"main", "main", true, ""});
  ASSERT_THAT(denied, ::testing::Not(IsOk()));
  EXPECT_EQ(denied.error(), "Command cmd2 not allowed by ACL");
  // ...but only callers of its context.
  EXPECT_THAT(check_access(t, "cmd2", Caller{"main", "main", false, "https://x/"}), ::testing::Not(IsOk()));

  EXPECT_THAT(check_access(t, "remote", Caller{"main", "main", false, "https://mail.example.com/inbox"}), IsOk());
  EXPECT_THAT(check_access(t, "remote", Caller{"main", "main", false, "https://evil.example.com/"}), ::testing::Not(IsOk()));
  // The URL would match, but a grant with a remote context does not cover a local caller.
  EXPECT_THAT(check_access(t, "remote", Caller{"main", "main", true, "https://mail.example.com/inbox"}), ::testing::Not(IsOk()));
}

TEST(OpenerScope, UrlsEachWindowMayOpen) {
  struct Row {
    const char* window;
    const char* url;
    std::optional<std::string_view> with;
    bool opens;
  };
  const Row rows[] = {
      {"main", "https://example.com/a", std::nullopt, true},
      {"main", "http://example.com", std::nullopt, true},
      {"main", "mailto:someone@example.com", std::nullopt, true},
      {"main", "tel:+123456", std::nullopt, false},
      {"main", "file:///etc/passwd", std::nullopt, false},
      {"main", "javascript:alert(1)", std::nullopt, false},
      {"main", "HTTPS://example.com", std::nullopt, false},
      {"main", "https:example.com", std::nullopt, false},
      {"main", "", std::nullopt, false},
      {"main", "https://example.com", "Safari", false},
      {"main", "mailto:a@b.c", "", false},
      {"vault", "https://example.com", std::nullopt, true},
      {"vault", "http://example.com", std::nullopt, true},
      {"vault", "mailto:someone@example.com", std::nullopt, false},
      {"vault", "tel:+123456", std::nullopt, false},
      {"vault", "file:///tmp/x", std::nullopt, false},
  };
  for (const auto& row : rows) {
    auto admitted = check_access(tables(), "plugin:opener|open_url", Caller{row.window, row.window, true, ""});
    ASSERT_THAT(admitted, IsOk()) << row.window;
    const auto scopes = scopes_for(tables(), *admitted, "opener");
    // One grant admits the window and there is no plug-in-wide scope to add, so only the window's
    // own scope is left.
    ASSERT_EQ(scopes.size(), 1u);
    const Status status = check_open_url(scopes, row.url, row.with);
    EXPECT_EQ(status.ok(), row.opens) << row.window << " " << row.url;
    if (!status.ok()) {
      // The message is the same whether the URL or the chosen program caused the refusal.
      EXPECT_EQ(status.error(), std::string("not allowed to open url ") + row.url);
    }
  }
  // Present holds no grant for this command, so it is refused before any scope is looked at.
  EXPECT_THAT(check_access(tables(), "plugin:opener|open_url", Caller{"present", "present", true, ""}), ::testing::Not(IsOk()));
}

TEST(OpenerScope, DenyEntriesWinAndMalformedEntriesMatchNothing) {
  GrantScope scope;
  // Only the first entry is usable. The others hold a number, a bare string in place of an object,
  // and a pattern that does not compile; they must be passed over without spoiling the valid one.
  scope.allow = {{{"url", "https://*"}}, {{"url", 5}}, Json("https://*"), {{"url", "[broken"}}};
  scope.deny = {{{"url", "https://blocked.example/*"}}};
  const GrantScope* scopes[] = {&scope};
  EXPECT_THAT(check_open_url(scopes, "https://ok.example/"), IsOk());
  EXPECT_THAT(check_open_url(scopes, "https://blocked.example/x"), ::testing::Not(IsOk()));
  // A pattern that does not compile is not compared as plain text either.
  EXPECT_THAT(check_open_url(scopes, "[broken"), ::testing::Not(IsOk()));
  // With no scopes at all nothing is allowed, so the default is refusal.
  EXPECT_THAT(check_open_url({}, "https://ok.example/"), ::testing::Not(IsOk()));
}

}  // namespace
}  // namespace quarn::manifest
