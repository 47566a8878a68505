/*
 * Checks how the argument readers turn the body of an invoke into typed values, and the exact
 * error texts they give. Readers of different result types are wrapped into one string-returning
 * form, so a single table can hold successes and failures side by side. Separate tests cover byte
 * payloads, channel arguments and the encoding of an optional string as a JSON body.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "quarn/fw/invoke.h"
#include "quarn/testing/matchers.h"

namespace quarn::fw {
namespace {

using quarn::testing::IsOk;

// The default command name and the label "main" show up again in the expected results: "cmd" in
// the error texts, "main" as the window label of a channel.
Invoke call_with(InvokeBody body, std::string command = "cmd") {
  return Invoke(nullptr, std::move(command), "main", std::move(body), {}, true, Responder());
}

// Runs one reader and gives its error text, or "ok:" and the value as JSON.
using Reader = std::function<std::string(const Invoke&, std::string_view)>;

// R has to be named at each use, because it cannot be deduced from a lambda passed as
// std::function; F is deduced. The "ok:" mark keeps a value apart from an error: the string hi
// becomes ok:"hi", while an error comes back unchanged.
template <class R, class F>
Reader reader(F f, std::function<Json(const R&)> show) {
  return [f, show](const Invoke& call, std::string_view key) -> std::string {
    auto r = f(call, key);
    if (!r) return r.error();
    return "ok:" + to_compact_json(show(*r));
  };
}

// An empty optional is shown as JSON null, so an absent key and an explicit null both read as
// "ok:null".
Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json optb(const std::optional<bool>& v) { return v ? Json(*v) : Json(nullptr); }

const Reader kString = reader<std::string>(string_arg, [](const std::string& v) { return Json(v); });
const Reader kOptString = reader<std::optional<std::string>>(optional_string_arg, opt);
const Reader kBool = reader<bool>(bool_arg, [](const bool& v) { return Json(v); });
const Reader kOptBool = reader<std::optional<bool>>(optional_bool_arg, optb);
// The value is shown as a JSON double, which is why the integer 3 is expected back as 3.0.
const Reader kF64 = reader<double>(f64_arg, [](const double& v) { return Json(v); });
const Reader kU32 = reader<std::uint32_t>(u32_arg, [](const std::uint32_t& v) { return Json(v); });
const Reader kU64 = reader<std::uint64_t>(u64_arg, [](const std::uint64_t& v) { return Json(v); });
const Reader kI64List = reader<std::vector<std::int64_t>>(i64_list_arg, [](const auto& v) { return Json(v); });
const Reader kStrList = reader<std::vector<std::string>>(string_list_arg, [](const auto& v) { return Json(v); });
const Reader kAny = reader<Json>(json_value_arg, [](const Json& v) { return v; });
const Reader kU64Map = reader<std::map<std::string, std::uint64_t>>(u64_map_arg, [](const auto& v) { return Json(v); });

// The name is printed when a case fails. The expected text is a std::string because many cases
// build it by joining kPrefix and a message.
struct Case {
  const char* name;
  Reader read;
  const char* body;  // JSON text of the whole body
  std::string expected;
};

// Holds the key and the command name, so the table works only with key "k" and the default command
// of call_with.
const std::string kPrefix = "invalid args `k` for command `cmd`: ";

TEST(ArgumentReaders, ValuesAndErrorTexts) {
  // A number of the right kind but out of range is an "invalid value", anything of another kind an
  // "invalid type". For u32, 4294967295 passes and 4294967296 fails by one; 9223372036854775808 is
  // likewise one past the i64 maximum. 1e3 is whole but parsed as floating point, so u64 refuses
  // it. A body that is not an object counts as a missing key for the string reader. Null passes
  // for the optional string and for any value, but the plain string reader refuses it. List and
  // map errors describe the bad element without giving its position.
  const std::vector<Case> cases = {
      {"string", kString, R"({"k":"hi"})", "ok:\"hi\""},
      {"string missing", kString, R"({"j":"hi"})", kPrefix + "command cmd missing required key k"},
      {"string body not object", kString, R"([1])", kPrefix + "command cmd missing required key k"},
      {"string null", kString, R"({"k":null})", kPrefix + "invalid type: null, expected a string"},
      {"string number", kString, R"({"k":5})", kPrefix + "invalid type: integer `5`, expected a string"},
      {"optional string absent", kOptString, R"({})", "ok:null"},
      {"optional string null", kOptString, R"({"k":null})", "ok:null"},
      {"optional string wrong", kOptString, R"({"k":true})", kPrefix + "invalid type: boolean `true`, expected a string"},
      {"bool", kBool, R"({"k":false})", "ok:false"},
      {"bool from string", kBool, R"({"k":"x"})", kPrefix + "invalid type: string \"x\", expected a boolean"},
      {"optional bool absent", kOptBool, R"({})", "ok:null"},
      {"optional bool", kOptBool, R"({"k":true})", "ok:true"},
      {"optional bool wrong", kOptBool, R"({"k":1})", kPrefix + "invalid type: integer `1`, expected a boolean"},
      {"f64 integer", kF64, R"({"k":3})", "ok:3.0"},
      {"f64 fraction", kF64, R"({"k":-2.5})", "ok:-2.5"},
      {"f64 string", kF64, R"({"k":"3"})", kPrefix + "invalid type: string \"3\", expected f64"},
      {"u32 max", kU32, R"({"k":4294967295})", "ok:4294967295"},
      {"u32 over", kU32, R"({"k":4294967296})", kPrefix + "invalid value: integer `4294967296`, expected u32"},
      {"u32 negative", kU32, R"({"k":-1})", kPrefix + "invalid value: integer `-1`, expected u32"},
      {"u64 max", kU64, R"({"k":18446744073709551615})", "ok:18446744073709551615"},
      {"u64 negative", kU64, R"({"k":-1})", kPrefix + "invalid value: integer `-1`, expected u64"},
      {"u64 fraction", kU64, R"({"k":1.5})", kPrefix + "invalid type: floating point `1.5`, expected u64"},
      {"u64 exponent", kU64, R"({"k":1e3})", kPrefix + "invalid type: floating point `1000.0`, expected u64"},
      {"u64 string", kU64, R"({"k":"1"})", kPrefix + "invalid type: string \"1\", expected u64"},
      {"i64 list", kI64List, R"({"k":[-1,0,9]})", "ok:[-1,0,9]"},
      {"i64 list element", kI64List, R"({"k":[1,"2"]})", kPrefix + "invalid type: string \"2\", expected i64"},
      {"i64 list overflow", kI64List, R"({"k":[9223372036854775808]})",
       kPrefix + "invalid value: integer `9223372036854775808`, expected i64"},
      {"i64 list not list", kI64List, R"({"k":{}})", kPrefix + "invalid type: map, expected a sequence"},
      {"string list", kStrList, R"({"k":["a","b"]})", "ok:[\"a\",\"b\"]"},
      {"string list element", kStrList, R"({"k":["a",null]})", kPrefix + "invalid type: null, expected a string"},
      {"any null", kAny, R"({"k":null})", "ok:null"},
      {"any object", kAny, R"({"k":{"b":1,"a":[true]}})", "ok:{\"a\":[true],\"b\":1}"},
      {"any missing", kAny, R"({})", kPrefix + "command cmd missing required key k"},
      {"u64 map", kU64Map, R"({"k":{"a":1,"b":2}})", "ok:{\"a\":1,\"b\":2}"},
      {"u64 map value", kU64Map, R"({"k":{"a":-3}})", kPrefix + "invalid value: integer `-3`, expected u64"},
      {"u64 map not map", kU64Map, R"({"k":[1]})", kPrefix + "invalid type: sequence, expected a map"},
  };
  for (const auto& c : cases) {
    auto body = parse_json(c.body);
    // Must stop the test here, since the next line dereferences the parsed body.
    ASSERT_THAT(body, IsOk()) << c.name;
    // The whole text is compared, so any change to a reader's wording has to be made in the table
    // too.
    EXPECT_EQ(c.read(call_with(*body), "k"), c.expected) << c.name;
  }
}

// The optional readers are included on purpose: a byte payload is an error for them as well, not
// an absent key that would give "ok:null".
TEST(ArgumentReaders, BytesPayloadIsRefusedByEveryReader) {
  const std::string expected = kPrefix + "command cmd expected a value for key k but the IPC call used a bytes payload";
  for (const Reader& read : {kString, kOptString, kBool, kOptBool, kF64, kU32, kU64, kI64List, kStrList, kAny, kU64Map}) {
    EXPECT_EQ(read(call_with(Bytes{1, 2}), "k"), expected);
  }
}

// A channel argument is an object whose "__channel__" field holds the id. The window label is
// taken from the invoke, not from the JSON.
TEST(ArgumentReaders, ChannelArgumentShape) {
  auto ok = channel_arg(call_with(Json{{"onMessage", {{"__channel__", 12}}}}), "onMessage");
  ASSERT_THAT(ok, IsOk());
  EXPECT_EQ(ok->id(), 12u);
  EXPECT_EQ(ok->window_label(), "main");

  // In turn: a string in place of the object, a negative id, an id one past the 32-bit maximum of
  // 4294967295, and an object without the expected field.
  for (const char* bad : {R"({"onMessage":"__CHANNEL__:12"})", R"({"onMessage":{"__channel__":-1}})",
                          R"({"onMessage":{"__channel__":4294967296}})", R"({"onMessage":{"id":1}})"}) {
    auto r = channel_arg(call_with(*parse_json(bad)), "onMessage");
    ASSERT_THAT(r, ::testing::Not(IsOk())) << bad;
    // Searching backwards from position 0 can match only at the start, so this tests the prefix.
    // The rest is left open because it may differ between the four inputs.
    EXPECT_EQ(r.error().rfind("invalid args `onMessage` for command `cmd`: invalid ", 0), 0u) << r.error();
  }
  // An absent key gives the missing-key message, not one of the "invalid" messages above.
  auto missing = channel_arg(call_with(Json::object()), "onMessage");
  EXPECT_EQ(missing.error(), "invalid args `onMessage` for command `cmd`: command cmd missing required key onMessage");
}

// The result is JSON text, not the plain string: no value gives null, and quotes and the newline
// come out escaped inside surrounding quotes.
TEST(ArgumentReaders, OptionalStringBody) {
  EXPECT_EQ(optional_string_body(std::nullopt), "null");
  EXPECT_EQ(optional_string_body("a \"b\"\n"), "\"a \\\"b\\\"\\n\"");
}

}  // namespace
}  // namespace quarn::fw
