/*
 * Keeps P-256 software keys as keychain items and turns them back into usable key objects.
 * Creating a permanent key packs its access flags and scalar into one item; looking it up unpacks
 * the same 36 bytes and ties the resulting key to the caller's authentication context. Creation,
 * lookup and deletion build their query from the tag through one shared function, so they reach
 * the same item. The packing order in creation and the unpacking order in lookup must change
 * together.
 */
#include "quarn/enclave/keychain_key_store.h"

#include <openssl/crypto.h>

#include "quarn/base/base64url.h"

namespace quarn::enclave {
namespace {

constexpr std::size_t kFlagsSize = 4;
constexpr std::size_t kScalarSize = 32;

}  // namespace

keychain::Query KeychainKeyStore::query_for(std::span<const std::uint8_t> tag) {
  keychain::Query q;
  q.service = std::string(kSoftwareKeyService);
  q.account = base64url_encode(tag);
  q.data_protection_keychain = true;
  return q;
}

CreatedKey KeychainKeyStore::create_random_key(const KeyAttributes& attributes) {
  if (attributes.secure_enclave) {
    return CreatedKey{nullptr, KeyError{kUnimplemented, "no Secure Enclave on this machine"}};
  }
  auto pair = generate_p256();
  if (!pair) return CreatedKey{nullptr, KeyError{kParam, pair.error()}};
  if (attributes.permanent) {
    keychain::Item item;
    item.query = query_for(attributes.application_tag);
    item.accessibility = attributes.access.accessibility;
    std::uint32_t flags = attributes.access.flags;
    // Big-endian, matching the shifts in copy_key: flags 0x40000008 are stored as 40 00 00 08,
    // then the scalar follows from byte 4.
    item.data = {static_cast<std::uint8_t>(flags >> 24), static_cast<std::uint8_t>(flags >> 16),
                 static_cast<std::uint8_t>(flags >> 8), static_cast<std::uint8_t>(flags)};
    item.data.insert(item.data.end(), pair->private_scalar.begin(), pair->private_scalar.end());
    // The newest key under a tag replaces an older one.
    keychain_->remove(item.query);
    OSStatus added = keychain_->add(item);
    OPENSSL_cleanse(item.data.data(), item.data.size());
    if (added != keychain::kSuccess) {
      OPENSSL_cleanse(pair->private_scalar.data(), pair->private_scalar.size());
      return CreatedKey{nullptr, KeyError{added, keychain::status_text(added)}};
    }
  }
  // The new key carries no context, so one that needs biometry refuses to decrypt until it is
  // fetched again through copy_key with a context.
  return CreatedKey{software_private_key(std::move(pair->private_scalar), attributes.access, false, nullptr), {}};
}

KeyLookup KeychainKeyStore::copy_key(std::span<const std::uint8_t> tag, std::shared_ptr<local_auth::AuthContext> context) {
  auto found = keychain_->copy_matching(query_for(tag));
  if (found.status != keychain::kSuccess) return KeyLookup{found.status, nullptr};
  // Only exactly 4 + 32 bytes can be split into flags and scalar; data of another length is wiped
  // and reported as kDecode.
  if (!found.data || found.data->size() != kFlagsSize + kScalarSize) {
    if (found.data) OPENSSL_cleanse(found.data->data(), found.data->size());
    return KeyLookup{keychain::kDecode, nullptr};
  }
  Bytes& data = *found.data;
  std::uint32_t flags = (std::uint32_t{data[0]} << 24) | (std::uint32_t{data[1]} << 16) |
                        (std::uint32_t{data[2]} << 8) | std::uint32_t{data[3]};
  // The scalar is copied out before the item's buffer is wiped on the next line.
  Bytes scalar(data.begin() + kFlagsSize, data.end());
  OPENSSL_cleanse(data.data(), data.size());
  // The accessibility class is the item's; a copy does not return it, and the key's use does not
  // depend on it once the item could be read.
  AccessControl access{keychain::Accessibility::kWhenPasscodeSetThisDeviceOnly, flags};
  return KeyLookup{keychain::kSuccess, software_private_key(std::move(scalar), access, false, std::move(context))};
}

OSStatus KeychainKeyStore::delete_key(std::span<const std::uint8_t> tag) { return keychain_->remove(query_for(tag)); }

}  // namespace quarn::enclave
