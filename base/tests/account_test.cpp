/*
 * Runs one table of account names through both is_valid_account and check_account, so that the two
 * cannot drift apart, and pins the error text of a refusal.
 */
#include <gtest/gtest.h>

#include "quarn/base/account.h"

namespace quarn {
namespace {

TEST(Account, AcceptsAndRefusesByTheRule) {
  struct Case {
    std::string account;
    bool ok;
  };
  // Lengths 64 and 65 mark the upper limit. The last row passes its length explicitly: without it
  // the string would end at the NUL and be the valid name "a".
  const Case cases[] = {
      {"a", true},
      {"A_b-9", true},
      {std::string(64, 'z'), true},
      {"", false},
      {std::string(65, 'z'), false},
      {"a.b", false},
      {"..", false},
      {"a/b", false},
      {"a b", false},
      {"\xc3\xa9t\xc3\xa9", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_account(c.account), c.ok) << c.account;
    auto st = check_account(c.account);
    EXPECT_EQ(st.ok(), c.ok) << c.account;
    if (!c.ok) {
      EXPECT_EQ(st.error(), "invalid account");
    }
  }
}

}  // namespace
}  // namespace quarn
