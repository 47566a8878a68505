#pragma once
// Keys and sealing helpers shared by the extension's tests.
#include <atomic>
#include <memory>
#include <string>

#include "quarn/notify/payload.h"

namespace quarn::notify::testing {

// RFC 7748's first private key, and a second, unrelated one.
push::SecretKey device_key();
push::SecretKey other_key();

// A libsodium sealed box of message to the key pair of key.
Bytes seal_to(const push::SecretKey& key, std::string_view message);
// The same as unpadded base64url text, the form a push carries.
std::string sealed_text(const push::SecretKey& key, std::string_view message);

// A reader that answers key and counts its calls.
struct CountingReader {
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  KeyReader reader(std::optional<push::SecretKey> key) const;
  KeyReader failing(keychain::OSStatus status) const;
};

}  // namespace quarn::notify::testing
