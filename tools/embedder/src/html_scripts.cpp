/*
 * Collects the inline scripts of a page and forms the hash by which a content security policy
 * allows one. inline_scripts goes through the text once from left to right, jumping over comments.
 * For each script element, read_start_tag finds where the body starts and whether it has a src,
 * and find_ci finds where it ends. Bodies are copied without trimming or decoding, since one
 * changed byte gives another hash.
 */
#include "quarn/embedder/html_scripts.h"

#include <cctype>
#include <optional>

#include "quarn/base/base64url.h"
#include "quarn/base/crypto.h"

namespace quarn::embedder {
namespace {

// tolower is undefined for negative values, which a plain char from UTF-8 text may have, so it
// goes through unsigned char.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Case-insensitive search for an ASCII needle.
size_t find_ci(std::string_view text, std::string_view needle, size_t from) {
  // Only the text is lowered below, so the needle must already be in lower case.
  if (needle.size() > text.size()) return std::string_view::npos;
  for (size_t i = from; i + needle.size() <= text.size(); ++i) {
    size_t j = 0;
    while (j < needle.size() && lower(text[i + j]) == needle[j]) ++j;
    if (j == needle.size()) return i;
  }
  return std::string_view::npos;
}

struct StartTag {
  size_t end = 0;  // index just past ">"
  bool has_src = false;
};

// Reads the attributes of a start tag whose name ends at `pos`; quoted values may hold ">".
std::optional<StartTag> read_start_tag(std::string_view html, size_t pos) {
  StartTag tag;
  size_t i = pos;
  while (i < html.size()) {
    while (i < html.size() && (is_space(html[i]) || html[i] == '/')) ++i;
    // The text ended inside the tag, so there is no body to find.
    if (i >= html.size()) return std::nullopt;
    if (html[i] == '>') {
      tag.end = i + 1;
      return tag;
    }
    size_t name_start = i;
    while (i < html.size() && !is_space(html[i]) && html[i] != '>' && html[i] != '=' && html[i] != '/') ++i;
    std::string name;
    for (size_t k = name_start; k < i; ++k) name.push_back(lower(html[k]));
    // The whole name is compared, so SRC counts but data-src does not.
    if (name == "src") tag.has_src = true;
    while (i < html.size() && is_space(html[i])) ++i;
    if (i < html.size() && html[i] == '=') {
      ++i;
      while (i < html.size() && is_space(html[i])) ++i;
      if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
        char quote = html[i++];
        while (i < html.size() && html[i] != quote) ++i;
        // Steps over the closing quote. In data-x="a>b" the inner ">" was passed as part of the
        // value and does not end the tag.
        if (i < html.size()) ++i;
      } else {
        while (i < html.size() && !is_space(html[i]) && html[i] != '>') ++i;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < html.size()) {
    size_t lt = html.find('<', i);
    if (lt == std::string_view::npos) break;
    if (html.substr(lt, 4) == "<!--") {
      size_t close = html.find("-->", lt + 4);
      // An unclosed comment hides the rest of the page, so the scan stops.
      if (close == std::string_view::npos) break;
      i = close + 3;
      continue;
    }
    // The slice is as long as the needle, so it matches at 0 or not at all. The next character
    // must end the name, which keeps <scripts> from being taken for a script.
    if (find_ci(html.substr(lt, 7), "<script", 0) == 0 &&
        (lt + 7 == html.size() || is_space(html[lt + 7]) || html[lt + 7] == '>' || html[lt + 7] == '/')) {
      auto tag = read_start_tag(html, lt + 7);
      if (!tag) break;
      size_t close = find_ci(html, "</script", tag->end);
      size_t body_end = close == std::string_view::npos ? html.size() : close;
      // An empty body is kept too and gives an empty string.
      if (!tag->has_src) out.emplace_back(html.substr(tag->end, body_end - tag->end));
      if (close == std::string_view::npos) break;
      // Skips the 8 characters of "</script"; the rest of the end tag is passed over by the next
      // search for "<".
      i = close + 8;
      continue;
    }
    i = lt + 1;
  }
  return out;
}

std::string csp_hash(std::string_view script) {
  auto digest = sha256(script);
  // The single quotes are part of the policy's syntax and not decoration.
  return "'sha256-" + base64_encode(digest) + "'";
}

}  // namespace quarn::embedder
