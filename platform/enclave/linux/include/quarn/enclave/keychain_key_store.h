#pragma once
// Keys on Linux: there is no Secure Enclave, so a request for a Secure Enclave key fails with
// kUnimplemented ("no Secure Enclave on this machine"). Software keys are kept by the keychain
// stand-in: one generic-password item per application tag (service kSoftwareKeyService, account the
// tag as unpadded base64url), with the access control's accessibility class; its data is the access
// flags (4 bytes, big-endian) followed by the 32-byte private scalar.
#include <memory>
#include <string_view>

#include "quarn/enclave/keys.h"

namespace quarn::enclave {

inline constexpr std::string_view kSoftwareKeyService = "com.quarnhaven.software-key";

class KeychainKeyStore final : public KeyStore {
 public:
  explicit KeychainKeyStore(std::shared_ptr<keychain::Keychain> keychain) : keychain_(std::move(keychain)) {}

  CreatedKey create_random_key(const KeyAttributes& attributes) override;
  KeyLookup copy_key(std::span<const std::uint8_t> tag, std::shared_ptr<local_auth::AuthContext> context) override;
  OSStatus delete_key(std::span<const std::uint8_t> tag) override;

  static keychain::Query query_for(std::span<const std::uint8_t> tag);

 private:
  std::shared_ptr<keychain::Keychain> keychain_;
};

}  // namespace quarn::enclave
