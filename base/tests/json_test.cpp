/*
 * Pins down the JSON text the program writes and the answers its parsers give. Written text is
 * compared with literals, or with nlohmann's dump for escapes. Parsing is compared with nlohmann's
 * own parser through expect_both_like_nlohmann, which sends one text through both the sorted and
 * the ordered reader. The depth limit and the refusal of NUL bytes have messages of their own, so
 * separate tests check them against literal text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <type_traits>
#include <string>
#include <utility>

#include "quarn/base/json.h"
#include "quarn/testing/matchers.h"

namespace quarn {
namespace {

using quarn::testing::IsOk;

TEST(Json, NumberFormatting) {
  struct Case {
    double value;
    const char* text;
  };
  // A whole number keeps its ".0", so it still reads back as a floating-point value. Plain digits
  // give way to an exponent between 1e15 and 1e16 at the large end and between 0.0001 and 1e-7 at
  // the small end. 9007199254740993 is 2^53 + 1, which a double cannot hold, so the literal is
  // already 9007199254740992 before it is formatted. JSON has no infinity or NaN, hence null.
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
  // The comparison is exact, not approximate. The list reaches from the smallest subnormal,
  // 5e-324, to the largest finite double.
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
  // The members went in as b, a, c and come out sorted, because Json does not remember insertion
  // order.
  EXPECT_EQ(to_response_json(obj), R"({"a":[true,false,null],"b":1,"c":"x"})");
  EXPECT_EQ(to_response_json(Json::object()), "{}");
  EXPECT_EQ(to_response_json(Json::array()), "[]");
  EXPECT_EQ(to_response_json(Json(std::string("\x01"))), "\"\\u0001\"");
  EXPECT_EQ(to_response_json(Json("q\"\\/\b\f\n\r\t\x1f")), R"("q\"\\/\b\f\n\r\t\u001f")");
  EXPECT_EQ(to_response_json(Json("\xc3\xa9\xe2\x82\xac")), "\"\xc3\xa9\xe2\x82\xac\"");
  // A byte that is not valid UTF-8 is written as U+FFFD, the bytes EF BF BD, instead of making the
  // writer fail.
  EXPECT_EQ(to_response_json(Json("a\xff")), "\"a\xEF\xBF\xBD\"");
  EXPECT_EQ(to_response_json(Json(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(to_response_json(Json(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  // The number kind decides the text: the double 30.0 keeps its fraction, the integer 30 on the
  // next line has none.
  EXPECT_EQ(to_response_json(Json(30.0)), "30.0");
  EXPECT_EQ(to_response_json(Json(30)), "30");
  // Keys sort by bytes: upper case before lower case, non-ASCII last.
  Json keys = {{"\xc3\xa9", 1}, {"a", 2}, {"B", 3}};
  EXPECT_EQ(to_response_json(keys), "{\"B\":3,\"a\":2,\"\xc3\xa9\":1}");
  // Appending writes the same text after what the buffer holds.
  std::string buffer = "head:";
  append_compact_json(buffer, keys);
  EXPECT_EQ(buffer, "head:" + to_response_json(keys));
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
    // Wraps a single 1 in the given number of levels: nest(2) gives [[1]] for brackets and
    // {"k":{"k":1}} for braces.
    auto nest = [&](int levels) {
      std::string text;
      for (int i = 0; i < levels; ++i) text += open == '[' ? "[" : "{\"k\":";
      text += "1";
      for (int i = 0; i < levels; ++i) text += close;
      return text;
    };
    EXPECT_THAT(parse_json(nest(kMaxJsonDepth)), IsOk()) << open;
    EXPECT_THAT(parse_ordered_json(nest(kMaxJsonDepth)), IsOk()) << open;
    // One level too many and a hundred thousand levels must both end in the same ordinary error.
    for (const auto& r : {parse_json(nest(kMaxJsonDepth + 1)), parse_json(nest(100000))}) {
      ASSERT_THAT(r, ::testing::Not(IsOk())) << open;
      EXPECT_EQ(r.error(), "recursion limit exceeded: more than 128 nested levels");
    }
  }
  // Depth that comes and goes counts level by level, not in total.
  std::string wide;
  // The first round also opens the outer array, so the text becomes [[[1]],[[1]],... and never
  // goes deeper than three levels, although it opens 2001 brackets in total.
  for (int i = 0; i < 1000; ++i) wide += (i ? ",[[1]]" : "[[[1]]");
  wide += "]";
  EXPECT_THAT(parse_json(wide), IsOk());
  // Brackets inside strings do not count.
  std::string in_string = "\"" + std::string(500, '[') + "\\\"" + "\"";
  // The escaped quote near the end must not be taken for the end of the string either.
  EXPECT_THAT(parse_json(in_string), IsOk());
}

TEST(Json, ParseErrorsCarryTheParserMessage) {
  for (const char* text : {"", "{", "nul", "[1,]", "{\"a\" 1}", "1 2"}) {
    auto r = parse_json(text);
    ASSERT_THAT(r, ::testing::Not(IsOk())) << text;
    EXPECT_NE(r.error().find("parse error"), std::string::npos) << r.error();
  }
  auto v = parse_json(" {\"k\": [1, 2.5, \"s\"]}\n");
  ASSERT_THAT(v, IsOk());
  EXPECT_EQ(to_response_json(*v), R"({"k":[1,2.5,"s"]})");
  auto ordered = parse_ordered_json(R"({"b":1,"a":2})");
  ASSERT_THAT(ordered, IsOk());
  EXPECT_EQ(to_compact_json(*ordered), R"({"b":1,"a":2})");
}

// The whole given length is one document: nothing may follow it, a NUL byte (which the underlying
// reader takes for the end of input) included.
TEST(Json, TrailingBytesOfAnyKindAreRefused) {
  using namespace std::string_literals;
  struct Case {
    // A std::string rather than a C string, since the cases hold NUL bytes that would cut a C
    // string short; the s suffix on those literals keeps the full length.
    std::string text;
    std::string error;  // a part of the expected message
  };
  // Offsets count bytes from zero: {"id":"x"} is 10 bytes long, so a NUL right after it stands at
  // offset 10. A NUL inside a string, as in the fifth case, is reported the same way.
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
    ASSERT_THAT(r, ::testing::Not(IsOk())) << c.text;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    auto ordered = parse_ordered_json(c.text);
    ASSERT_THAT(ordered, ::testing::Not(IsOk())) << c.text;
    // Both readers must refuse with the identical message.
    EXPECT_EQ(ordered.error(), r.error());
  }
  auto padded = parse_json(" \t{\"id\":\"x\"}\r\n ");
  ASSERT_THAT(padded, IsOk());
  EXPECT_EQ((*padded)["id"], "x");
}

// The same value down to the number kinds (nlohmann's == says 1u equals 1 and 1.0) and, for ordered
// objects, the member order.
template <class J>
::testing::AssertionResult same_value(const J& a, const J& b) {
  // Comparing the types first is what tells 1, 1u and 1.0 apart.
  if (a.type() != b.type()) {
    return ::testing::AssertionFailure() << a.dump() << " (" << a.type_name() << ") vs " << b.dump() << " ("
                                         << b.type_name() << ")";
  }
  if (a.is_array() || a.is_object()) {
    if (a.size() != b.size()) return ::testing::AssertionFailure() << a.dump() << " vs " << b.dump();
    // The sizes are equal here, so stepping both iterators together cannot run past the end of b.
    // Members are matched by position: {"b":1,"a":2} and {"a":2,"b":1} differ as ordered objects,
    // while sorted objects hold both in the same order.
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      // The object test has to come first, because nlohmann's key() throws on an array iterator.
      if (a.is_object() && ia.key() != ib.key()) {
        return ::testing::AssertionFailure() << "key " << ia.key() << " vs " << ib.key();
      }
      if (auto r = same_value(*ia, *ib); !r) return r;
    }
    return ::testing::AssertionSuccess();
  }
  // -0.0 == 0.0 holds for doubles, so a lost minus sign would pass the plain comparison below.
  if (a.is_number_float() && std::signbit(a.template get<double>()) != std::signbit(b.template get<double>())) {
    return ::testing::AssertionFailure() << "sign of zero";
  }
  if (a != b) return ::testing::AssertionFailure() << a.dump() << " vs " << b.dump();
  return ::testing::AssertionSuccess();
}

// parse_json must answer exactly what nlohmann's own parser answers: the same value and kinds, or the
// same message.
template <class J>
void expect_like_nlohmann(const std::string& text) {
  // The two readers return different Result types, so if constexpr picks one when J is known and
  // the lambda is called on the spot.
  Result<J> ours = [&] {
    if constexpr (std::is_same_v<J, Json>) {
      return parse_json(text);
    } else {
      return parse_ordered_json(text);
    }
  }();
  try {
    J reference = J::parse(text);
    // The streamed text is evaluated only when the assertion fails, so error() is not asked of a
    // good result.
    ASSERT_THAT(ours, IsOk()) << text << ": " << ours.error();
    EXPECT_TRUE(same_value(*ours, reference)) << text;
  } catch (const nlohmann::json::exception& e) {
    ASSERT_THAT(ours, ::testing::Not(IsOk())) << text << " read as " << ours->dump();
    EXPECT_EQ(ours.error(), e.what()) << text;
  }
}

void expect_both_like_nlohmann(const std::string& text) {
  expect_like_nlohmann<Json>(text);
  expect_like_nlohmann<OrderedJson>(text);
}

TEST(Json, ParsesLikeNlohmann) {
  using namespace std::string_literals;
  // The reference parser supplies the expected answers, so a case is only its text. The integers
  // sit on both sides of the 64-bit limits because the kind changes there: 18446744073709551615 is
  // still unsigned, while 18446744073709551616 becomes a floating-point number.
  const std::string cases[] = {
      // Numbers: kinds, limits, forms that are not JSON.
      "0", "-0", "7", "-7", "18446744073709551615", "18446744073709551616", "-9223372036854775808",
      "-9223372036854775809", "9223372036854775808", "1.5", "-1.5e+3", "1E2", "1e-2", "0.1", "-0.0", "1e400",
      "-1e400", "1e-400", "5e-324", "2.2250738585072014e-308", "123456789012345678901234567890", "01", "-", "1.",
      ".5", "+1", "1e", "1e+", "-01", "0x10", "1.0e0001",
      // Strings: escapes, surrogates, UTF-8, control bytes.
      R"("")", R"("plain")", R"("\"\\\/\b\f\n\r\t")", R"("\u0041\u00e9\u20AC")", R"("\ud83d\ude00")",
      R"("\uD83D\uDE00")", R"("\ud83d")", R"("\ude00")", R"("\ud83dx")", R"("\ud83d\u0041")", R"("\u00")",
      R"("\uzzzz")", R"("\x")", R"("\u0000")", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"",
      "\"\xff\"", "\"\xc0\xaf\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"", "\"\xe2\x82\"", "\"\xe2\x82",
      "\"a\x01\"", "\"a\x7f\"", "\"tab\there\"", "\"unterminated", "\"" + std::string(100, 'x') + "\"",
      "\"" + std::string(37, 'y') + "\\n" + std::string(41, 'z') + "\xc3\xa9\"",
      // Literals, containers, space, what may follow.
      "true", "false", "null", "tru", "nul", "truex", "[]", "{}", "[1,2,[3,{}]]", "[1,]", "[,1]", "{\"a\":1,}",
      "{\"a\" 1}", "{1:2}", "{\"a\":1 \"b\":2}", " \t\r\n[ 1 , { \"k\" : null } ]\n ", "[1] x", "{}{}",
      // Duplicate keys: the last value, in the first one's place for ordered objects.
      R"({"b":1,"a":2,"b":3})", R"({"b":{"x":1},"a":2,"b":[4]})",
      // Byte order marks, whole and broken; empty input.
      "\xef\xbb\xbf[1]", "\xef\xbb[1]", "\xef", "", " ",
      // Comments are not JSON.
      "[1]//c", "/*c*/[1]",
  };
  for (const auto& text : cases) expect_both_like_nlohmann(text);
}

