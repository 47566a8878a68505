#pragma once
// Small cryptographic helpers every module shares. Heavier primitives stay in the modules that use them.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "quarn/base/base64url.h"

namespace quarn {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> data);
Sha256Digest sha256(std::string_view data);

// Lower-case hexadecimal.
std::string hex_encode(std::span<const std::uint8_t> bytes);
// Accepts upper and lower case; fails with "invalid hex" on odd length or other characters.
Result<Bytes> hex_decode(std::string_view text);

// Bytes from the system's entropy source (libsodium).
Bytes random_bytes(size_t count);
void fill_random(std::span<std::uint8_t> out);

// Overwrites memory in a way the compiler may not remove (libsodium's sodium_memzero).
void secure_wipe(void* data, size_t size);
inline void secure_wipe(std::string& s) { secure_wipe(s.data(), s.size()); }
inline void secure_wipe(Bytes& b) { secure_wipe(b.data(), b.size()); }

}  // namespace quarn
