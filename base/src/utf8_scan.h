#pragma once
// UTF-8 and JSON string scanning shared by the UTF-8 helpers and the JSON reader and writer: a word at a
// time over plain ASCII, one sequence at a time elsewhere.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace quarn::detail {

inline std::uint64_t load_word(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

inline constexpr std::uint64_t kOnes = 0x0101010101010101ull;
inline constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// Bytes in [begin, end) before the first one that is not ASCII.
inline std::size_t ascii_prefix(const char* begin, const char* end) {
  const char* p = begin;
  while (end - p >= 8 && (load_word(p) & kHighs) == 0) p += 8;
  while (p < end && static_cast<unsigned char>(*p) < 0x80) ++p;
  return static_cast<std::size_t>(p - begin);
}

// Whether any byte of w is below 0x20, a quote, a backslash or not ASCII: the bytes a JSON string
// cannot copy as they stand.
inline bool word_needs_care(std::uint64_t w) {
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t slash = w ^ (kOnes * '\\');
  const std::uint64_t zero_quote = (quote - kOnes) & ~quote;
  const std::uint64_t zero_slash = (slash - kOnes) & ~slash;
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w;
  return ((zero_quote | zero_slash | below_space) & kHighs) != 0 || (w & kHighs) != 0;
}

inline bool byte_needs_care(unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c >= 0x80; }

// Bytes in [begin, end) before the first one that word_needs_care would flag.
inline std::size_t plain_string_prefix(const char* begin, const char* end) {
  const char* p = begin;
  while (end - p >= 8 && !word_needs_care(load_word(p))) p += 8;
  while (p < end && !byte_needs_care(static_cast<unsigned char>(*p))) ++p;
  return static_cast<std::size_t>(p - begin);
}

// Length of the well-formed sequence at p (p < end, *p >= 0x80), or 0 when there is none. `consumed`
// receives the length of the maximal invalid subpart (at least 1) in that case.
inline std::size_t utf8_sequence(const char* p, const char* end, std::size_t& consumed) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(p[k]); };
  const unsigned char c = b(0);
  consumed = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    need = 1;
  } else if (c >= 0xe0 && c <= 0xef) {
    need = 2;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    need = 3;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  const auto avail = static_cast<std::size_t>(end - p);
  for (std::size_t k = 1; k <= need; ++k) {
    if (k >= avail) return 0;
    const unsigned char d = b(k);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xbf;
    if (d < l || d > h) return 0;
    consumed = k + 1;
  }
  return need + 1;
}

}  // namespace quarn::detail
