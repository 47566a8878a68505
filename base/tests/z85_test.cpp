/*
 * Pins z85_encode to a known vector, the extreme 32-bit words and its length rule, with nullopt
 * for three bytes.
 */
#include <gtest/gtest.h>

#include "quarn/base/z85.h"

namespace quarn {
namespace {

TEST(Z85, ZeroMqHelloWorldVector) {
  const std::uint8_t bytes[] = {0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
  EXPECT_EQ(z85_encode(bytes), "HelloWorld");
}

TEST(Z85, EdgeValuesAndLength) {
  const std::uint8_t zeros[16] = {};
  EXPECT_EQ(z85_encode(zeros), std::string(20, '0'));
  const std::uint8_t ones[4] = {0xff, 0xff, 0xff, 0xff};
  // 4294967295 in base 85 has the digits 82, 23, 54, 12, 0, most significant first.
  EXPECT_EQ(z85_encode(ones), "%nSc0");
  const std::uint8_t three[3] = {1, 2, 3};
  EXPECT_EQ(z85_encode(three), std::nullopt);
  // Zero bytes is a whole number of four-byte groups, so the result is an empty string, not
  // nullopt.
  EXPECT_EQ(z85_encode(std::span<const std::uint8_t>()), "");
}

}  // namespace
}  // namespace quarn
