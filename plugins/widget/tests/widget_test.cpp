/*
 * Runs the widget plugin inside a headless application and compares whole responses, which covers
 * both the plugin's own answers and the framework's not-found errors.
 */
#include <gtest/gtest.h>

#include "quarn/fw/headless/headless.h"
#include "quarn/widget/plugin.h"

namespace quarn::widget {
namespace {

// With every call admitted, the plugin's own answers show (the shipped grants admit none: the shell's
// tests check that refusal).
TEST(WidgetPlugin, SetAndClearAnswerNullWhateverTheArgumentsOthersAreNotFound) {
  fw::Builder builder;
  builder.plugin(widget_plugin());
  builder.access_check(fw::allow_all_for_tests());
  auto built = fw::headless::Headless::create(builder);
  ASSERT_TRUE(built) << built.error();
  auto& h = *built;
  // start() gives back a value when it fails, so an empty result is the success case.
  ASSERT_FALSE(h.start().has_value());

  struct Case {
    const char* command;
    Json args;
    fw::InvokeResponse expected;
  };
  // The arguments vary in shape to show that they are not read. "Set" differs from "set" by case
  // alone and is not found, with the full command name in the error.
  const Case cases[] = {
      {"plugin:quarn-widget|set", Json::object(), fw::InvokeResponse::json("null")},
      {"plugin:quarn-widget|set", Json{{"summary", {{"unread", 3}}}, {"x", nullptr}}, fw::InvokeResponse::json("null")},
      {"plugin:quarn-widget|clear", Json::array({1, 2}), fw::InvokeResponse::json("null")},
      {"plugin:quarn-widget|Set", Json::object(),
       fw::InvokeResponse::error("command plugin:quarn-widget|Set not found")},
      {"plugin:quarn-widget|reload", Json::object(),
       fw::InvokeResponse::error("command plugin:quarn-widget|reload not found")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(h.call("main", c.command, c.args), c.expected);
  }
  // A raw byte body takes the same path and gets the same null.
  EXPECT_EQ(h.call_bytes("main", "plugin:quarn-widget|clear", Bytes{1, 2, 3}), fw::InvokeResponse::json("null"));
}

}  // namespace
}  // namespace quarn::widget
