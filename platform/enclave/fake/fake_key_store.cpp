/*
 * Serves software P-256 keys from a map indexed by tag, with outcomes that a test can script.
 * Create, copy and delete consult their script before touching the map, and mu_ guards the map,
 * the enclave settings and the record of create calls. Keys are handed out in a wrapper that asks
 * the store for a scripted failure before each decryption. The wrapper finds the store through
 * weak_from_this, so the store has to be owned by a shared_ptr for those failures to take effect.
 */
#include "quarn/enclave/fake_key_store.h"

namespace quarn::enclave {
namespace {

// A key of the fake: the software key, with the store's scripted decryption failures first.
class FakePrivateKey final : public PrivateKey {
 public:
  FakePrivateKey(std::shared_ptr<PrivateKey> inner, std::weak_ptr<FakeKeyStore> store)
      : inner_(std::move(inner)), store_(std::move(store)) {}
  std::optional<Bytes> public_key() const override { return inner_->public_key(); }
  Decrypted decrypt(std::span<const std::uint8_t> sealed) override {
    // A key may outlive its store. The lock then yields null and decryption goes straight to the
    // software key.
    if (auto store = store_.lock()) {
      if (auto error = store->take_decrypt_failure()) return Decrypted{std::nullopt, *error};
    }
    return inner_->decrypt(sealed);
  }
  bool in_secure_enclave() const override { return inner_->in_secure_enclave(); }
  AccessControl access() const override { return inner_->access(); }

 private:
  std::shared_ptr<PrivateKey> inner_;
  std::weak_ptr<FakeKeyStore> store_;
};

}  // namespace

CreatedKey FakeKeyStore::create_random_key(const KeyAttributes& attributes) {
  KeyOp op = attributes.secure_enclave ? KeyOp::kCreateSecureEnclave : KeyOp::kCreateSoftware;
  {
    std::lock_guard lock(mu_);
    // Recorded before any failure, so creates() includes refused requests. The refusal below
    // returns ahead of the script and uses up none of its entries.
    creates_.push_back(attributes);
    if (attributes.secure_enclave && !secure_enclave_) return CreatedKey{nullptr, KeyError{kUnimplemented, refusal_}};
  }
  if (auto error = create_script_.take(op)) return CreatedKey{nullptr, *error};
  auto pair = generate_p256();
  if (!pair) return CreatedKey{nullptr, KeyError{kParam, pair.error()}};
  if (attributes.permanent) {
    std::lock_guard lock(mu_);
    // The scalar is copied because it is moved into the key object below. A permanent key with the
    // same tag replaces the earlier one; any other key is not stored.
    keys_[attributes.application_tag] = Stored{pair->private_scalar, attributes.access, attributes.secure_enclave};
  }
  auto key = software_private_key(std::move(pair->private_scalar), attributes.access, attributes.secure_enclave, nullptr);
  return CreatedKey{std::make_shared<FakePrivateKey>(std::move(key), weak_from_this()), {}};
}

KeyLookup FakeKeyStore::copy_key(std::span<const std::uint8_t> tag, std::shared_ptr<local_auth::AuthContext> context) {
  if (auto status = status_script_.take(KeyOp::kCopy)) return KeyLookup{*status, nullptr};
  std::lock_guard lock(mu_);
  auto it = keys_.find(Bytes(tag.begin(), tag.end()));
  if (it == keys_.end()) return KeyLookup{keychain::kItemNotFound, nullptr};
  // Each lookup builds a new key object from the stored scalar, with the context given by this
  // caller.
  auto key = software_private_key(it->second.private_scalar, it->second.access, it->second.in_secure_enclave,
                                  std::move(context));
  return KeyLookup{keychain::kSuccess, std::make_shared<FakePrivateKey>(std::move(key), weak_from_this())};
}

OSStatus FakeKeyStore::delete_key(std::span<const std::uint8_t> tag) {
  if (auto status = status_script_.take(KeyOp::kDelete)) return *status;
  std::lock_guard lock(mu_);
  return keys_.erase(Bytes(tag.begin(), tag.end())) > 0 ? keychain::kSuccess : keychain::kItemNotFound;
}

void FakeKeyStore::set_secure_enclave(bool present, std::optional<std::string> refusal) {
  std::lock_guard lock(mu_);
  secure_enclave_ = present;
  refusal_ = std::move(refusal);
}

void FakeKeyStore::forget_all() {
  std::lock_guard lock(mu_);
  keys_.clear();
}

std::map<Bytes, FakeKeyStore::Stored> FakeKeyStore::keys() const {
  std::lock_guard lock(mu_);
  return keys_;
}

std::vector<KeyAttributes> FakeKeyStore::creates() const {
  std::lock_guard lock(mu_);
  return creates_;
}

}  // namespace quarn::enclave
