#pragma once
// The push key pair: an X25519 key whose private half lives in one keychain item of the keychain group
// shared by the application and quarn-notify. The application creates, reads and re-protects it; the
// extension only reads it (accessGroup, item, secret, Failure).
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quarn/base/result.h"
#include "quarn/bundle/bundle.h"
#include "quarn/keychain/keychain.h"

namespace quarn::push {

inline constexpr std::string_view kPushKeyService = "com.quarnhaven.push";
inline constexpr std::string_view kPushKeyAccount = "x25519";
// Info.plist key naming the shared keychain group.
inline constexpr std::string_view kKeychainGroupInfoKey = "QuarnKeychainGroup";
inline constexpr keychain::Accessibility kPushKeyAccessibility =
    keychain::Accessibility::kAfterFirstUnlockThisDeviceOnly;

// A 32-byte X25519 private key; wiped when it goes away, copies included.
class SecretKey {
 public:
  static constexpr size_t kSize = 32;
  explicit SecretKey(std::span<const std::uint8_t, kSize> bytes);
  SecretKey(const SecretKey& other);
  SecretKey& operator=(const SecretKey& other);
  ~SecretKey();
  std::span<const std::uint8_t, kSize> bytes() const { return bytes_; }
  bool operator==(const SecretKey& other) const { return bytes_ == other.bytes_; }

 private:
  std::array<std::uint8_t, kSize> bytes_;
};

using PublicKey = std::array<std::uint8_t, 32>;

// The error of the push key operations: a keychain status the operation does not handle itself. The
// extension branches on the status, so it travels as a typed error: Result<T, Failure>.
struct Failure {
  keychain::OSStatus status = 0;
  // "keychain error " and the status in decimal, e.g. "keychain error -25299".
  std::string description() const;
  bool operator==(const Failure&) const = default;
};

// The keychain group the bundle's Info.plist names under QuarnKeychainGroup, when the value is a text
// matching ^[A-Z0-9]{10}\.com\.quarnhaven\.shared$; none otherwise. (The offline key uses this rule
// without a fallback.)
std::optional<std::string> bundle_keychain_group(const bundle::BundleInfo& bundle);

// The built-in group: the signing team prefix (a build setting) and ".com.quarnhaven.shared".
std::string fallback_keychain_group();

// The X25519 public key of a private key (RFC 7748 base-point multiplication).
std::optional<PublicKey> x25519_public_key(const SecretKey& key);

// PushKey and its operations keep the native module's names (camelCase), on purpose: the
// application and the extension both call them by these names.
namespace PushKey {

// SharedKeychainGroup: bundle_keychain_group, or the built-in group. Read anew on every call.
std::string accessGroup(const bundle::BundleInfo& bundle);

// The PushKeyItem query: generic password "com.quarnhaven.push" / "x25519" in accessGroup(), in the
// data-protection keychain.
keychain::Query item(const bundle::BundleInfo& bundle);

// The stored private key. None when there is no item, or its value is not exactly 32 bytes; a Failure
// for any other keychain status than success and not-found.
Result<std::optional<SecretKey>, Failure> secret(keychain::Keychain& keychain, const bundle::BundleInfo& bundle);

// Moves the item to after-first-unlock, this-device-only, rewriting it with key. The status is ignored.
void updateAccessibility(keychain::Keychain& keychain, const bundle::BundleInfo& bundle, const SecretKey& key);

// Stores a fresh key. When another caller stored one first, answers the stored key; a Failure with
// the duplicate status when that key cannot be read back as a key, or any other add status.
Result<SecretKey, Failure> createKey(keychain::Keychain& keychain, const bundle::BundleInfo& bundle);

// The public key of the stored key (re-protecting the item), or of a new key when none is stored.
// Errors: the Failure's description, or "invalid X25519 private key".
Result<PublicKey> loadPublicKey(keychain::Keychain& keychain, const bundle::BundleInfo& bundle);

}  // namespace PushKey
}  // namespace quarn::push
