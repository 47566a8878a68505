// The framework's plug-ins as the shell registers them: their order, their settings from the
// configuration, the services they use, and a page's restart.
#include <gtest/gtest.h>

#include <mutex>

#include "quarn/fw/plugins/dialog.h"
#include "quarn/fw/plugins/opener.h"
#include "quarn/launch_services/fake_launch_services.h"
#include "quarn/notifications/memory_notification_center.h"
#include "shell_harness.h"

namespace quarn::shell::testing {
namespace {

TEST(FrameworkPlugins, RegisteredWithTheirSettingsAndServices) {
  RunningShell shell({"/usr/bin/quarnhaven", "mailto:ana@example.org?subject=Hi"});
  auto launcher = std::make_shared<launch_services::FakeLaunchServices>();
  auto center = std::make_shared<notifications::MemoryNotificationCenter>();
  ShellEnvironment env = shell.environment();
  env.services.launch_services = launcher;
  env.services.notifications = center;
  shell.start(std::move(env));
  ASSERT_TRUE(shell.wait_started());

  // The start's mail link is the current deep link (the configuration's "mailto" scheme).
  EXPECT_EQ(shell.call("main", "plugin:deep-link|get_current"),
            fw::InvokeResponse::json("[\"mailto:ana@example.org?subject=Hi\"]"));
  // The opener applies the window's scope and hands over to the program's launch services.
  EXPECT_EQ(shell.call("main", "plugin:opener|open_url", {{"url", "mailto:bo@example.org"}}),
            fw::InvokeResponse::json("null"));
  EXPECT_EQ(shell.call("main", "plugin:opener|open_url", {{"url", "tel:123"}}).kind, fw::InvokeResponse::Kind::kError);
  EXPECT_EQ(launcher->opened(), std::vector<std::string>{"mailto:bo@example.org"});
  // Notifications go to the program's centre.
  EXPECT_EQ(shell.call("main", "plugin:notification|notify", {{"options", {{"id", 3}, {"title", "Hi"}}}}),
            fw::InvokeResponse::json("null"));
  EXPECT_EQ(center->pending_snapshot().size(), 1u);
  EXPECT_EQ(shell.call("main", "plugin:dialog|message", {{"message", "x"}}),
            fw::InvokeResponse::error("Command plugin:dialog|message not allowed by ACL"));

  // The page scripts come in registration order (notification, opener, dialog) before the shell's own.
  auto config = shell.headless().config(kMainWindowLabel);
  ASSERT_TRUE(config.has_value());
  ASSERT_GE(config->init_scripts.size(), 4u);
  EXPECT_NE(config->init_scripts[0].find("plugin:notification|"), std::string::npos);
  EXPECT_EQ(config->init_scripts[1], fw::plugins::opener_page_script());
  EXPECT_EQ(config->init_scripts[2], fw::plugins::dialog_page_script());
  shell.stop();
}

TEST(FrameworkPlugins, APagesRestartEndsTheRunAndStartsAgainWithTheSameArguments) {
  const std::vector<std::string> arguments{"/usr/bin/quarnhaven", "--background"};
  RunningShell shell(arguments);
  std::mutex mu;
  std::vector<std::vector<std::string>> restarts;
  ShellEnvironment env = shell.environment();
  env.restart = [&](const std::vector<std::string>& given) -> Status {
    std::lock_guard lock(mu);
    restarts.push_back(given);
    return fail("restart failed: test");
  };
  shell.start(std::move(env));
  ASSERT_TRUE(shell.wait_started());
  EXPECT_EQ(shell.call("main", "plugin:process|restart"), fw::InvokeResponse::json("null"));
  EXPECT_EQ(shell.stop(), 0);
  std::lock_guard lock(mu);
  EXPECT_EQ(restarts, std::vector<std::vector<std::string>>{arguments});
}

TEST(FrameworkPlugins, AnOrdinaryExitIsNoRestart) {
  RunningShell shell;
  bool restarted = false;
  ShellEnvironment env = shell.environment();
  env.restart = [&](const std::vector<std::string>&) -> Status {
    restarted = true;
    return {};
  };
  shell.start(std::move(env));
  ASSERT_TRUE(shell.wait_started());
  EXPECT_EQ(shell.stop(), 0);
  EXPECT_FALSE(restarted);
}

}  // namespace
}  // namespace quarn::shell::testing
