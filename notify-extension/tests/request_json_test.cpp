/*
 * Fixes the JSON form of a notification request: request_from_json reads the whole request, while
 * content_from_json and content_to_json read and print the content alone. The tests cover a full
 * request with a round trip, the defaults of absent members, and the error texts. Errors are
 * compared in full, so a change of wording breaks them.
 */
#include <gtest/gtest.h>

#include "quarn/notify/request_json.h"
#include "quarn/testing/matchers.h"

namespace quarn::notify {
namespace {

using quarn::testing::IsOk;

using notifications::InterruptionLevel;
using notifications::NotificationSound;

TEST(RequestJson, ReadsAFullRequest) {
  auto json = parse_json(R"({"id":"p1","delivered":["a","b"],"content":{"title":"T","subtitle":"S","body":"B",
      "thread":"th","userInfo":{"j":"x","aps":{}},"sound":{"name":"chime"},"interruptionLevel":"timeSensitive"}})");
  ASSERT_THAT(json, IsOk());
  auto request = request_from_json(*json);
  ASSERT_THAT(request, IsOk());
  EXPECT_EQ(request->request.identifier, "p1");
  EXPECT_EQ(request->delivered, (std::vector<std::string>{"a", "b"}));
  const auto& c = request->request.content;
  EXPECT_EQ(c.title, "T");
  EXPECT_EQ(c.subtitle, "S");
  EXPECT_EQ(c.body, "B");
  EXPECT_EQ(c.thread_identifier, "th");
  EXPECT_EQ(c.user_info, (Json{{"j", "x"}, {"aps", Json::object()}}));
  EXPECT_EQ(c.sound, std::optional(NotificationSound::named("chime")));
  EXPECT_EQ(c.interruption_level, InterruptionLevel::kTimeSensitive);
  // Printing and reading again gives the same content.
  auto again = content_from_json(content_to_json(c));
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(*again, c);
}

TEST(RequestJson, DefaultsAndSoundForms) {
  struct Case {
    // JSON text to splice in as the sound; a null pointer leaves the member out altogether, while
    // the text "null" writes an explicit null.
    const char* sound;
    std::optional<NotificationSound> expected;
    const char* printed;
  };
  // An absent sound and a null one read alike, and both print as null, so printing does not keep
  // the difference.
  const Case cases[] = {
      {nullptr, std::nullopt, "null"},
      {"null", std::nullopt, "null"},
      {R"("default")", NotificationSound::default_sound(), R"("default")"},
      {R"({"name":"ping"})", NotificationSound::named("ping"), R"({"name":"ping"})"},
  };
  for (const auto& c : cases) {
    std::string text = R"({"title":"T")";
    // For the last row this builds {"title":"T","sound":{"name":"ping"}}.
    if (c.sound) text += std::string(R"(,"sound":)") + c.sound;
    text += "}";
    auto content = content_from_json(*parse_json(text));
    ASSERT_THAT(content, IsOk()) << text << ": " << content.error();
    EXPECT_EQ(content->sound, c.expected) << text;
    // The text never mentions the level or the user info, so these are the defaults: active, and
    // an empty object rather than null.
    EXPECT_EQ(content->interruption_level, InterruptionLevel::kActive);
    EXPECT_EQ(content->user_info, Json::object());
    EXPECT_EQ(to_compact_json(content_to_json(*content)["sound"]), c.printed);
  }
}

TEST(RequestJson, ErrorsNameTheMember) {
  struct Case {
    const char* json;
    const char* error;
  };
  // Members inside the content carry the prefix "content." and those at the top level stand bare.
  // An absent id and one of the wrong type share one message, whereas absent content has its own.
  // One element of the wrong type refuses the whole delivered list.
  const Case cases[] = {
      {R"([])", "request: expected an object"},
      {R"({"content":{}})", "id: expected a text"},
      {R"({"id":5,"content":{}})", "id: expected a text"},
      {R"({"id":"a"})", "content: missing"},
      {R"({"id":"a","content":"text"})", "content: expected an object"},
      {R"({"id":"a","content":{"title":1}})", "content.title: expected a text"},
      {R"({"id":"a","content":{"thread":[]}})", "content.thread: expected a text"},
      {R"({"id":"a","content":{"userInfo":[]}})", "content.userInfo: expected an object"},
      {R"({"id":"a","content":{"sound":"bell"}})", R"(content.sound: expected null, "default" or {"name": text})"},
      {R"({"id":"a","content":{"sound":{"name":""}}})", R"(content.sound: expected null, "default" or {"name": text})"},
      {R"({"id":"a","content":{"interruptionLevel":"loud"}})",
       "content.interruptionLevel: expected passive, active, timeSensitive or critical"},
      {R"({"id":"a","content":{},"delivered":"a"})", "delivered: expected an array of texts"},
      {R"({"id":"a","content":{},"delivered":[1]})", "delivered: expected an array of texts"},
  };
  for (const auto& c : cases) {
    // Each text is valid JSON, so the parse result can be used unchecked and the error comes from
    // the shape of the request alone.
    auto request = request_from_json(*parse_json(c.json));
    ASSERT_THAT(request, ::testing::Not(IsOk())) << c.json;
    EXPECT_EQ(request.error(), c.error) << c.json;
  }
}

}  // namespace
}  // namespace quarn::notify
