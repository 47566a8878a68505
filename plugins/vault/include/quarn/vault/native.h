#pragma once
// The vault native module's flat entries and its keychain store of device secrets.
#include <optional>
#include <string>
#include <string_view>

#include "quarn/base/base64url.h"
#include "quarn/base/result.h"
#include "quarn/keychain/keychain.h"

extern "C" {

// Completion of every native entry: (context, success, NUL-terminated UTF-8 text). The text lives only
// for the call.
typedef void (*QuarnVaultReply)(void* ctx, bool ok, const char* text);

// Device secrets of one account in the keychain. op is "available", "get", "set" or "clear"; unused
// arguments are empty texts. Runs on the caller's thread and calls done exactly once before it returns:
//   available -> "true" / "false";  get -> the stored text or "null";  set, clear -> "null";
//   failures  -> "keychain error <status>", or "unknown op <op>".
void quarn_vault_device_keys(const char* op, const char* account, const char* value, void* ctx,
                             QuarnVaultReply done);

// The vault module's command entry: "unlock_key_status", "unlock_key_set" {"secret"},
// "unlock_key_get" {"reason"} and "unlock_key_clear". Both texts are copied first (invalid UTF-8
// replaced). Calls done exactly once: before returning, except unlock_key_get with readable
// arguments, which answers from the dispatcher's user-initiated queue after the biometric prompt.
// Any thread; takes no lock.
void quarn_vault_call(const char* command, const char* json, void* ctx, QuarnVaultReply done);

}  // extern "C"

namespace quarn::vault {

using ReplyCallback = QuarnVaultReply;

// The keychain item that holds an account's device secrets. Stateless: every call builds its query
// afresh and uses the keychain the program installed (platform::installed_keychain()). Failures read
// "keychain error <status>".
namespace device_key_store {

inline constexpr std::string_view kService = "com.quarnhaven.vault.device";
inline constexpr std::string_view kProbeAccount = "probe";

// Generic password, service kService, the account, not synchronizable, data-protection keychain.
keychain::Query query(std::string_view account);

// Whether this process may keep items: adds and removes a probe item. Added or already there: true;
// missing entitlement: false; any other status is a failure.
Result<bool> available();
// The account's data, or absent when there is no item.
Result<std::optional<Bytes>> get(std::string_view account);
// Replaces the account's item (delete, then add; accessible after first unlock, this device only).
Status set(std::string_view account, const Bytes& data);
// Deletes the account's item; no item is no error.
Status clear(std::string_view account);

}  // namespace device_key_store

}  // namespace quarn::vault
