// The dialog page script's calls reach the access check, which refuses them in every window.
#include <gtest/gtest.h>

#include "plugin_app.h"
#include "quarn/testing/matchers.h"

namespace quarn::fw::plugins {
namespace {

using quarn::testing::IsOk;

// Calls the dialog commands as the page of each window would and expects the access check's
// refusal, then checks that the page script replaces alert and confirm and names the message
// command.
TEST(DialogTest, MessageOpenAndSaveAreRefusedInEveryWindow) {
  auto app = testing::make_plugin_app({});
  ASSERT_THAT(app, IsOk());
  ASSERT_FALSE(app->start().has_value());
  for (const char* window : {"main", "vault", "present"}) {
    for (const char* command : {"plugin:dialog|message", "plugin:dialog|open", "plugin:dialog|save"}) {
      SCOPED_TRACE(std::string(window) + " " + command);
      // The full text is compared, so an error about the arguments, which suit message rather than
      // open or save, would not pass.
      EXPECT_EQ(app->call(window, command, Json::object({{"message", "Delete?"}, {"buttons", "OkCancel"}})),
                InvokeResponse::error(std::string("Command ") + command + " not allowed by ACL"));
    }
  }
}

TEST(DialogTest, PageScriptRoutesAlertAndConfirmToMessage) {
  const std::string script(dialog_page_script());
  EXPECT_NE(script.find("window.alert = function"), std::string::npos);
  EXPECT_NE(script.find("window.confirm = function"), std::string::npos);
  EXPECT_NE(script.find("'plugin:dialog|message'"), std::string::npos);
  // Ties the text searched above to the script the plug-in really registers.
  EXPECT_EQ(dialog_plugin().page_script, script);
}

}  // namespace
}  // namespace quarn::fw::plugins
