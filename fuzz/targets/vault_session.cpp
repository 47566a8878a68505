// Frames a peer sends to a vault session: Noise handshake messages, then transport pieces carrying the
// sync messages. A session of this device (responder or initiator, sync or pairing) is fed the frames
// of the input in turn until it fails or ends; nothing may crash, and a failed session stays closed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>

#include "quarn/vault/session.h"
#include "support/vault_fixture.h"

namespace {

using quarn::vault::SessionMode;

struct World {
  quarn::vault::testing::KeychainOff keychain_off;
  quarn::vault::testing::Device self;
  quarn::vault::testing::Device peer;
};

World& world() {
  static World* w = [] {
    std::string base = (std::filesystem::temp_directory_path() / "quarn-fuzz-vault-XXXXXX").string();
    if (::mkdtemp(base.data()) == nullptr) std::abort();
    auto* made = new World{{}, quarn::vault::testing::make_device(base, "self"),
                           quarn::vault::testing::make_device(base, "peer")};
    made->self.write_identity("vault", "genesis");
    made->self.write_peers({&made->peer});
    return made;
  }();
  return *w;
}

}  // namespace

// Input: one byte choosing the session (mode, side, fallback), then frames, each a 2-byte
// little-endian length and its bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto& w = world();
  const std::uint8_t choice = data[0];
  const SessionMode modes[] = {SessionMode::kSync, SessionMode::kPairAcceptor, SessionMode::kPairJoiner,
                               SessionMode::kSync};
  const SessionMode mode = modes[choice & 3];
  const bool initiator = choice & 4;
  const bool fallback = choice & 8;
  std::optional<quarn::vault::noise::Key32> pairing_key;
  if (mode != SessionMode::kSync) {
    quarn::vault::noise::Key32 key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
    pairing_key = key;
  }
  auto started = quarn::vault::start_session(w.self.dir, mode, initiator, pairing_key, fallback,
                                             quarn::vault::testing::device_deps());
  if (!started.ok()) return 0;
  auto& session = started->session;
  std::size_t at = 1;
  bool failed = false;
  while (at + 2 <= size) {
    std::uint16_t length;
    std::memcpy(&length, data + at, 2);
    at += 2;
    const std::size_t take = std::min<std::size_t>(length, size - at);
    auto step = quarn::vault::feed_session(session, std::span<const std::uint8_t>(data + at, take));
    at += take;
    if (failed) {
      // After a failure the session sends nothing and never comes back to life.
      if (step.ok() && !step->out.empty()) std::abort();
      continue;
    }
    if (!step.ok()) failed = true;
  }
  quarn::vault::drop_session(std::move(session));
  return 0;
}
