/*
 * Runs Noise handshakes in three patterns over X25519, ChaCha20-Poly1305 and BLAKE2s, and provides
 * the transport ciphers that result. After create, the two sides take turns with write_message and
 * read_message, both walking the same token list. Tokens feed keys and bytes into a symmetric
 * state whose running hash ties each encrypted part to what went before. When the list is used up,
 * into_transport splits the chaining key into one cipher per direction. Each cipher counts its own
 * nonces, so messages must be read in the order they were written.
 */
#include "quarn/vault/noise.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "quarn/base/crypto.h"

namespace quarn::vault::noise {
namespace {

constexpr std::size_t kHashLen = 32;
constexpr std::size_t kBlockLen = 64;
constexpr std::uint64_t kMaxNonce = ~std::uint64_t{0};  // reserved by the framework

using ByteSpan = std::span<const std::uint8_t>;

enum class Token { kE, kS, kEE, kES, kSE, kSS, kPsk };

struct MessagePattern {
  std::vector<Token> tokens;
};

// The message patterns after the pre-messages; message i is the initiator's when i is even.
std::vector<MessagePattern> patterns_of(Pattern p) {
  using T = Token;
  // XX sends both static keys during the handshake. In IK the initiator already holds the
  // responder's, so its own can go out encrypted in the first message. XXpsk3 mixes the shared key
  // at the end of the third message, so a wrong one shows when that message's payload fails to
  // decrypt.
  switch (p) {
    case Pattern::kXX:
      return {{{T::kE}}, {{T::kE, T::kEE, T::kS, T::kES}}, {{T::kS, T::kSE}}};
    case Pattern::kIK:
      return {{{T::kE, T::kES, T::kS, T::kSS}}, {{T::kE, T::kEE, T::kSE}}};
    case Pattern::kXXpsk3:
      return {{{T::kE}}, {{T::kE, T::kEE, T::kS, T::kES}}, {{T::kS, T::kSE, T::kPsk}}};
  }
  return {};
}

const EVP_MD* blake2s_md() {
  // Looked up once and kept for the life of the process, with the built-in digest as the fallback
  // when the fetch yields nothing.
  static const EVP_MD* md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    return fetched ? fetched : EVP_blake2s256();
  }();
  return md;
}

Key32 blake2s_parts(std::initializer_list<ByteSpan> parts) {
  Key32 out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned int len = 0;
  bool ok = ctx && EVP_DigestInit_ex(ctx, blake2s_md(), nullptr) == 1;
  for (auto part : parts) {
    // An empty part adds nothing to the digest, and its data pointer may be null.
    if (ok && !part.empty()) ok = EVP_DigestUpdate(ctx, part.data(), part.size()) == 1;
  }
  if (ok) ok = EVP_DigestFinal_ex(ctx, out.data(), &len) == 1 && len == kHashLen;
  EVP_MD_CTX_free(ctx);
  // A digest that cannot run means the crypto library is broken; nothing sound can follow.
  if (!ok) std::abort();
  return out;
}

// HKDF as the Noise framework defines it, with num_outputs 2 or 3.
void hkdf(const Key32& chaining_key, ByteSpan ikm, Key32* out1, Key32* out2, Key32* out3) {
  // The chaining key is last read here, which lets mix_key and mix_key_and_hash pass the same
  // buffer as out1.
  Key32 temp = hmac_blake2s(chaining_key, ikm);
  const std::uint8_t one = 0x01;
  *out1 = hmac_blake2s(temp, ByteSpan(&one, 1));
  // The second and third inputs are the previous output followed by a counter byte, 33 bytes in
  // all. The first input is the counter byte alone.
  std::array<std::uint8_t, kHashLen + 1> buf{};
  std::memcpy(buf.data(), out1->data(), kHashLen);
  buf[kHashLen] = 0x02;
  *out2 = hmac_blake2s(temp, buf);
  if (out3) {
    std::memcpy(buf.data(), out2->data(), kHashLen);
    buf[kHashLen] = 0x03;
    *out3 = hmac_blake2s(temp, buf);
  }
  secure_wipe(temp.data(), temp.size());
  secure_wipe(buf.data(), buf.size());
}

// X25519; libsodium refuses a result of all zeros (a low-order point), which we pass on as "bad key".
Result<Key32> dh(const Key32& private_key, const Key32& public_key) {
  Key32 out{};
  if (crypto_scalarmult(out.data(), private_key.data(), public_key.data()) != 0) return fail("bad key");
  return out;
}

// Four zero bytes, then the counter with its lowest byte first: n = 258 gives 00 00 00 00 02 01
// and six more zeros.
void nonce_bytes(std::uint64_t n, std::uint8_t out[crypto_aead_chacha20poly1305_IETF_NPUBBYTES]) {
  std::memset(out, 0, crypto_aead_chacha20poly1305_IETF_NPUBBYTES);
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
}

bool sodium_ready() {
  // sodium_init returns 1 when the library was already set up, so success is anything not
  // negative.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The secrets and transcript of a running handshake: ck_ chains the key material, h_ hashes what
// both sides have seen, and cipher_ holds the key from the latest mix. Both sides must make the
// same calls with the same data in the same order, or the next encrypted part fails to decrypt.
class SymmetricState {
 public:
  explicit SymmetricState(const std::string& name) {
    // A name of up to 32 bytes is padded with zeros, a longer one is hashed.
    // "Noise_XX_25519_ChaChaPoly_BLAKE2s" has 33 characters and is hashed.
    if (name.size() <= kHashLen) {
      h_.fill(0);
      std::memcpy(h_.data(), name.data(), name.size());
    } else {
      h_ = blake2s(ByteSpan(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
    }
    ck_ = h_;
  }
  ~SymmetricState() { secure_wipe(ck_.data(), ck_.size()); }

  void mix_key(ByteSpan ikm) {
    Key32 k{};
    hkdf(ck_, ikm, &ck_, &k, nullptr);
    cipher_ = CipherState(k);
    secure_wipe(k.data(), k.size());
  }
  void mix_hash(ByteSpan data) { h_ = blake2s_parts({h_, data}); }
  // Used for the pre-shared key: one input changes the chaining key, the hash and the cipher key
  // together.
  void mix_key_and_hash(ByteSpan ikm) {
    Key32 th{}, k{};
    hkdf(ck_, ikm, &ck_, &th, &k);
    mix_hash(th);
    cipher_ = CipherState(k);
    secure_wipe(k.data(), k.size());
  }
  Result<Bytes> encrypt_and_hash(ByteSpan plaintext) {
    // The hash up to this point is the associated data, and the ciphertext joins it afterwards.
    // Before the first mix_key the cipher has no key, so the bytes pass through in clear but are
    // still hashed.
    auto ct = cipher_.encrypt_with_ad(h_, plaintext);
    if (ct) mix_hash(*ct);
    return ct;
  }
  Result<Bytes> decrypt_and_hash(ByteSpan ciphertext) {
    auto pt = cipher_.decrypt_with_ad(h_, ciphertext);
    // Mixes the ciphertext, not the plaintext, to match what encrypt_and_hash did on the other
    // side.
    if (pt) mix_hash(ciphertext);
    return pt;
  }
  bool has_key() const { return cipher_.has_key(); }
  void split(CipherState* c1, CipherState* c2) {
    Key32 k1{}, k2{};
    // The order of the two keys is fixed: the first is for messages from the initiator, the second
    // for those from the responder.
    hkdf(ck_, ByteSpan(), &k1, &k2, nullptr);
    *c1 = CipherState(k1);
    *c2 = CipherState(k2);
    secure_wipe(k1.data(), k1.size());
    secure_wipe(k2.data(), k2.size());
  }
  const Key32& h() const { return h_; }

 private:
  Key32 ck_{};
  Key32 h_{};
  CipherState cipher_;
};

}  // namespace

std::string protocol_name(Pattern pattern) {
  // The name seeds the hash, so both sides must use exactly the same string to understand each
  // other.
  switch (pattern) {
    case Pattern::kXX:
      return "Noise_XX_25519_ChaChaPoly_BLAKE2s";
    case Pattern::kIK:
      return "Noise_IK_25519_ChaChaPoly_BLAKE2s";
    case Pattern::kXXpsk3:
      return "Noise_XXpsk3_25519_ChaChaPoly_BLAKE2s";
  }
  return {};
}

Key32 blake2s(std::span<const std::uint8_t> data) { return blake2s_parts({data}); }

Key32 hmac_blake2s(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  // HMAC by hand: the framework fixes BLOCKLEN at 64 for BLAKE2s, and a key over a block is hashed.
  std::array<std::uint8_t, kBlockLen> block{};
  if (key.size() > kBlockLen) {
    Key32 hashed = blake2s(key);
    // Fills the first 32 bytes of the block; the rest stay zero, as they do for a short key.
    std::memcpy(block.data(), hashed.data(), hashed.size());
  } else if (!key.empty()) {
    std::memcpy(block.data(), key.data(), key.size());
  }
  std::array<std::uint8_t, kBlockLen> ipad{}, opad{};
  for (std::size_t i = 0; i < kBlockLen; ++i) {
    ipad[i] = block[i] ^ 0x36;
    opad[i] = block[i] ^ 0x5c;
  }
  // The inner hash covers the padded key and the data, the outer one the differently padded key
  // and the inner result.
  Key32 inner = blake2s_parts({ipad, data});
  Key32 out = blake2s_parts({opad, inner});
  secure_wipe(block.data(), block.size());
  secure_wipe(ipad.data(), ipad.size());
  secure_wipe(opad.data(), opad.size());
  secure_wipe(inner.data(), inner.size());
  return out;
}

KeyPair generate_keypair() {
  sodium_ready();
  KeyPair kp;
  // Any 32 random bytes will do as a private key, since X25519 clamps the scalar when it is used.
  randombytes_buf(kp.private_key.data(), kp.private_key.size());
  kp.public_key = public_key_of(kp.private_key);
  return kp;
}

Key32 public_key_of(const Key32& private_key) {
  sodium_ready();
  Key32 pub{};
  crypto_scalarmult_base(pub.data(), private_key.data());
  return pub;
}

// ---- CipherState ----

CipherState::~CipherState() { secure_wipe(key_.data(), key_.size()); }

// The source loses its key, so that two objects cannot encrypt under the same key and nonce. A
// moved-from cipher passes data through unencrypted and must not be used for messages.
CipherState::CipherState(CipherState&& other) noexcept
    : key_(other.key_), has_key_(other.has_key_), nonce_(other.nonce_) {
  secure_wipe(other.key_.data(), other.key_.size());
  other.has_key_ = false;
}

CipherState& CipherState::operator=(CipherState&& other) noexcept {
  // Without this test, assigning a cipher to itself would wipe its own key.
  if (this != &other) {
    key_ = other.key_;
    has_key_ = other.has_key_;
    nonce_ = other.nonce_;
    secure_wipe(other.key_.data(), other.key_.size());
    other.has_key_ = false;
  }
  return *this;
}

Result<Bytes> CipherState::encrypt_with_ad(std::span<const std::uint8_t> ad,
                                           std::span<const std::uint8_t> plaintext) {
  // Handshake parts written before any key is agreed go through unchanged, without a tag.
  if (!has_key_) return Bytes(plaintext.begin(), plaintext.end());
  if (nonce_ == kMaxNonce) return fail("nonce exhausted");
  sodium_ready();
  std::uint8_t n[crypto_aead_chacha20poly1305_IETF_NPUBBYTES];
  nonce_bytes(nonce_, n);
  // The output is the ciphertext followed by the tag, so it is kTagLen longer than the input.
  Bytes out(plaintext.size() + kTagLen);
  unsigned long long out_len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &out_len, plaintext.data(), plaintext.size(),
                                            ad.data(), ad.size(), nullptr, n, key_.data());
  out.resize(out_len);
  ++nonce_;
  return out;
}

Result<Bytes> CipherState::decrypt_with_ad(std::span<const std::uint8_t> ad,
                                           std::span<const std::uint8_t> ciphertext) {
  if (!has_key_) return Bytes(ciphertext.begin(), ciphertext.end());
  if (nonce_ == kMaxNonce) return fail("nonce exhausted");
  // Also keeps the subtraction that sizes the output from wrapping round.
  if (ciphertext.size() < kTagLen) return fail("message too short");
  sodium_ready();
  std::uint8_t n[crypto_aead_chacha20poly1305_IETF_NPUBBYTES];
  nonce_bytes(nonce_, n);
  Bytes out(ciphertext.size() - kTagLen);
  unsigned long long out_len = 0;
  // On failure the nonce stays where it was, so a frame that does not decrypt leaves the cipher
  // ready for the genuine one.
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &out_len, nullptr, ciphertext.data(),
                                                ciphertext.size(), ad.data(), ad.size(), n,
                                                key_.data()) != 0) {
    return fail("decryption failed");
  }
  out.resize(out_len);
  ++nonce_;
  return out;
}

