/*
 * Checks, repairs and produces UTF-8. The whole-string functions skip runs of ASCII and then take
 * one sequence at a time from the shared scanner. Utf8Checker applies the same rules to input that
 * comes in pieces: need_, lo_ and hi_ carry an unfinished sequence from one feed() to the next.
 * Only finish() can tell that the input stopped inside a sequence, so it has to follow the last
 * feed().
 */
#include "quarn/base/utf8.h"

#include "utf8_scan.h"

namespace quarn {

bool is_valid_utf8(std::string_view bytes) {
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  for (;;) {
    p += detail::ascii_prefix(p, end);
    if (p == end) return true;
    std::size_t consumed;
    const std::size_t n = detail::utf8_sequence(p, end, consumed);
    if (n == 0) return false;
    p += n;
  }
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  // A starting size only: one bad byte becomes three in the output, so the string may still grow.
  out.reserve(bytes.size());
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  while (p < end) {
    const std::size_t plain = detail::ascii_prefix(p, end);
    out.append(p, plain);
    p += plain;
    if (p == end) break;
    std::size_t consumed;
    const std::size_t n = detail::utf8_sequence(p, end, consumed);
    if (n == 0) {
      // One replacement character stands for the whole invalid subpart, not for each byte. E2 82
      // 41 has consumed == 2, so it gives one U+FFFD and then "A". As consumed is at least 1, the
      // loop moves on.
      out += "\xEF\xBF\xBD";
      p += consumed;
    } else {
      out.append(p, n);
      p += n;
    }
  }
  return out;
}

bool Utf8Checker::feed(std::string_view bytes) {
  // A failure sticks: later pieces are refused until finish() resets the checker.
  if (bad_) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* const end = p + bytes.size();
  while (p < end) {
    if (need_ == 0) {
      p += detail::ascii_prefix(reinterpret_cast<const char*>(p), reinterpret_cast<const char*>(end));
      if (p == end) break;
      const unsigned char c = *p++;
      // The lead byte sets how many continuation bytes follow and the range of the first of them.
      lo_ = 0x80;
      hi_ = 0xbf;
      if (c >= 0xc2 && c <= 0xdf) {
        need_ = 1;
      } else if (c >= 0xe0 && c <= 0xef) {
        need_ = 2;
        // The narrowed ranges refuse overlong forms after E0 and F0, surrogates after ED and
        // values above U+10FFFF after F4. ED A0 fails, for example, because A0 is above 9F.
        if (c == 0xe0) lo_ = 0xa0;
        if (c == 0xed) hi_ = 0x9f;
      } else if (c >= 0xf0 && c <= 0xf4) {
        need_ = 3;
        if (c == 0xf0) lo_ = 0x90;
        if (c == 0xf4) hi_ = 0x8f;
      } else {
        bad_ = true;
        return false;
      }
      continue;
    }
    const unsigned char d = *p++;
    if (d < lo_ || d > hi_) {
      bad_ = true;
      return false;
    }
    // Only the first continuation byte has a narrowed range; those after it take the full one.
    lo_ = 0x80;
    hi_ = 0xbf;
    --need_;
  }
  return true;
}

bool Utf8Checker::finish() {
  const bool ok = !bad_ && need_ == 0;
  *this = Utf8Checker();
  return ok;
}

// Splits cp into six-bit groups behind a lead byte that gives the length: U+20AC becomes E2 82 AC.
// The result is valid UTF-8 only if cp is a Unicode scalar value.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace quarn
