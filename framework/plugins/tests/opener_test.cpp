// The opener opens exactly what the calling window's grant admits, through the launcher.
#include <gtest/gtest.h>

#include "plugin_app.h"
#include "quarn/launch_services/fake_launch_services.h"
#include "quarn/testing/matchers.h"

namespace quarn::fw::plugins {
namespace {

using quarn::testing::IsOk;

using launch_services::FakeLaunchServices;

// Asks the opener to open URLs as the page of a chosen window would, and compares the answer with
// what a fake launcher recorded. Each test gets a new launcher and application from SetUp. The
// test holds the same launcher as the plug-in, so it can count the opened URLs and choose the
// status of the next open. A refused call is checked on both sides, by its error and by a launcher
// that opened nothing.
class OpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    launcher_ = std::make_shared<FakeLaunchServices>();
    auto app = testing::make_plugin_app({launcher_, nullptr, {}});
    ASSERT_THAT(app, IsOk());
    app_.emplace(std::move(*app));
    ASSERT_FALSE(app_->start().has_value());
  }

  InvokeResponse open(const std::string& window, Json args) {
    return app_->call(window, "plugin:opener|open_url", std::move(args));
  }

  std::shared_ptr<FakeLaunchServices> launcher_;
  std::optional<headless::Headless> app_;
};

TEST_F(OpenerTest, ScopeRowsPerWindow) {
  struct Row {
    const char* window;
    const char* url;
    bool opened;
    const char* refusal;  // part of the error text when refused
  };
  // The two kinds of refusal come from different places. "main" and "vault" may call the command,
  // so the scope of their grant decides by URL, and only "main" has mailto in it. "present" has no
  // grant for the command, so even an https URL is refused by the access check. HTTPS-evil begins
  // with the letters of https but is another scheme.
  const Row rows[] = {
      {"main", "https://example.org/a?b=c", true, ""},
      {"main", "http://example.org/", true, ""},
      {"main", "mailto:someone@example.org", true, ""},
      {"main", "tel:+15551234", false, "not allowed to open url"},
      {"main", "file:///etc/passwd", false, "not allowed to open url"},
      {"main", "javascript:alert(1)", false, "not allowed to open url"},
      {"main", "HTTPS-evil://x", false, "not allowed to open url"},
      {"vault", "https://example.org/", true, ""},
      {"vault", "http://example.org/", true, ""},
      {"vault", "mailto:someone@example.org", false, "not allowed to open url"},
      {"vault", "tel:+15551234", false, "not allowed to open url"},
      {"present", "https://example.org/", false, "Command plugin:opener|open_url not allowed by ACL"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.window) + " " + row.url);
    // The launcher is shared by all rows, so the count before the call shows whether this row
    // opened something.
    auto before = launcher_->opened().size();
    auto answer = open(row.window, Json::object({{"url", row.url}}));
    if (row.opened) {
      EXPECT_EQ(answer, InvokeResponse::json("null"));
      // Fatal on purpose: back() on an empty list would be undefined behaviour.
      ASSERT_EQ(launcher_->opened().size(), before + 1);
      EXPECT_EQ(launcher_->opened().back(), row.url);
    } else {
      EXPECT_EQ(answer.kind, InvokeResponse::Kind::kError);
      EXPECT_NE(answer.text.find(row.refusal), std::string::npos) << answer.text;
      EXPECT_EQ(launcher_->opened().size(), before);
    }
  }
}

