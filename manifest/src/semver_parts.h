/*
 * Splits a version text into three numbers and optional pre-release and build parts, answering
 * nullopt for any violation. parse_semver_parts cuts from the right-hand parts inwards and leaves
 * the dotted core to parse_number. The pre and build fields are views into the caller's text, so
 * that text must outlive the result.
 */
#pragma once
// Semantic version parsing that also runs at compile time, so a bad version setting fails the build.
#include <cstdint>
#include <optional>
#include <string_view>

namespace quarn::manifest::detail {

struct SemVerParts {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string_view pre;
  std::string_view build;
};

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

constexpr std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying so the value cannot wrap. At 1844674407370955161 a next digit of 5
    // still fits, while 6 lowers the bound to 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Dot-separated, non-empty identifiers; in a pre-release, numeric identifiers have no leading zero.
constexpr bool valid_identifiers(std::string_view text, bool pre_release) {
  if (text.empty()) return false;
  size_t start = 0;
  while (true) {
    const size_t dot = text.find('.', start);
    const std::string_view part = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    if (part.empty()) return false;
    bool numeric = true;
    for (char c : part) {
      if (!is_ident_char(c)) return false;
      numeric = numeric && is_digit(c);
    }
    if (pre_release && numeric && part.size() > 1 && part[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    // After a trailing dot start equals the text size, so the next part is empty and gets refused.
    start = dot + 1;
  }
}

constexpr std::optional<SemVerParts> parse_semver_parts(std::string_view text) {
  SemVerParts parts;
  std::string_view core = text;
  // The plus has to be cut first: in 1.2.3+a-b the dash belongs to the build part and must not
  // start a pre-release.
  if (const size_t plus = core.find('+'); plus != std::string_view::npos) {
    parts.build = core.substr(plus + 1);
    core = core.substr(0, plus);
    if (!valid_identifiers(parts.build, false)) return std::nullopt;
  }
  if (const size_t dash = core.find('-'); dash != std::string_view::npos) {
    parts.pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    if (!valid_identifiers(parts.pre, true)) return std::nullopt;
  }
  const size_t dot1 = core.find('.');
  if (dot1 == std::string_view::npos) return std::nullopt;
  const size_t dot2 = core.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) return std::nullopt;
  const auto major = parse_number(core.substr(0, dot1));
  const auto minor = parse_number(core.substr(dot1 + 1, dot2 - dot1 - 1));
  const auto patch = parse_number(core.substr(dot2 + 1));
  if (!major || !minor || !patch) return std::nullopt;
  parts.major = *major;
  parts.minor = *minor;
  parts.patch = *patch;
  return parts;
}

}  // namespace quarn::manifest::detail
