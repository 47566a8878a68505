#include <gtest/gtest.h>

#include "quarn/base/crypto.h"
#include "quarn/vault/framing.h"
#include "quarn/vault/messages.h"
#include "quarn/vault/records.h"
#include "quarn/vault/session.h"
#include "support/vault_fixture.h"
#include "test_dir.h"

namespace quarn::vault {
namespace {

using testing::Device;
using testing::KeychainOff;
using testing::make_device;
using testing::sizes_text;
using testing::TempDir;
using testing::Wire;

constexpr const char* kVault = "vault-1";

SessionEvent synced(std::uint64_t received, std::uint64_t sent) {
  return SessionEvent{SessionEvent::Synced{received, sent}};
}

// Two devices of one vault: A wrote the genesis key record listing both.
class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = make_device(tmp_.path(), "dev-a");
    b_ = make_device(tmp_.path(), "dev-b");
    genesis_ = testing::key_record(a_, kVault, 1, {{a_.id, &a_.sign}, {b_.id, &b_.sign}});
    for (const Device* d : {&a_, &b_}) d->write_identity(kVault, "dev-a.1");
    a_.write_peers({&b_});
    b_.write_peers({&a_});
    a_.write_records({genesis_, testing::ops_record(a_, kVault, 2, "a2"), testing::ops_record(a_, kVault, 3, "a3")});
    b_.write_records({genesis_, testing::ops_record(b_, kVault, 1, "b1"), testing::ops_record(b_, kVault, 2, "b2")});
  }

  Session start(const Device& d, bool initiator, bool fallback, std::vector<Bytes>* first = nullptr) {
    auto started = start_session(d.dir, SessionMode::Sync, initiator, std::nullopt, fallback);
    EXPECT_TRUE(started.ok()) << started.error();
    if (first) *first = started->frames;
    return std::move(started->session);
  }

  void expect_converged() {
    EXPECT_EQ(a_.record_lines(), b_.record_lines());
    EXPECT_EQ(a_.record_lines().size(), 5u);
  }

  TempDir tmp_;
  KeychainOff keychain_off_;
  Device a_, b_;
  Json genesis_;
};

std::size_t transport_size(const Json& message) { return to_compact_json(message).size() + 1 + noise::kTagLen; }

TEST_F(SyncTest, KnownPeerExchangeOverIkAttempts) {
  std::vector<Bytes> first;
  Session a = start(a_, true, true, &first);
  Session b = start(b_, false, true);
  EXPECT_TRUE(a.state.is<SessionState::Offered>());
  EXPECT_TRUE(b.state.is<SessionState::Waiting>());
  Wire wire(a, b);
  wire.sent_by_a(first);
  wire.run();
  ASSERT_EQ(wire.a.error, "");
  ASSERT_EQ(wire.b.error, "");

  Json seen_a = {{"seen", {{"dev-a", 3}}}, {"t", "seen"}, {"vault", kVault}};
  Json seen_b = {{"seen", {{"dev-a", 1}, {"dev-b", 2}}}, {"t", "seen"}, {"vault", kVault}};
  auto records_size = [&](const Device& d, std::vector<std::uint64_t> seqs) {
    Json list = Json::array();
    for (auto s : seqs) list.push_back(testing::ops_record(d, kVault, s, d.id == "dev-a" ? "a" + std::to_string(s)
                                                                                             : "b" + std::to_string(s)));
    // Signatures are deterministic, so the same records come out byte for byte.
    return transport_size(Json{{"records", list}, {"t", "records"}});
  };
  std::size_t done = transport_size(Json{{"t", "done"}});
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
  Session a;
  a.account_dir = a_.dir;
  a.link_private.assign(a_.link.private_key.begin(), a_.link.private_key.end());
  noise::HandshakeConfig config;
  config.pattern = noise::Pattern::kXX;
  config.initiator = true;
  config.prologue = Bytes(kSyncPrologue.begin(), kSyncPrologue.end());
  config.local_static = a_.link.private_key;
  a.state = SessionState::Handshaking{noise::HandshakeState::create(config).value()};
  StepOutput first;
  ASSERT_TRUE(handshake_step(a, first).ok());

  Session b = start(b_, false, true);
  Wire wire(a, b);
  wire.sent_by_a(first.out);
  wire.run();
  ASSERT_EQ(wire.a.error, "");
  ASSERT_EQ(wire.b.error, "");
  ASSERT_GE(wire.a.sizes.size(), 2u);
  EXPECT_EQ(wire.a.sizes[0], 32u);
  EXPECT_EQ(wire.a.sizes[1], 64u);
  EXPECT_EQ(wire.b.sizes[0], 96u);
  EXPECT_EQ(wire.a.events, std::vector<SessionEvent>{synced(2, 2)});
  EXPECT_EQ(wire.b.events, std::vector<SessionEvent>{synced(2, 2)});
  expect_converged();

  // Over Bluetooth (no fallback) the same opening is refused.
  Session ble = start(b_, false, false);
  auto refused = feed_session(ble, first.out[0]);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "handshake failed");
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
  auto payload = hs->read_message(first[0]);
  ASSERT_TRUE(payload.ok());
  EXPECT_EQ(std::string(payload->begin(), payload->end()), kSync2Tag);
  auto m2 = hs->write_message({});
  ASSERT_EQ(m2->size(), 96u);
  Session b;
  b.account_dir = b_.dir;
  b.state = SessionState::Handshaking{std::move(*hs)};

  Wire wire(a, b);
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
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "handshake failed");
}

