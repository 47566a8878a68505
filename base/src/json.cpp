#include "quarn/base/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "quarn/base/utf8.h"

namespace quarn {
namespace {

void write_string(std::string& out, const std::string& raw) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string clean = is_valid_utf8(raw) ? std::string() : utf8_lossy(raw);
  const std::string& s = clean.empty() ? raw : clean;
  out += '"';
  // Copy runs of characters that need no escape in one append.
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s, run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  out.append(s, run, s.size() - run);
  out += '"';
}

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
      out += std::to_string(v.template get<std::int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<std::uint64_t>());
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
  explicit LimitedDomParser(J& root) : Base(root, false) {}

  bool start_object(std::size_t len) { return enter() && Base::start_object(len); }
  bool end_object() { return --depth_, Base::end_object(); }
  bool start_array(std::size_t len) { return enter() && Base::start_array(len); }
  bool end_array() { return --depth_, Base::end_array(); }

  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& ex) {
    error_ = ex.what();
    return Base::parse_error(position, token, ex);
  }

  const std::string& error() const { return error_; }

 private:
  bool enter() {
    if (++depth_ <= kMaxJsonDepth) return true;
    error_ = "recursion limit exceeded: more than " + std::to_string(kMaxJsonDepth) + " nested levels";
    return false;
  }

  int depth_ = 0;
  std::string error_;
};

template <class J>
Result<J> parse_impl(std::string_view text) {
  // nlohmann's reader takes a NUL byte for the end of input and would accept what follows it unread.
  // A NUL is never valid JSON (not even inside a string), so it ends the parse here with an error.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    return fail("parse error: NUL byte at offset " + std::to_string(nul));
  }
  try {
    J root;
    LimitedDomParser<J> sax(root);
    if (!J::sax_parse(text.begin(), text.end(), &sax) || !sax.error().empty()) {
      return fail(sax.error().empty() ? std::string("parse error") : sax.error());
    }
    return root;
  } catch (...) {
    // Only allocation failures and the like get here; the parser's own errors come back above.
    return fail(current_exception_text());
  }
}

}  // namespace

std::string format_json_double(double value) {
  if (!std::isfinite(value)) return "null";
  // Shortest round-trip digits and decimal exponent, from the scientific form "d.ddde±x".
  char buf[64];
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
  int exp10 = std::atoi(sci.c_str() + e + 1);
  // Value = 0.digits * 10^(exp10 + 1); kk is the position of the decimal point.
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;
  if (length <= kk && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(kk - length), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    out += digits.substr(0, static_cast<size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += 'e';
    out += std::to_string(kk - 1);
  } else {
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

std::string to_compact_json(const OrderedJson& value) {
  std::string out;
  out.reserve(128);
  write_value(out, value);
  return out;
}

Result<Json> parse_json(std::string_view text) { return parse_impl<Json>(text); }
Result<OrderedJson> parse_ordered_json(std::string_view text) { return parse_impl<OrderedJson>(text); }

}  // namespace quarn
