// Every command of the framework's own families that the window grants admit has a handler: called
// from a window it is granted to, it never answers "command ... not found".
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "quarn/fw/headless/headless.h"
#include "quarn/manifest/access_check.h"
#include "quarn/manifest/grants.h"
#include "quarn/manifest/permissions.h"
#include "quarn/testing/matchers.h"

namespace quarn::fw {
namespace {

using quarn::testing::IsOk;

bool framework_family(const std::string& key) {
  for (const char* family : {"window", "webview", "app", "path", "image", "menu", "tray", "resources"}) {
    if (key.starts_with(std::string("plugin:") + family + "|")) return true;
  }
  return false;
}

TEST(GrantedFamilies, EveryGrantedCommandIsServed) {
  auto tables = manifest::build_acl_tables(manifest::build_permission_groups(), manifest::window_capabilities());
  ASSERT_TRUE(tables) << tables.error();
  auto shared = std::make_shared<const manifest::AclTables>(std::move(*tables));

  Builder builder;
  builder.access_check(std::make_shared<manifest::GrantAccessCheck>(shared));
  auto h = headless::Headless::create(builder);
  ASSERT_TRUE(h) << h.error();
  for (const char* label : {"main", "present", "vault"}) {
    ASSERT_THAT(h->app().window_builder(label, "mail/").build(), IsOk());
  }
  int served = 0;
  for (const auto& [key, grants] : shared->grants) {
    if (!framework_family(key)) continue;
    ASSERT_FALSE(grants.empty());
    std::string label = grants.front().windows.front().text();
    InvokeResponse answer = h->call(label, key, Json::object());
    EXPECT_NE(answer, InvokeResponse::error(command_not_found_text(key))) << key;
    EXPECT_EQ(answer.text.find("gave no answer"), std::string::npos) << key;
    ++served;
  }
  // A grant dropped from the tables, or one added without a handler, changes this figure.
  EXPECT_EQ(served, 93);
}

}  // namespace
}  // namespace quarn::fw
