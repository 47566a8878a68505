#include <openssl/crypto.h>

#include <condition_variable>
#include <mutex>

#include "quarn/logging/log.h"
#include "quarn/platform/services.h"
#include "quarn/vault/unlock_key.h"

namespace quarn::vault::unlock_key {
namespace {

using keychain::OSStatus;
using local_auth::Policy;

constexpr Policy kBiometrics = Policy::kDeviceOwnerAuthenticationWithBiometrics;

std::span<const std::uint8_t> application_tag() {
  return {reinterpret_cast<const std::uint8_t*>(kApplicationTag.data()), kApplicationTag.size()};
}

std::shared_ptr<enclave::KeyStore> key_store() {
  auto keys = platform::installed_services().enclave_keys;
  return keys ? keys : enclave::unavailable_key_store();
}

logging::Logger logger() {
  auto services = platform::installed_services();
  std::string subsystem(kDefaultSubsystem);
  if (services.bundle) {
    if (auto id = services.bundle->bundle_identifier()) subsystem = *id;
  }
  return logging::Logger(services.logging, std::move(subsystem), std::string(kLogCategory));
}

keychain::Query blob_query(std::string_view account) {
  keychain::Query q;
  q.service = std::string(kService);
  q.account = std::string(account);
  q.data_protection_keychain = true;
  return q;
}

bool probe_keychain() {
  auto kc = platform::installed_keychain();
  keychain::Item probe{probe_query(), Bytes{0x01}, kAccessibility};
  kc->remove(probe.query);
  OSStatus added = kc->add(probe);
  kc->remove(probe.query);
  return added == keychain::kSuccess;
}

std::optional<Bytes> read_sealed() {
  auto found = platform::installed_keychain()->copy_matching(sealed_query());
  if (found.status != keychain::kSuccess || !found.data || found.data->empty()) return std::nullopt;
  return std::move(found.data);
}

struct FoundKey {
  std::shared_ptr<enclave::PrivateKey> key;
  std::optional<Failure> failure;
};
FoundKey find_key(std::shared_ptr<local_auth::AuthContext> context) {
  auto lookup = key_store()->copy_key(application_tag(), std::move(context));
  if (lookup.status == keychain::kItemNotFound) return {};
  if (lookup.status == keychain::kSuccess && lookup.key) return FoundKey{std::move(lookup.key), std::nullopt};
  return FoundKey{nullptr, Failure::keychain(lookup.status)};
}

FoundKey create_key() {
  auto access = enclave::create_access_control(kAccessibility, kAccessFlags);
  if (!access.access) return FoundKey{nullptr, Failure::key("access control: " + access.error.text())};
  enclave::KeyAttributes attributes;
  attributes.secure_enclave = true;
  attributes.permanent = true;
  attributes.application_tag.assign(kApplicationTag.begin(), kApplicationTag.end());
  attributes.access = *access.access;
  auto store = key_store();
  auto made = store->create_random_key(attributes);
  if (made.key) {
    logger().info("made the unlock key in the Secure Enclave");
    return FoundKey{std::move(made.key), std::nullopt};
  }
  // Any refusal of the Secure Enclave falls back to a software key under the same access control.
  std::string first = made.error.text();
  attributes.secure_enclave = false;
  auto software = store->create_random_key(attributes);
  if (software.key) {
    logger().error("no Secure Enclave key (" + first + "); made a software key under the same access control");
    return FoundKey{std::move(software.key), std::nullopt};
  }
  return FoundKey{nullptr, Failure::key("making the key: " + software.error.text())};
}

struct Sealed {
  std::optional<Bytes> bytes;
  std::optional<Failure> failure;
};
Sealed seal(std::span<const std::uint8_t> plain, const enclave::PrivateKey& key) {
  auto public_key = key.public_key();
  if (!public_key) return Sealed{std::nullopt, Failure::key("no public key")};
  auto sealed = enclave::ecies_encrypt(*public_key, plain);
  if (!sealed) return Sealed{std::nullopt, Failure::key("sealing: " + sealed.error())};
  return Sealed{std::move(sealed).value(), std::nullopt};
}

Opened open(std::span<const std::uint8_t> sealed, enclave::PrivateKey& key) {
  auto opened = key.decrypt(sealed);
  if (opened.plain) return Opened{std::move(opened.plain), std::nullopt};
  if (opened.error.code == enclave::kUserCanceled) return Opened{std::nullopt, Failure::cancelled()};
  return Opened{std::nullopt, Failure::key("opening: " + opened.error.text())};
}

// Runs the biometric prompt and waits for its reply, which may come on any thread.
local_auth::PromptResult prompt(local_auth::AuthContext& context, const std::string& reason) {
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<local_auth::PromptResult> result;
  };
  auto wait = std::make_shared<Wait>();
  context.evaluate(kBiometrics, reason, [wait](local_auth::PromptResult result) {
    std::lock_guard lock(wait->mu);
    wait->result = std::move(result);
    wait->cv.notify_all();
  });
  std::unique_lock lock(wait->mu);
  wait->cv.wait(lock, [&] { return wait->result.has_value(); });
  return std::move(*wait->result);
}

Failure prompt_failure(const local_auth::PromptResult& result) {
  if (!result.error) return Failure::not_recognised("?");
  const auto& error = *result.error;
  if (error.domain != local_auth::kErrorDomain) return Failure::not_recognised(error.description);
  switch (error.code) {
    case local_auth::kUserCancel:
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

StatusFlags status() {
  StatusFlags flags;
  auto la = platform::installed_services().local_auth;
  if (la && la->make_context()->can_evaluate(kBiometrics, nullptr)) flags.available = probe_keychain();
  flags.on = read_sealed().has_value();
  return flags;
}

std::optional<Failure> set(std::span<const std::uint8_t> plain) {
  clear();
  auto made = create_key();
  if (made.failure) return made.failure;
  auto sealed = seal(plain, *made.key);
  if (sealed.failure) return sealed.failure;
  keychain::Item item{sealed_query(), std::move(*sealed.bytes), kAccessibility};
  OSStatus added = platform::installed_keychain()->add(item);
  if (added != keychain::kSuccess) {
    key_store()->delete_key(application_tag());
    return Failure::keychain(added);
  }
  return std::nullopt;
}

Opened get(const std::string& reason) {
  auto sealed = read_sealed();
  if (!sealed) return Opened{std::nullopt, Failure::no_key()};
  auto la = platform::installed_services().local_auth;
  if (!la) return Opened{std::nullopt, Failure::not_recognised("local authentication is not available")};
  auto context = la->make_context();
  auto result = prompt(*context, reason);
  if (!result.success) return Opened{std::nullopt, prompt_failure(result)};
  auto found = find_key(context);
  if (found.failure) return Opened{std::nullopt, found.failure};
  if (!found.key) {
    clear();
    return Opened{std::nullopt, Failure::no_key()};
  }
  auto opened = open(*sealed, *found.key);
  if (opened.failure && opened.failure->kind() != Failure::Kind::kCancelled) {
    // A blob its key cannot open is lost: forget both.
    clear();
    return Opened{std::nullopt, Failure::no_key()};
  }
  return opened;
}

void clear() {
  platform::installed_keychain()->remove(sealed_query());
  key_store()->delete_key(application_tag());
}

}  // namespace quarn::vault::unlock_key