// ---- TransportState ----

Result<Bytes> TransportState::write_message(std::span<const std::uint8_t> payload) {
  // The limit applies to the encrypted size, so the payload must leave room for the tag.
  if (payload.size() + kTagLen > kMaxMessage) return fail("message too long");
  return send_.encrypt_with_ad({}, payload);
}

Result<Bytes> TransportState::read_message(std::span<const std::uint8_t> message) {
  if (message.size() > kMaxMessage) return fail("message too long");
  if (message.size() < kTagLen) return fail("message too short");
  return receive_.decrypt_with_ad({}, message);
}

// ---- HandshakeState ----

struct HandshakeState::Impl {
  explicit Impl(const HandshakeConfig& c)
      : pattern(c.pattern), initiator(c.initiator), symmetric(protocol_name(c.pattern)),
        messages(patterns_of(c.pattern)) {}
  // The remote keys rs and re are public and need no wipe. into_transport gets here by resetting
  // impl_.
  ~Impl() {
    if (s) secure_wipe(s->private_key.data(), kKeyLen);
    if (e) secure_wipe(e->private_key.data(), kKeyLen);
    if (fixed_e) secure_wipe(fixed_e->data(), kKeyLen);
    if (psk) secure_wipe(psk->data(), kKeyLen);
  }

