/*
 * Keeps the private half of the push key pair in the keychain and derives the public half from it
 * when asked. loadPublicKey leads through the steps: secret() reads the stored item, an existing
 * key is written back with the wanted accessibility, a missing one is made by createKey, and
 * x25519_public_key computes the result. item() builds the one query that reading, updating and
 * adding share, with the access group from the bundle or a built-in fallback. The buffers filled
 * here with key bytes are wiped after use.
 */
#include "quarn/push/push_key.h"

#include <sodium.h>

#include <regex>

#include "quarn/base/build_settings.h"
#include "quarn/base/crypto.h"

namespace quarn::push {
namespace {

bool sodium_ready() {
  // sodium_init gives 0 the first time and 1 when already done, so only a negative result is a
  // failure. The outcome is kept for the life of the process.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

bool matches_group_pattern(const std::string& text) {
  static const std::regex pattern(R"(^[A-Z0-9]{10}\.com\.quarnhaven\.shared$)");
  return std::regex_search(text, pattern);
}

// Wipes a byte vector that held key material when it goes out of scope.
struct WipeOnExit {
  // A reference, so declare the guard after the vector it wipes: it is then destroyed first.
  Bytes& bytes;
  ~WipeOnExit() { secure_wipe(bytes); }
};

}  // namespace

SecretKey::SecretKey(std::span<const std::uint8_t, kSize> bytes) {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

SecretKey::SecretKey(const SecretKey& other) : bytes_(other.bytes_) {}

SecretKey& SecretKey::operator=(const SecretKey& other) {
  bytes_ = other.bytes_;
  return *this;
}

SecretKey::~SecretKey() { secure_wipe(bytes_.data(), bytes_.size()); }

std::string Failure::description() const { return keychain::status_text(status); }

std::optional<std::string> bundle_keychain_group(const bundle::BundleInfo& bundle) {
  auto value = bundle.info_value(kKeychainGroupInfoKey);
  if (!value || !value->is_string()) return std::nullopt;
  auto text = value->get<std::string>();
  // A value of another form counts as absent, and accessGroup falls back to the built-in group.
  if (!matches_group_pattern(text)) return std::nullopt;
  return text;
}

std::string fallback_keychain_group() { return std::string(build::kTeamPrefix) + ".com.quarnhaven.shared"; }

std::optional<PublicKey> x25519_public_key(const SecretKey& key) {
  if (!sodium_ready()) return std::nullopt;
  PublicKey out{};
  if (crypto_scalarmult_base(out.data(), key.bytes().data()) != 0) return std::nullopt;
  return out;
}

namespace PushKey {

std::string accessGroup(const bundle::BundleInfo& bundle) {
  if (auto group = bundle_keychain_group(bundle)) return *group;
  return fallback_keychain_group();
}

// The stored item's identity. After a change to it an existing key may no longer be found, and the
// next load then makes a new pair.
keychain::Query item(const bundle::BundleInfo& bundle) {
  keychain::Query query;
  query.service = std::string(kPushKeyService);
  query.account = std::string(kPushKeyAccount);
  query.access_group = accessGroup(bundle);
  query.data_protection_keychain = true;
  return query;
}

Result<std::optional<SecretKey>, Failure> secret(keychain::Keychain& keychain, const bundle::BundleInfo& bundle) {
  auto result = keychain.copy_matching(item(bundle));
  if (result.status == keychain::kItemNotFound) return std::optional<SecretKey>();
  // Failure and absence stay apart: absence lets loadPublicKey make a key, a failed read ends the
  // load.
  if (result.status != keychain::kSuccess) return Failure{result.status};
  if (!result.data) return std::optional<SecretKey>();
  WipeOnExit wipe{*result.data};
  // An item of the wrong length counts as none. createKey then meets it as a duplicate, reads none
  // again and gives the duplicate status as its error.
  if (result.data->size() != SecretKey::kSize) return std::optional<SecretKey>();
  return std::optional<SecretKey>(SecretKey(std::span<const std::uint8_t, SecretKey::kSize>(result.data->data(), SecretKey::kSize)));
}

// Writes the same key back with the wanted accessibility. The status is dropped, because the key
// just read can be used even when the update fails.
void updateAccessibility(keychain::Keychain& keychain, const bundle::BundleInfo& bundle, const SecretKey& key) {
  keychain::Changes changes;
  changes.accessibility = kPushKeyAccessibility;
  changes.data = Bytes(key.bytes().begin(), key.bytes().end());
  (void)keychain.update(item(bundle), changes);
  secure_wipe(*changes.data);
}

Result<SecretKey, Failure> createKey(keychain::Keychain& keychain, const bundle::BundleInfo& bundle) {
  std::array<std::uint8_t, SecretKey::kSize> raw{};
  fill_random(raw);
  SecretKey fresh(raw);
  secure_wipe(raw.data(), raw.size());

  keychain::Item new_item;
  new_item.query = item(bundle);
  new_item.data = Bytes(fresh.bytes().begin(), fresh.bytes().end());
  new_item.accessibility = kPushKeyAccessibility;
  WipeOnExit wipe{new_item.data};
  const auto status = keychain.add(new_item);
  if (status == keychain::kSuccess) return fresh;
  if (status != keychain::kDuplicateItem) return Failure{status};
  // Another caller stored a key first: theirs wins.
  auto stored = secret(keychain, bundle);
  if (!stored.ok()) return std::move(stored).take_error();
  if (!stored.value()) return Failure{keychain::kDuplicateItem};
  return *stored.value();
}

Result<PublicKey> loadPublicKey(keychain::Keychain& keychain, const bundle::BundleInfo& bundle) {
  auto stored = secret(keychain, bundle);
  if (!stored.ok()) return fail(stored.error().description());
  std::optional<SecretKey> key = std::move(stored.value());
  if (key) {
    updateAccessibility(keychain, bundle, *key);
  } else {
    auto created = createKey(keychain, bundle);
    if (!created.ok()) return fail(created.error().description());
    key = created.value();
  }
  // On both paths the key is one the keychain holds, so the public half belongs to the stored
  // private one.
  auto public_key = x25519_public_key(*key);
  if (!public_key) return fail("invalid X25519 private key");
  return *public_key;
}

}  // namespace PushKey
}  // namespace quarn::push
