#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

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
  std::string ok(kMaxJsonDepth, '[');
  ok += std::string(kMaxJsonDepth, ']');
  EXPECT_TRUE(parse_json(ok).ok());
  std::string deep(kMaxJsonDepth + 1, '[');
  deep += std::string(kMaxJsonDepth + 1, ']');
  auto r = parse_json(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("recursion limit"), std::string::npos);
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

}  // namespace
}  // namespace quarn
