/*
 * Turns JSON values into compact text and text back into values, for both Json and OrderedJson.
 * Writing is one recursive walk that appends to a string, with doubles laid out by
 * format_json_double. Parsing tries FastReader first; if that declines, nlohmann's parser reads
 * the text again from the start through LimitedDomParser, which supplies the error message. Both
 * readers must keep the same nesting limit and build equal values, or the result would depend on
 * which one ran. Parse failures come back as a Result, not as an exception.
 */
#include "quarn/base/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstring>

#include "quarn/base/utf8.h"
#include "utf8_scan.h"

namespace quarn {
namespace {

// False, with part of the text written, when s is not valid UTF-8.
bool write_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char* p = s.data();
  const char* const end = p + s.size();
  while (p < end) {
    // Runs that need no escape (valid multi-byte sequences included) go out in one append.
    const char* run = p;
    // Alternates between plain stretches and multi-byte sequences, moving p without copying. An
    // invalid sequence leaves p on a byte of 0x80 or more, which is how the code after the append
    // recognises it.
    for (;;) {
      p += detail::plain_string_prefix(p, end);
      if (p == end || static_cast<unsigned char>(*p) < 0x80) break;
      std::size_t consumed;
      const std::size_t n = detail::utf8_sequence(p, end, consumed);
      if (n == 0) break;
      p += n;
    }
    out.append(run, static_cast<std::size_t>(p - run));
    if (p == end) break;
    if (static_cast<unsigned char>(*p) >= 0x80) return false;
    const auto c = static_cast<unsigned char>(*p++);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(esc, sizeof esc);
      }
    }
  }
  return true;
}

void write_string(std::string& out, const std::string& raw) {
  // out may already hold earlier parts of the document, so a retry must cut back to this string's
  // opening quote and no further.
  const std::size_t start = out.size();
  out += '"';
  if (!write_escaped(out, raw)) {
    // Invalid UTF-8 is rare: the string is written again from its lossy decoding.
    out.resize(start + 1);
    write_escaped(out, utf8_lossy(raw));
  }
  out += '"';
}

template <class T>
void write_integer(std::string& out, T value) {
  // The longest 64-bit values take 20 characters, such as -9223372036854775808, so to_chars cannot
  // run out of room.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

// Recurses once per nesting level. Parsed values are bounded by kMaxJsonDepth, but nothing here
// limits a value built in code. Object members come out in the container's own iteration order.
template <class J>
void write_value(std::string& out, const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      break;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::number_integer:
      write_integer(out, v.template get<std::int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      write_integer(out, v.template get<std::uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      out += format_json_double(v.template get<double>());
      break;
    case nlohmann::json::value_t::string:
      write_string(out, v.template get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        write_value(out, e);
      }
      out += ']';
      break;
    }
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        write_string(out, it.key());
        out += ':';
        write_value(out, it.value());
      }
      out += '}';
      break;
    }
    case nlohmann::json::value_t::binary:
      // Never produced by our parsers; write the bytes as an array like nlohmann does.
      out += '[';
      for (size_t i = 0; i < v.get_binary().size(); ++i) {
        if (i) out += ',';
        out += std::to_string(v.get_binary()[i]);
      }
      out += ']';
      break;
  }
}

// Builds the value like nlohmann's own DOM parser, but keeps the parser's message instead of throwing
// it (a log of junk lines must not cost an exception each) and stops at the nesting limit.
template <class J>
class LimitedDomParser : public nlohmann::detail::json_sax_dom_parser<J> {
  using Base = nlohmann::detail::json_sax_dom_parser<J>;

 public:
  // The false tells the base class to report errors through return values instead of throwing.
  explicit LimitedDomParser(J& root) : Base(root, false) {}

