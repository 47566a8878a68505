#pragma once
// Secure-enclave keys stand-in: permanent P-256 private keys found by an application tag and guarded by
// an access control, and the ECIES scheme that seals to them. A key asked for in the Secure Enclave is
// refused where there is none; a software key under the same access control takes its place (the
// caller decides). A key whose access control asks for biometry decrypts only when it was looked up
// with an authentication context whose biometric prompt has succeeded.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quarn/base/result.h"
#include "quarn/keychain/keychain.h"
#include "quarn/local_auth/local_auth.h"

namespace quarn::enclave {

using Bytes = std::vector<std::uint8_t>;
using keychain::OSStatus;

// SecAccessControlCreateFlags.
inline constexpr std::uint32_t kUserPresence = 1u << 0;
inline constexpr std::uint32_t kBiometryAny = 1u << 1;
inline constexpr std::uint32_t kBiometryCurrentSet = 1u << 3;
inline constexpr std::uint32_t kDevicePasscode = 1u << 4;
inline constexpr std::uint32_t kOr = 1u << 14;
inline constexpr std::uint32_t kPrivateKeyUsage = 1u << 30;
inline constexpr std::uint32_t kKnownAccessFlags =
    kUserPresence | kBiometryAny | kBiometryCurrentSet | kDevicePasscode | kOr | kPrivateKeyUsage;

// Error codes of key operations (CFError codes; the Security framework's statuses).
inline constexpr long kUnimplemented = -4;        // errSecUnimplemented: no Secure Enclave here
inline constexpr long kParam = -50;               // errSecParam
inline constexpr long kUserCanceled = -128;       // errSecUserCanceled
inline constexpr long kAuthFailed = -25293;       // errSecAuthFailed
inline constexpr long kDecode = -26275;           // errSecDecode

// A CFError: a code and a localized description (absent when the system gave none).
struct KeyError {
  long code = kParam;
  std::optional<std::string> description;
  // The description, or "?" when there is none.
  std::string text() const { return description.value_or("?"); }
};

struct AccessControl {
  keychain::Accessibility accessibility = keychain::Accessibility::kWhenPasscodeSetThisDeviceOnly;
  std::uint32_t flags = 0;
  bool operator==(const AccessControl&) const = default;
  bool needs_biometry() const { return (flags & (kBiometryAny | kBiometryCurrentSet)) != 0; }
  // Biometry or the passcode: a passed device-owner prompt (which offers both) is enough.
  bool owner_suffices() const { return (flags & kOr) != 0 && (flags & kDevicePasscode) != 0; }
};

// SecAccessControlCreateWithFlags: refuses flags it does not know.
struct AccessControlResult {
  std::optional<AccessControl> access;
  KeyError error;
};
AccessControlResult create_access_control(keychain::Accessibility accessibility, std::uint32_t flags);

// The attributes of SecKeyCreateRandomKey for a P-256 key (kSecAttrKeyTypeECSECPrimeRandom, 256 bits).
struct KeyAttributes {
  bool secure_enclave = false;  // kSecAttrTokenID = kSecAttrTokenIDSecureEnclave
  bool permanent = true;        // kSecAttrIsPermanent
  Bytes application_tag;        // kSecAttrApplicationTag
  AccessControl access;         // kSecAttrAccessControl
};

class PrivateKey {
 public:
  virtual ~PrivateKey() = default;
  // SecKeyCopyPublicKey: the uncompressed point (65 bytes, 0x04 || X || Y), or none.
  virtual std::optional<Bytes> public_key() const = 0;
  // SecKeyCreateDecryptedData with the ECIES algorithm (see ecies_decrypt).
  struct Decrypted {
    std::optional<Bytes> plain;
    KeyError error;
  };
  virtual Decrypted decrypt(std::span<const std::uint8_t> sealed) = 0;
  virtual bool in_secure_enclave() const = 0;
  virtual AccessControl access() const = 0;
};

struct CreatedKey {
  std::shared_ptr<PrivateKey> key;  // null on failure
  KeyError error;
};

// SecItemCopyMatching of a key: kSuccess with the key, kItemNotFound, or a failure.
struct KeyLookup {
  OSStatus status = keychain::kItemNotFound;
  std::shared_ptr<PrivateKey> key;
};

// Permanent keys by application tag. Thread-safe; every call runs on the caller's thread.
class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // SecKeyCreateRandomKey. A permanent key is kept under its tag (a key kept under the same tag
  // before is replaced).
  virtual CreatedKey create_random_key(const KeyAttributes& attributes) = 0;
  // The key kept under the tag; `context` (kSecUseAuthenticationContext) is what the key's use is
  // judged by.
  virtual KeyLookup copy_key(std::span<const std::uint8_t> tag, std::shared_ptr<local_auth::AuthContext> context) = 0;
  // SecItemDelete of the keys under the tag: kSuccess, kItemNotFound or a failure.
  virtual OSStatus delete_key(std::span<const std::uint8_t> tag) = 0;
};

// A store where no key can be made or found (a program without the facility).
std::shared_ptr<KeyStore> unavailable_key_store();

// ---- ECIES: cofactor Diffie-Hellman on P-256 against an ephemeral key, ANSI X9.63 KDF with SHA-256
// (shared info: the ephemeral public key) giving a 16-byte AES key and a 16-byte IV, AES-128-GCM.
// Sealed form: ephemeral public key (65 bytes, uncompressed) || ciphertext || 16-byte tag.
inline constexpr std::size_t kEciesOverhead = 65 + 16;

// Errors: "invalid public key", or OpenSSL's failure text.
Result<Bytes> ecies_encrypt(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> plain);
// Errors: "sealed data too short", "invalid ephemeral key", "authentication failed" (wrong key or
// altered data), or OpenSSL's failure text.
Result<Bytes> ecies_decrypt(std::span<const std::uint8_t> private_scalar, std::span<const std::uint8_t> sealed);

// A fresh P-256 private scalar (32 bytes, big-endian) and its public point.
struct P256KeyPair {
  Bytes private_scalar;
  Bytes public_key;
};
Result<P256KeyPair> generate_p256();
// The public point of a private scalar; "invalid private key" for a scalar outside the group.
Result<Bytes> p256_public_key(std::span<const std::uint8_t> private_scalar);

// A key whose private scalar is in this process (the software key). Decrypts through ecies_decrypt
// once the access control is met: a key that needs biometry needs a context that passed the
// biometrics prompt ("authentication needed", kAuthFailed); a failed decryption is kDecode with the
// ECIES error as its description.
std::shared_ptr<PrivateKey> software_private_key(Bytes private_scalar, AccessControl access, bool in_secure_enclave,
                                                 std::shared_ptr<local_auth::AuthContext> context);

}  // namespace quarn::enclave
