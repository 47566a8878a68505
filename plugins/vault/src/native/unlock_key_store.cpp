/*
 * Keeps a secret as an encrypted keychain blob beside the private key that opens it, and gives it
 * back after a biometric prompt. Storing clears the old pair, makes a key, seals to its public
 * half and adds the blob. Reading loads the blob, prompts, looks the key up with the same
 * authentication context and decrypts. Blob and key are only useful together, so a missing key or
 * a failed opening other than a cancel removes both.
 */
#include "quarn/vault/unlock_key.h"

namespace quarn::vault::unlock_key {
namespace {

using keychain::OSStatus;
using local_auth::Policy;

constexpr Policy kBiometrics = Policy::kDeviceOwnerAuthenticationWithBiometrics;

std::span<const std::uint8_t> application_tag() {
  return {reinterpret_cast<const std::uint8_t*>(kApplicationTag.data()), kApplicationTag.size()};
}

// Shared by the sealed blob and the probe, which differ only in account, so probing never touches
// the stored secret.
keychain::Query blob_query(std::string_view account) {
  keychain::Query q;
  q.service = std::string(kService);
  q.account = std::string(account);
  q.data_protection_keychain = true;
  return q;
}

Result<Bytes, Failure> seal(std::span<const std::uint8_t> plain, const enclave::PrivateKey& key) {
  auto public_key = key.public_key();
  if (!public_key) return Failure::key("no public key");
  auto sealed = enclave::ecies_encrypt(*public_key, plain);
  if (!sealed) return Failure::key("sealing: " + sealed.error());
  return std::move(sealed).value();
}

// A cancel keeps its own kind here because get() wipes the blob and key on any other failure.
Result<Bytes, Failure> open(std::span<const std::uint8_t> sealed, enclave::PrivateKey& key) {
  auto opened = key.decrypt(sealed);
  if (opened.plain) return std::move(*opened.plain);
  if (opened.error.code == enclave::kUserCanceled) return Failure::cancelled();
  return Failure::key("opening: " + opened.error.text());
}

Failure prompt_failure(const local_auth::PromptResult& result) {
  if (!result.error) return Failure::not_recognised("?");
  const auto& error = *result.error;
  // Codes are compared only within the local authentication domain; the same number from another
  // domain must not pass for a cancel.
  if (error.domain != local_auth::kErrorDomain) return Failure::not_recognised(error.description);
  switch (error.code) {
    case local_auth::kUserCancel:
    // Choosing the fallback counts as a cancel, since no other way of unlocking is offered here.
    case local_auth::kUserFallback:
    case local_auth::kSystemCancel:
    case local_auth::kAppCancel:
      return Failure::cancelled();
    default:
      return Failure::not_recognised(error.description + " (" + std::to_string(error.code) + ")");
  }
}

}  // namespace

std::string Failure::text() const {
  switch (kind_) {
    case Kind::kNotRecognised: return "not recognised: " + text_;
    case Kind::kKeychain: return keychain::status_text(status_);
    case Kind::kKey: return text_;
    case Kind::kCancelled: return "cancelled";
    case Kind::kNoKey: return "no key";
  }
  return text_;
}

keychain::Query sealed_query() { return blob_query(kSealedAccount); }
keychain::Query probe_query() { return blob_query(kProbeAccount); }

// local_auth may be null: status() then skips the probe and get() refuses before prompting.
UnlockKey::UnlockKey(keychain::Keychain& keychain, enclave::KeyStore& keys, local_auth::LocalAuthentication* local_auth,
                     logging::Logger log)
    : keychain_(keychain), keys_(keys), local_auth_(local_auth), log_(std::move(log)) {}

bool UnlockKey::probe_keychain() const {
  keychain::Item probe{probe_query(), Bytes{0x01}, kAccessibility};
  // A probe left by an interrupted run would make the add fail as a duplicate and report a working
  // keychain as unusable.
  keychain_.remove(probe.query);
  OSStatus added = keychain_.add(probe);
  keychain_.remove(probe.query);
  return added == keychain::kSuccess;
}

std::optional<Bytes> UnlockKey::read_sealed() const {
  auto found = keychain_.copy_matching(sealed_query());
  // An empty blob counts as absent, so status() reports off and get() answers no key.
  if (found.status != keychain::kSuccess || !found.data || found.data->empty()) return std::nullopt;
  return std::move(found.data);
}

// Absent (a null key) when nothing is kept under the tag.
Result<std::shared_ptr<enclave::PrivateKey>, Failure> UnlockKey::find_key(
    std::shared_ptr<local_auth::AuthContext> context) const {
  auto lookup = keys_.copy_key(application_tag(), std::move(context));
  if (lookup.status == keychain::kItemNotFound) return std::shared_ptr<enclave::PrivateKey>();
  if (lookup.status == keychain::kSuccess && lookup.key) return std::move(lookup.key);
  return Failure::keychain(lookup.status);
}

Result<std::shared_ptr<enclave::PrivateKey>, Failure> UnlockKey::create_key() const {
  auto access = enclave::create_access_control(kAccessibility, kAccessFlags);
  if (!access.access) return Failure::key("access control: " + access.error.text());
  enclave::KeyAttributes attributes;
  attributes.secure_enclave = true;
  attributes.permanent = true;
  attributes.application_tag.assign(kApplicationTag.begin(), kApplicationTag.end());
  attributes.access = *access.access;
  auto made = keys_.create_random_key(attributes);
  if (made.key) {
    log_.info("made the unlock key in the Secure Enclave");
    return std::move(made.key);
  }
  // Any refusal of the Secure Enclave falls back to a software key under the same access control.
  std::string first = made.error.text();
  attributes.secure_enclave = false;
  auto software = keys_.create_random_key(attributes);
  if (software.key) {
    log_.error("no Secure Enclave key (" + first + "); made a software key under the same access control");
    return std::move(software.key);
  }
  return Failure::key("making the key: " + software.error.text());
}

StatusFlags UnlockKey::status() const {
  StatusFlags flags;
  // The probe writes to the keychain, so it runs only when biometrics can be evaluated. The on
  // flag is set separately: a stored secret still shows as on while biometrics are unavailable.
  if (local_auth_ && local_auth_->make_context()->can_evaluate(kBiometrics, nullptr)) flags.available = probe_keychain();
  flags.on = read_sealed().has_value();
  return flags;
}

Result<void, Failure> UnlockKey::set(std::span<const std::uint8_t> plain) const {
  // The old pair goes first, so a failure further down leaves no secret stored, not the previous
  // one.
  clear();
  QUARN_TRY(auto key, create_key());
  QUARN_TRY(auto sealed, seal(plain, *key));
  keychain::Item item{sealed_query(), std::move(sealed), kAccessibility};
  OSStatus added = keychain_.add(item);
  if (added != keychain::kSuccess) {
    // Without its blob the new key opens nothing, so it is not left behind.
    keys_.delete_key(application_tag());
    return Failure::keychain(added);
  }
  return {};
}

Result<Bytes, Failure> UnlockKey::get(const std::string& reason) const {
  // Read before prompting, so nobody is asked to authenticate when nothing is stored.
  auto sealed = read_sealed();
  if (!sealed) return Failure::no_key();
  if (!local_auth_) return Failure::not_recognised("local authentication is not available");
  auto context = local_auth_->make_context();
  // Blocks until the prompt ends, so the calling thread must be free to wait.
  auto result = local_auth::evaluate_and_wait(*context, kBiometrics, reason);
  if (!result.success) return prompt_failure(result);
  // A lookup error returns here with blob and key untouched; only a definite not-found clears
  // them.
  QUARN_TRY(auto key, find_key(context));
  if (!key) {
    clear();
    return Failure::no_key();
  }
  auto opened = open(*sealed, *key);
  // A cancel during decryption leaves both in place, so a later get() can try again.
  if (!opened.ok() && opened.error().kind() != Failure::Kind::kCancelled) {
    // A blob its key cannot open is lost: forget both.
    clear();
    return Failure::no_key();
  }
  return opened;
}

// Outcomes are ignored, which lets set() call this when nothing is stored yet.
void UnlockKey::clear() const {
  keychain_.remove(sealed_query());
  keys_.delete_key(application_tag());
}

}  // namespace quarn::vault::unlock_key