  bool start_object(std::size_t len) { return enter() && Base::start_object(len); }
  // The comma lowers the depth first and then returns the base's answer. Without the decrement,
  // siblings would count as nesting and a long flat array of objects would hit the limit.
  bool end_object() { return --depth_, Base::end_object(); }
  bool start_array(std::size_t len) { return enter() && Base::start_array(len); }
  bool end_array() { return --depth_, Base::end_array(); }

  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& ex) {
    // The exception object is passed in, not thrown, so its text is copied here for parse_impl to
    // return.
    error_ = ex.what();
    return Base::parse_error(position, token, ex);
  }

  const std::string& error() const { return error_; }

 private:
  // A false return stops nlohmann's parser without a call to parse_error, so the message has to be
  // set here. Exactly kMaxJsonDepth levels are accepted; one more is refused.
  bool enter() {
    if (++depth_ <= kMaxJsonDepth) return true;
    error_ = "recursion limit exceeded: more than " + std::to_string(kMaxJsonDepth) + " nested levels";
    return false;
  }

  int depth_ = 0;
  std::string error_;
};

// A one-pass reader for well-formed input: it checks UTF-8 and the nesting depth as it goes, copies
// strings by runs and builds the same value nlohmann's DOM parser builds (positive integers unsigned,
// negative ones signed, integers out of range and all other numbers as doubles, the last of
// duplicate keys kept in the first one's place). It gives up at anything unusual (any error, a byte
// order mark, a number it cannot read exactly); the caller then runs nlohmann's parser, which gives
// the same value or the parser's own message.
template <class J>
class FastReader {
 public:
  // Keeps pointers into the text, which must outlive the reader.
  explicit FastReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // Succeeds only if nothing but white space follows the value. After a failure out may hold a
  // half-built value and must be discarded.
  bool read(J& out) {
    skip_space();
    if (!value(out, 0)) return false;
    skip_space();
    return p_ == end_;
  }

 private:
  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool take(char c) {
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }

  bool literal(std::string_view word) {
    // The length is compared first so that memcmp cannot read past the end. The position moves
    // only on a full match.
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  // Expects white space to be skipped already. depth counts the containers open around this value,
  // so the outermost object or array gets depth 1.
  bool value(J& out, int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object(out, depth + 1);
      case '[': return array(out, depth + 1);
      case '"': {
        std::string text;
        if (!string(text)) return false;
        out = std::move(text);
        return true;
      }
      case 't':
        if (!literal("true")) return false;
        out = true;
        return true;
      case 'f':
        if (!literal("false")) return false;
        out = false;
        return true;
      case 'n':
        if (!literal("null")) return false;
        out = nullptr;
        return true;
      default: return number(out);
    }
  }

  bool object(J& out, int depth) {
    // Must agree with LimitedDomParser::enter. The refusal carries no message; the second parser
    // meets the same limit and words it.
    if (depth > kMaxJsonDepth) return false;
    ++p_;
    out = J(nlohmann::json::value_t::object);
    // out has just been made an object, so get_ptr cannot return null here.
    auto& members = *out.template get_ptr<typename J::object_t*>();
    skip_space();
    if (take('}')) return true;
    std::string key;
    for (;;) {
      key.clear();
      if (!string(key)) return false;
      skip_space();
      if (!take(':')) return false;
      skip_space();
      // The entry is found or created and then filled in place, so a repeated key overwrites the
      // earlier value: {"a":1,"a":3} leaves a as 3.
      if (!value(members[key], depth)) return false;
      skip_space();
      if (take('}')) return true;
      if (!take(',')) return false;
      // The loop now demands a string, so a trailing comma as in {"a":1,} is refused.
      skip_space();
    }
  }

  bool array(J& out, int depth) {
    if (depth > kMaxJsonDepth) return false;
    ++p_;
    out = J(nlohmann::json::value_t::array);
    auto& items = *out.template get_ptr<typename J::array_t*>();
    skip_space();
    if (take(']')) return true;
    for (;;) {
      // The element is added first and parsed in place, which saves a move. The reference stays
      // valid because nested calls work on their own containers. In [1,] the element after the
      // comma starts at the closing bracket, which number() refuses.
      items.emplace_back();
      if (!value(items.back(), depth)) return false;
      skip_space();
      if (take(']')) return true;
      if (!take(',')) return false;
      skip_space();
    }
  }

