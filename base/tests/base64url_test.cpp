/*
 * Pins the two base64 encoders and three decoders against each other. The strict base64url decoder
 * takes unpadded url-safe text, the standard one demands padding, and the lenient one takes either
 * alphabet, padded or not. Both strict decoders also refuse a last symbol with spare bits set.
 * Error texts are compared word for word, so a change of wording in a decoder fails here.
 */
#include <gtest/gtest.h>

#include "quarn/base/base64url.h"
#include "quarn/testing/matchers.h"

namespace quarn {
namespace {

using quarn::testing::IsOk;

std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// RFC 4648 section 10 vectors: standard, and url-safe unpadded forms of the same strings.
TEST(Base64, Rfc4648Vectors) {
  struct Case {
    std::string plain, padded, unpadded;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.plain), c.padded);
    EXPECT_EQ(base64url_encode(c.plain), c.unpadded);
    auto strict = base64url_decode(c.unpadded);
    ASSERT_THAT(strict, IsOk()) << c.unpadded << ": " << strict.error();
    EXPECT_EQ(str(*strict), c.plain);
    auto std_decoded = base64_decode(c.padded);
    ASSERT_THAT(std_decoded, IsOk());
    EXPECT_EQ(str(*std_decoded), c.plain);
    // The lenient decoder must give the same bytes for both spellings of a string.
    for (const auto& text : {c.padded, c.unpadded}) {
      auto lenient = base64_decode_lenient(text);
      ASSERT_THAT(lenient, IsOk()) << text;
      EXPECT_EQ(str(*lenient), c.plain);
    }
  }
}

TEST(Base64, UrlAlphabetDiffersFromStandard) {
  // These 24 bits split into the six-bit values 62, 63, 62, 63, the only two values on which the
  // alphabets differ, so every symbol of the output shows which one was used.
  const Bytes bytes = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64_encode(bytes), "+/+/");
  EXPECT_EQ(base64url_encode(bytes), "-_-_");
  EXPECT_EQ(*base64url_decode("-_-_"), bytes);
  EXPECT_EQ(*base64_decode_lenient("-_-_"), bytes);
  EXPECT_EQ(*base64_decode_lenient("+/+/"), bytes);
}

TEST(Base64, StrictDecoderErrorTexts) {
  struct Case {
    std::string text, error;
  };
  // Padding that properly closes a group is "Invalid padding"; elsewhere "=" is an ordinary bad
  // symbol, number 61. A bad symbol is reported ahead of a bad length: "abc d" has five
  // characters, as "abcde" has, but names the space. "AB" carries 12 bits for one byte, and its B
  // (000001) sets one of the four spare bits. The last row expects 195, so bytes are reported as
  // unsigned.
  const Case cases[] = {
      {"AQ==", "Invalid padding"},
      {"AQI=", "Invalid padding"},
      {"A===", "Invalid symbol 61, offset 1."},
      {"=AAA", "Invalid symbol 61, offset 0."},
      {"AB=C", "Invalid symbol 61, offset 2."},
      {"AA==AAAA", "Invalid symbol 61, offset 2."},
      {"ab+d", "Invalid symbol 43, offset 2."},
      {"ab/d", "Invalid symbol 47, offset 2."},
      {"abc d", "Invalid symbol 32, offset 3."},
      {"abcde", "Invalid input length: 5"},
      {"a", "Invalid input length: 1"},
      {"AB", "Invalid last symbol 66, offset 1."},
      {"AAB", "Invalid last symbol 66, offset 2."},
      {"Zh", "Invalid last symbol 104, offset 1."},
      {"\xc3\xa9\xc3\xa9", "Invalid symbol 195, offset 0."},
  };
  for (const auto& c : cases) {
    auto r = base64url_decode(c.text);
    ASSERT_THAT(r, ::testing::Not(IsOk())) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(Base64, StrictRoundTripOfAllLengths) {
  Bytes b;
  // The check runs before the push, so lengths 0 to 69 are covered, with every remainder modulo 3.
  for (int n = 0; n < 70; ++n) {
    auto text = base64url_encode(b);
    EXPECT_EQ(text.find('='), std::string::npos);
    auto back = base64url_decode(text);
    ASSERT_THAT(back, IsOk()) << n;
    EXPECT_EQ(*back, b);
    // The cast wraps modulo 256, which keeps the bytes varied: n = 7 gives 270, stored as 14.
    b.push_back(static_cast<std::uint8_t>(n * 37 + 11));
  }
}

TEST(Base64, LenientAndStandardRefuseGarbage) {
  // A single symbol holds six bits, too few for a byte; the other rows have a foreign symbol, data
  // after padding, too much padding or an impossible length.
  for (const char* text : {"a", "ab*c", "Zg=a", "Zg===", "abcde", "ab cd"}) {
    EXPECT_THAT(base64_decode_lenient(text), ::testing::Not(IsOk())) << text;
  }
  // "Zg" passes the lenient decoder, but here missing or partial padding is an error.
  for (const char* text : {"Zg", "Zg=", "Z===", "Zm9v Zg=="}) {
    EXPECT_THAT(base64_decode(text), ::testing::Not(IsOk())) << text;
  }
}

// One byte string, one encoding: a last symbol with spare bits set is refused by the strict standard
// decoder, as by the strict base64url one; the lenient decoder ignores them.
TEST(Base64, StandardDecoderRefusesNonCanonicalInput) {
  struct Case {
    const char* text;
    Bytes lenient;
  };
  // In "Zm9vYmF=" the F is 000101, whose last two bits are spare; without them it decodes like
  // "Zm9vYmE=", to "fooba".
  const Case cases[] = {
      {"AB==", {0x00}},
      {"Zh==", {0x66}},
      {"AAB=", {0x00, 0x00}},
      {"Zm9vYmF=", {0x66, 0x6f, 0x6f, 0x62, 0x61}},
      {"+/+/AP==", {0xfb, 0xff, 0xbf, 0x00}},
  };
  for (const auto& c : cases) {
    auto strict = base64_decode(c.text);
    ASSERT_THAT(strict, ::testing::Not(IsOk())) << c.text;
    EXPECT_EQ(strict.error(), "invalid base64") << c.text;
    auto lenient = base64_decode_lenient(c.text);
    ASSERT_THAT(lenient, IsOk()) << c.text;
    EXPECT_EQ(*lenient, c.lenient) << c.text;
  }
  // The same shapes with the spare bits clear must pass, so the refusals above are due to those
  // bits alone.
  for (const char* canonical : {"AA==", "AAA=", "Zg==", "Zm8=", "+/+/AA=="}) {
    EXPECT_THAT(base64_decode(canonical), IsOk()) << canonical;
  }
}

}  // namespace
}  // namespace quarn