// Valid documents with one byte changed, dropped or cut short, over many seeds: every answer is the
// reference parser's.
TEST(Json, DamagedDocumentsParseLikeNlohmann) {
  const std::string docs[] = {
      R"({"id":12,"type":"fill","pad":"p\u00e9\n","list":[1,-2,3.5e2,true,null,{"a":"\ud83d\ude00"}]})",
      "[\"caf\xc3\xa9\",\"\xe2\x82\xac\xf0\x9f\x98\x80\",{\"k\":[[],{}]},-0,18446744073709551615]",
  };
  // The fixed seed gives the same damage on every run, so a failure can be repeated.
  std::mt19937 rng(25);
  // Mostly bytes that mean something to a parser: brackets, quotes, escapes, digits, and lead and
  // continuation bytes of UTF-8.
  const char alphabet[] = "{}[]\",:\\u0123456789abcdefABCDEF.eE+- \t\n\x80\xbf\xc3\xe2\xed\xf0\xf4\xff";
  for (const auto& doc : docs) {
    expect_both_like_nlohmann(doc);
    for (int round = 0; round < 3000; ++round) {
      std::string text = doc;
      // The position is always below the size, so cutting the text there drops at least one byte
      // and may leave it empty.
      const std::size_t at = rng() % text.size();
      switch (rng() % 3) {
        // The minus one leaves out the array's closing NUL. A NUL byte gets its own message from
        // parse_json, which would not match the reference.
        case 0: text[at] = alphabet[rng() % (sizeof alphabet - 1)]; break;
        case 1: text.erase(at, 1); break;
        default: text.resize(at); break;
      }
      expect_both_like_nlohmann(text);
      // An ASSERT in the helper leaves only the helper, so the loop has to look for failures
      // itself to stop at the first damaged text that differs.
      if (HasFailure()) return;
    }
  }
}

