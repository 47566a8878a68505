#pragma once
#include <string>
#include <string_view>

namespace quarn {

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Decodes bytes as UTF-8, replacing each maximal invalid subsequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Appends the UTF-8 form of one scalar value (the caller has checked it is one).
void append_utf8(std::string& out, char32_t cp);

// is_valid_utf8 over bytes that arrive in pieces: a sequence may be split between two feeds, and
// every byte is looked at once.
class Utf8Checker {
 public:
  // False from the first ill-formed byte on.
  bool feed(std::string_view bytes);
  // True when everything fed was well-formed and no sequence was left incomplete; then starts over.
  bool finish();

 private:
  unsigned need_ = 0;  // continuation bytes still expected
  unsigned char lo_ = 0x80;
  unsigned char hi_ = 0xbf;
  bool bad_ = false;
};

}  // namespace quarn
