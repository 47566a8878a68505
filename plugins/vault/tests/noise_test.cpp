/*
 * Tests the Noise handshake and transport by driving both ends in one process, each side's output
 * handed straight to the other. Fixed keys from a JSON vector file pin the exact bytes on the
 * wire, while freshly generated keys serve the tests of tampering, turns, limits and counters. A
 * handshake strictly alternates, initiator first, and once finished it is moved into a transport
 * state with separate sending and receiving directions.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <fstream>
#include <sstream>

#include "quarn/base/crypto.h"
#include "quarn/base/json.h"
#include "quarn/vault/noise.h"
#include "quarn/testing/matchers.h"

namespace quarn::vault::noise {
namespace {

using quarn::testing::IsOk;

Bytes hex(std::string_view text) {
  auto b = hex_decode(text);
  EXPECT_THAT(b, IsOk()) << text;
  // Bad hex is already recorded as a test failure above; the empty result lets the caller carry on
  // without reading a failed value.
  return b.ok() ? *b : Bytes{};
}

Key32 key(std::string_view text) {
  Bytes b = hex(text);
  Key32 k{};
  EXPECT_EQ(b.size(), k.size());
  // The copy is bounded by the shorter length, so text of the wrong size fails the check above but
  // cannot overrun the key; missing bytes stay zero.
  std::copy_n(b.begin(), std::min(b.size(), k.size()), k.begin());
  return k;
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

Json load_vectors() {
  // The path is built from the source directory, so the test does not depend on its working
  // directory. A file that fails to open is not reported here: it gives empty text to the parser.
  std::ifstream in(std::string(QUARN_SOURCE_DIR) + "/plugins/vault/tests/data/noise-cacophony.json");
  std::stringstream ss;
  ss << in.rdbuf();
  auto parsed = parse_json(ss.str());
  EXPECT_THAT(parsed, IsOk());
  return parsed.ok() ? *parsed : Json();
}

// Gives nullopt for a protocol outside the three patterns, which is how the vector test skips the
// file's other entries.
std::optional<Pattern> pattern_named(const std::string& name) {
  for (auto p : {Pattern::kXX, Pattern::kIK, Pattern::kXXpsk3}) {
    if (protocol_name(p) == name) return p;
  }
  return std::nullopt;
}

// Builds one side's configuration from the vector fields with its prefix. The fixed ephemeral key
// is what makes the ciphertexts reproducible. The remote static key and psk are set only where the
// vector has them, and just the first psk is taken.
HandshakeConfig side_config(const Json& v, Pattern p, bool initiator) {
  const std::string who = initiator ? "init_" : "resp_";
  HandshakeConfig c;
  c.pattern = p;
  c.initiator = initiator;
  c.prologue = hex(v.at(who + "prologue").get<std::string>());
  c.local_static = key(v.at(who + "static").get<std::string>());
  c.ephemeral = key(v.at(who + "ephemeral").get<std::string>());
  if (v.contains(who + "remote_static")) c.remote_static = key(v.at(who + "remote_static").get<std::string>());
  if (v.contains(who + "psks")) c.psk = key(v.at(who + "psks").at(0).get<std::string>());
  return c;
}

TEST(Noise, Blake2sAndHmacKnownAnswers) {
  // BLAKE2s-256 of "abc" (RFC 7693 appendix B).
  EXPECT_EQ(hex_encode(blake2s(bytes_of("abc"))),
            "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // HMAC against an independent HMAC construction over the same digest, keys below and above a block.
  for (std::size_t key_len : {0u, 32u, 64u, 65u, 100u}) {
    Bytes k(key_len, 0x0b);
    Bytes data = bytes_of("Hi There");
    Key32 ours = hmac_blake2s(k, data);
    unsigned char theirs[64];
    std::size_t len = 0;
    ASSERT_NE(EVP_Q_mac(nullptr, "HMAC", nullptr, "BLAKE2S-256", nullptr, k.data(), k.size(), data.data(),
                        data.size(), theirs, sizeof theirs, &len),
              nullptr);
    ASSERT_EQ(len, 32u);
    EXPECT_EQ(hex_encode(ours), hex_encode(std::span<const std::uint8_t>(theirs, len))) << key_len;
  }
}

TEST(Noise, CacophonyVectorsOfTheThreeProtocols) {
  Json all = load_vectors();
  int seen = 0;
  for (const auto& v : all.at("vectors")) {
    auto p = pattern_named(v.at("protocol_name").get<std::string>());
    if (!p) continue;
    ++seen;
    SCOPED_TRACE(v.at("protocol_name").get<std::string>());
    auto init = HandshakeState::create(side_config(v, *p, true));
    auto resp = HandshakeState::create(side_config(v, *p, false));
    ASSERT_THAT(init, IsOk());
    ASSERT_THAT(resp, IsOk());

    const auto& messages = v.at("messages");
    // Declared outside the loop because the transport messages continue the same numbering. XX has
    // three handshake messages, so its first transport message is number 3 and comes from the
    // responder; IK has two, so there the initiator goes on.
    std::size_t i = 0;
    for (; !init->is_finished(); ++i) {
      ASSERT_LT(i, messages.size());
      bool from_init = i % 2 == 0;
      HandshakeState& w = from_init ? *init : *resp;
      HandshakeState& r = from_init ? *resp : *init;
      EXPECT_TRUE(w.is_my_turn());
      EXPECT_FALSE(r.is_my_turn());
      Bytes payload = hex(messages[i].at("payload").get<std::string>());
      auto ct = w.write_message(payload);
      ASSERT_THAT(ct, IsOk());
      EXPECT_EQ(hex_encode(*ct), messages[i].at("ciphertext").get<std::string>()) << "message " << i;
      auto pt = r.read_message(*ct);
      ASSERT_THAT(pt, IsOk());
      EXPECT_EQ(*pt, payload);
    }
    // The loop watches only the initiator; the responder must have finished within the same number
    // of messages.
    ASSERT_TRUE(resp->is_finished());
    EXPECT_EQ(hex_encode(init->handshake_hash()), v.at("handshake_hash").get<std::string>());
    EXPECT_EQ(hex_encode(resp->handshake_hash()), v.at("handshake_hash").get<std::string>());
    ASSERT_TRUE(init->remote_static());
    ASSERT_TRUE(resp->remote_static());
    // Each side must have learned the other's static key, whether received in the handshake or
    // known beforehand. The vectors hold private keys, so the public half is derived for the
    // comparison.
    EXPECT_EQ(*init->remote_static(), public_key_of(key(v.at("resp_static").get<std::string>())));
    EXPECT_EQ(*resp->remote_static(), public_key_of(key(v.at("init_static").get<std::string>())));

    // The conversion consumes the handshake state, so the checks on init and resp have to come
    // before it.
    auto ti = std::move(*init).into_transport();
    auto tr = std::move(*resp).into_transport();
    ASSERT_TRUE(ti.ok() && tr.ok());
    EXPECT_EQ(hex_encode(ti->handshake_hash()), v.at("handshake_hash").get<std::string>());
    int transport_messages = 0;
    for (; i < messages.size(); ++i, ++transport_messages) {
      bool from_init = i % 2 == 0;
      TransportState& w = from_init ? *ti : *tr;
      TransportState& r = from_init ? *tr : *ti;
      Bytes payload = hex(messages[i].at("payload").get<std::string>());
      auto ct = w.write_message(payload);
      ASSERT_THAT(ct, IsOk());
      EXPECT_EQ(hex_encode(*ct), messages[i].at("ciphertext").get<std::string>()) << "message " << i;
      auto pt = r.read_message(*ct);
      ASSERT_THAT(pt, IsOk());
      EXPECT_EQ(*pt, payload);
    }
    // Both directions are covered by the transport messages of each vector.
    EXPECT_GE(transport_messages, 3);
  }
  // Without this count, a protocol absent from the file or a changed name would be skipped
  // silently and the test would still pass.
  EXPECT_EQ(seen, 3);
}

// A handshake between fresh keys, stepped until one side fails or both finish.
struct Pair {
  HandshakeConfig init, resp;
};

// Both sides share the prologue, and no ephemeral key is fixed. IK needs the responder's public
// key in advance, because its first message is already encrypted to it; XXpsk3 needs the same
// secret on both sides, here 64 hex digits for 32 bytes of 0x77.
Pair fresh_pair(Pattern p) {
  KeyPair a = generate_keypair(), b = generate_keypair();
  Pair pair;
  pair.init = {p, true, bytes_of("quarn-vault-sync-1"), a.private_key, std::nullopt, std::nullopt, std::nullopt};
  pair.resp = {p, false, bytes_of("quarn-vault-sync-1"), b.private_key, std::nullopt, std::nullopt, std::nullopt};
  if (p == Pattern::kIK) pair.init.remote_static = b.public_key;
  if (p == Pattern::kXXpsk3) pair.init.psk = pair.resp.psk = key(std::string(64, '7'));
  return pair;
}

// Runs the handshake; `tamper` may change message i before it is read. Gives the first read error.
std::optional<std::string> run(const Pair& pair, std::function<void(std::size_t, Bytes&)> tamper = {}) {
  auto init = HandshakeState::create(pair.init);
  auto resp = HandshakeState::create(pair.resp);
  if (!init || !resp) return "create failed";
  // Goes on until both sides are finished, since the writer of the last message finishes before
  // its reader has processed it.
  for (std::size_t i = 0; !init->is_finished() || !resp->is_finished(); ++i) {
    HandshakeState& w = i % 2 == 0 ? *init : *resp;
    HandshakeState& r = i % 2 == 0 ? *resp : *init;
    // With empty payloads the messages hold only keys and tags, which gives them the fixed lengths
    // the truncation cases rely on.
    auto m = w.write_message({});
    if (!m) return "write: " + m.error();
    if (tamper) tamper(i, *m);
    auto got = r.read_message(*m);
    if (!got) return got.error();
  }
  auto ti = std::move(*init).into_transport();
  auto tr = std::move(*resp).into_transport();
  // Equal hashes show that both sides processed the same transcript.
  if (ti->handshake_hash() != tr->handshake_hash()) return "hashes differ";
  return std::nullopt;
}

TEST(Noise, FreshHandshakesCompleteForEveryPattern) {
  for (auto p : {Pattern::kXX, Pattern::kIK, Pattern::kXXpsk3}) {
    EXPECT_EQ(run(fresh_pair(p)), std::nullopt) << protocol_name(p);
  }
}

TEST(Noise, TamperedHandshakesAreRefused) {
  struct Case {
    const char* name;
    Pattern pattern;
    std::function<void(Pair&)> setup;
    std::function<void(std::size_t, Bytes&)> tamper;
    std::string error;
  };
  // With empty payloads, XX message 1 is a bare 32-byte key, so 31 bytes is one short. IK message
  // 1 and XX message 2 are 32 + 48 + 16 = 96 bytes: ephemeral key, encrypted static key with its
  // tag, payload tag. Hence 95 is one short, and 32 + 47 ends inside the encrypted static key,
  // where byte 40 also lies. A wrong prologue surfaces at the first decryption: message 2 in XX,
  // message 1 in IK.
  std::vector<Case> cases = {
      {"flipped byte in XX message 2", Pattern::kXX, {}, [](std::size_t i, Bytes& m) { if (i == 1) m[40] ^= 1; },
       "decryption failed"},
      {"flipped tag byte in IK message 1", Pattern::kIK, {}, [](std::size_t i, Bytes& m) { if (i == 0) m.back() ^= 0x80; },
       "decryption failed"},
      {"wrong psk", Pattern::kXXpsk3, [](Pair& p) { p.resp.psk->at(0) ^= 1; }, {}, "decryption failed"},
      {"wrong prologue XX", Pattern::kXX, [](Pair& p) { p.resp.prologue = bytes_of("quarn-vault-sync-2"); }, {},
       "decryption failed"},
      {"wrong prologue IK", Pattern::kIK, [](Pair& p) { p.resp.prologue.push_back(0); }, {}, "decryption failed"},
      {"IK to the wrong responder", Pattern::kIK, [](Pair& p) { p.init.remote_static = generate_keypair().public_key; },
       {}, "decryption failed"},
      {"short XX message 1", Pattern::kXX, {}, [](std::size_t i, Bytes& m) { if (i == 0) m.resize(31); },
       "message too short"},
      {"short IK message 1", Pattern::kIK, {}, [](std::size_t i, Bytes& m) { if (i == 0) m.resize(95); },
       "message too short"},
      {"short XX message 2", Pattern::kXX, {}, [](std::size_t i, Bytes& m) { if (i == 1) m.resize(32 + 47); },
       "message too short"},
      {"oversized message", Pattern::kXX, {}, [](std::size_t i, Bytes& m) { if (i == 0) m.resize(kMaxMessage + 1); },
       "message too long"},
  };
  for (auto& c : cases) {
    // New keys for each case, so a change made by one setup cannot reach the next.
    Pair pair = fresh_pair(c.pattern);
    if (c.setup) c.setup(pair);
    EXPECT_EQ(run(pair, c.tamper), c.error) << c.name;
  }
}

TEST(Noise, FailedReadBreaksTheHandshake) {
  Pair pair = fresh_pair(Pattern::kXX);
  auto init = HandshakeState::create(pair.init);
  auto resp = HandshakeState::create(pair.resp);
  auto m1 = init->write_message({});
  ASSERT_THAT(m1, IsOk());
  ASSERT_THAT(resp->read_message(*m1), IsOk());
  auto m2 = resp->write_message({});
  Bytes bad = *m2;
  // Byte 50 lies in the encrypted static key (bytes 32 to 79), so the read fails after the
  // ephemeral key before it has been processed.
  bad[50] ^= 1;
  EXPECT_EQ(init->read_message(bad).error(), "decryption failed");
  // The hash already took the bad bytes in: even the genuine message cannot be read now.
  EXPECT_THAT(init->read_message(*m2), ::testing::Not(IsOk()));
}

TEST(Noise, TurnsAndConfigurationErrors) {
  Pair pair = fresh_pair(Pattern::kXX);
  auto init = HandshakeState::create(pair.init);
  auto resp = HandshakeState::create(pair.resp);
  EXPECT_EQ(resp->write_message({}).error(), "not my turn");
  // 32 bytes is a valid length for XX message 1, so the refusal can only come from the turn, not
  // from the size.
  EXPECT_EQ(init->read_message(Bytes(32)).error(), "not my turn");
  EXPECT_EQ(std::move(*resp).into_transport().error(), "handshake not finished");

  HandshakeConfig c = pair.init;
  c.local_static.reset();
  EXPECT_EQ(HandshakeState::create(c).error(), "missing local static key");
  c = fresh_pair(Pattern::kIK).init;
  c.remote_static.reset();
  EXPECT_EQ(HandshakeState::create(c).error(), "missing remote static key");
  // The psk is first used in message 3, yet its absence must be reported on creation, before
  // anything is sent.
  c = fresh_pair(Pattern::kXXpsk3).resp;
  c.psk.reset();
  EXPECT_EQ(HandshakeState::create(c).error(), "missing pre-shared key");
}

TEST(Noise, HandshakePayloadLimit) {
  Pair pair = fresh_pair(Pattern::kXX);
  auto init = HandshakeState::create(pair.init);
  // Message 1 of XX is 32 bytes of key plus the clear payload.
  EXPECT_THAT(init->write_message(Bytes(kMaxMessage - 32)), IsOk());
  // The first state has written its message and is no longer on turn, so the oversized payload,
  // one byte more than fits, needs a new one.
  auto again = HandshakeState::create(pair.init);
  EXPECT_EQ(again->write_message(Bytes(kMaxMessage - 31)).error(), "message too long");
}

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Pair pair = fresh_pair(Pattern::kIK);
    auto init = HandshakeState::create(pair.init);
    auto resp = HandshakeState::create(pair.resp);
    // IK completes in two messages, one each way; both must be read before either side can become
    // a transport. a_ is the initiator, b_ the responder.
    ASSERT_THAT(resp->read_message(*init->write_message({})), IsOk());
    ASSERT_THAT(init->read_message(*resp->write_message({})), IsOk());
    a_.emplace(std::move(*init).into_transport().value());
    b_.emplace(std::move(*resp).into_transport().value());
  }
  std::optional<TransportState> a_, b_;
};

TEST_F(TransportTest, BothDirectionsAndLimits) {
  // Encryption adds a tag of kTagLen bytes, so this is the largest plaintext whose ciphertext
  // still fits in kMaxMessage.
  auto big = a_->write_message(Bytes(kMaxMessage - kTagLen, 0x42));
  ASSERT_THAT(big, IsOk());
  EXPECT_EQ(big->size(), kMaxMessage);
  EXPECT_EQ(a_->write_message(Bytes(kMaxMessage - kTagLen + 1)).error(), "message too long");
  EXPECT_EQ(b_->read_message(*big)->size(), kMaxMessage - kTagLen);

  auto back = b_->write_message(bytes_of("pong"));
  EXPECT_EQ(a_->read_message(*back).value(), bytes_of("pong"));
  EXPECT_EQ(a_->read_message(Bytes(kMaxMessage + 1)).error(), "message too long");
  // Even an empty plaintext carries a 16-byte tag, so 15 bytes cannot be a frame.
  EXPECT_EQ(a_->read_message(Bytes(15)).error(), "message too short");
}

TEST_F(TransportTest, ReplayedReorderedAndDamagedFramesFailWithoutMovingTheCounter) {
  // The two frames are sealed with counters 0 and 1. The reader expects 0, so m1 and the damaged
  // m0 both fail and leave it at 0; the genuine m0 then succeeds and moves it to 1, where the
  // replay fails and m1 is accepted.
  auto m0 = a_->write_message(bytes_of("zero"));
  auto m1 = a_->write_message(bytes_of("one"));
  EXPECT_EQ(b_->read_message(*m1).error(), "decryption failed");  // out of order
  Bytes damaged = *m0;
  damaged[0] ^= 1;
  EXPECT_EQ(b_->read_message(damaged).error(), "decryption failed");
  EXPECT_EQ(b_->read_message(*m0).value(), bytes_of("zero"));
  EXPECT_EQ(b_->read_message(*m0).error(), "decryption failed");  // replay
  EXPECT_EQ(b_->read_message(*m1).value(), bytes_of("one"));
}

TEST_F(TransportTest, ExhaustedNonceRefusesToEncrypt) {
  // Sets the counter to 2^64 - 2, the last value usable for a message. The write after it would
  // need 2^64 - 1, which Noise reserves, and must fail rather than wrap to 0 and reuse a nonce
  // under the same key.
  a_->sending().set_nonce(~std::uint64_t{0} - 1);
  EXPECT_THAT(a_->write_message(bytes_of("last")), IsOk());
  EXPECT_EQ(a_->write_message(bytes_of("one more")).error(), "nonce exhausted");
}

}  // namespace
}  // namespace quarn::vault::noise
