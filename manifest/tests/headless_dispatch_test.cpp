// Every call through the framework meets the window grants: wired into an app on the headless backend.
#include <gtest/gtest.h>

#include <atomic>

#include "fixture_assets.h"
#include "quarn/fw/headless/headless.h"
#include "quarn/manifest/access_check.h"
#include "quarn/testing/matchers.h"

namespace quarn::manifest {
namespace {

using quarn::testing::IsOk;

using fw::InvokeResponse;

// Each test gets its own app, built from the fixture assets with the access check installed in
// front of handlers that only echo and count. A test can therefore judge a call in two ways: by
// the text of the response, and by whether handled_ moved. The second catches a call that was
// answered with a refusal but still ran its handler.
class ManifestDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    auto context = build_app_context(std::make_unique<testing::FixtureAssets>());
    ASSERT_THAT(context, IsOk());
    fw::Builder builder;
    builder.access_check(make_access_check(*context));
    // The shell's table answers every plain name it is asked; plug-ins answer their own commands except
    // the vault's autofill names, which no handler serves.
    builder.invoke_handler([this](const fw::Invoke& call) {
      ++handled_;
      // The "app:" prefix marks an answer from the shell's table, so it can't be mistaken for a
      // plug-in's answer, which is the bare command.
      return call.responder().resolve(Json("app:" + call.command()));
    });
    for (const char* name : {"quarn-vault", "quarn-offline", "quarn-push", "quarn-widget"}) {
      builder.plugin(fw::Plugin{name, nullptr, [this](const fw::Invoke& call, std::string_view command) {
                                  // Returning false before the count means "not mine": the
                                  // framework then answers "not found" and handled_ stays as it
                                  // was.
                                  if (command.starts_with("autofill_")) return false;
                                  ++handled_;
                                  return call.responder().resolve(Json(std::string(command)));
                                }});
    }
    auto headless = fw::headless::Headless::create(builder);
    ASSERT_THAT(headless, IsOk());
    headless_.emplace(std::move(*headless));
    // start() returns an optional error, so an empty result is the success case.
    ASSERT_FALSE(headless_->start().has_value());
  }

  // Sends one request as the given window. Leaving key out uses the app's real invoke key, so a
  // test passes one only to get it wrong.
  InvokeResponse call(const std::string& window, const std::string& command, bool local = true,
                      std::optional<std::string> key = std::nullopt) {
    fw::IpcRequest request;
    request.command = command;
    request.window_label = window;
    request.invoke_key = key.value_or(headless_->app().invoke_key());
    request.local = local;
    return headless_->call_raw(std::move(request));
  }

  std::optional<fw::headless::Headless> headless_;
  // Shared by the shell's handler and all four plug-ins, and not reset within a test.
  std::atomic<int> handled_{0};
};

TEST_F(ManifestDispatch, GrantedCallsReachTheirHandlersAndOthersNever) {
  struct Row {
    const char* window;
    const char* command;
    bool local;
    InvokeResponse want;
  };
  // The refusal quotes the command exactly as sent, plug-in prefix included; an empty command
  // leaves two spaces in the text.
  const auto refused = [](const std::string& command) {
    return InvokeResponse::error("Command " + command + " not allowed by ACL");
  };
  // Rows vary one thing at a time: open_vault is granted to main when local, yet refused for
  // another window, for a non-local call and for "Main", since labels are case-sensitive.
  const Row rows[] = {
      {"main", "open_vault", true, InvokeResponse::json(R"("app:open_vault")")},
      {"vault", "open_vault", true, refused("open_vault")},
      {"present", "open_vault", true, refused("open_vault")},
      {"main", "open_vault", false, refused("open_vault")},
      {"vault", "save_vault_backup", true, InvokeResponse::json(R"("app:save_vault_backup")")},
      {"main", "save_vault_backup", true, refused("save_vault_backup")},
      {"vault", "plugin:quarn-vault|records", true, InvokeResponse::json(R"("records")")},
      {"vault", "plugin:quarn-vault|records", false, refused("plugin:quarn-vault|records")},
      {"main", "plugin:quarn-vault|records", true, refused("plugin:quarn-vault|records")},
      {"main", "plugin:quarn-offline|store_get", true, InvokeResponse::json(R"("store_get")")},
      {"vault", "plugin:quarn-offline|store_get", true, refused("plugin:quarn-offline|store_get")},
      {"vault", "plugin:quarn-push|copy_secret", true, InvokeResponse::json(R"("copy_secret")")},
      {"vault", "plugin:quarn-push|register", true, refused("plugin:quarn-push|register")},
      {"main", "plugin:quarn-widget|set", true, refused("plugin:quarn-widget|set")},
      {"main", "tray_hide", true, refused("tray_hide")},
      {"Main", "open_vault", true, refused("open_vault")},
      {"main", "", true, refused("")},
      // Granted but served by no handler: the framework's own answer comes after the check.
      {"vault", "plugin:quarn-vault|autofill_set", true,
       InvokeResponse::error("command plugin:quarn-vault|autofill_set not found")},
  };
  for (const auto& row : rows) {
    // All rows run against one app, so each looks at the change in the count, not its total.
    const int before = handled_.load();
    const InvokeResponse got = call(row.window, row.command, row.local);
    EXPECT_EQ(got, row.want) << row.window << " " << row.command << " local=" << row.local << ": " << got.text;
    // Only a JSON answer implies a handler ran. The autofill_set row passes the check but expects
    // an error, so its count must not move.
    const bool reached = row.want.kind == InvokeResponse::Kind::kJson;
    EXPECT_EQ(handled_.load() - before, reached ? 1 : 0) << row.command;
  }
}

// The vault window has no grant for open_vault, so checking grants first would give the ACL
// refusal. Getting the key error instead proves the order.
TEST_F(ManifestDispatch, InvokeKeyIsCheckedBeforeTheGrants) {
  const InvokeResponse got = call("vault", "open_vault", true, "not-the-key");
  EXPECT_EQ(got, InvokeResponse::error("invalid invoke key"));
  EXPECT_EQ(handled_.load(), 0);
}

}  // namespace
}  // namespace quarn::manifest
