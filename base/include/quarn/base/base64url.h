#pragma once
// Base64 codecs shared by every module.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/base/result.h"

namespace quarn {

using Bytes = std::vector<std::uint8_t>;

// Unpadded base64url (RFC 4648 URL-safe alphabet, no "=").
std::string base64url_encode(std::span<const std::uint8_t> bytes);
std::string base64url_encode(std::string_view bytes);

// Strict unpadded base64url decoder. Refuses padding, characters outside the alphabet and a last
// character whose unused bits are not zero. Error texts (they reach the pages unchanged):
//   "Invalid symbol {byte}, offset {pos}."       a character outside the alphabet, or a misplaced "="
//   "Invalid last symbol {byte}, offset {pos}."  non-zero spare bits in the last character
//   "Invalid input length: {len}"                the last group of four holds a single character
//   "Invalid padding"                             "=" fill after a last group of two or three characters
Result<Bytes> base64url_decode(std::string_view text);

// Lenient decoder: maps "-" and "_" to "+" and "/", pads with "=" to a multiple of four and decodes
// standard base64 (no characters skipped). Accepts unpadded base64url, padded base64url and standard
// base64, spare bits of the last symbol ignored. Fails (with "invalid base64") on anything else.
Result<Bytes> base64_decode_lenient(std::string_view text);

// Standard base64 with padding (content-security-policy hashes, minisign key files).
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);
// Strict standard base64 with required padding and zero spare bits in the last symbol (one encoding
// per byte string); "invalid base64" on any fault.
Result<Bytes> base64_decode(std::string_view text);

}  // namespace quarn
