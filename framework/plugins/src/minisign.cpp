/*
 * Checks a minisign signature file against data that may arrive in pieces. start parses the file
 * and matches the key id, update feeds the hash of a prehashed signature and does nothing for the
 * legacy kind, and finish verifies first the data, then the trusted comment. Call them in that
 * order and finish only once, since it finalises the hash state. verify_minisign runs the sequence
 * over one buffer.
 */
#include "quarn/fw/plugins/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <vector>

#include "quarn/base/base64url.h"

namespace quarn::fw::plugins {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

Error invalid(std::string_view reason) { return fail("invalid signature: " + std::string(reason)); }

// Splits on "\n" (a "\r" before it is dropped); a final line without a break counts.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into the text, which must outlive them. "a\n" gives one line, because the loop
  // stops once nothing is left after the break.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  auto lines = lines_of(text);
  // Lines after the fourth are ignored.
  if (lines.size() < 4) return invalid("expected four lines");
  if (!lines[0].starts_with(kUntrusted)) return invalid("no untrusted comment");
  if (!lines[2].starts_with(kTrusted)) return invalid("no trusted comment");
  auto sig = base64_decode(lines[1]);
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature, cut at offsets 0, 2 and 10
  // below.
  if (!sig || sig->size() != 74) return invalid("the signature line is not 74 bytes of base64");
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) return invalid("the global signature is not 64 bytes of base64");

  MinisignSignature out;
  // "Ed" signs the data itself, "ED" signs its BLAKE2b hash.
  if ((*sig)[0] == 'E' && (*sig)[1] == 'd') {
    out.prehashed = false;
  } else if ((*sig)[0] == 'E' && (*sig)[1] == 'D') {
    out.prehashed = true;
  } else {
    return invalid("unknown signature algorithm");
  }
  std::copy_n(sig->begin() + 2, 8, out.key_id.begin());
  std::copy_n(sig->begin() + 10, 64, out.signature.begin());
  // Stored without its prefix, because the global signature covers only the text after it.
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::copy_n(global->begin(), 64, out.global_signature.begin());
  return out;
}

struct MinisignVerifier::HashState {
  crypto_generichash_state state;
};

MinisignVerifier::MinisignVerifier(const manifest::MinisignPublicKey& key, MinisignSignature sig)
    : key_(key), sig_(std::move(sig)), hash_(nullptr, [](HashState* h) { delete h; }) {
  // hash_ stays null for the legacy kind; update and finish tell the two kinds apart by that.
  if (sig_.prehashed) {
    hash_.reset(new HashState);
    crypto_generichash_init(&hash_->state, nullptr, 0, crypto_generichash_BYTES_MAX);
  }
}

Result<MinisignVerifier> MinisignVerifier::start(const manifest::MinisignPublicKey& key,
                                                 std::string_view signature_file) {
  // A second sodium_init returns 1, so only a negative answer is a failure.
  if (sodium_init() < 0) return fail("the signature cannot be checked: libsodium failed to start");
  QUARN_TRY(auto sig, parse_minisign_signature(signature_file));
  if (sig.key_id != key.key_id) return fail("the signature was made with another key");
  return MinisignVerifier(key, std::move(sig));
}

void MinisignVerifier::update(std::span<const std::uint8_t> piece) {
  if (hash_) crypto_generichash_update(&hash_->state, piece.data(), piece.size());
}

// A prehashed signature ignores the argument. The legacy kind needs all of the data here, since
// update kept none of it.
Status MinisignVerifier::finish(std::span<const std::uint8_t> whole) {
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
  std::span<const std::uint8_t> message = whole;
  if (hash_) {
    crypto_generichash_final(&hash_->state, hash.data(), hash.size());
    message = hash;
  }
  if (crypto_sign_verify_detached(sig_.signature.data(), message.data(), message.size(), key_.key.data()) != 0) {
    return fail("the signature does not match the data");
  }
  // The global signature covers the 64 signature bytes followed by the comment, which ties the
  // comment to this very signature.
  std::vector<std::uint8_t> global_message(sig_.signature.begin(), sig_.signature.end());
  global_message.insert(global_message.end(), sig_.trusted_comment.begin(), sig_.trusted_comment.end());
  if (crypto_sign_verify_detached(sig_.global_signature.data(), global_message.data(), global_message.size(),
                                  key_.key.data()) != 0) {
    return fail("the trusted comment does not verify");
  }
  return {};
}

Status verify_minisign(const manifest::MinisignPublicKey& key, std::string_view signature_file,
                       std::span<const std::uint8_t> data) {
  QUARN_TRY(auto verifier, MinisignVerifier::start(key, signature_file));
  verifier.update(data);
  return verifier.finish(data);
}

}  // namespace quarn::fw::plugins
