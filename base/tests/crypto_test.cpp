/*
 * Checks the hash against known SHA-256 digests, hex conversion in both directions, and the random
 * and wiping helpers. Hex is read in either case but written in lower case.
 */
#include <gtest/gtest.h>

#include "quarn/base/crypto.h"
#include "quarn/testing/matchers.h"

namespace quarn {
namespace {

using quarn::testing::IsOk;

TEST(Crypto, Sha256KnownAnswers) {
  EXPECT_EQ(hex_encode(sha256(std::string_view(""))),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex_encode(sha256(std::string_view("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Crypto, HexRoundTripAndErrors) {
  auto b = hex_decode("00ff10Ab");
  ASSERT_THAT(b, IsOk());
  EXPECT_EQ(*b, (Bytes{0x00, 0xff, 0x10, 0xab}));
  EXPECT_EQ(hex_encode(*b), "00ff10ab");
  // An odd number of digits, no valid digit, and a bad digit in the second place all give the same
  // error.
  for (const char* bad : {"0", "zz", "0g"}) {
    auto r = hex_decode(bad);
    ASSERT_THAT(r, ::testing::Not(IsOk())) << bad;
    EXPECT_EQ(r.error(), "invalid hex");
  }
}

TEST(Crypto, RandomBytesDifferAndWipeZeroes) {
  auto a = random_bytes(16), b = random_bytes(16);
  EXPECT_EQ(a.size(), 16u);
  // Two draws of 16 bytes are equal by chance once in 2^128, so a match means the source is
  // broken.
  EXPECT_NE(a, b);
  EXPECT_TRUE(random_bytes(0).empty());
  secure_wipe(a);
  // Wiping zeroes the bytes in place and keeps the size.
  EXPECT_EQ(a, Bytes(16, 0));
}

}  // namespace
}  // namespace quarn
