/*
 * Holds private scalars in process memory and decides when they may be used. Decryption first
 * checks the access control against the authentication context given when the key object was made,
 * and only then passes the scalar to the ECIES code. A second store answers every request with a
 * missing-entitlement status, for programs that have no key facility. Both classes are reached
 * only through the factory functions at the end, which return them as their interfaces.
 */
#include <openssl/crypto.h>

#include "quarn/enclave/keys.h"

#include "quarn/base/no_destructor.h"

namespace quarn::enclave {
namespace {

class SoftwarePrivateKey final : public PrivateKey {
 public:
  SoftwarePrivateKey(Bytes scalar, AccessControl access, bool in_secure_enclave,
                     std::shared_ptr<local_auth::AuthContext> context)
      : scalar_(std::move(scalar)), access_(access), in_secure_enclave_(in_secure_enclave), context_(std::move(context)) {}
  ~SoftwarePrivateKey() override { OPENSSL_cleanse(scalar_.data(), scalar_.size()); }

  std::optional<Bytes> public_key() const override {
    auto point = p256_public_key(scalar_);
    if (!point) return std::nullopt;
    return std::move(point).value();
  }

  Decrypted decrypt(std::span<const std::uint8_t> sealed) override {
    // The context is consulted at each call, not when the key is made, so a prompt that succeeds
    // later unlocks an existing key object.
    if (access_.needs_biometry() && !authenticated()) {
      return Decrypted{std::nullopt, KeyError{kAuthFailed, "authentication needed"}};
    }
    auto plain = ecies_decrypt(scalar_, sealed);
    if (!plain) return Decrypted{std::nullopt, KeyError{kDecode, plain.error()}};
    return Decrypted{std::move(plain).value(), {}};
  }

  bool in_secure_enclave() const override { return in_secure_enclave_; }

  // A missing context never counts as authenticated. A passed biometrics prompt is enough by
  // itself; a passed device-owner prompt counts only if the flags hold both kOr and
  // kDevicePasscode. Flags 0x4012 (kBiometryAny, kDevicePasscode, kOr) accept either prompt, while
  // 0x40000008 accepts biometrics alone.
  bool authenticated() const {
    if (!context_) return false;
    if (context_->evaluated(local_auth::Policy::kDeviceOwnerAuthenticationWithBiometrics)) return true;
    return access_.owner_suffices() && context_->evaluated(local_auth::Policy::kDeviceOwnerAuthentication);
  }
  AccessControl access() const override { return access_; }

 private:
  Bytes scalar_;
  AccessControl access_;
  bool in_secure_enclave_;
  std::shared_ptr<local_auth::AuthContext> context_;
};

class UnavailableKeyStore final : public KeyStore {
 public:
  CreatedKey create_random_key(const KeyAttributes&) override {
    return CreatedKey{nullptr, KeyError{keychain::kMissingEntitlement, "keys are not available to this program"}};
  }
  KeyLookup copy_key(std::span<const std::uint8_t>, std::shared_ptr<local_auth::AuthContext>) override {
    return KeyLookup{keychain::kMissingEntitlement, nullptr};
  }
  OSStatus delete_key(std::span<const std::uint8_t>) override { return keychain::kMissingEntitlement; }
};

}  // namespace

AccessControlResult create_access_control(keychain::Accessibility accessibility, std::uint32_t flags) {
  // Any bit outside the known mask fails the whole request, so an unknown constraint is not
  // silently dropped.
  if ((flags & ~kKnownAccessFlags) != 0) {
    return AccessControlResult{std::nullopt, KeyError{kParam, "unknown access control flags"}};
  }
  return AccessControlResult{AccessControl{accessibility, flags}, {}};
}

std::shared_ptr<KeyStore> unavailable_key_store() {
  // Never destroyed: a key operation on a platform thread may still ask for it during exit.
  static const NoDestructor<std::shared_ptr<KeyStore>> store(std::make_shared<UnavailableKeyStore>());
  return *store;
}

std::shared_ptr<PrivateKey> software_private_key(Bytes private_scalar, AccessControl access, bool in_secure_enclave,
                                                 std::shared_ptr<local_auth::AuthContext> context) {
  return std::make_shared<SoftwarePrivateKey>(std::move(private_scalar), access, in_secure_enclave, std::move(context));
}

}  // namespace quarn::enclave
