#pragma once
// A small Noise engine for the three handshakes the vault speaks:
//   Noise_XX_25519_ChaChaPoly_BLAKE2s, Noise_IK_25519_ChaChaPoly_BLAKE2s and
//   Noise_XXpsk3_25519_ChaChaPoly_BLAKE2s (pre-shared key at position 3).
// X25519 and ChaCha20-Poly1305 (IETF) come from libsodium, BLAKE2s-256 from OpenSSL; HMAC and HKDF are
// built on BLAKE2s exactly as the Noise framework defines them (HASHLEN 32, BLOCKLEN 64).
//
// Not thread-safe: a state belongs to one session, used by one thread at a time. Key material is wiped
// when a state is destroyed. No call throws; failures are error texts.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "quarn/base/base64url.h"
#include "quarn/base/result.h"

namespace quarn::vault::noise {

// Largest Noise message, handshake or transport, in bytes.
inline constexpr std::size_t kMaxMessage = 65535;
inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kTagLen = 16;

using Key32 = std::array<std::uint8_t, kKeyLen>;

enum class Pattern { kXX, kIK, kXXpsk3 };

// "Noise_XX_25519_ChaChaPoly_BLAKE2s" and so on.
std::string protocol_name(Pattern pattern);

struct KeyPair {
  Key32 private_key{};
  Key32 public_key{};
};

// A fresh Curve25519 key pair from the system's random source.
KeyPair generate_keypair();
// The public key of a private key (the scalar is clamped as X25519 does).
Key32 public_key_of(const Key32& private_key);

// BLAKE2s-256 and the Noise framework's HMAC/HKDF over it; exposed for known-answer tests.
Key32 blake2s(std::span<const std::uint8_t> data);
Key32 hmac_blake2s(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

struct HandshakeConfig {
  Pattern pattern = Pattern::kXX;
  bool initiator = false;
  Bytes prologue;
  // This side's static private key (all three patterns need one).
  std::optional<Key32> local_static;
  // The responder's static public key, known in advance (IK initiator only).
  std::optional<Key32> remote_static;
  // The 32-byte pre-shared key (XXpsk3 only).
  std::optional<Key32> psk;
  // Fixed ephemeral private key; tests only. Absent: drawn fresh when the "e" token is written.
  std::optional<Key32> ephemeral;
};

// One direction of a finished handshake: a key and a 64-bit counter nonce.
class CipherState {
 public:
  CipherState() = default;
  explicit CipherState(const Key32& key) : key_(key), has_key_(true) {}
  ~CipherState();
  CipherState(const CipherState&) = delete;
  CipherState& operator=(const CipherState&) = delete;
  CipherState(CipherState&& other) noexcept;
  CipherState& operator=(CipherState&& other) noexcept;

  bool has_key() const { return has_key_; }
  std::uint64_t nonce() const { return nonce_; }
  // Tests only: the counter is otherwise implicit.
  void set_nonce(std::uint64_t n) { nonce_ = n; }

  // Without a key both pass the data through. Errors: "nonce exhausted", "decryption failed",
  // "message too short".
  Result<Bytes> encrypt_with_ad(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext);
  Result<Bytes> decrypt_with_ad(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> ciphertext);

 private:
  Key32 key_{};
  bool has_key_ = false;
  std::uint64_t nonce_ = 0;
};

// The two cipher states of a finished handshake, oriented for this side.
class TransportState {
 public:
  TransportState(CipherState send, CipherState receive, Key32 handshake_hash, bool initiator)
      : send_(std::move(send)), receive_(std::move(receive)), hash_(handshake_hash), initiator_(initiator) {}

  // One transport message: payload + 16-byte tag, at most kMaxMessage bytes in all.
  // Errors: "message too long", "nonce exhausted".
  Result<Bytes> write_message(std::span<const std::uint8_t> payload);
  // Errors: "message too long", "message too short", "decryption failed" (the counter then stays).
  Result<Bytes> read_message(std::span<const std::uint8_t> message);

  const Key32& handshake_hash() const { return hash_; }
  bool is_initiator() const { return initiator_; }
  CipherState& sending() { return send_; }
  CipherState& receiving() { return receive_; }

 private:
  CipherState send_;
  CipherState receive_;
  Key32 hash_;
  bool initiator_;
};

class HandshakeState {
 public:
  // Errors: "missing local static key", "missing remote static key" (IK initiator),
  // "missing pre-shared key" (XXpsk3), "prologue too long".
  static Result<HandshakeState> create(const HandshakeConfig& config);

  HandshakeState(HandshakeState&&) noexcept;
  HandshakeState& operator=(HandshakeState&&) noexcept;
  ~HandshakeState();

  // Writes this side's next message around payload. Errors: "not my turn", "handshake finished",
  // "message too long", "bad key" (a Diffie-Hellman result of all zeros).
  Result<Bytes> write_message(std::span<const std::uint8_t> payload);
  // Reads the other side's next message and gives its payload. Errors: "not my turn",
  // "handshake finished", "message too long", "message too short", "decryption failed", "bad key".
  // A failed read leaves the state unusable for further reads of the same handshake.
  Result<Bytes> read_message(std::span<const std::uint8_t> message);

  bool is_initiator() const;
  bool is_finished() const;
  // True when the next message is this side's to write.
  bool is_my_turn() const;
  // The other side's static public key once it is known (received, or given in advance).
  std::optional<Key32> remote_static() const;
  // h of the symmetric state; after the last message this is the handshake hash.
  Key32 handshake_hash() const;

  // Splits a finished handshake into its transport state. Error: "handshake not finished".
  Result<TransportState> into_transport() &&;

 private:
  struct Impl;
  explicit HandshakeState(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarn::vault::noise
