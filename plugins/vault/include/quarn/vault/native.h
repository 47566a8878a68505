#pragma once
// The vault native module: an object main builds from the program's facilities, and the flat C
// entries the plugin side calls, which reach the module set with set_module().
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quarn/base/base64url.h"
#include "quarn/base/result.h"
#include "quarn/dispatch/dispatcher.h"
#include "quarn/dispatch/native_reply.h"
#include "quarn/enclave/keys.h"
#include "quarn/keychain/keychain.h"
#include "quarn/local_auth/local_auth.h"
#include "quarn/logging/log.h"
#include "quarn/radio/radio.h"

extern "C" {

// Device secrets of one account in the keychain. op is "available", "get", "set" or "clear"; unused
// arguments are empty texts. Runs on the caller's thread and calls done exactly once before it returns:
//   available -> "true" / "false";  get -> the stored text or "null";  set, clear -> "null";
//   failures  -> "keychain error <status>", or "unknown op <op>".
void quarn_vault_device_keys(const char* op, const char* account, const char* value, void* ctx,
                             ReplyCallback done);

// The vault module's command entry: "unlock_key_status", "unlock_key_set" {"secret"},
// "unlock_key_get" {"reason"} and "unlock_key_clear". Both texts are copied first (invalid UTF-8
// replaced). Calls done exactly once: before returning, except unlock_key_get with readable
// arguments, which answers from the dispatcher's user-initiated queue after the biometric prompt.
// Any thread; takes no lock.
void quarn_vault_call(const char* command, const char* json, void* ctx, ReplyCallback done);

}  // extern "C"

namespace quarn::vault {

namespace unlock_key {
class UnlockKey;
}

// The keychain item that holds an account's device secrets. Stateless: every call builds its query
// afresh and uses the keychain it is given. Failures read "keychain error <status>".
namespace device_key_store {

inline constexpr std::string_view kService = "com.quarnhaven.vault.device";
inline constexpr std::string_view kProbeAccount = "probe";

// Generic password, service kService, the account, not synchronizable, data-protection keychain.
keychain::Query query(std::string_view account);

// Whether this process may keep items: adds and removes a probe item. Added or already there: true;
// missing entitlement: false; any other status is a failure.
Result<bool> available(keychain::Keychain& keychain);
// The account's data, or absent when there is no item.
Result<std::optional<Bytes>> get(keychain::Keychain& keychain, std::string_view account);
// Replaces the account's item (delete, then add; accessible after first unlock, this device only).
Status set(keychain::Keychain& keychain, std::string_view account, const Bytes& data);
// Deletes the account's item; no item is no error.
Status clear(keychain::Keychain& keychain, std::string_view account);

// One operation as quarn_vault_device_keys names it; the answer text is what the entry answers.
Result<std::string> run(keychain::Keychain& keychain, std::string_view op, std::string_view account,
                        std::string_view value);

}  // namespace device_key_store

// What the module uses of the program's facilities.
struct VaultFacilities {
  std::shared_ptr<keychain::Keychain> keychain = nullptr;  // null: one that may not store (kMissingEntitlement)
  std::shared_ptr<enclave::KeyStore> enclave_keys = nullptr;  // null: one that makes no keys
  // Null: a program without prompts; the unlock key then answers "not recognised: local
  // authentication is not available".
  std::shared_ptr<local_auth::LocalAuthentication> local_auth = nullptr;
  // Where unlock_key_get waits for its prompt (the user-initiated queue) and where the Bluetooth
  // transport runs. Null: a module without prompts (local_auth is not used) and without a
  // transport, whose unlock_key_get has nothing to wait for and answers on the caller's thread.
  std::shared_ptr<dispatch::Dispatcher> dispatcher = nullptr;
  std::shared_ptr<logging::LogSink> logging = nullptr;
  std::string log_subsystem = "com.quarnhaven.app";  // the bundle identifier
  std::shared_ptr<radio::Radio> radio = nullptr;  // null: no Bluetooth transport
};

// The native module. Thread-safe: its entries may be called from any thread. Made with
// std::make_shared: a queued unlock_key_get keeps its module alive until it has answered.
class VaultModule : public std::enable_shared_from_this<VaultModule> {
 public:
  explicit VaultModule(VaultFacilities facilities);
  // Stops the Bluetooth transport; its queue keeps what the stop still needs.
  ~VaultModule();
  VaultModule(const VaultModule&) = delete;
  VaultModule& operator=(const VaultModule&) = delete;

  // quarn_vault_call's work: answers through reply exactly once (see there).
  void call(std::string_view command, std::string_view json, dispatch::NativeReply reply);
  // quarn_vault_device_keys's work on this module's keychain.
  Result<std::string> device_keys(std::string_view op, std::string_view account, std::string_view value);

  unlock_key::UnlockKey& unlock_key() { return *unlock_key_; }

  // The Bluetooth transport behind quarn_vault_ble_start and its siblings; without a radio (or a
  // dispatcher) they answer as a transport that was never started.
  void ble_start();
  void ble_stop();
  void ble_nudge();
  std::uint32_t ble_nearby();
  std::uint32_t ble_radio();

 private:
  struct Transport;
  void start_transport();
  VaultFacilities facilities_;
  std::unique_ptr<unlock_key::UnlockKey> unlock_key_;
  std::shared_ptr<Transport> transport_;
};

// The adapter behind the context-free C entries: they take no context, so they reach the module set
// here. main sets it once, before anything can call an entry; tests set their own and put back the
// previous one. Returns the previous module. Any thread.
std::shared_ptr<VaultModule> set_module(std::shared_ptr<VaultModule> module);
// The module the entries use: the one set, or (none set) a module without facilities: a keychain
// that may not store, no keys, no prompts, no radio.
std::shared_ptr<VaultModule> current_module();

}  // namespace quarn::vault
