// restart ends the loop with code 0 and marks the run for a restart; exit is refused to every window.
#include <gtest/gtest.h>

#include "plugin_app.h"
#include "quarn/testing/matchers.h"

namespace quarn::fw::plugins {
namespace {

using quarn::testing::IsOk;

// Drives the process plugin's commands through a headless app and checks both the reply and the
// state it leaves. A fresh app is built and started for each test that uses the fixture, so a
// restart mark from one test can't reach the next. Those tests call a command in the name of a
// window, let the loop run, then read the exit code and the restart mark.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto app = testing::make_plugin_app({});
    ASSERT_THAT(app, IsOk());
    app_.emplace(std::move(*app));
    ASSERT_FALSE(app_->start().has_value());
  }
  std::optional<headless::Headless> app_;
};

TEST_F(ProcessTest, RestartFromMainEndsTheLoopForARestart) {
  EXPECT_FALSE(restart_requested(app_->app()));
  EXPECT_EQ(app_->call("main", "plugin:process|restart"), InvokeResponse::json("null"));
  // The reply alone doesn't show that the loop has ended, so the test pumps until an exit code
  // appears.
  ASSERT_TRUE(app_->pump_until([&] { return app_->exit_code().has_value(); }));
  EXPECT_EQ(app_->exit_code(), 0);
  EXPECT_TRUE(restart_requested(app_->app()));
}

TEST_F(ProcessTest, RefusedCallsNeitherExitNorRestart) {
  const struct {
    const char* window;
    const char* command;
  } rows[] = {
      {"main", "plugin:process|exit"},
      {"vault", "plugin:process|exit"},
      {"vault", "plugin:process|restart"},
      {"present", "plugin:process|restart"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.window) + " " + row.command);
    EXPECT_EQ(app_->call(row.window, row.command, Json::object({{"code", 3}})),
              InvokeResponse::error(std::string("Command ") + row.command + " not allowed by ACL"));
  }
  // Anything a refused call had queued runs now, so a late exit or restart would show in the two
  // checks below.
  app_->run_pending();
  EXPECT_FALSE(app_->exit_code().has_value());
  EXPECT_FALSE(restart_requested(app_->app()));
}

TEST(ProcessRelaunch, RefusedWithoutAProgramName) {
  // A successful relaunch replaces the test process, so only the refusal is tested here.
  for (const auto& arguments : {std::vector<std::string>{}, std::vector<std::string>{""}}) {
    auto status = relaunch_self(arguments);
    ASSERT_THAT(status, ::testing::Not(IsOk()));
    EXPECT_EQ(status.error(), "restart failed: no program name");
  }
}

}  // namespace
}  // namespace quarn::fw::plugins
