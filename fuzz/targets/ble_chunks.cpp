// Chunks a nearby device sends over a Bluetooth link: flag bytes, pieces of Noise frames, pokes. A link
// of this device (either role, any MTU) is fed the input's chunks in turn. Every answer is a whole
// BleStep (or an error that drops the link), every chunk it sends fits the link's writes, and a dropped
// link stays unknown.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>

#include "quarn/base/base64url.h"
#include "quarn/vault/ble_state.h"
#include "support/vault_fixture.h"

namespace {

class FixedClock final : public quarn::dispatch::Clock {
 public:
  quarn::dispatch::Duration now() const override { return std::chrono::hours(1); }
};

struct World {
  quarn::vault::testing::KeychainOff keychain_off;
  quarn::vault::testing::Device self;
  quarn::vault::testing::Device peer;
  FixedClock clock;
};

World& world() {
  static World* w = [] {
    std::string base = (std::filesystem::temp_directory_path() / "quarn-fuzz-ble-XXXXXX").string();
    if (::mkdtemp(base.data()) == nullptr) std::abort();
    auto* made = new World{{}, quarn::vault::testing::make_device(base, "self"),
                           quarn::vault::testing::make_device(base, "peer"), {}};
    made->self.write_identity("vault", "genesis");
    made->self.write_peers({&made->peer});
    return made;
  }();
  return *w;
}

void check_step(const quarn::Json& step, std::size_t chunk_size) {
  if (!step.is_object()) std::abort();
  if (step.contains("error")) {
    if (!step["error"].is_string() || step["error"].get_ref<const std::string&>().empty()) std::abort();
    return;
  }
  for (const char* key : {"done", "poked"}) {
    if (!step.contains(key) || !step[key].is_boolean()) std::abort();
  }
  if (!step.contains("events") || !step["events"].is_array()) std::abort();
  if (!step.contains("out") || !step["out"].is_array()) std::abort();
  for (const auto& chunk : step["out"]) {
    auto bytes = quarn::base64url_decode(chunk.get<std::string>());
    if (!bytes.ok() || bytes->empty() || bytes->size() > chunk_size) std::abort();
    if ((*bytes)[0] != quarn::vault::kChunkLast && (*bytes)[0] != quarn::vault::kChunkMore) std::abort();
  }
}

}  // namespace

// Input: one byte of open flags (bit 0: this side starts), one byte for the MTU, then chunks, each a
// 2-byte little-endian length and its bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  auto& w = world();
  quarn::vault::BleBridge bridge(w.clock);
  bridge.lock()->ble_account_dir = w.self.dir;
  const std::uint32_t mtu = data[1];
  const std::size_t chunk_size = std::max<std::size_t>(mtu, quarn::vault::kMinChunkSize);
  quarn::Json opened = bridge.open(data[0] & 1, mtu);
  check_step(opened, chunk_size);
  if (opened.contains("error")) return 0;
  const std::uint32_t link = opened["id"].get<std::uint32_t>();
  bool gone = false;
  std::size_t at = 2;
  while (at + 2 <= size) {
    std::uint16_t length;
    std::memcpy(&length, data + at, 2);
    at += 2;
    const std::size_t take = std::min<std::size_t>(length, size - at);
    const std::span<const std::uint8_t> chunk(data + at, take);
    at += take;
    const bool poke = take == 1 && chunk[0] == quarn::vault::kBlePoke;
    quarn::Json step = bridge.receive(link, chunk);
    check_step(step, chunk_size);
    // A poke is answered without looking at links; anything else on a dropped link is an error.
    if (gone && !poke && !step.contains("error")) std::abort();
    if (!poke && (step.contains("error") || step.value("done", false))) gone = true;
  }
  bridge.close(link);
  if (!bridge.lock()->links.empty()) std::abort();
  return 0;
}