  // Reads exactly four digits, so 00e9 gives 0xe9. After a bad digit the position stays partway
  // through, which is harmless because the whole read is then abandoned.
  bool hex4(std::uint32_t& code) {
    if (end_ - p_ < 4) return false;
    code = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *p_++;
      code <<= 4;
      if (c >= '0' && c <= '9') {
        code |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        code |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        code |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  // Spreads the code point over one to four bytes: 0xe9 gives 0xc3 0xa9. Surrogate halves must not
  // get here, as they would form invalid UTF-8; escape() rejects or combines them first.
  static void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xc0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xe0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (code & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (code & 0x3f));
    }
  }

  bool escape(std::string& out) {
    if (p_ == end_) return false;
    switch (*p_++) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': {
        std::uint32_t code;
        if (!hex4(code)) return false;
        // A low surrogate is valid only straight after a high one, and the branch below consumes
        // it there.
        if (code >= 0xdc00 && code <= 0xdfff) return false;
        if (code >= 0xd800 && code <= 0xdbff) {
          std::uint32_t low;
          if (!literal("\\u") || !hex4(low) || low < 0xdc00 || low > 0xdfff) return false;
          code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
        }
        append_utf8(out, code);
        return true;
      }
      default: return false;
    }
  }

  // Appends to out without clearing it, which is why object() empties its key before each member.
  bool string(std::string& out) {
    if (!take('"')) return false;
    for (;;) {
      const char* run = p_;
      for (;;) {
        p_ += detail::plain_string_prefix(p_, end_);
        if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x80) break;
        std::size_t consumed;
        const std::size_t n = detail::utf8_sequence(p_, end_, consumed);
        if (n == 0) return false;
        p_ += n;
      }
      out.append(run, static_cast<std::size_t>(p_ - run));
      // The text ended before the closing quote.
      if (p_ == end_) return false;
      const char c = *p_++;
      if (c == '"') return true;
      // A byte below 0x80 that ends a run must be a quote or a backslash; any other one is
      // refused.
      if (c != '\\' || !escape(out)) return false;
    }
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  bool number(J& out) {
    const char* start = p_;
    const bool negative = take('-');
    if (p_ == end_ || !digit(*p_)) return false;
    // A leading zero stands alone. In 01 the number ends after the 0, and the leftover 1 makes the
    // caller fail.
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && digit(*p_)) ++p_;
    }
    bool integral = true;
    if (p_ < end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ < end_ && digit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ < end_ && digit(*p_)) ++p_;
    }
    if (integral) {
      std::uint64_t magnitude = 0;
      bool fits = true;
      for (const char* d = start + (negative ? 1 : 0); d < p_; ++d) {
        const auto digit_value = static_cast<std::uint64_t>(*d - '0');
        // Tests before multiplying, so the sum cannot wrap. With 1844674407370955161 collected, a
        // next digit of 5 still fits and gives UINT64_MAX, while 6 does not.
        if (magnitude > (UINT64_MAX - digit_value) / 10) {
          fits = false;
          break;
        }
        magnitude = magnitude * 10 + digit_value;
      }
      if (fits && !negative) {
        out = magnitude;
        return true;
      }
      // Negative numbers reach down to -2^63, whose magnitude is one more than INT64_MAX. That
      // value is chosen directly because negating it as a signed integer would overflow.
      if (fits && magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
        out = magnitude == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN
                                                                     : -static_cast<std::int64_t>(magnitude);
        return true;
      }
    }
    // Fractions, exponents and integers outside the 64-bit ranges arrive here, so
    // 18446744073709551616 becomes a double.
    double d = 0;
    const auto res = std::from_chars(start, p_, d);
    // Out of range (overflow, underflow) is left to the full parser and its own rules.
    if (res.ec != std::errc() || res.ptr != p_) return false;
    out = d;
    return true;
  }

  const char* p_;
  const char* const end_;
};

