/*
 * Rebuilds the text that a record's signature covers, checks the signature with Ed25519 through
 * libsodium, and reads device keys out of key records. verify_record chooses the text by the
 * record's "t" and takes the public key from its caller, who can look one up with find_device_key
 * or collect keys with add_device_keys. Malformed input throughout ends in false, nullopt or an
 * entry left out.
 */
#include "quarn/vault/verify.h"

#include <sodium.h>

namespace quarn::vault {
namespace {

// The signed "d" and "s": a text and a non-negative integer, read as the store reads a record's id.
struct SignedId {
  std::string d;
  std::uint64_t s = 0;
};

std::optional<SignedId> signed_id(const Json& record) {
  if (!record.is_object()) return std::nullopt;
  auto d = record.find("d");
  auto s = record.find("s");
  if (d == record.end() || !d->is_string() || s == record.end()) return std::nullopt;
  if (s->is_number_unsigned()) return SignedId{d->get<std::string>(), s->get<std::uint64_t>()};
  // A number set from a signed integer can be stored as signed even when positive, so 5 is
  // accepted in either form, while -1 falls through to nullopt.
  if (s->is_number_integer() && s->get<std::int64_t>() >= 0) {
    return SignedId{d->get<std::string>(), static_cast<std::uint64_t>(s->get<std::int64_t>())};
  }
  return std::nullopt;
}

}  // namespace

// The fields are joined with '|' after a NUL that ends the domain: vault-1, wa, 1 and a body x
// give "vault-1|wa|1|x" after it. Changing this layout invalidates existing signatures.
std::string signed_text(std::string_view domain, const std::vector<std::string_view>& fields) {
  std::string text = "quarn-sig:";
  text += domain;
  text += '\0';
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) text += '|';
    text += fields[i];
  }
  return text;
}

std::string key_signed_text(std::string_view vault_id, std::string_view d, std::uint64_t s, std::string_view b) {
  std::string seq = std::to_string(s);
  return signed_text(kKeyDomain, {vault_id, d, seq, b});
}

// Differs from the key text in its domain and in "k", which sits between the number and the body,
// so a changed "k" breaks the signature.
std::string ops_signed_text(std::string_view vault_id, std::string_view d, std::uint64_t s, std::string_view k,
                            std::string_view b) {
  std::string seq = std::to_string(s);
  return signed_text(kOpsDomain, {vault_id, d, seq, k, b});
}

// Checks neither the signature nor "t". An unreadable body gives an empty list, but a bad entry is
// skipped alone and the rest are kept.
std::vector<DeviceEntry> key_record_devices(const Json& record) {
  std::vector<DeviceEntry> devices;
  const std::string* b = text_member(record, "b");
  if (!b) return devices;
  auto body_bytes = base64url_decode(*b);
  if (!body_bytes) return devices;
  auto body = parse_json(std::string_view(reinterpret_cast<const char*>(body_bytes->data()), body_bytes->size()));
  if (!body || !body->is_object()) return devices;
  auto list = body->find("devices");
  if (list == body->end() || !list->is_array()) return devices;
  for (const auto& entry : *list) {
    const std::string* id = text_member(entry, "id");
    const std::string* sign = text_member(entry, "sign");
    if (!id || !sign) continue;
    auto key = base64url_decode(*sign);
    if (!key) continue;
    // The key's length is not checked here; verify_record refuses one of the wrong size.
    devices.push_back({*id, std::move(*key)});
  }
  return devices;
}

std::optional<Bytes> find_device_key(const std::vector<DeviceEntry>& devices, std::string_view id) {
  for (const auto& d : devices) {
    if (d.id == id) return d.sign;
  }
  return std::nullopt;
}

void add_device_keys(DeviceKeys& keys, const Json& record) {
  // try_emplace leaves a key that is already held untouched, so the first listing of an id wins,
  // within one record and across calls.
  for (auto& device : key_record_devices(record)) keys.try_emplace(device.id, std::move(device.sign));
}

bool verify_record(const Json& record, std::string_view vault_id, std::span<const std::uint8_t> key) {
  auto id = signed_id(record);
  const std::string* b = text_member(record, "b");
  const std::string* t = text_member(record, "t");
  const std::string* sig = text_member(record, "sig");
  if (!id || !b || !t || !sig) return false;
  std::string text;
  if (*t == "key") {
    // The body is signed as the base64url text it arrives in, not as the decoded bytes.
    text = key_signed_text(vault_id, id->d, id->s, *b);
  } else if (*t == "ops") {
    const std::string* k = text_member(record, "k");
    if (!k) return false;
    text = ops_signed_text(vault_id, id->d, id->s, *k, *b);
  } else {
    return false;
  }
  // libsodium gets bare pointers and reads fixed lengths from them, so the key and the signature
  // must have exactly the right size before the call.
  if (key.size() != crypto_sign_PUBLICKEYBYTES) return false;
  auto signature = base64url_decode(*sig);
  if (!signature || signature->size() != crypto_sign_BYTES) return false;
  // sodium_init may be called repeatedly and returns 1 once it is set up, so only a negative
  // result is a failure.
  if (sodium_init() < 0) return false;
  // libsodium refuses small-order and non-canonical public keys as part of the check.
  return crypto_sign_verify_detached(signature->data(), reinterpret_cast<const unsigned char*>(text.data()),
                                     text.size(), key.data()) == 0;
}

}  // namespace quarn::vault
