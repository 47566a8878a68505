#include "quarn/manifest/access_check.h"

#include <gtest/gtest.h>

#include "fixture_assets.h"

namespace quarn::manifest {
namespace {

std::shared_ptr<const fw::AccessCheck> production_check() {
  static const auto check = [] {
    auto context = build_app_context(std::make_unique<testing::FixtureAssets>());
    EXPECT_TRUE(context.ok());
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
  ASSERT_TRUE(context.ok());
  const auto check = make_access_check(*context);
  EXPECT_TRUE(check->check_open_url("main", true, "mailto:a@example.com").ok());
  EXPECT_TRUE(check->check_open_url("vault", true, "https://example.com").ok());
  const Status vault_mail = check->check_open_url("vault", true, "mailto:a@example.com");
  ASSERT_FALSE(vault_mail.ok());
  EXPECT_EQ(vault_mail.error(), "not allowed to open url mailto:a@example.com");
  const Status present = check->check_open_url("present", true, "https://example.com");
  ASSERT_FALSE(present.ok());
  EXPECT_EQ(present.error(), "Command plugin:opener|open_url not allowed by ACL");
  EXPECT_FALSE(check->check_open_url("main", false, "https://example.com").ok());
  EXPECT_FALSE(check->check_open_url("main", true, "https://example.com", "Browser").ok());
}

TEST(GrantAccessCheck, WithoutTablesRefusesEverything) {
  const GrantAccessCheck check(nullptr);
  const Status status = check.check("open_vault", "main", true);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "Command open_vault not allowed by ACL");
}

}  // namespace
}  // namespace quarn::manifest
