/*
 * Accepts an account identifier by its length and an ASCII allow-list, and offers the same verdict
 * as an error result.
 */
#include "quarn/base/account.h"

namespace quarn {

bool is_valid_account(std::string_view account) {
  if (account.empty() || account.size() > 64) return false;
  // Bytes of 0x80 and up match no range.
  for (unsigned char c : account) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

Status check_account(std::string_view account) {
  if (!is_valid_account(account)) return fail("invalid account");
  return {};
}

}  // namespace quarn
