/*
 * Drives vault sessions from their first frame to their end: syncs between known devices, pairings
 * with a joining one, and the refusals on either side. Opening frames go onto a Wire between two
 * Sessions, and the tests compare the errors, events, frame sizes and record files left after it
 * has run. A sync goes from offer through nonce and attempts to transport, or falls back to a
 * plain XX handshake. The NegotiationTest cases feed single frames by hand to look at the states
 * in between. The last tests cover how session ids are drawn and what a blank session answers.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>

#include "quarn/base/crypto.h"
#include "quarn/vault/framing.h"
#include "quarn/vault/messages.h"
#include "quarn/vault/records.h"
#include "quarn/vault/session.h"
#include "quarn/testing/files.h"
#include "quarn/testing/matchers.h"
#include "quarn/testing/scripted_file_ops.h"
#include "quarn/testing/temp_dir.h"
#include "support/vault_fixture.h"

namespace quarn::vault {
namespace {

using quarn::testing::IsOk;

using testing::Device;
using testing::KeychainOff;
using testing::make_device;
using testing::sizes_text;
using quarn::testing::TempDir;
using testing::Wire;

constexpr const char* kVault = "vault-1";

// A 32-byte key followed by the offer's payload.
Bytes offer_frame() {
  Bytes offer(kOfferSize, 7);
  // The tag is laid over the end of the frame, and the 7s left in front of it serve as the key.
  std::copy(kSync2Tag.begin(), kSync2Tag.end(), offer.end() - static_cast<std::ptrdiff_t>(kSync2Tag.size()));
  return offer;
}

SessionEvent synced(std::uint64_t received, std::uint64_t sent) {
  return SessionEvent{SessionEvent::Synced{received, sent}};
}

// A device that only speaks plain XX: its session starts Handshaking without the offer.
Session plain_xx_initiator(const Device& d) {
  // Built by hand because start_session would open with the offer. The account folder and the
  // private link key are filled in here for the same reason.
  Session s;
  s.account_dir = d.dir;
  s.link_private.assign(d.link.private_key.begin(), d.link.private_key.end());
  noise::HandshakeConfig config;
  config.pattern = noise::Pattern::kXX;
  config.initiator = true;
  // Noise mixes the prologue into the handshake hash, so both sides need the same bytes or the
  // first encrypted part will not open.
  config.prologue = Bytes(kSyncPrologue.begin(), kSyncPrologue.end());
  config.local_static = d.link.private_key;
  s.state = SessionState::Handshaking{noise::HandshakeState::create(config).value()};
  return s;
}

// Two devices of one vault (A wrote the genesis key record listing both) and J, a device that may join.
struct Vault {
  Device a, b, j;
  Json genesis;
};

Vault make_vault(const std::filesystem::path& base) {
  Vault v;
  v.a = make_device(base, "dev-a");
  v.b = make_device(base, "dev-b");
  v.j = make_device(base, "dev-j");
  // The genesis is dev-a.1 and stands in both logs. A adds its own 2 and 3, B its own 1 and 2, so
  // each lacks two records of the other. J gets no identity, peers or records here, which leaves
  // it free to join.
  v.genesis = testing::key_record(v.a, kVault, 1, {{v.a.id, &v.a.sign}, {v.b.id, &v.b.sign}});
  for (const Device* d : {&v.a, &v.b}) d->write_identity(kVault, "dev-a.1");
  v.a.write_peers({&v.b});
  v.b.write_peers({&v.a});
  v.a.write_records({v.genesis, testing::ops_record(v.a, kVault, 2, "a2"), testing::ops_record(v.a, kVault, 3, "a3")});
  v.b.write_records({v.genesis, testing::ops_record(v.b, kVault, 1, "b1"), testing::ops_record(v.b, kVault, 2, "b2")});
  return v;
}

Session started(const Device& d, SessionMode mode, bool initiator, std::optional<noise::Key32> key, bool fallback,
                std::vector<Bytes>* first = nullptr) {
  auto s = start_session(d.dir, mode, initiator, key, fallback, testing::device_deps());
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function must return a
  // Session. On failure the caller gets a blank one and `first` stays as it was.
  EXPECT_THAT(s, IsOk());
  if (!s) return Session{};
  if (first) *first = s->frames;
  return std::move(s->session);
}

// How side A opens an exchange: a sync with the offer (B is a sync responder), a sync with a bare XX
// message 1, or a pairing (A is J joining, B is dev-a accepting).
enum class Opening { kOffer, kPlainXx, kPairing };

// Both sessions of one exchange with the wire between them; not movable, the wire points at them.
struct Exchange {
  Exchange(Session first, Session second) : a(std::move(first)), b(std::move(second)) {}
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  Session a, b;
  // Built from a and b, so it has to stay declared after them.
  Wire wire{a, b};
};

// Opens the exchange and runs it until it stops. `fallback` is the sync responder's; `code` is the
// acceptor's pairing key (the joiner's is fixed), none: the joiner's.
std::unique_ptr<Exchange> run_exchange(const Vault& v, Opening opening, bool fallback = true,
                                       std::optional<noise::Key32> code = std::nullopt) {
  std::vector<Bytes> first;
  std::unique_ptr<Exchange> ex;
  switch (opening) {
    case Opening::kOffer:
      ex = std::make_unique<Exchange>(started(v.a, SessionMode::kSync, true, std::nullopt, true, &first),
                                      started(v.b, SessionMode::kSync, false, std::nullopt, fallback));
      break;
    case Opening::kPlainXx: {
      Session a = plain_xx_initiator(v.a);
      StepOutput opening_step;
      // Message 1 has to be taken from the session before it moves into the Exchange.
      EXPECT_THAT(handshake_step(a, opening_step), IsOk());
      first = std::move(opening_step.out);
      ex = std::make_unique<Exchange>(std::move(a), started(v.b, SessionMode::kSync, false, std::nullopt, fallback));
      break;
    }
    case Opening::kPairing: {
      noise::Key32 psk{};
      // The joiner's key is 32 bytes of 0x5a, and the acceptor gets the same one unless `code`
      // holds another. The `fallback` argument plays no part in a pairing.
      psk.fill(0x5a);
      ex = std::make_unique<Exchange>(started(v.j, SessionMode::kPairJoiner, true, psk, false, &first),
                                      started(v.a, SessionMode::kPairAcceptor, false, code.value_or(psk), false));
      break;
    }
  }
  // The opening frames were made before the wire existed, so they are handed to it as sent by A;
  // without them neither side would have anything to answer.
  ex->wire.sent_by_a(first);
  ex->wire.run();
  return ex;
}

class SyncTest : public ::testing::Test {
 protected:
  // The fixture's members, keychain_off_ among them, are constructed before SetUp runs, so they
  // are in place by the time the devices are made.
  void SetUp() override {
    Vault v = make_vault(tmp_.path());
    a_ = v.a;
    b_ = v.b;
    j_ = v.j;
    genesis_ = v.genesis;
  }

  Session start(const Device& d, bool initiator, bool fallback, std::vector<Bytes>* first = nullptr) {
    return started(d, SessionMode::kSync, initiator, std::nullopt, fallback, first);
  }

  void expect_converged() {
    // Each side starts with three records and shares the genesis with the other, so a complete
    // sync leaves 3 + 3 - 1 = 5 on both.
    EXPECT_EQ(a_.record_lines(), b_.record_lines());
    EXPECT_EQ(a_.record_lines().size(), 5u);
  }

  TempDir tmp_;
  KeychainOff keychain_off_;
  Device a_, b_, j_;
  Json genesis_;
};

// The size of a message once the handshake is over: its compact text, one more byte and the
// 16-byte authentication tag.
std::size_t transport_size(const Json& message) { return to_compact_json(message).size() + 1 + noise::kTagLen; }

TEST_F(SyncTest, KnownPeerExchangeOverIkAttempts) {
  std::vector<Bytes> first;
  Session a = start(a_, true, true, &first);
  Session b = start(b_, false, true);
  // The initiator has already made its offer, while the responder has nothing to say until the
  // first frame arrives.
  EXPECT_TRUE(a.state.is<SessionState::Offered>());
  EXPECT_TRUE(b.state.is<SessionState::Waiting>());
  Wire wire(a, b);
  wire.sent_by_a(first);
  wire.run();
  ASSERT_EQ(wire.a.error, "");
  ASSERT_EQ(wire.b.error, "");

  // A knows nothing of dev-b yet. B holds the genesis, which counts as dev-a at 1, besides its own
  // two records. From these two maps each side works out what the other lacks.
  Json seen_a = {{"seen", {{"dev-a", 3}}}, {"t", "seen"}, {"vault", kVault}};
  Json seen_b = {{"seen", {{"dev-a", 1}, {"dev-b", 2}}}, {"t", "seen"}, {"vault", kVault}};
  auto records_size = [&](const Device& d, std::vector<std::uint64_t> seqs) {
    Json list = Json::array();
    // The bodies repeat those that make_vault wrote, "a2" or "b1" for example, so that the rebuilt
    // records match the sent ones.
    for (auto s : seqs) list.push_back(testing::ops_record(d, kVault, s, d.id == "dev-a" ? "a" + std::to_string(s)
                                                                                             : "b" + std::to_string(s)));
    // Signatures are deterministic, so the same records come out byte for byte.
    return transport_size(Json{{"records", list}, {"t", "records"}});
  };
  std::size_t done = transport_size(Json{{"t", "done"}});
  // A's 50 bytes are the offer. Its 96 are one IK message 1, as it has one peer: a 32-byte key,
  // the static key sealed to 48, and the 16-byte tag of an empty payload. B answers with a 32-byte
  // nonce and then IK message 2, a key and a tag, which makes 48.
  std::vector<std::size_t> want_a = {50, 96, transport_size(seen_a), records_size(a_, {2, 3}), done};
  std::vector<std::size_t> want_b = {32, 48, transport_size(seen_b), records_size(b_, {1, 2}), done};
  EXPECT_EQ(sizes_text(wire.a.sizes), sizes_text(want_a));
  EXPECT_EQ(sizes_text(wire.b.sizes), sizes_text(want_b));
  EXPECT_TRUE(wire.a.done);
  EXPECT_TRUE(wire.b.done);
  EXPECT_EQ(wire.a.events, std::vector<SessionEvent>{synced(2, 2)});
  EXPECT_EQ(wire.b.events, std::vector<SessionEvent>{synced(2, 2)});
  expect_converged();
}

TEST_F(SyncTest, PeerStartingWithPlainXx) {
  // An initiator that only speaks plain XX opens with a bare 32-byte message 1.
  Session a = plain_xx_initiator(a_);
  StepOutput first;
  ASSERT_THAT(handshake_step(a, first), IsOk());

  Session b = start(b_, false, true);
  Wire wire(a, b);
  wire.sent_by_a(first.out);
  wire.run();
  ASSERT_EQ(wire.a.error, "");
  ASSERT_EQ(wire.b.error, "");
  ASSERT_GE(wire.a.sizes.size(), 2u);
  // In XX, message 1 is a bare key of 32 bytes. Message 2 adds the sealed static key and a tag, 32
  // + 48 + 16 = 96, and message 3 needs no new key, 48 + 16 = 64.
  EXPECT_EQ(wire.a.sizes[0], 32u);
  EXPECT_EQ(wire.a.sizes[1], 64u);
  EXPECT_EQ(wire.b.sizes[0], 96u);
  EXPECT_EQ(wire.a.events, std::vector<SessionEvent>{synced(2, 2)});
  EXPECT_EQ(wire.b.events, std::vector<SessionEvent>{synced(2, 2)});
  expect_converged();
}

TEST_F(SyncTest, PeerAnsweringTheOfferWithPlainXx) {
  std::vector<Bytes> first;
  Session a = start(a_, true, true, &first);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(first[0].size(), 50u);
  // A responder that ignores the offer's payload answers with XX message 2.
  noise::HandshakeConfig config;
  config.pattern = noise::Pattern::kXX;
  config.prologue = Bytes(kSyncPrologue.begin(), kSyncPrologue.end());
  config.local_static = b_.link.private_key;
  auto hs = noise::HandshakeState::create(config);
  // Nothing is encrypted yet in XX message 1, so a plain responder reads the 50-byte offer as a
  // 32-byte key with 18 bytes of clear payload and can go on from there.
  auto payload = hs->read_message(first[0]);
  ASSERT_THAT(payload, IsOk());
  EXPECT_EQ(std::string(payload->begin(), payload->end()), kSync2Tag);
  auto m2 = hs->write_message({});
  ASSERT_EQ(m2->size(), 96u);
  Session b;
  b.account_dir = b_.dir;
  b.state = SessionState::Handshaking{std::move(*hs)};

  Wire wire(a, b);
  // The offer went straight into `hs` and never crossed the wire. Adding its size by hand keeps
  // index 1 for A's message 3.
  wire.a.sizes.push_back(50);
  wire.sent_by_b({*m2});
  wire.run();
  ASSERT_EQ(wire.a.error, "");
  ASSERT_EQ(wire.b.error, "");
  EXPECT_EQ(wire.a.sizes[1], 64u);
  EXPECT_EQ(wire.a.events, std::vector<SessionEvent>{synced(2, 2)});
  EXPECT_EQ(wire.b.events, std::vector<SessionEvent>{synced(2, 2)});
  expect_converged();

  // Without the fallback the initiator keeps no XX state and refuses the same answer.
  std::vector<Bytes> offer;
  Session strict = start(a_, true, false, &offer);
  auto refused = feed_session(strict, *m2);
  ASSERT_THAT(refused, ::testing::Not(IsOk()));
  EXPECT_EQ(refused.error(), "handshake failed");
}

TEST_F(SyncTest, LargeRecordsStillSync) {
  // 90 records of ~200 KB: one message of all of them would pass 16 MiB.
  std::vector<Json> records = {genesis_};
  std::string big(200000, 'x');
  for (std::uint64_t s = 2; s <= 91; ++s) records.push_back(testing::ops_record(a_, kVault, s, big + std::to_string(s)));
  a_.write_records(records);
  b_.write_records({genesis_});
  std::vector<Bytes> first;
  Session a = start(a_, true, true, &first);
  Session b = start(b_, false, true);
  Wire wire(a, b);
  wire.sent_by_a(first);
  wire.run();
  ASSERT_EQ(wire.a.error, "");
  ASSERT_EQ(wire.b.error, "");
  // Sequences 2 to 91 make 90 records, and B, holding just the shared genesis, has none to give
  // back.
  EXPECT_EQ(wire.b.events, std::vector<SessionEvent>{synced(90, 0)});
  EXPECT_EQ(a_.record_lines(), b_.record_lines());
}

// Every way one side of a sync or a pairing refuses the other. Each case gets a vault of its own.
TEST(SessionRefusals, EachSideRefusesWhatItMust) {
  struct Case {
    const char* name;
    // Runs after make_vault and before the sessions start, so they read the changed files. A plain
    // function pointer is enough because the lambdas below capture nothing.
    void (*arrange)(Vault&);
    Opening opening;
    bool fallback;           // the sync responder's
    bool other_code;         // the acceptor holds another pairing code
    bool b_refuses;          // else A does
    std::string error;
    std::string then;        // what a further frame to the refusing side gets; empty: not checked
    std::string accept;      // what accept_pairing answers afterwards; empty: not checked
  };
  auto forget_a = [](Vault& v) { v.b.write_peers({}); };
  // B still lists A as a peer, so the handshake succeeds and the difference surfaces in B's seen
  // message. That one follows directly on IK message 2, so A is the side that meets the mismatch.
  auto other_vault = [](Vault& v) { v.b.write_identity("vault-2", "dev-a.1"); };
  auto hello_names_b = [](Vault& v) {
    // J's record names a link key other than the one it proves in the handshake.
    Json record = Json::parse(quarn::testing::read_file(v.j.dir / "device.json"));
    // The public text alone is swapped. The private key stays J's own, so the handshake proves one
    // key while the hello names the other.
    record["link"]["publicKey"] = v.b.link_public_text();
    quarn::testing::write_file(v.j.dir / "device.json", record.dump());
  };
  auto nothing = [](Vault&) {};
  const Case cases[] = {
      // IK: the attempt reads, but the key it proves is not in B's peers.
      {"IK attempt from a device outside the peers", forget_a, Opening::kOffer, true, false, true,
       "not a device of this vault", "session closed", ""},
      // Plain XX reaches the same check when the handshake completes, and leaves the session closed.
      {"plain XX from a device outside the peers", forget_a, Opening::kPlainXx, true, false, true,
       "not a device of this vault", "session closed", ""},
      // Over Bluetooth (no fallback) a bare XX message 1 is no opening at all.
      {"plain XX opening without the fallback", nothing, Opening::kPlainXx, false, false, true, "handshake failed",
       "session closed", ""},
      {"seen from another vault", other_vault, Opening::kOffer, true, false, false, "another vault", "", ""},
      {"hello naming another key than the proven one", hello_names_b, Opening::kPairing, false, false, true,
       "the device's key isn't the one it proved", "", ""},
      // The pre-shared key enters at message 3, which the acceptor cannot read.
      {"wrong pairing code", nothing, Opening::kPairing, false, true, true, "handshake failed", "",
       "nothing to accept"},
  };
  KeychainOff keychain_off;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Vault v = make_vault(tmp.path());
    c.arrange(v);
    std::optional<noise::Key32> code;
    if (c.other_code) {
      code.emplace();
      // Differs from the 0x5a bytes that run_exchange gives the joiner.
      code->fill(0x5b);
    }
    auto ex = run_exchange(v, c.opening, c.fallback, code);
    const Wire::Side& refusing = c.b_refuses ? ex->wire.b : ex->wire.a;
    const Wire::Side& other = c.b_refuses ? ex->wire.a : ex->wire.b;
    Session& refuser = c.b_refuses ? ex->b : ex->a;
    EXPECT_EQ(refusing.error, c.error);
    // The side that did not refuse must show no error of its own; the refusal is known to the
    // refusing session.
    EXPECT_EQ(other.error, "");
    EXPECT_FALSE(refusing.done);
    if (!c.then.empty()) {
      // Ten arbitrary bytes will do, because a closed session refuses the frame whatever it holds.
      EXPECT_EQ(feed_session(refuser, Bytes(10)).error(), c.then);
    }
    if (!c.accept.empty()) {
      StepOutput out;
      EXPECT_EQ(accept_pairing(refuser, out).error(), c.accept);
    }
  }
}

TEST_F(SyncTest, StartFailures) {
  struct Case {
    const char* name;
    Json device;  // written as device.json; null removes it
    std::optional<noise::Key32> key;
    SessionMode mode;
    std::string error;
  };
  // Read ahead of the loop, as the first case deletes the file and the later ones write theirs
  // from this copy.
  Json full = Json::parse(quarn::testing::read_file(a_.dir / "device.json"));
  Json no_link = full;
  no_link["link"].erase("privateKey");
  Json bad_link = full;
  // The decoder accepts no "=" padding, and its own error text must come through unchanged.
  bad_link["link"]["privateKey"] = "AA==";
  Json link_not_text = full;
  link_not_text["link"] = {{"privateKey", 5}};
  // The last row has complete device keys, so the missing pairing key is the one thing wrong with
  // it.
  const Case cases[] = {
      {"no device", nullptr, std::nullopt, SessionMode::kSync, "no device keys"},
      {"one private key", no_link, std::nullopt, SessionMode::kSync, "no device keys"},
      {"padded key", bad_link, std::nullopt, SessionMode::kSync, "Invalid padding"},
      {"no pairing key", full, std::nullopt, SessionMode::kPairJoiner, "pairing needs the code's key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.device.is_null()) {
      std::filesystem::remove(a_.dir / "device.json");
    } else {
      quarn::testing::write_file(a_.dir / "device.json", c.device.dump());
    }
    auto started = start_session(a_.dir, c.mode, true, c.key, true, testing::device_deps());
    ASSERT_THAT(started, ::testing::Not(IsOk()));
    EXPECT_EQ(started.error(), c.error);
  }
  // A link key that is not a text counts as missing keys before the sync key is looked at.
  quarn::testing::write_file(a_.dir / "device.json", link_not_text.dump());
  EXPECT_EQ(start_session(a_.dir, SessionMode::kSync, false, std::nullopt, true, testing::device_deps()).error(),
            "no device keys");
}

class PairingTest : public SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    // Both sides of a pairing must be started with this same key. The base SetUp comes first
    // because it makes the devices.
    fill_random(psk_);
  }

  noise::Key32 psk_{};
};

TEST_F(PairingTest, JoinerReceivesTheVault) {
  auto joiner = start_session(j_.dir, SessionMode::kPairJoiner, true, psk_, false, testing::device_deps());
  auto acceptor = start_session(a_.dir, SessionMode::kPairAcceptor, false, psk_, false, testing::device_deps());
  ASSERT_THAT(joiner, IsOk());
  ASSERT_THAT(acceptor, IsOk());
  // The joiner speaks first, so the acceptor starts without a frame.
  EXPECT_TRUE(acceptor->frames.empty());
  Wire wire(joiner->session, acceptor->session);
  wire.sent_by_a(joiner->frames);
  wire.run();
  ASSERT_EQ(wire.a.error, "");
  ASSERT_EQ(wire.b.error, "");
  Json hello_device = {{"id", "dev-j"}, {"link", j_.link_public_text()}, {"name", "device dev-j"},
                       {"sign", j_.sign.public_text()}};
  // The 17 is what transport_size adds as well: one byte and the tag.
  std::size_t hello = to_compact_json(Json{{"device", hello_device}, {"t", "hello"}}).size() + 17;
  // A handshake with a pre-shared key also mixes the first key into the cipher, so even the empty
  // payload of message 1 gets a tag: 32 + 16 = 48 bytes where plain XX has 32. Message 3 keeps its
  // 64, and the hello follows it.
  EXPECT_EQ(sizes_text(wire.a.sizes), sizes_text({48, 64, hello}));
  EXPECT_EQ(sizes_text(wire.b.sizes), "96");
  EXPECT_EQ(wire.b.events, std::vector<SessionEvent>{SessionEvent{SessionEvent::Device{hello_device}}});
  // The pairing pauses here. The acceptor has reported the joining device and sent nothing beyond
  // its one handshake message; the vault goes out once accept_pairing is called.
  EXPECT_FALSE(wire.b.done);

  StepOutput accepted;
  ASSERT_THAT(accept_pairing(acceptor->session, accepted), IsOk());
  EXPECT_TRUE(accepted.done);
  // The acceptor is finished as soon as its frames are made and does not wait for a reply. That is
  // why a second accept_pairing further down finds nothing to accept.
  EXPECT_TRUE(acceptor->session.ended);
  ASSERT_EQ(accepted.out.size(), 3u);  // vault, one records message, done
  wire.sent_by_b(accepted.out);
  wire.run();
  ASSERT_EQ(wire.a.error, "");
  EXPECT_TRUE(wire.a.done);
  // The count is that of the records received: the genesis, a2 and a3.
  EXPECT_EQ(wire.a.events, std::vector<SessionEvent>{SessionEvent{SessionEvent::Paired{3}}});
  EXPECT_EQ(j_.record_lines(), a_.record_lines());
  EXPECT_EQ(Json::parse(quarn::testing::read_file(j_.dir / "identity.json")),
            Json::parse(quarn::testing::read_file(a_.dir / "identity.json")));

  // Once accepted there is nothing more to accept.
  StepOutput again;
  EXPECT_EQ(accept_pairing(acceptor->session, again).error(), "nothing to accept");
}

TEST_F(PairingTest, JoinerFailures) {
  // The rows run on this one joiner in turn, so a refused message must leave it able to judge the
  // next.
  auto pair = testing::transport_pair(SessionMode::kPairJoiner);
  pair.a.account_dir = j_.dir;
  struct Case {
    Json message;
    std::string error;
  };
  // Records that come before the vault message have no identity to belong to. A kind that is not a
  // text, such as 7, is reported as an empty one, which is why the last error ends in a space.
  const Case cases[] = {
      {{{"t", "records"}, {"records", Json::array({genesis_})}}, "no vault here"},
      {{{"t", "vault"}}, "no identity"},
      {{{"t", "vault"}, {"identity", {{"id", 5}, {"genesis", "x"}}}}, "invalid identity"},
      {{{"t", "seen"}}, "unexpected message seen"},
      {{{"t", 7}}, "unexpected message "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.dump());
    StepOutput out;
    EXPECT_EQ(handle_message(pair.a, c.message, out).error(), c.error);
  }
  // With an identity already on disk, a vault message for another id must not replace it, even
  // from a peer that got through the handshake.
  j_.write_identity("vault-9", "dev-a.1");
  StepOutput out;
  EXPECT_EQ(handle_message(pair.a, Json{{"t", "vault"}, {"identity", {{"id", kVault}, {"genesis", "dev-a.1"}}}}, out)
                .error(),
            "this device already holds another vault for the account");

  // The identity is written through the session's file operations.
  std::filesystem::remove(j_.dir / "identity.json");
  quarn::testing::ScriptedFileOps ops;
  // The identity message is acceptable this time, so the scripted rename is what makes the step
  // fail.
  ops.fail(quarn::testing::ScriptedFileOps::Step::kRename, EACCES, 1, "identity.json");
  pair.a.deps.files = &ops;
  StepOutput failed;
  EXPECT_THAT(
      handle_message(pair.a, Json{{"t", "vault"}, {"identity", {{"id", kVault}, {"genesis", "dev-a.1"}}}}, failed),
      quarn::testing::IsError(os_error_text(EACCES)));
  // One rename was tried and not repeated, and no identity appears under its final name, so the
  // device still counts as having no vault.
  EXPECT_EQ(ops.calls(quarn::testing::ScriptedFileOps::Step::kRename), 1);
  EXPECT_FALSE(std::filesystem::exists(j_.dir / "identity.json"));
}

TEST(MessageDispatch, UnexpectedKindsByMode) {
  struct Case {
    SessionMode mode;
    Json message;
    std::string error;
  };
  // A sync refuses a hello by its kind, while an acceptor knows the kind and gets as far as
  // missing the device in it. An array has no "t" at all and counts as an empty kind.
  const Case cases[] = {
      {SessionMode::kSync, {{"t", "hello"}}, "unexpected message hello"},
      {SessionMode::kSync, {{"t", "vault"}}, "unexpected message vault"},
      {SessionMode::kPairAcceptor, {{"t", "records"}}, "unexpected message records"},
      {SessionMode::kPairAcceptor, {{"t", "hello"}}, "no device"},
      {SessionMode::kPairAcceptor, Json::array(), "unexpected message "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.dump());
    // A new pair for each row, since the mode is given when the pair is made.
    auto pair = testing::transport_pair(c.mode);
    StepOutput out;
    EXPECT_EQ(handle_message(pair.a, c.message, out).error(), c.error);
  }
}

TEST(MessageDispatch, SyncEndsOnceBothDonesAreThrough) {
  auto pair = testing::transport_pair(SessionMode::kSync);
  // Set by hand and to different values, so the event further down shows which number it takes
  // from where.
  pair.a.received = 4;
  pair.a.sent = 6;
  StepOutput out;
  ASSERT_THAT(handle_message(pair.a, Json{{"t", "done"}}, out), IsOk());
  EXPECT_TRUE(pair.a.peer_done);
  // The peer's done is not enough while our own has not been sent: the session stays open and
  // reports nothing yet.
  EXPECT_FALSE(pair.a.ended);
  EXPECT_TRUE(out.events.empty());
  // Stands for our own done having gone out. The next done from the peer then finds both flags set
  // and ends the session.
  pair.a.sent_done = true;
  ASSERT_THAT(handle_message(pair.a, Json{{"t", "done"}}, out), IsOk());
  EXPECT_TRUE(pair.a.ended);
  EXPECT_EQ(out.events, std::vector<SessionEvent>{synced(4, 6)});
  EXPECT_EQ(to_compact_json(session_events_json(out.events)), R"([{"received":4,"sent":6,"t":"synced"}])");
}

// The negotiation states fed by hand.
class NegotiationTest : public SyncTest {
 protected:
  // Takes a responder as far as having answered the offer and copies its 32-byte nonce out. The
  // initiator is dropped on return, so the caller makes up the frames that follow.
  Session responder_with_nonce(noise::Key32* nonce) {
    std::vector<Bytes> offer;
    Session a = start(a_, true, true, &offer);
    Session b = start(b_, false, true);
    auto step = feed_session(b, offer[0]);
    EXPECT_THAT(step, IsOk());
    EXPECT_EQ(step->out.size(), 1u);
    EXPECT_EQ(step->out[0].size(), 32u);
    std::copy(step->out[0].begin(), step->out[0].end(), nonce->begin());
    return b;
  }
};

TEST_F(NegotiationTest, WaitingTakesAnOfferOrAPlainXxStart) {
  struct Case {
    const char* name;
    Bytes frame;
    bool fallback;
    std::string error;  // empty: accepted
    // The number of the state after the frame: 2 once an offer is taken, 4 after a bare message 1,
    // and 6 when closed.
    std::size_t state;
  };
  Bytes offer = offer_frame();
  Bytes wrong_tail = offer;
  wrong_tail.back() ^= 1;
  // An offer is taken with or without the fallback, but its tag must match exactly: one flipped
  // bit is refused and not read as plain XX with a payload. A bare message 1 needs the fallback
  // and exactly 32 bytes, so 31 fail even with it.
  const Case cases[] = {
      {"offer", offer, false, "", 2},
      {"offer with a different tail", wrong_tail, true, "handshake failed", 6},
      {"bare message 1, fallback", Bytes(32, 9), true, "", 4},
      {"bare message 1, no fallback", Bytes(32, 9), false, "handshake failed", 6},
      {"short", Bytes(31, 9), true, "handshake failed", 6},
      {"empty", Bytes(), true, "handshake failed", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session b = start(b_, false, c.fallback);
    auto step = feed_session(b, c.frame);
    EXPECT_EQ(step.ok() ? "" : step.error(), c.error);
    EXPECT_EQ(b.state.tag(), c.state);
    if (c.error.empty()) continue;
    // A refusal is final: a further frame is answered by the closed state and not judged again.
    auto next = feed_session(b, c.frame);
    ASSERT_THAT(next, ::testing::Not(IsOk()));
    EXPECT_EQ(next.error(), "session closed");
  }
}

TEST_F(NegotiationTest, NonceSentTakesOnlyWholeAttempts) {
  // An attempt takes 96 bytes and a frame may hold 1 to 32 of them. So 96, 192 and 3072 bytes are
  // read, and as random data they prove no known key. 95 and 97 are not whole attempts, and 3168
  // would be 33 of them, so these fail on their length.
  const std::pair<std::size_t, std::string> cases[] = {
      {0, "handshake failed"},   {95, "handshake failed"},
      {97, "handshake failed"},  {3168, "handshake failed"},
      {96, "not a device of this vault"}, {192, "not a device of this vault"},
      {3072, "not a device of this vault"},
  };
  for (const auto& [size, error] : cases) {
    SCOPED_TRACE(size);
    noise::Key32 nonce;
    Session b = responder_with_nonce(&nonce);
    auto step = feed_session(b, size ? random_bytes(size) : Bytes());
    ASSERT_THAT(step, ::testing::Not(IsOk()));
    EXPECT_EQ(step.error(), error);
    EXPECT_TRUE(b.state.is<SessionState::Closed>());
  }
}

TEST_F(NegotiationTest, AttemptsGoToTheFirstThirtyTwoUsablePeers) {
  // 40 usable keys between entries that are not 32-byte keys.
  std::vector<noise::KeyPair> peers;
  // Entries that do not decode or have 31 or 33 bytes are passed over. They neither spoil the list
  // nor use up one of the 32 places.
  Json list = Json::array({"not base64!", base64url_encode(Bytes(31, 1))});
  for (int i = 0; i < 40; ++i) {
    peers.push_back(noise::generate_keypair());
    list.push_back(base64url_encode(peers.back().public_key));
    if (i == 5) list.push_back(base64url_encode(Bytes(33, 2)));
  }
  quarn::testing::write_file(a_.dir / "peers.json", list.dump());
  auto keys = peer_link_keys(a_.dir);
  ASSERT_THAT(keys, IsOk());
  // Reading the peers sets no limit, so all 40 usable keys come back. The cut to 32 happens when
  // the attempts are built.
  EXPECT_EQ(keys->size(), 40u);

  // The responders of peers 31 and 32: A lists itself in their peers.json.
  auto responder_for = [&](const noise::KeyPair& kp) {
    Device d = make_device(tmp_.path(), "peer-" + std::to_string(kp.public_key[0]) + std::to_string(kp.public_key[1]));
    // make_device gave the device a link key of its own. It is replaced by the listed one, and the
    // device file is written again so that start_session loads that key.
    d.link = kp;
    d.write_device_file();
    d.write_identity(kVault, "dev-a.1");
    d.write_peers({&a_});
    return d;
  };
  // Counted from 0, index 31 is the 32nd key and the last one tried, and index 32 is the first
  // left out. Its owner finds no attempt it can read and refuses.
  for (const auto& [index, error] : {std::pair{31, ""}, std::pair{32, "not a device of this vault"}}) {
    SCOPED_TRACE(index);
    Device peer = responder_for(peers[index]);
    std::vector<Bytes> offer;
    Session a = start(a_, true, true, &offer);
    Session b = start(peer, false, true);
    auto nonce = feed_session(b, offer[0]);
    ASSERT_THAT(nonce, IsOk());
    auto attempts = feed_session(a, nonce->out[0]);
    ASSERT_THAT(attempts, IsOk());
    ASSERT_EQ(attempts->out.size(), 1u);
    // 32 attempts of 96 bytes each. The initiator keeps the state of each one, because it cannot
    // know yet which will be answered.
    EXPECT_EQ(attempts->out[0].size(), 3072u);
    ASSERT_TRUE(a.state.is<SessionState::Attempting>());
    EXPECT_EQ(a.state.get<SessionState::Attempting>()->attempts.size(), 32u);
    auto answer = feed_session(b, attempts->out[0]);
    EXPECT_EQ(answer.ok() ? "" : answer.error(), error);
    if (!answer.ok()) continue;
    // IK message 2 and the responder's seen.
    ASSERT_EQ(answer->out.size(), 2u);
    EXPECT_EQ(answer->out[0].size(), 48u);
    auto finish = feed_session(a, answer->out[0]);
    ASSERT_THAT(finish, IsOk());
    EXPECT_TRUE(a.state.is<SessionState::Transport>());
    // The attempt that reads the answer tells the initiator whom it has reached.
    EXPECT_EQ(a.peer_key, peers[index].public_key);
  }
}

TEST_F(NegotiationTest, InitiatorFailures) {
  // No usable peer.
  quarn::testing::write_file(a_.dir / "peers.json", R"(["AA", 5, "x"])");
  std::vector<Bytes> offer;
  Session a = start(a_, true, true, &offer);
  auto step = feed_session(a, Bytes(32, 1));
  EXPECT_EQ(step.error(), "no peers to sync with");
  EXPECT_EQ(feed_session(a, Bytes(32, 1)).error(), "session closed");

  // An answer to the attempts that no attempt reads.
  a_.write_peers({&b_});
  Session a2 = start(a_, true, true, &offer);
  // The nonce is just 32 bytes to the initiator, so a made-up one gets it to send its attempts.
  ASSERT_THAT(feed_session(a2, Bytes(32, 1)), IsOk());
  // 48 bytes is the right length for IK message 2, so it is the content that fails.
  EXPECT_EQ(feed_session(a2, Bytes(48, 3)).error(), "handshake failed");
  EXPECT_TRUE(a2.state.is<SessionState::Closed>());

  // A plain XX answer that does not read stays in the handshake.
  Session a3 = start(a_, true, true, &offer);
  // 96 bytes is the length of XX message 2, so the session has already moved to its fallback
  // handshake when reading fails. That differs from the closed state of `a2`.
  EXPECT_EQ(feed_session(a3, Bytes(96, 3)).error(), "handshake failed");
  EXPECT_TRUE(a3.state.is<SessionState::Handshaking>());
}

TEST_F(NegotiationTest, SessionInputIsCappedAt64MiB) {
  Session b = start(b_, false, true);
  // The offer is 50 bytes long, so it lands exactly on the cap, which is still allowed.
  b.bytes_in = kMaxSessionInput - 50;
  Bytes offer = offer_frame();
  auto at_cap = feed_session(b, offer);
  ASSERT_THAT(at_cap, IsOk());
  EXPECT_EQ(b.bytes_in, kMaxSessionInput);
  auto over = feed_session(b, Bytes(1));
  ASSERT_THAT(over, ::testing::Not(IsOk()));
  EXPECT_EQ(over.error(), "too much for one session");
  // The frame is counted first and compared afterwards, so the refused byte stays in the count.
  EXPECT_EQ(b.bytes_in, kMaxSessionInput + 1);
  // The cap is checked before the state is touched.
  EXPECT_TRUE(b.state.is<SessionState::NonceSent>());
}

TEST_F(NegotiationTest, EndedSessionIgnoresFrames) {
  Session b = start(b_, false, true);
  // An ended session is not a closed one: it takes a late frame without an error, gives nothing
  // back, and leaves both its byte count and its state alone.
  b.ended = true;
  auto step = feed_session(b, Bytes(50, 1));
  ASSERT_THAT(step, IsOk());
  EXPECT_TRUE(step->out.empty());
  EXPECT_TRUE(step->events.empty());
  EXPECT_FALSE(step->done);
  EXPECT_EQ(b.bytes_in, 0u);
  EXPECT_TRUE(b.state.is<SessionState::Waiting>());
}

TEST_F(NegotiationTest, TableHandsOutIdsFromOne) {
  Sessions sessions;
  std::vector<Bytes> offer;
  Session a = start(a_, true, true, &offer);
  auto first = insert_session(sessions, std::move(a), offer).value();
  auto second = insert_session(sessions, start(b_, false, true), {}).value();
  EXPECT_EQ(first.id, 1u);
  EXPECT_EQ(second.id, 2u);
  ASSERT_EQ(first.frames.size(), 1u);
  // The table hands frames out as base64url text, so they are decoded before the comparison.
  EXPECT_EQ(base64url_decode(first.frames[0]).value(), offer[0]);
  EXPECT_TRUE(second.frames.empty());
  // The lookups and removals work on the bare map, so the caller has to hold the table's lock
  // around them.
  std::lock_guard lock(sessions.lock);
  ASSERT_NE(session_lookup(sessions.map, 2), nullptr);
  EXPECT_TRUE(session_lookup(sessions.map, 2)->state.is<SessionState::Waiting>());
  // Removal passes the session to the caller, who disposes of it with drop_session. A second
  // removal of the same id finds nothing.
  auto removed = session_remove(sessions.map, 1);
  ASSERT_TRUE(removed.has_value());
  drop_session(std::move(*removed));
  EXPECT_EQ(session_lookup(sessions.map, 1), nullptr);
  EXPECT_FALSE(session_remove(sessions.map, 1).has_value());
}

TEST_F(NegotiationTest, IdsAfterTheCounterWrapsSkipLiveSessions) {
  Sessions sessions;
  std::vector<Bytes> offer;
  ASSERT_EQ(insert_session(sessions, start(a_, true, true, &offer), offer).value().id, 1u);
  // next_id holds the id handed out last, so the next one is 0xFFFFFFFF and the draw after that
  // wraps to 0.
  sessions.next_id = 0xFFFFFFFEu;
  EXPECT_EQ(insert_session(sessions, start(b_, false, true), {}).value().id, 0xFFFFFFFFu);
  // The counter wraps: 0 is never an id and 1 is still live.
  EXPECT_EQ(insert_session(sessions, start(b_, false, true), {}).value().id, 2u);
  // Starting again from 0, ids 1 and 2 are both live, so 3 is the first free one.
  sessions.next_id = 0;
  EXPECT_EQ(insert_session(sessions, start(b_, false, true), {}).value().id, 3u);

  std::lock_guard lock(sessions.lock);
  // Live are 1, 2, 3 and 0xFFFFFFFF. Had an id been given out twice, the map would hold fewer
  // sessions.
  EXPECT_EQ(sessions.map.size(), 4u);
  ASSERT_NE(session_lookup(sessions.map, 1), nullptr);
  EXPECT_TRUE(session_lookup(sessions.map, 1)->state.is<SessionState::Offered>());
}

TEST(SessionIds, NoFreeIdIsAnAnswerNotAHang) {
  struct Case {
    const char* name;
    std::size_t live;
    std::uint32_t counter;
    std::uint32_t draws;  // how far the counter moves
  };
  // With n ids live, n + 1 different draws must hit a free one, so the search gives up after that
  // many. In the last row the counter goes over 0, which is not counted, and then draws 1 and 2,
  // three steps in all. When every id is live, no draw is made.
  const Case cases[] = {
      {"every id live", 0xFFFFFFFFu, 5, 0},
      // A table that claims 3 live ids but reports every id taken: 3 + 1 draws, then none.
      {"taken ids beyond the live count", 3, 7, 4},
      {"the draws skip 0 without counting it", 1, 0xFFFFFFFFu, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<std::uint32_t> counter{c.counter};
    // The check calls each id taken, so nothing but the limit on draws can end the search.
    EXPECT_EQ(take_session_id(counter, c.live, [](std::uint32_t) { return true; }), std::nullopt);
    // The cast keeps the sum in 32 bits: 0xFFFFFFFF moved by 3 is 2.
    EXPECT_EQ(counter.load(), static_cast<std::uint32_t>(c.counter + c.draws));
  }
  std::atomic<std::uint32_t> counter{0xFFFFFFFFu};
  // The check would call 0 free as well, yet it is passed over and 1 comes out.
  EXPECT_EQ(take_session_id(counter, 0, [](std::uint32_t) { return false; }), 1u);
}

TEST(SessionStep, HandshakeStepOutsideAHandshake) {
  // A blank session is in no handshake and has no transport, so each entry point must answer with
  // an error instead of reaching for a state that is not there.
  Session s;
  StepOutput out;
  EXPECT_EQ(handshake_step(s, out).error(), "not in handshake");
  EXPECT_EQ(handshake_done(s, out).error(), "not in handshake");
  EXPECT_EQ(session_frame(s, Bytes(3), out).error(), "session closed");
}

}  // namespace
}  // namespace quarn::vault
