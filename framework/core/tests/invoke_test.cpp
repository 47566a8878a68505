/*
 * Tests how an Invoke hands out its body and headers. Taking the bytes empties one copy and leaves
 * others alone, a JSON body is not affected, and header names are stored in lower case but found
 * in any case.
 */
#include <gtest/gtest.h>

#include "quarn/fw/invoke.h"

namespace quarn::fw {
namespace {

Invoke call_with(InvokeBody body) { return Invoke(nullptr, "cmd", "main", std::move(body), {}, true, Responder()); }

TEST(InvokeTest, TakeBytesMovesARawBodyOutOfThisCopyOnly) {
  const Bytes sent{1, 2, 3};
  Invoke call = call_with(sent);
  // Copied before the bytes are taken, to show that the copies do not share one body.
  const Invoke copy = call;
  EXPECT_EQ(call.take_bytes(), sent);
  // The body keeps its bytes type after the take and is just empty, so a second take returns
  // nothing.
  ASSERT_TRUE(call.has_bytes_body());
  EXPECT_TRUE(std::get<Bytes>(call.body()).empty());
  EXPECT_TRUE(call.take_bytes().empty());
  EXPECT_EQ(std::get<Bytes>(copy.body()), sent);
}

TEST(InvokeTest, TakeBytesLeavesAJsonBodyAlone) {
  const Invoke call = call_with(Json{{"a", 1}});
  EXPECT_TRUE(call.take_bytes().empty());
  ASSERT_FALSE(call.has_bytes_body());
  EXPECT_EQ(std::get<Json>(call.body()), (Json{{"a", 1}}));
}

TEST(InvokeTest, HeaderNamesReachTheCommandLowerCased) {
  struct Case {
    Headers given;
    Headers kept;
  };
  const Case cases[] = {
      {{}, {}},
      {{{"accept", "*/*"}, {"x-export-id", "7"}}, {{"accept", "*/*"}, {"x-export-id", "7"}}},
      {{{"X-Export-ID", "7"}, {"accept", "*/*"}}, {{"accept", "*/*"}, {"x-export-id", "7"}}},
      {{{"CONTENT-TYPE", "application/json"}}, {{"content-type", "application/json"}}},
  };
  for (const auto& c : cases) {
    const Invoke call(nullptr, "cmd", "main", Json::object(), c.given, true, Responder());
    EXPECT_EQ(call.headers(), c.kept);
    for (const auto& [name, value] : c.kept) {
      EXPECT_EQ(call.header(name), value);
      std::string upper = name;
      // The cast to unsigned char is needed because std::toupper is undefined for negative values.
      for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      EXPECT_EQ(call.header(upper), value);
    }
  }
}

}  // namespace
}  // namespace quarn::fw
