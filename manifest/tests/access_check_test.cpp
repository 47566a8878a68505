/*
 * Checks the access decisions drawn from the built application context, by command, calling window
 * and whether the caller is local. One test runs a table of commands through the framework
 * interface, another covers opening urls under each window's scope, and the last one uses a check
 * that has no tables at all. Refusals are compared by their text where the wording matters.
 */
#include "quarn/manifest/access_check.h"
#include "quarn/testing/matchers.h"

#include <gtest/gtest.h>

#include "fixture_assets.h"

namespace quarn::manifest {
namespace {

using quarn::testing::IsOk;

// The static makes the context once and hands the same check to later callers. The context itself
// is gone when the lambda returns.
std::shared_ptr<const fw::AccessCheck> production_check() {
  static const auto check = [] {
    auto context = build_app_context(std::make_unique<testing::FixtureAssets>());
    EXPECT_THAT(context, IsOk());
    return make_access_check(*context);  // keeps the tables alive past the context
  }();
  return check;
}

TEST(GrantAccessCheck, AnswersThroughTheFrameworkInterface) {
  const auto check = production_check();
  struct Row {
    const char* command;
    const char* window;
    bool local;
    bool admitted;
  };
  // Every admitted row has a twin that differs only in local and must be refused. The others try a
  // command from the wrong window, and an empty command.
  const Row rows[] = {
      {"open_vault", "main", true, true},
      {"open_vault", "main", false, false},
      {"open_vault", "vault", true, false},
      {"plugin:quarn-vault|records", "vault", true, true},
      {"plugin:quarn-vault|records", "vault", false, false},
      {"plugin:quarn-vault|records", "main", true, false},
      {"plugin:image|from_path", "main", true, false},
      {"plugin:window|close", "present", true, true},
      {"plugin:window|close", "present", false, false},
      {"", "main", true, false},
  };
  for (const auto& row : rows) {
    const Status status = check->check(row.command, row.window, row.local);
    ASSERT_EQ(status.ok(), row.admitted) << row.command << " " << row.window << " local=" << row.local;
    if (!status.ok()) {
      EXPECT_EQ(status.error(), fw::acl_refusal_text(row.command));
    }
  }
}

TEST(GrantAccessCheck, OpenerUsesTheScopeOfTheCallingWindow) {
  auto context = build_app_context(std::make_unique<testing::FixtureAssets>());
  ASSERT_THAT(context, IsOk());
  const auto check = make_access_check(*context);
  EXPECT_THAT(check->check_open_url("main", true, "mailto:a@example.com"), IsOk());
  EXPECT_THAT(check->check_open_url("vault", true, "https://example.com"), IsOk());
  const Status vault_mail = check->check_open_url("vault", true, "mailto:a@example.com");
  ASSERT_THAT(vault_mail, ::testing::Not(IsOk()));
  EXPECT_EQ(vault_mail.error(), "not allowed to open url mailto:a@example.com");
  // The error names the command here and the url for vault above, which tells a window without the
  // command from one whose scope does not cover the url.
  const Status present = check->check_open_url("present", true, "https://example.com");
  ASSERT_THAT(present, ::testing::Not(IsOk()));
  EXPECT_EQ(present.error(), "Command plugin:opener|open_url not allowed by ACL");
  // The last two calls check only that they are refused, not the wording.
  EXPECT_THAT(check->check_open_url("main", false, "https://example.com"), ::testing::Not(IsOk()));
  EXPECT_THAT(check->check_open_url("main", true, "https://example.com", "Browser"), ::testing::Not(IsOk()));
}

TEST(GrantAccessCheck, WithoutTablesRefusesEverything) {
  // Null tables must give an ordinary refusal, even for a command and window that the first test
  // sees admitted.
  const GrantAccessCheck check(nullptr);
  const Status status = check.check("open_vault", "main", true);
  ASSERT_THAT(status, ::testing::Not(IsOk()));
  EXPECT_EQ(status.error(), "Command open_vault not allowed by ACL");
}

}  // namespace
}  // namespace quarn::manifest
