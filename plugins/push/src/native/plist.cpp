/*
 * Turns the text of an XML property list into Json by recursive descent over one string view.
 * parse_xml_plist builds a Reader, whose document() skips the prolog and then reads the plist
 * element around a single value. tag() moves the position past one tag at a time; value_of() picks
 * the reading by the tag's name and comes back to itself for the contents of arrays and
 * dictionaries. The first failure ends the parse with a description, and no partial value is
 * returned.
 */
#include "quarn/push/plist.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "quarn/base/utf8.h"

namespace quarn::push {
namespace {

// Bounds the recursion, so that deep nesting ends in an error and not in a stack overflow. The
// root value is depth 1: 128 nested levels are read, the 129th fails.
constexpr int kMaxDepth = 128;

struct Tag {
  std::string name;
  bool closing = false;
  bool empty = false;  // <name/>
};

class Reader {
 public:
  // Keeps a view, not a copy: the text must outlive the reader. The Json values own their strings.
  explicit Reader(std::string_view text) : s_(text) {}

  Result<Json> document() {
    skip_prolog();
    QUARN_TRY(auto open, tag());
    if (open.name != "plist" || open.closing) return fail("property list: expected <plist>");
    if (open.empty) return fail("property list: empty <plist>");
    skip_space();
    QUARN_TRY(auto value, value_at(1));
    QUARN_TRY(auto close, tag());
    if (close.name != "plist" || !close.closing) return fail("property list: expected </plist>");
    skip_space();
    if (pos_ != s_.size()) return fail("property list: text after </plist>");
    return value;
  }

 private:
  void skip_space() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }

  // The XML declaration, the document type and comments, in any order.
  void skip_prolog() {
    for (;;) {
      skip_space();
      if (s_.substr(pos_, 2) == "<?") {
        skip_past("?>");
      } else if (s_.substr(pos_, 4) == "<!--") {
        // Tested before the plain declaration below, because a comment may contain a '>' that
        // would end that skip too early.
        skip_past("-->");
      } else if (s_.substr(pos_, 2) == "<!") {
        skip_past(">");
      } else {
        return;
      }
    }
  }

  void skip_past(std::string_view end) {
    auto at = s_.find(end, pos_);
    // Without the end marker everything left is skipped, and the next tag() reports that it
    // expected a tag.
    pos_ = at == std::string_view::npos ? s_.size() : at + end.size();
  }

  // Reads one tag (comments between values are skipped); attributes are ignored.
  Result<Tag> tag() {
    for (;;) {
      skip_space();
      if (s_.substr(pos_, 4) != "<!--") break;
      skip_past("-->");
    }
    if (pos_ >= s_.size() || s_[pos_] != '<') return fail("property list: expected a tag");
    auto end = s_.find('>', pos_);
    if (end == std::string_view::npos) return fail("property list: unterminated tag");
    std::string_view inner = s_.substr(pos_ + 1, end - pos_ - 1);
    pos_ = end + 1;
    Tag t;
    if (!inner.empty() && inner.front() == '/') {
      t.closing = true;
      inner.remove_prefix(1);
    }
    // The slash is taken off before the name is cut at the first blank, so an empty key element
    // written with a space before its slash still gets the name "key".
    if (!inner.empty() && inner.back() == '/') {
      t.empty = true;
      inner.remove_suffix(1);
    }
    auto name_end = inner.find_first_of(" \t\r\n");
    t.name = std::string(inner.substr(0, name_end));
    if (t.name.empty()) return fail("property list: tag without a name");
    return t;
  }

  // Character data up to the closing tag of `name`, entities decoded.
  Result<std::string> text_until(const std::string& name) {
    // Text ends at the first '<', which must begin the closing tag, though tag() lets comments
    // stand before it. A nested element is an error.
    auto end = s_.find('<', pos_);
    if (end == std::string_view::npos) return fail("property list: unterminated <" + name + ">");
    QUARN_TRY(auto decoded, decode_entities(s_.substr(pos_, end - pos_)));
    pos_ = end;
    QUARN_TRY(auto close, tag());
    if (!close.closing || close.name != name) return fail("property list: expected </" + name + ">");
    return decoded;
  }

