#pragma once
#include <string_view>

#include "quarn/base/result.h"

namespace quarn {

// An account identifier names a folder under vault/ and offline/: 1 to 64 ASCII letters, digits,
// "_" or "-", so it can never climb out of its parent folder.
bool is_valid_account(std::string_view account);

// Ok, or the error "invalid account".
Status check_account(std::string_view account);

}  // namespace quarn
