/*
 * Sets up devices on disk with fresh keys, signs vault records in their name, and runs two
 * sessions against each other in memory. make_device creates the account folder and device.json,
 * and the other Device writers each add one file, so a test can build up a vault piece by piece.
 * key_record and ops_record assemble the fields and leave the signature to resign. Wire::run then
 * moves frames between two queues, while transport_pair completes a Noise handshake directly for
 * tests that only need the state after it.
 */
#include "vault_fixture.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <sstream>

#include "quarn/testing/files.h"
#include "quarn/vault/device_keys.h"
#include "quarn/vault/files.h"
#include "quarn/vault/verify.h"
#include "quarn/testing/matchers.h"

namespace quarn::vault::testing {
namespace {

using quarn::testing::IsOk;

// Refusing "available" is a successful call whose answer is the text "false"; any other operation
// is a failed call with a message. The reply is given before this returns, with ctx handed back as
// received.
void file_only_entry(const char* op, const char*, const char*, void* ctx, DeviceKeysReply done) {
  if (std::string(op) == "available") {
    done(ctx, true, "false");
  } else {
    done(ctx, false, "the keychain is off in this test");
  }
}

// Signs the exact bytes of text with Ed25519. The length output is null because a detached
// signature has the fixed size crypto_sign_BYTES.
std::string sign_text(const std::string& text, const SignKey& key) {
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                       key.secret_key.data());
  return base64url_encode(std::span<const std::uint8_t>(sig, sizeof sig));
}

}  // namespace

SessionDeps device_deps() { return SessionDeps{&load_this_device}; }

KeychainOff::KeychainOff() {
  reset_keychain_probe();
  set_device_keys_entry(&file_only_entry);
}

// Sets the entry to null rather than to an earlier one, so keep one KeychainOff alive at a time:
// the end of an inner one would also end the outer one's effect.
KeychainOff::~KeychainOff() {
  set_device_keys_entry(nullptr);
  reset_keychain_probe();
}

SignKey make_sign_key() {
  // sodium_init returns 1 when the library is already initialised, so the second and later keys
  // pass this check too; only -1 is a failure.
  EXPECT_GE(sodium_init(), 0);
  SignKey key;
  // libsodium writes through raw pointers, so both buffers need their full size before the call.
  key.public_key.resize(crypto_sign_PUBLICKEYBYTES);
  key.secret_key.resize(crypto_sign_SECRETKEYBYTES);
  crypto_sign_keypair(key.public_key.data(), key.secret_key.data());
  return key;
}

void Device::write_device_file() const {
  Json record = {{"id", id},
                 {"name", "device " + id},
                 {"sign", {{"publicKey", sign.public_text()}, {"privateKey", base64url_encode(sign.secret_key)}}},
                 {"link", {{"publicKey", link_public_text()}, {"privateKey", base64url_encode(link.private_key)}}}};
  quarn::testing::write_file(dir / "device.json", record.dump());
}

// genesis names a key record as writer id, dot, sequence: "ga.1" is record 1 of device "ga".
void Device::write_identity(const std::string& vault_id, const std::string& genesis) const {
  quarn::testing::write_file(dir / "identity.json",
                             Json{{"id", vault_id}, {"genesis", genesis}, {"name", "Family"}}.dump());
}

void Device::write_peers(const std::vector<const Device*>& peers) const {
  // Starting from an array makes an empty peer list come out as [] and not as null.
  Json list = Json::array();
  for (const Device* p : peers) list.push_back(p->link_public_text());
  quarn::testing::write_file(dir / "peers.json", list.dump());
}

// One compact record per line, each ended by a newline. An empty list gives an empty text, which
// is how a test starts from an empty log.
void Device::write_records(const std::vector<Json>& records) const {
  std::string text;
  for (const auto& r : records) text += to_compact_json(r) + "\n";
  quarn::testing::write_file(dir / "records.jsonl", text);
}

std::vector<Json> Device::records() const {
  auto read = read_records(dir);
  EXPECT_THAT(read, IsOk());
  // A failed read is reported as a test failure, and the empty list lets the test run on.
  return read ? *read : std::vector<Json>{};
}

std::multiset<std::string> Device::record_lines() const {
  // A multiset keeps duplicates, so a record stored twice does not compare equal to one stored
  // once.
  std::multiset<std::string> lines;
  std::ifstream in(dir / "records.jsonl", std::ios::binary);
  std::string line;
  while (std::getline(in, line)) lines.insert(line);
  return lines;
}

Device make_device(const std::filesystem::path& base, const std::string& id) {
  Device d;
  d.id = id;
  d.sign = make_sign_key();
  d.link = noise::generate_keypair();
  d.dir = base / id / "vault" / "acct";
  std::filesystem::create_directories(d.dir);
  // Comes last because it serialises the id and both key pairs and needs the folder to exist.
  d.write_device_file();
  return d;
}