TEST_F(SyncTest, ResponderRefusesDevicesOutsideItsPeers) {
  // IK: B no longer lists A; the attempt reads but the proven key is unknown.
  b_.write_peers({});
  std::vector<Bytes> first;
  Session a = start(a_, true, true, &first);
  Session b = start(b_, false, true);
  Wire wire(a, b);
  wire.sent_by_a(first);
  wire.run();
  EXPECT_EQ(wire.b.error, "not a device of this vault");

  // Plain XX reaches the same check when the handshake completes.
  Session c = start(b_, false, true);
  Session x;
  x.account_dir = a_.dir;
  noise::HandshakeConfig config;
  config.pattern = noise::Pattern::kXX;
  config.initiator = true;
  config.prologue = Bytes(kSyncPrologue.begin(), kSyncPrologue.end());
  config.local_static = a_.link.private_key;
  x.state = SessionState::Handshaking{noise::HandshakeState::create(config).value()};
  StepOutput opening;
  ASSERT_TRUE(handshake_step(x, opening).ok());
  Wire xx(x, c);
  xx.sent_by_a(opening.out);
  xx.run();
  EXPECT_EQ(xx.b.error, "not a device of this vault");
  // The failure left the session closed.
  auto again = feed_session(c, Bytes(10));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "session closed");
}

TEST_F(SyncTest, SeenFromAnotherVaultIsRefused) {
  b_.write_identity("vault-2", "dev-a.1");
  std::vector<Bytes> first;
  Session a = start(a_, true, true, &first);
  Session b = start(b_, false, true);
  Wire wire(a, b);
  wire.sent_by_a(first);
  wire.run();
  EXPECT_EQ(wire.a.error, "another vault");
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
  EXPECT_EQ(wire.b.events, std::vector<SessionEvent>{synced(90, 0)});
  EXPECT_EQ(a_.record_lines(), b_.record_lines());
}

TEST_F(SyncTest, StartFailures) {
  struct Case {
    const char* name;
    Json device;  // written as device.json; null removes it
    std::optional<noise::Key32> key;
    SessionMode mode;
    std::string error;
  };
  Json full = Json::parse(testing::slurp(a_.dir / "device.json"));
  Json no_link = full;
  no_link["link"].erase("privateKey");
  Json bad_link = full;
  bad_link["link"]["privateKey"] = "AA==";
  Json link_not_text = full;
  link_not_text["link"] = {{"privateKey", 5}};
  const Case cases[] = {
      {"no device", nullptr, std::nullopt, SessionMode::Sync, "no device keys"},
      {"one private key", no_link, std::nullopt, SessionMode::Sync, "no device keys"},
      {"padded key", bad_link, std::nullopt, SessionMode::Sync, "Invalid padding"},
      {"no pairing key", full, std::nullopt, SessionMode::PairJoiner, "pairing needs the code's key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.device.is_null()) {
      std::filesystem::remove(a_.dir / "device.json");
    } else {
      testing::spit(a_.dir / "device.json", c.device.dump());
    }
    auto started = start_session(a_.dir, c.mode, true, c.key, true);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), c.error);
  }
  // A link key that is not a text counts as missing keys before the sync key is looked at.
  testing::spit(a_.dir / "device.json", link_not_text.dump());
  EXPECT_EQ(start_session(a_.dir, SessionMode::Sync, false, std::nullopt, true).error(), "no device keys");
}

}  // namespace
}  // namespace quarn::vault
