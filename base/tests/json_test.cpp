#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <string>
#include <utility>

#include "quarn/base/json.h"

namespace quarn {
namespace {

TEST(Json, NumberFormatting) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {30.0, "30.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {0.0001, "0.0001"},
      {1e-7, "1e-7"},
      {1.25e-7, "1.25e-7"},
      {1e15, "1000000000000000.0"},
      {9007199254740993.0, "9007199254740992.0"},
      {1e16, "1e16"},
      {1.5e300, "1.5e300"},
      {123456.789, "123456.789"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_json_double(c.value), c.text) << c.text;
}

TEST(Json, ShortestFormReadsBack) {
  for (double v : {0.3, 2.0 / 3.0, 1e-300, 5e-324, 1.7976931348623157e308, 123.456e10}) {
    auto text = format_json_double(v);
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
  }
}

TEST(Json, ResponseTextRules) {
  Json obj = Json::object();
  obj["b"] = 1;
  obj["a"] = Json::array({true, false, nullptr});
  obj["c"] = "x";
  EXPECT_EQ(to_response_json(obj), R"({"a":[true,false,null],"b":1,"c":"x"})");
  EXPECT_EQ(to_response_json(Json::object()), "{}");
  EXPECT_EQ(to_response_json(Json::array()), "[]");
  EXPECT_EQ(to_response_json(Json(std::string("\x01"))), "\"\\u0001\"");
  EXPECT_EQ(to_response_json(Json("q\"\\/\b\f\n\r\t\x1f")), R"("q\"\\/\b\f\n\r\t\u001f")");
  EXPECT_EQ(to_response_json(Json("\xc3\xa9\xe2\x82\xac")), "\"\xc3\xa9\xe2\x82\xac\"");
  EXPECT_EQ(to_response_json(Json("a\xff")), "\"a\xEF\xBF\xBD\"");
  EXPECT_EQ(to_response_json(Json(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(to_response_json(Json(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(to_response_json(Json(30.0)), "30.0");
  EXPECT_EQ(to_response_json(Json(30)), "30");
  // Keys sort by bytes: upper case before lower case, non-ASCII last.
  Json keys = {{"\xc3\xa9", 1}, {"a", 2}, {"B", 3}};
  EXPECT_EQ(to_response_json(keys), "{\"B\":3,\"a\":2,\"\xc3\xa9\":1}");
}

TEST(Json, OrderedWriterKeepsDeclaredOrder) {
  OrderedJson rec = OrderedJson::object();
  rec["z"] = 1;
  rec["a"] = "x";
  rec["m"] = OrderedJson::object({{"y", 1}, {"b", 2}});
  EXPECT_EQ(to_compact_json(rec), R"({"z":1,"a":"x","m":{"y":1,"b":2}})");
}

TEST(Json, ParseRespectsDepthLimit) {
  for (const auto& [open, close] : {std::pair{'[', ']'}, std::pair{'{', '}'}}) {
    auto nest = [&](int levels) {
      std::string text;
      for (int i = 0; i < levels; ++i) text += open == '[' ? "[" : "{\"k\":";
      text += "1";
      for (int i = 0; i < levels; ++i) text += close;
      return text;
    };
    EXPECT_TRUE(parse_json(nest(kMaxJsonDepth)).ok()) << open;
    EXPECT_TRUE(parse_ordered_json(nest(kMaxJsonDepth)).ok()) << open;
    for (const auto& r : {parse_json(nest(kMaxJsonDepth + 1)), parse_json(nest(100000))}) {
      ASSERT_FALSE(r.ok()) << open;
      EXPECT_EQ(r.error(), "recursion limit exceeded: more than 128 nested levels");
    }
  }
  // Depth that comes and goes counts level by level, not in total.
  std::string wide;
  for (int i = 0; i < 1000; ++i) wide += (i ? ",[[1]]" : "[[[1]]");
  wide += "]";
  EXPECT_TRUE(parse_json(wide).ok());
  // Brackets inside strings do not count.
  std::string in_string = "\"" + std::string(500, '[') + "\\\"" + "\"";
  EXPECT_TRUE(parse_json(in_string).ok());
}

TEST(Json, ParseErrorsCarryTheParserMessage) {
  for (const char* text : {"", "{", "nul", "[1,]", "{\"a\" 1}", "1 2"}) {
    auto r = parse_json(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_NE(r.error().find("parse error"), std::string::npos) << r.error();
  }
  auto v = parse_json(" {\"k\": [1, 2.5, \"s\"]}\n");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(to_response_json(*v), R"({"k":[1,2.5,"s"]})");
  auto ordered = parse_ordered_json(R"({"b":1,"a":2})");
  ASSERT_TRUE(ordered.ok());
  EXPECT_EQ(to_compact_json(*ordered), R"({"b":1,"a":2})");
}

// The whole given length is one document: nothing may follow it, a NUL byte (which the underlying
// reader takes for the end of input) included.
TEST(Json, TrailingBytesOfAnyKindAreRefused) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    std::string error;  // a part of the expected message
  };
  const Case cases[] = {
      {"{\"id\":\"x\"}\0junk"s, "NUL byte at offset 10"},
      {"{\"id\":\"x\"}\0"s, "NUL byte at offset 10"},
      {"\0"s, "NUL byte at offset 0"},
      {"[1]\n\0{}"s, "NUL byte at offset 4"},
      {"\"a\0b\""s, "NUL byte at offset 2"},
      {"{\"id\":\"x\"}junk", "parse error"},
      {"{\"id\":\"x\"}}", "parse error"},
      {"{} {}", "parse error"},
      {"1\x01", "parse error"},
  };
  for (const auto& c : cases) {
    auto r = parse_json(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    auto ordered = parse_ordered_json(c.text);
    ASSERT_FALSE(ordered.ok()) << c.text;
    EXPECT_EQ(ordered.error(), r.error());
  }
  auto padded = parse_json(" \t{\"id\":\"x\"}\r\n ");
  ASSERT_TRUE(padded.ok());
  EXPECT_EQ((*padded)["id"], "x");
}

}  // namespace
}  // namespace quarn
