#include <gtest/gtest.h>

#include <string>

#include "quarn/base/ascii.h"

namespace {

TEST(Ascii, LowerFoldsAsciiLettersOnly) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"Quarn-Invoke-Key", "quarn-invoke-key"},
      {"AZaz09-_@[`{", "azaz09-_@[`{"},  // the bytes around 'A'..'Z' stay as they are
      {"\xC3\x84X\xFF", "\xC3\x84x\xFF"},  // bytes past ASCII are never folded
  };
  for (const auto& c : cases) EXPECT_EQ(quarn::ascii_lower(c.in), c.out) << c.in;
}

}  // namespace