  static Result<std::string> decode_entities(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '&') {
        out += raw[i];
        continue;
      }
      auto semi = raw.find(';', i);
      if (semi == std::string_view::npos) return fail("property list: unterminated entity");
      std::string_view name = raw.substr(i + 1, semi - i - 1);
      // The loop's own step then passes the semicolon. Decoded text is not scanned again, so an
      // escaped ampersand followed by "lt;" stays those four characters.
      i = semi;
      if (name == "lt") out += '<';
      else if (name == "gt") out += '>';
      else if (name == "amp") out += '&';
      else if (name == "quot") out += '"';
      else if (name == "apos") out += '\'';
      else if (name.size() > 1 && name[0] == '#') {
        unsigned long cp = 0;
        std::string_view digits = name.substr(1);
        int base = 10;
        if (!digits.empty() && (digits[0] == 'x' || digits[0] == 'X')) {
          base = 16;
          digits.remove_prefix(1);
        }
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, base);
        // The digits must be used up to the last one; zero, surrogates and values above 0x10FFFF
        // are refused. A reference with the digits x41 is read in base 16 as 65, an "A".
        if (ec != std::errc() || p != digits.data() + digits.size() || digits.empty() || cp == 0 || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
          return fail("property list: bad character reference");
        }
        append_utf8(out, static_cast<char32_t>(cp));
      } else {
        return fail("property list: unknown entity");
      }
    }
    return out;
  }


  // Reads the tag itself. value_of_checked serves the array loop, which has already read the tag
  // to see whether it closes the array. Both check the depth before they go on.
  Result<Json> value_at(int depth) {
    if (depth > kMaxDepth) return fail("property list: nested too deeply");
    QUARN_TRY(auto t, tag());
    if (t.closing) return fail("property list: unexpected </" + t.name + ">");
    return value_of(t, depth);
  }

  Result<Json> value_of(const Tag& t, int depth) {
    if (t.name == "true" || t.name == "false") {
      // The long form with a closing tag is taken as well as the empty element; only blanks or
      // comments may stand between the two tags.
      if (!t.empty) {
        QUARN_TRY(auto close, tag());
        if (!close.closing || close.name != t.name) return fail("property list: expected </" + t.name + ">");
      }
      return Json(t.name == "true");
    }
    // All three stay text: data keeps its base64 form and a date is not parsed.
    if (t.name == "string" || t.name == "data" || t.name == "date") {
      if (t.empty) return Json(std::string());
      QUARN_TRY(auto text, text_until(t.name));
      return Json(std::move(text));
    }
    if (t.name == "integer") {
      if (t.empty) return fail("property list: empty <integer>");
      QUARN_TRY(auto text, text_until(t.name));
      std::string_view digits = text;
      while (!digits.empty() && (digits.front() == ' ' || digits.front() == '\n')) digits.remove_prefix(1);
      while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\n')) digits.remove_suffix(1);
      if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
      std::int64_t v = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      if (ec == std::errc() && p == digits.data() + digits.size() && !digits.empty()) return Json(v);
      // Second try, for values above the signed maximum: 9223372036854775808 fails as signed and
      // is kept as unsigned. A number below the signed minimum fails both.
      std::uint64_t u = 0;
      auto [pu, ecu] = std::from_chars(digits.data(), digits.data() + digits.size(), u);
      if (ecu == std::errc() && pu == digits.data() + digits.size() && !digits.empty()) return Json(u);
      return fail("property list: bad <integer>");
    }
    if (t.name == "real") {
      if (t.empty) return fail("property list: empty <real>");
      QUARN_TRY(auto text, text_until(t.name));
      char* end = nullptr;
      double v = std::strtod(text.c_str(), &end);
      // strtod takes the number it finds at the front, so it must have stopped at the end of the
      // text: "1.5x" fails. Empty text would pass that test and is checked apart.
      if (text.empty() || end != text.c_str() + text.size()) return fail("property list: bad <real>");
      return Json(v);
    }
    if (t.name == "array") {
      Json out = Json::array();
      if (t.empty) return out;
      for (;;) {
        QUARN_TRY(auto next, tag());
        if (next.closing) {
          if (next.name != "array") return fail("property list: expected </array>");
          return out;
        }
        QUARN_TRY(auto item, value_of_checked(next, depth + 1));
        out.push_back(std::move(item));
      }
    }
    if (t.name == "dict") {
      Json out = Json::object();
      if (t.empty) return out;
      for (;;) {
        QUARN_TRY(auto next, tag());
        if (next.closing) {
          if (next.name != "dict") return fail("property list: expected </dict>");
          return out;
        }
        if (next.name != "key") return fail("property list: expected <key> in <dict>");
        std::string key;
        if (!next.empty) {
          QUARN_TRY(auto k, text_until("key"));
          key = std::move(k);
        }
        QUARN_TRY(auto item, value_at(depth + 1));
        // A repeated key replaces the earlier value.
        out[key] = std::move(item);
      }
    }
    return fail("property list: unknown element <" + t.name + ">");
  }

  Result<Json> value_of_checked(const Tag& t, int depth) {
    if (depth > kMaxDepth) return fail("property list: nested too deeply");
    return value_of(t, depth);
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

Result<Json> parse_xml_plist(std::string_view text) { return Reader(text).document(); }

}  // namespace quarn::push