  Pattern pattern;
  bool initiator;
  SymmetricState symmetric;
  std::vector<MessagePattern> messages;
  // Index of the message to be written or read next; it equals messages.size() when the handshake
  // is finished.
  std::size_t next = 0;
  // Once set, both write_message and read_message refuse to go on.
  bool broken = false;
  std::optional<KeyPair> s;
  std::optional<KeyPair> e;
  // Set at creation for IK's initiator, otherwise filled in when the other side's static key is
  // read.
  std::optional<Key32> rs;
  std::optional<Key32> re;
  std::optional<Key32> psk;
  // Takes the place of the random ephemeral key, which makes the written messages repeatable for
  // the same inputs.
  std::optional<Key32> fixed_e;

  bool psk_mode() const { return pattern == Pattern::kXXpsk3; }
  // With next at 1 the left side is false, which matches the responder: the second message is the
  // responder's.
  bool my_turn() const { return (next % 2 == 0) == initiator; }

  Status mix_dh(const Key32& priv, const std::optional<Key32>& pub) {
    if (!pub) return fail("missing remote static key");
    QUARN_TRY(auto&& shared, dh(priv, *pub));
    symmetric.mix_key(shared);
    secure_wipe(shared.data(), kKeyLen);
    return {};
  }

  // The DH of a two-letter token, seen from this side: es is (initiator e, responder s).
  Status mix_token(Token t) {
    switch (t) {
      case Token::kEE:
        return mix_dh(e->private_key, re);
      case Token::kSS:
        return mix_dh(s->private_key, rs);
      case Token::kES:
        return initiator ? mix_dh(e->private_key, rs) : mix_dh(s->private_key, re);
      case Token::kSE:
        return initiator ? mix_dh(s->private_key, re) : mix_dh(e->private_key, rs);
      default:
        return {};
    }
  }
};

