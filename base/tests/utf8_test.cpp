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

// Fed in two or three pieces at every split point, the checker agrees with is_valid_utf8.
TEST(Utf8, CheckerAgreesAcrossSplits) {
  const std::string cases[] = {
      "plain ascii longer than a word",
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 end",
      "\xe2\x82",
      "\xe2\x82z",
      "\xc0\xaf",
      "\xed\xa0\x80",
      "\xed\x9f\xbf",
      "\xf4\x90\x80\x80",
      "\xf4\x8f\xbf\xbf",
      "\xe0\x9f\x80",
      "\xf0\x8f\x80\x80",
      "abcdefgh\x80",
      "\xff",
      std::string("a\0b", 3),
      "",
  };
  for (const auto& text : cases) {
    const bool valid = is_valid_utf8(text);
    for (std::size_t i = 0; i <= text.size(); ++i) {
      for (std::size_t j = i; j <= text.size(); ++j) {
        Utf8Checker checker;
        const bool fed = checker.feed(text.substr(0, i)) & checker.feed(text.substr(i, j - i)) &
                         checker.feed(text.substr(j));
        EXPECT_EQ(fed && checker.finish(), valid) << i << "," << j;
      }
    }
  }
  // After an invalid byte it stays refused until finish starts over.
  Utf8Checker checker;
  EXPECT_FALSE(checker.feed("\xff"));
  EXPECT_FALSE(checker.feed("a"));
  EXPECT_FALSE(checker.finish());
  EXPECT_TRUE(checker.feed("a"));
  EXPECT_TRUE(checker.finish());
}

}  // namespace
}  // namespace quarn
