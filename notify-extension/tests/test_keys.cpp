/*
 * Supplies fixed keys, fresh sealed boxes and call-counting key readers to the tests.
 */
#include "test_keys.h"

#include <sodium.h>

#include "quarn/base/crypto.h"

namespace quarn::notify::testing {
namespace {

push::SecretKey key_from_hex(const char* text) {
  auto bytes = hex_decode(text).value();
  // The fixed-size span does not check the length, so the text must hold 64 hex digits.
  return push::SecretKey(std::span<const std::uint8_t, 32>(bytes.data(), 32));
}

}  // namespace

push::SecretKey device_key() {
  return key_from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
}

push::SecretKey other_key() {
  return key_from_hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
}

Bytes seal_to(const push::SecretKey& key, std::string_view message) {
  // A repeated call returns 1, so only a negative result is a failure; it gives an empty box.
  if (sodium_init() < 0) return {};
  auto public_key = push::x25519_public_key(key).value();
  // Sealing adds 48 bytes, so "hello" makes a box of 53.
  Bytes box(message.size() + crypto_box_SEALBYTES);
  crypto_box_seal(box.data(), reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                  public_key.data());
  return box;
}

std::string sealed_text(const push::SecretKey& key, std::string_view message) {
  return base64url_encode(seal_to(key, message));
}

KeyReader CountingReader::reader(std::optional<push::SecretKey> key) const {
  // The lambda holds its own share of the counter, so readers made from one CountingReader add to
  // the same count, even after it is gone.
  return [calls = calls, key]() -> Result<std::optional<push::SecretKey>, push::Failure> {
    ++*calls;
    return key;
  };
}

KeyReader CountingReader::failing(keychain::OSStatus status) const {
  return [calls = calls, status]() -> Result<std::optional<push::SecretKey>, push::Failure> {
    ++*calls;
    return push::Failure{status};
  };
}

}  // namespace quarn::notify::testing