HandshakeState::HandshakeState(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HandshakeState::HandshakeState(HandshakeState&&) noexcept = default;
HandshakeState& HandshakeState::operator=(HandshakeState&&) noexcept = default;
HandshakeState::~HandshakeState() = default;

Result<HandshakeState> HandshakeState::create(const HandshakeConfig& config) {
  sodium_ready();
  // These checks cover the keys that the rest of the handshake dereferences without asking.
  if (!config.local_static) return fail("missing local static key");
  if (config.pattern == Pattern::kIK && config.initiator && !config.remote_static) {
    return fail("missing remote static key");
  }
  if (config.pattern == Pattern::kXXpsk3 && !config.psk) return fail("missing pre-shared key");
  if (config.prologue.size() > kMaxMessage) return fail("prologue too long");

  auto impl = std::make_unique<Impl>(config);
  impl->s = KeyPair{*config.local_static, public_key_of(*config.local_static)};
  impl->fixed_e = config.ephemeral;
  impl->psk = config.psk;
  // Only IK's initiator knows the other side in advance; a key given to any other role is ignored.
  if (config.pattern == Pattern::kIK && config.initiator) impl->rs = config.remote_static;

  // The prologue is hashed but not sent. If the two sides' prologues differ, the first encrypted
  // part fails to decrypt.
  impl->symmetric.mix_hash(config.prologue);
  if (config.pattern == Pattern::kIK) {
    // Pre-message "<- s": the responder's static key.
    impl->symmetric.mix_hash(config.initiator ? *impl->rs : impl->s->public_key);
  }
  return HandshakeState(std::move(impl));
}

// A moved-from state (impl_ gone) reads as finished and knows nothing.
bool HandshakeState::is_initiator() const { return impl_ && impl_->initiator; }
bool HandshakeState::is_finished() const { return !impl_ || impl_->next >= impl_->messages.size(); }
bool HandshakeState::is_my_turn() const { return !is_finished() && impl_->my_turn(); }
std::optional<Key32> HandshakeState::remote_static() const {
  return impl_ ? impl_->rs : std::nullopt;
}
Key32 HandshakeState::handshake_hash() const { return impl_ ? impl_->symmetric.h() : Key32{}; }

// Appends the output of each token, then the payload. XX's first message has no key yet, so with
// an empty payload it is just the 32 bytes of the ephemeral key.
Result<Bytes> HandshakeState::write_message(std::span<const std::uint8_t> payload) {
  if (is_finished()) return fail("handshake finished");
  Impl& st = *impl_;
  if (st.broken) return fail("handshake failed");
  if (!st.my_turn()) return fail("not my turn");
  Bytes out;
  auto append = [&out](std::span<const std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); };
  // A failure part-way leaves the hash mixed with half a message: the state cannot go on.
  auto give_up = [&st](Error e) -> Result<Bytes> {
    st.broken = true;
    return e;
  };
  for (Token t : st.messages[st.next].tokens) {
    switch (t) {
      case Token::kE: {
        if (st.fixed_e) {
          st.e = KeyPair{*st.fixed_e, public_key_of(*st.fixed_e)};
        } else {
          st.e = generate_keypair();
        }
        append(st.e->public_key);
        st.symmetric.mix_hash(st.e->public_key);
        // With a pre-shared key the ephemeral key also goes into the cipher key, so that
        // encryption differs from one handshake to the next even before the first DH.
        if (st.psk_mode()) st.symmetric.mix_key(st.e->public_key);
        break;
      }
      case Token::kS: {
        // In all three patterns a DH token comes before this one, so the static key goes out
        // encrypted.
        auto ct = st.symmetric.encrypt_and_hash(st.s->public_key);
        if (!ct) return give_up(std::move(ct).take_error());
        append(*ct);
        break;
      }
      case Token::kPsk:
        st.symmetric.mix_key_and_hash(*st.psk);
        break;
      default:
        if (auto s = st.mix_token(t); !s) return give_up(std::move(s).take_error());
    }
  }
  // Done even for an empty payload: the tag alone lets the reader check everything mixed so far.
  auto ct = st.symmetric.encrypt_and_hash(payload);
  if (!ct) return give_up(std::move(ct).take_error());
  append(*ct);
  if (out.size() > kMaxMessage) return give_up(fail("message too long"));
  ++st.next;
  return out;
}