TEST_F(OpenerTest, UrlsWithControlCharactersAreRefused) {
  using namespace std::string_literals;
  // Each would pass the "https://*" pattern; a handler that splits on the break would open the second.
  for (const std::string& url : {"https://x\nfile:///etc/passwd"s, "https://x\r\nfile:///etc/passwd"s,
                                "https://example.org/\ta"s, "https://example.org/\0a"s, "https://example.org/\x7f"s,
                                "https://example.org/\x1b[2J"s, "https://example.org/\xc2\x85next"s}) {
    // PrintToString escapes the control characters, which keeps the trace readable. The s suffix
    // on the literals keeps the text after \0, where a plain C string would end.
    SCOPED_TRACE(::testing::PrintToString(url));
    for (const char* window : {"main", "vault"}) {
      // Both windows may open https URLs, so the refusal comes from the character check and not
      // from the scope. The bytes \xc2\x85 are U+0085 in UTF-8, a control character outside ASCII,
      // so a check of single bytes below 0x20 would miss it.
      EXPECT_EQ(open(window, Json::object({{"url", url}})),
                InvokeResponse::error("not allowed to open url: it holds a control character"));
    }
  }
  EXPECT_TRUE(launcher_->opened().empty());
  // Encoded, the same characters are plain text of the URL; other non-ASCII text is no control.
  for (const std::string& url : {"https://x/%0Afile:///etc/passwd"s, "https://example.org/caf\xc3\xa9"s,
                                "https://example.org/\xc2\xa0"s}) {
    SCOPED_TRACE(url);
    // U+00A0, the last of these, comes directly after the control range that ends at U+009F, so it
    // tests that boundary from the allowed side.
    EXPECT_EQ(open("main", Json::object({{"url", url}})), InvokeResponse::json("null"));
  }
  EXPECT_EQ(launcher_->opened().size(), 3u);
}

TEST_F(OpenerTest, NamedApplicationAndBadArgumentsAreRefused) {
  // A grant whose scope holds only "url" admits no call that names an application to open it with.
  auto with = open("main", Json::object({{"url", "https://example.org/"}, {"with", "firefox"}}));
  EXPECT_EQ(with.kind, InvokeResponse::Kind::kError);
  auto missing = open("main", Json::object());
  EXPECT_EQ(missing, InvokeResponse::error("invalid args `url` for command `plugin:opener|open_url`: command "
                                           "plugin:opener|open_url missing required key url"));
  auto wrong_type = open("main", Json::object({{"url", 7}}));
  EXPECT_EQ(wrong_type.kind, InvokeResponse::Kind::kError);
  // None of the three calls reached the launcher, whether the scope or the arguments stopped it.
  EXPECT_TRUE(launcher_->opened().empty());
}

TEST_F(OpenerTest, LauncherFailureIsAnError) {
  launcher_->set_status_of_open(launch_services::kApplicationNotFound);
  auto answer = open("main", Json::object({{"url", "https://example.org/"}}));
  // The error carries the URL and the launcher's numeric status. With no reason given, nothing
  // follows the number, while the next case adds its reason in parentheses.
  EXPECT_EQ(answer, InvokeResponse::error("failed to open url https://example.org/: status -10814"));
  // A refusal that says why keeps the reason, as a list of choices that is no regular file does.
  launcher_->set_status_of_open(launch_services::kUnknownError, "/home/u/.config/mimeapps.list: not a regular file");
  EXPECT_EQ(open("main", Json::object({{"url", "https://example.org/"}})),
            InvokeResponse::error("failed to open url https://example.org/: status -10810 "
                                  "(/home/u/.config/mimeapps.list: not a regular file)"));
}

TEST_F(OpenerTest, ServesNoOtherCommand) {
  // Not granted to any window: the access check refuses before the plug-in is asked.
  EXPECT_EQ(app_->call("main", "plugin:opener|open_path", Json::object({{"path", "/etc"}})),
            InvokeResponse::error("Command plugin:opener|open_path not allowed by ACL"));
}

TEST_F(OpenerTest, EveryWindowGetsThePageScriptsInRegistrationOrder) {
  // The window is built here so that the backend has a configuration for "main" to look at.
  auto window = app_->app().window_builder("main", "mail/").build();
  ASSERT_THAT(window, IsOk());
  auto config = app_->backend().config("main");
  ASSERT_TRUE(config.has_value());
  // A lower bound, since more scripts may follow. It is fatal because the entries 0 to 2 are read
  // next.
  ASSERT_GE(config->init_scripts.size(), 3u);
  // make_plugin_app registers notification, then opener, then dialog. The plug-ins registered
  // between them must add no script, or these positions would shift.
  EXPECT_NE(config->init_scripts[0].find("plugin:notification|"), std::string::npos);
  EXPECT_EQ(config->init_scripts[1], opener_page_script());
  EXPECT_EQ(config->init_scripts[2], dialog_page_script());
}

}  // namespace
}  // namespace quarn::fw::plugins
