#pragma once
// Checks a minisign signature file against a public key before the signed data is used: the key id
// must be the key's, the signature must verify over the data (or its BLAKE2b-512 hash for the
// prehashed kind), and the global signature over the trusted comment too.
#include <cstdint>
#include <memory>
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

// Checks data that arrives in pieces. The prehashed kind is hashed as the pieces come; the legacy kind
// signs the data itself, so its check needs all of it at once in finish.
class MinisignVerifier {
 public:
  // Parses the signature file and checks that it was made with `key`. Errors: parse_minisign_signature's,
  // "the signature was made with another key".
  static Result<MinisignVerifier> start(const manifest::MinisignPublicKey& key, std::string_view signature_file);

  bool prehashed() const { return sig_.prehashed; }
  // Prehashed only: hashes the next piece. The legacy kind ignores it.
  void update(std::span<const std::uint8_t> piece);
  // Checks the signature over what update was given (prehashed) or over `whole` (legacy), then the
  // global signature; call it once. Errors: "the signature does not match the data", "the trusted
  // comment does not verify".
  Status finish(std::span<const std::uint8_t> whole = {});

 private:
  struct HashState;
  MinisignVerifier(const manifest::MinisignPublicKey& key, MinisignSignature sig);

  manifest::MinisignPublicKey key_;
  MinisignSignature sig_;
  std::unique_ptr<HashState, void (*)(HashState*)> hash_;
};

// Success only when every check holds. Errors: "invalid signature: {reason}", "the signature was made
// with another key", "the signature does not match the data", "the trusted comment does not verify".
Status verify_minisign(const manifest::MinisignPublicKey& key, std::string_view signature_file,
                       std::span<const std::uint8_t> data);

}  // namespace quarn::fw::plugins
