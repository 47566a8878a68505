#pragma once
// JSON helpers on nlohmann-json. nlohmann::json keeps object keys in ascending byte order (std::map of
// std::string), which is the order the core writes; records that keep their declared field order use
// nlohmann::ordered_json.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "quarn/base/result.h"

namespace quarn {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

inline constexpr int kMaxJsonDepth = 128;

// Compact text with these rules: no spaces; integers in plain decimal; floating-point numbers in the
// shortest form that reads back to the same value (whole numbers below 1e16 as "30.0", otherwise the
// exponent form "1e16", "1e-7", "1.5e300"); non-finite numbers as null; strings with \" \\ \b \t \n \f \r,
// other control characters as lower-case \u00xx, everything else (solidus and non-ASCII included)
// written as UTF-8, invalid UTF-8 replaced by U+FFFD. Object members come in the object's own order:
// ascending byte order for Json, declared order for OrderedJson.
std::string to_compact_json(const Json& value);
std::string to_compact_json(const OrderedJson& value);
// The same text appended to out, for a caller that reuses one buffer.
void append_compact_json(std::string& out, const Json& value);

// The JSON text a command answers with: to_compact_json of a sorted value.
inline std::string to_response_json(const Json& value) { return to_compact_json(value); }

// The number rule above, on its own (used by the writer and by anything that prints numbers as JSON).
std::string format_json_double(double value);

// Parses outside input: exactly one JSON value over the whole of text (surrounding whitespace allowed,
// any other byte before or after it, a NUL included, is an error), at most kMaxJsonDepth nested
// arrays/objects. Errors are the parser's message, "parse error: NUL byte at offset {n}" or
// "recursion limit exceeded: more than 128 nested levels". No exception is thrown or caught on the way
// for bad input, so it is cheap to call on junk.
Result<Json> parse_json(std::string_view text);
Result<OrderedJson> parse_ordered_json(std::string_view text);

// The text of an object's member; none when the value is not an object or the member is missing or
// not a string. Points into the value.
inline const std::string* text_member(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

}  // namespace quarn
