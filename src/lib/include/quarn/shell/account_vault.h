#pragma once
// What the shell does with an account's vault for the main window: whether one is there to open, and
// deleting it. The bodies of the vault_present and delete_vault rows of the shell's table.
#include <string>

#include "quarn/base/result.h"
#include "quarn/fw/invoke.h"

namespace quarn::shell {

// vault_present (account): true when the account's identity.json holds JSON, false otherwise.
Result<std::string> vault_present_body(const fw::Invoke& call);
// delete_vault (account): closes the vault window, stops Bluetooth sync, then removes the account's
// vault folder and device secrets; null or the failing step's text.
Result<std::string> delete_vault_body(const fw::Invoke& call);

}  // namespace quarn::shell
