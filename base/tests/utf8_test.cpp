#include <gtest/gtest.h>

#include "quarn/base/utf8.h"

namespace quarn {
namespace {

const std::string kReplacement = "\xEF\xBF\xBD";

TEST(Utf8, LossyDecodingTable) {
  struct Case {
    std::string in, out;
    bool valid;
  };
  const Case cases[] = {
      {"plain", "plain", true},
      {"caf\xc3\xa9", "caf\xc3\xa9", true},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", true},
      {"a\xffz", "a" + kReplacement + "z", false},
      // A truncated sequence is one maximal subpart: one replacement.
      {"\xe2\x82", kReplacement, false},
      {"\xe2\x82z", kReplacement + "z", false},
      // Overlong, surrogate and past-U+10FFFF forms: each byte is its own invalid subpart.
      {"\xc0\xaf", kReplacement + kReplacement, false},
      {"\xed\xa0\x80", kReplacement + kReplacement + kReplacement, false},
      {"\xf4\x90\x80\x80", kReplacement + kReplacement + kReplacement + kReplacement, false},
      {"\x80", kReplacement, false},
      {std::string("a\0b", 3), std::string("a\0b", 3), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out);
    EXPECT_EQ(is_valid_utf8(c.in), c.valid);
  }
}

}  // namespace
}  // namespace quarn