TEST(Json, WriterEscapesLongAndMixedStrings) {
  // Runs longer than a word with a byte that needs care at every position.
  for (std::size_t at = 0; at < 20; ++at) {
    for (char special : {'"', '\\', '\x1f', '\n'}) {
      std::string raw(20, 'a');
      raw[at] = special;
      const std::string expected = nlohmann::json(raw).dump();
      EXPECT_EQ(to_compact_json(Json(raw)), expected) << at;
    }
    // The expected text is built by hand here because nlohmann's dump() throws on invalid UTF-8 by
    // default. With at = 5 it is five letters, the replacement character and fourteen letters.
    std::string invalid(20, 'a');
    invalid[at] = '\xff';
    EXPECT_EQ(to_compact_json(Json(invalid)),
              "\"" + std::string(at, 'a') + "\xEF\xBF\xBD" + std::string(19 - at, 'a') + "\"");
  }
  // Valid multi-byte text, then an invalid byte after it: replaced once, the rest kept.
  EXPECT_EQ(to_compact_json(Json("\xc3\xa9\"\xe2\x82\xac\xc3")), "\"\xc3\xa9\\\"\xe2\x82\xac\xEF\xBF\xBD\"");
}

TEST(Json, TextMemberOnlyForAStringMemberOfAnObject) {
  const Json object = {{"t", "ops"}, {"n", 3}};
  ASSERT_NE(text_member(object, "t"), nullptr);
  EXPECT_EQ(*text_member(object, "t"), "ops");
  // A member of another kind gives the same null as a missing one, so a caller needs one check for
  // both.
  EXPECT_EQ(text_member(object, "n"), nullptr);
  EXPECT_EQ(text_member(object, "missing"), nullptr);
  EXPECT_EQ(text_member(Json::array({"t"}), "t"), nullptr);
  EXPECT_EQ(text_member(Json("t"), "t"), nullptr);
}

}  // namespace
}  // namespace quarn