// Works on its own copy and signs the fields as they are now, replacing any earlier sig. The vault
// id goes into the signed text but not into the record, so the same fields signed for two vaults
// differ only in sig. A record whose t is not "key" must have a k.
Json resign(Json record, const SignKey& key, const std::string& vault_id) {
  std::string d = record["d"].get<std::string>();
  std::uint64_t s = record["s"].get<std::uint64_t>();
  std::string b = record["b"].get<std::string>();
  std::string text = record["t"] == "key" ? key_signed_text(vault_id, d, s, b)
                                          : ops_signed_text(vault_id, d, s, record["k"].get<std::string>(), b);
  record["sig"] = sign_text(text, key);
  return record;
}

Json key_record(const Device& writer, const std::string& vault_id, std::uint64_t s,
                const std::vector<std::pair<std::string, const SignKey*>>& devices) {
  Json list = Json::array();
  for (const auto& [id, key] : devices) list.push_back({{"id", id}, {"sign", key->public_text()}});
  std::string body = to_compact_json(Json{{"devices", list}});
  // The device list travels as base64url of its JSON text, and the signature covers that encoded
  // form. ops_record takes its body as given.
  Json record = {{"d", writer.id}, {"s", s}, {"t", "key"}, {"b", base64url_encode(body)}};
  return resign(std::move(record), writer.sign, vault_id);
}

Json ops_record(const Device& writer, const std::string& vault_id, std::uint64_t s, const std::string& body,
                const std::string& k) {
  Json record = {{"d", writer.id}, {"s", s}, {"t", "ops"}, {"k", k}, {"b", body}};
  return resign(std::move(record), writer.sign, vault_id);
}

void Wire::sent_by_a(const std::vector<Bytes>& frames) {
  for (const auto& f : frames) {
    // Sizes are noted when a frame is queued, as run does for replies, so the list stays in
    // sending order across both.
    a.sizes.push_back(f.size());
    to_b.push_back(f);
  }
}

void Wire::sent_by_b(const std::vector<Bytes>& frames) {
  for (const auto& f : frames) {
    b.sizes.push_back(f.size());
    to_a.push_back(f);
  }
}

void Wire::run(int max_rounds) {
  auto deliver = [](std::vector<Bytes>& queue, Side& to, std::vector<Bytes>& back) {
    // The batch is taken out whole, and clear() gives the moved-from queue a known empty state.
    std::vector<Bytes> frames = std::move(queue);
    queue.clear();
    for (const auto& frame : frames) {
      // A side that is done or has failed gets no further frames; the rest of its batch is
      // dropped.
      if (to.done || !to.error.empty()) return;
      auto step = feed_session(*to.session, frame);
      if (!step) {
        to.error = step.error();
        return;
      }
      for (auto& f : step->out) {
        to.sizes.push_back(f.size());
        back.push_back(std::move(f));
      }
      to.events.insert(to.events.end(), step->events.begin(), step->events.end());
      if (step->done) to.done = true;
    }
  };
  // b is served first, so its reply reaches a within the same round. The check for silence opens a
  // round: a single frame without a reply is delivered in round 0 and noticed in round 1, so it
  // needs max_rounds of at least 2. Returning early does not mean success, so callers look at done
  // and error themselves.
  for (int round = 0; round < max_rounds; ++round) {
    if (to_a.empty() && to_b.empty()) return;
    if (!a.error.empty() || !b.error.empty()) return;
    deliver(to_b, b, to_a);
    deliver(to_a, a, to_b);
  }
  ADD_FAILURE() << "the sessions kept talking";
}

TransportPair transport_pair(SessionMode mode) {
  auto ka = noise::generate_keypair(), kb = noise::generate_keypair();
  noise::HandshakeConfig ca, cb;
  // XX sends both static keys during the handshake, so neither config names the other's key
  // beforehand.
  ca.pattern = cb.pattern = noise::Pattern::kXX;
  ca.initiator = true;
  ca.local_static = ka.private_key;
  cb.local_static = kb.private_key;
  auto ha = noise::HandshakeState::create(ca);
  auto hb = noise::HandshakeState::create(cb);
  EXPECT_TRUE(ha && hb);
  // The three messages alternate and each must be read before the next is written; only after the
  // third can both sides switch to transport.
  auto m1 = ha->write_message({});
  EXPECT_TRUE(hb->read_message(*m1));
  auto m2 = hb->write_message({});
  EXPECT_TRUE(ha->read_message(*m2));
  auto m3 = ha->write_message({});
  EXPECT_TRUE(hb->read_message(*m3));
  TransportPair pair;
  pair.a.mode = pair.b.mode = mode;
  // The keys are crossed: each session holds the other side's public key as its peer.
  pair.a.peer_key = kb.public_key;
  pair.b.peer_key = ka.public_key;
  pair.a.state = SessionState::Transport{std::move(*ha).into_transport().value()};
  pair.b.state = SessionState::Transport{std::move(*hb).into_transport().value()};
  return pair;
}

// Sizes 48 and 96 give "48 96"; an empty list gives an empty string.
std::string sizes_text(const std::vector<std::size_t>& sizes) {
  std::ostringstream out;
  for (std::size_t i = 0; i < sizes.size(); ++i) out << (i ? " " : "") << sizes[i];
  return out.str();
}

}  // namespace quarn::vault::testing
