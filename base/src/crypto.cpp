/*
 * Hashes data with OpenSSL, converts between bytes and hex text, and uses libsodium to draw random
 * bytes and wipe memory. Random requests end in fill_random, which sets libsodium up before
 * drawing; hashing and hex conversion need no set-up.
 */
#include "quarn/base/crypto.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <cstdlib>

namespace quarn {
namespace {

// The static initialiser runs once even when several threads arrive together; later calls only
// check that it is done.
void ensure_sodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) std::abort();  // no entropy source: nothing secure can run
    return true;
  }();
  (void)ready;
}

}  // namespace

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

Sha256Digest sha256(std::string_view data) {
  return sha256(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Accepts both letter cases, while hex_encode writes lower case. Empty text gives an empty buffer.
Result<Bytes> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return fail("invalid hex");
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return fail("invalid hex");
    // For "4F", hi is 4 and lo is 15, which gives 0x4f.
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

void fill_random(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

Bytes random_bytes(size_t count) {
  Bytes out(count);
  fill_random(out);
  return out;
}

void secure_wipe(void* data, size_t size) {
  // A plain memset just before a buffer is freed may be optimised away; sodium_memzero is not.
  if (data != nullptr && size > 0) sodium_memzero(data, size);
}

}  // namespace quarn