template <class J>
Result<J> parse_impl(std::string_view text) {
  try {
    // Kept apart from root below, so a half-built value from the fast pass cannot leak into the
    // second one.
    J fast;
    if (FastReader<J>(text).read(fast)) return fast;
  } catch (...) {
    return fail(current_exception_text());
  }
  // nlohmann's reader takes a NUL byte for the end of input and would accept what follows it unread.
  // A NUL is never valid JSON (not even inside a string), so it ends the parse here with an error.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    return fail("parse error: NUL byte at offset " + std::to_string(nul));
  }
  try {
    J root;
    LimitedDomParser<J> sax(root);
    if (!J::sax_parse(text.begin(), text.end(), &sax) || !sax.error().empty()) {
      // The fallback text covers a parser that stops without leaving a message.
      return fail(sax.error().empty() ? std::string("parse error") : sax.error());
    }
    return root;
  } catch (...) {
    // Only allocation failures and the like get here; the parser's own errors come back above.
    return fail(current_exception_text());
  }
}

}  // namespace

// Picks plain or exponent notation by size and keeps a fraction or an exponent in the output, so a
// finite double does not read back as an integer: 1 is written as 1.0, and negative zero as -0.0.
std::string format_json_double(double value) {
  if (!std::isfinite(value)) return "null";
  // Shortest round-trip digits and decimal exponent, from the scientific form "d.ddde±x".
  char buf[64];
  // With no precision given, to_chars writes the fewest digits that read back as the same double.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  std::string out;
  size_t pos = 0;
  if (sci[0] == '-') {
    out += '-';
    pos = 1;
  }
  size_t e = sci.find('e');
  std::string digits;
  for (size_t i = pos; i < e; ++i) {
    if (sci[i] != '.') digits += sci[i];
  }
  // atoi accepts the sign and the leading zero, so "1.5e-07" gives -7, with "15" as its digits.
  int exp10 = std::atoi(sci.c_str() + e + 1);
  // Value = 0.digits * 10^(exp10 + 1); kk is the position of the decimal point.
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;
  // Whole numbers, padded with zeros: 1200 has digits 12 and kk 4, giving 1200.0. The limit of 16
  // keeps 1e15 written out, while 1e16 has kk 17 and takes an exponent.
  if (length <= kk && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(kk - length), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    // The point falls among the digits: 12.5 has digits 125 and kk 2.
    out += digits.substr(0, static_cast<size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    // Small values get -kk zeros after the point: 0.00012 has digits 12 and kk -3. The smallest
    // power of ten written this way is 1e-5, with kk -4.
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    // A single digit takes no point, as in 1e16.
    out += digits;
    out += 'e';
    out += std::to_string(kk - 1);
  } else {
    // The point goes after the first digit, so the exponent is one less than kk: digits 15 with kk
    // -6 give 1.5e-7, without zero padding.
    out += digits[0];
    out += '.';
    out += digits.substr(1);
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string to_compact_json(const Json& value) {
  std::string out;
  out.reserve(128);
  write_value(out, value);
  return out;
}

// Adds to what out already holds, so a caller can build a larger text in one buffer.
void append_compact_json(std::string& out, const Json& value) { write_value(out, value); }

std::string to_compact_json(const OrderedJson& value) {
  std::string out;
  out.reserve(128);
  write_value(out, value);
  return out;
}

Result<Json> parse_json(std::string_view text) { return parse_impl<Json>(text); }
Result<OrderedJson> parse_ordered_json(std::string_view text) { return parse_impl<OrderedJson>(text); }

}  // namespace quarn
