#pragma once
// Checks a minisign signature file against a public key before the signed data is used: the key id
// must be the key's, the signature must verify over the data (or its BLAKE2b-512 hash for the
// prehashed kind), and the global signature over the trusted comment too.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "quarn/base/result.h"
#include "quarn/manifest/config.h"

namespace quarn::fw::plugins {

struct MinisignSignature {
  bool prehashed = false;  // "ED": the data's BLAKE2b-512 hash was signed
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The four lines of a signature file. Error: "invalid signature: {reason}".
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// Success only when every check holds. Errors: "invalid signature: {reason}", "the signature was made
// with another key", "the signature does not match the data", "the trusted comment does not verify".
Status verify_minisign(const manifest::MinisignPublicKey& key, std::string_view signature_file,
                       std::span<const std::uint8_t> data);

}  // namespace quarn::fw::plugins