Result<Bytes> HandshakeState::read_message(std::span<const std::uint8_t> message) {
  if (is_finished()) return fail("handshake finished");
  Impl& st = *impl_;
  if (st.broken) return fail("handshake failed");
  if (st.my_turn()) return fail("not my turn");
  if (message.size() > kMaxMessage) return fail("message too long");
  // The checks above leave the state untouched, so a call out of turn does no harm. Failures from
  // here on end the handshake.
  auto give_up = [&st](Error e) -> Result<Bytes> {
    st.broken = true;
    return e;
  };
  std::span<const std::uint8_t> rest = message;
  // The caller must have checked that n bytes are left.
  auto take = [&rest](std::size_t n) {
    auto head = rest.first(n);
    rest = rest.subspan(n);
    return head;
  };
  for (Token t : st.messages[st.next].tokens) {
    switch (t) {
      case Token::kE: {
        if (rest.size() < kKeyLen) return give_up(fail("message too short"));
        Key32 re{};
        auto b = take(kKeyLen);
        std::copy(b.begin(), b.end(), re.begin());
        st.re = re;
        st.symmetric.mix_hash(re);
        if (st.psk_mode()) st.symmetric.mix_key(re);
        break;
      }
      case Token::kS: {
        // Once a key is set, the static key arrives with its tag.
        std::size_t len = kKeyLen + (st.symmetric.has_key() ? kTagLen : 0);
        if (rest.size() < len) return give_up(fail("message too short"));
        auto pt = st.symmetric.decrypt_and_hash(take(len));
        if (!pt) return give_up(std::move(pt).take_error());
        Key32 rs{};
        std::copy(pt->begin(), pt->end(), rs.begin());
        // Recorded before the payload is checked, so remote_static() should be relied on only
        // after the whole read has succeeded.
        st.rs = rs;
        break;
      }
      case Token::kPsk:
        st.symmetric.mix_key_and_hash(*st.psk);
        break;
      default:
        if (auto s = st.mix_token(t); !s) return give_up(std::move(s).take_error());
    }
  }
  // What the tokens did not consume is the payload, so no length field is needed.
  if (st.symmetric.has_key() && rest.size() < kTagLen) return give_up(fail("message too short"));
  auto payload = st.symmetric.decrypt_and_hash(rest);
  if (!payload) return give_up(std::move(payload).take_error());
  ++st.next;
  return payload;
}

Result<TransportState> HandshakeState::into_transport() && {
  // A broken handshake stops here too, because next no longer advances.
  if (!is_finished()) return fail("handshake not finished");
  CipherState c1, c2;
  impl_->symmetric.split(&c1, &c2);
  // Copied out before the reset below destroys the symmetric state.
  Key32 hash = impl_->symmetric.h();
  bool initiator = impl_->initiator;
  impl_.reset();
  if (initiator) return TransportState(std::move(c1), std::move(c2), hash, true);
  // The responder swaps the pair, so that each side's sending cipher is the other's receiving one.
  return TransportState(std::move(c2), std::move(c1), hash, false);
}

}  // namespace quarn::vault::noise
