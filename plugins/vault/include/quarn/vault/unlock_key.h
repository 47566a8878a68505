#pragma once
// The unlock key: 64 bytes the vault page hands over and asks back later behind a biometric prompt.
// The bytes are sealed (ECIES) to a P-256 key pair made in the Secure Enclave, or a software key
// under the same access control where the Secure Enclave refuses; the sealed bytes are a keychain
// item; opening them needs the key pair, which only a successful biometric prompt's context may use.
//
// An UnlockKey holds the facilities it is given and no state of its own: every call builds its
// queries afresh. Calls run on the caller's thread; get() blocks it until the prompt has been
// answered. Nothing is serialised: the keychain is the only shared state.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quarn/base/base64url.h"
#include "quarn/enclave/keys.h"
#include "quarn/base/result.h"
#include "quarn/keychain/keychain.h"
#include "quarn/local_auth/local_auth.h"
#include "quarn/logging/log.h"

namespace quarn::vault::unlock_key {

inline constexpr std::string_view kApplicationTag = "com.quarnhaven.vault.unlock";
inline constexpr std::string_view kService = "com.quarnhaven.vault.unlock";
inline constexpr std::string_view kSealedAccount = "sealed";
inline constexpr std::string_view kProbeAccount = "probe";
inline constexpr std::string_view kLogCategory = "vault-unlock";
inline constexpr std::string_view kDefaultSubsystem = "com.quarnhaven.app";
// Private key usage and the current biometry set: 0x40000008.
inline constexpr std::uint32_t kAccessFlags = enclave::kPrivateKeyUsage | enclave::kBiometryCurrentSet;
inline constexpr keychain::Accessibility kAccessibility = keychain::Accessibility::kWhenPasscodeSetThisDeviceOnly;

// The one error of the store; text() is what the page is shown.
class Failure {
 public:
  enum class Kind { kNotRecognised, kKeychain, kKey, kCancelled, kNoKey };

  Failure() = default;  // a result's empty error slot; no call answers it

  static Failure not_recognised(std::string text) { return Failure(Kind::kNotRecognised, std::move(text), 0); }
  static Failure keychain(keychain::OSStatus status) { return Failure(Kind::kKeychain, {}, status); }
  static Failure key(std::string text) { return Failure(Kind::kKey, std::move(text), 0); }
  static Failure cancelled() { return Failure(Kind::kCancelled, {}, 0); }
  static Failure no_key() { return Failure(Kind::kNoKey, {}, 0); }

  Kind kind() const { return kind_; }
  // "not recognised: <text>", "keychain error <status>", the key text, "cancelled" or "no key".
  std::string text() const;

 private:
  Failure(Kind kind, std::string text, keychain::OSStatus status) : kind_(kind), text_(std::move(text)), status_(status) {}
  Kind kind_ = Kind::kKey;
  std::string text_;
  keychain::OSStatus status_ = 0;
};

struct StatusFlags {
  bool available = false;  // biometrics can be evaluated and an item of the blob's class can be added
  bool on = false;         // a sealed key is stored
};

class UnlockKey {
 public:
  // local_auth may be null (a program without prompts): get() then fails "not recognised: local
  // authentication is not available". The facilities must outlive the object.
  UnlockKey(keychain::Keychain& keychain, enclave::KeyStore& keys, local_auth::LocalAuthentication* local_auth,
            logging::Logger log);

  // Asks the biometrics policy, then (only when it can be evaluated) probes the keychain, then looks
  // for the blob. Never fails; nothing is cached.
  StatusFlags status() const;

  // Deletes what was stored, makes a new key pair, seals the bytes and stores the blob. Failures: key
  // (making or sealing) or keychain (the blob's add; the new key pair is deleted again). A failed set
  // leaves no unlock key at all.
  Result<void, Failure> set(std::span<const std::uint8_t> plain) const;

  // The bytes, after a biometric prompt that shows the reason. Failures: no key (nothing stored; no
  // prompt), cancelled (-2, -3, -4, -9, or a cancel while opening), not recognised (any other prompt
  // failure), keychain (looking the key up). A blob whose key pair is missing or cannot open it is
  // deleted with the pair, and the answer is no key.
  Result<Bytes, Failure> get(const std::string& reason) const;

  // Deletes the blob, then the key pair; statuses ignored.
  void clear() const;

 private:
  bool probe_keychain() const;
  std::optional<Bytes> read_sealed() const;
  Result<std::shared_ptr<enclave::PrivateKey>, Failure> find_key(std::shared_ptr<local_auth::AuthContext> context) const;
  Result<std::shared_ptr<enclave::PrivateKey>, Failure> create_key() const;

  keychain::Keychain& keychain_;
  enclave::KeyStore& keys_;
  local_auth::LocalAuthentication* local_auth_;
  logging::Logger log_;
};

// The queries, for tests and the probe.
keychain::Query sealed_query();
keychain::Query probe_query();

}  // namespace quarn::vault::unlock_key
