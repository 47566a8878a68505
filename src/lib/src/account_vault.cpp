#include "quarn/shell/account_vault.h"

#include "quarn/fw/invoke.h"
#include "quarn/shell/windows.h"
#include "quarn/vault/ble_state.h"
#include "quarn/vault/ble_transport.h"
#include "quarn/vault/device_keys.h"
#include "quarn/vault/files.h"
#include "quarn/vault/plugin.h"

namespace quarn::shell {

// Every failure after the argument is read is an answer of false: the page only asks whether there
// is a vault to open.
Result<std::string> vault_present_body(const fw::Invoke& call) {
  QUARN_TRY(auto account, fw::string_arg(call, "account"));
  auto dir = vault::open_vault_dir(call.app(), account);
  if (!dir) return std::string("false");
  auto identity = vault::read_identity(*dir);
  return std::string(identity && identity->has_value() ? "true" : "false");
}

// The window and Bluetooth sync stop before the account is looked at, so that even a refused account
// leaves nothing of a vault running.
Result<std::string> delete_vault_body(const fw::Invoke& call) {
  QUARN_TRY(auto account, fw::string_arg(call, "account"));
  if (auto window = call.app().window_by_label(kVaultWindowLabel)) (void)window->close();
  vault::stop_ble_sync();
  quarn_vault_ble_stop();
  // Another user's folder is refused, never removed; a link in its place is removed, not followed.
  QUARN_TRY(auto dir, vault::vault_dir_to_delete(call.app(), account));
  QUARN_TRY(bool file_only, vault::secrets_in_file_only());
  QUARN_TRY_STATUS(vault::delete_vault_data(dir, file_only));
  return std::string("null");
}

}  // namespace quarn::shell
