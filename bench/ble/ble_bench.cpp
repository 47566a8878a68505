// Bluetooth sync throughput: one device receives N records from another over the simulated radio at
// MTU 185 (both transports, the radio in virtual time), beside the same sync carried in-process: the
// same two vault cores, their chunks handed from one to the other directly. The gap is what the
// transport and the simulated air cost on this machine; the air-time figure is what the simulated
// radio's latency, credits and queue allow. Prints figures; asserts nothing but that each sync was
// whole. Usage: ble_bench [records] [--body=BYTES] (defaults: 10000 records, 1024-byte bodies).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "quarn/base/base64url.h"
#include "quarn/dispatch/virtual_scheduler.h"
#include "quarn/radio/simulated_radio.h"
#include "quarn/testing/temp_dir.h"
#include "quarn/vault/ble_state.h"
#include "quarn/vault/vault_ble.h"
#include "support/vault_fixture.h"

using namespace quarn;
using namespace quarn::vault;
using namespace std::chrono_literals;
namespace fixture = quarn::vault::testing;

namespace {

constexpr const char* kVault = "bench-vault";
constexpr std::uint32_t kMtu = 185;

void die(const std::string& what) {
  std::fprintf(stderr, "ble_bench: %s\n", what.c_str());
  std::exit(1);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A holds the genesis and N records; B only the genesis, and is the one that fetches.
struct Vaults {
  fixture::Device a, b;
  Json genesis;
  std::size_t records = 0;

  void reset_b() const { b.write_records({genesis}); }
  void check_b(const char* run) const {
    std::size_t have = b.record_lines().size();
    if (have != records + 1) {
      die(std::string(run) + ": B holds " + std::to_string(have) + " records, not " + std::to_string(records + 1));
    }
  }
};

Vaults make_vaults(const std::filesystem::path& base, std::size_t n, std::size_t body) {
  Vaults v;
  v.records = n;
  v.a = fixture::make_device(base, "dev-a");
  v.b = fixture::make_device(base, "dev-b");
  v.genesis = fixture::key_record(v.a, kVault, 1, {{v.a.id, &v.a.sign}, {v.b.id, &v.b.sign}});
  for (const fixture::Device* d : {&v.a, &v.b}) d->write_identity(kVault, "dev-a.1");
  v.a.write_peers({&v.b});
  v.b.write_peers({&v.a});
  std::vector<Json> records{v.genesis};
  records.reserve(n + 1);
  const std::string filler(body, 'x');
  for (std::size_t i = 0; i < n; ++i) records.push_back(fixture::ops_record(v.a, kVault, 2 + i, filler));
  v.a.write_records(records);
  v.reset_b();
  return v;
}

struct Figures {
  double seconds = 0;
  std::uint64_t chunks = 0;
};

// The two cores back to back: B opens as the initiating side, A answers, every chunk goes straight
// to the other core's receive.
Figures in_process(const Vaults& v) {
  BleBridge a, b;
  a.lock()->ble_account_dir = v.a.dir;
  b.lock()->ble_account_dir = v.b.dir;
  Figures f;
  auto start = std::chrono::steady_clock::now();
  Json opened_b = b.open(1, kMtu);
  Json opened_a = a.open(0, kMtu);
  if (opened_b.contains("error") || opened_a.contains("error")) die("open failed: " + opened_b.dump() + opened_a.dump());
  std::uint32_t link_b = opened_b["id"].get<std::uint32_t>();
  std::uint32_t link_a = opened_a["id"].get<std::uint32_t>();
  std::deque<Bytes> to_a, to_b;
  auto take = [](const Json& step, std::deque<Bytes>& into) {
    for (const auto& text : step["out"]) {
      auto chunk = base64url_decode(text.get<std::string>());
      if (!chunk.ok()) die("unreadable chunk");
      into.push_back(std::move(*chunk));
    }
  };
  take(opened_b, to_a);
  bool done_a = false, done_b = false;
  while (!to_a.empty() || !to_b.empty()) {
    if (!to_a.empty()) {
      Json step = a.receive(link_a, to_a.front());
      to_a.pop_front();
      ++f.chunks;
      if (step.contains("error")) die("A: " + step["error"].get<std::string>());
      take(step, to_b);
      done_a = done_a || step["done"].get<bool>();
    }
    if (!to_b.empty()) {
      Json step = b.receive(link_b, to_b.front());
      to_b.pop_front();
      ++f.chunks;
      if (step.contains("error")) die("B: " + step["error"].get<std::string>());
      take(step, to_a);
      done_b = done_b || step["done"].get<bool>();
    }
  }
  f.seconds = seconds_since(start);
  if (!done_a || !done_b) die("in-process: the sync did not finish");
  v.check_b("in-process");
  return f;
}

struct RadioFigures : Figures {
  double air_seconds = 0;
};

// Both transports on the simulated air. B cannot publish, so the one session is B's as central.
RadioFigures over_radio(const Vaults& v) {
  auto sched = dispatch::VirtualScheduler::create();
  auto air = radio::SimulatedAir::create();
  BleBridge core_a(*sched), core_b(*sched);
  bool synced = false;
  core_a.lock()->ble_account_dir = v.a.dir;
  {
    auto state = core_b.lock();
    state->ble_account_dir = v.b.dir;
    state->on_synced = [&synced](std::uint64_t received, std::uint64_t) { synced = synced || received > 0; };
  }
  auto radio_a = air->add_device("a", {.max_mtu = kMtu});
  auto radio_b = air->add_device("b", {.max_mtu = kMtu, .fail_add_service = true});
  auto quiet = [](BleLogLevel, const std::string&) {};
  auto ble_a = VaultBle::create(*radio_a, sched->make_serial_queue("a"), *sched, bridge_ble_core(core_a), quiet);
  auto ble_b = VaultBle::create(*radio_b, sched->make_serial_queue("b"), *sched, bridge_ble_core(core_b), quiet);
  RadioFigures f;
  auto start = std::chrono::steady_clock::now();
  auto air_start = sched->now();
  ble_a->start();
  ble_b->start();
  while (!synced && sched->now() - air_start < std::chrono::hours(1)) sched->advance(100ms);
  f.seconds = seconds_since(start);
  f.air_seconds = std::chrono::duration<double>(sched->now() - air_start).count();
  f.chunks = air->stats().packets;
  if (!synced) die("radio: no sync within an hour of air time");
  ble_a.reset();
  ble_b.reset();
  v.check_b("radio");
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t records = 10000;
  std::size_t body = 1024;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    char* end = nullptr;
    if (arg.rfind("--body=", 0) == 0) {
      body = std::strtoul(arg.c_str() + 7, &end, 10);
      if (*end || body == 0) die("bad body size: " + arg);
    } else {
      records = std::strtoul(arg.c_str(), &end, 10);
      if (*end || records == 0) die("bad record count: " + arg);
    }
  }
  fixture::KeychainOff keychain_off;
  quarn::testing::TempDir tmp("ble-bench");
  std::printf("ble_bench: %zu records with %zu-byte bodies, chunks of at most %u bytes\n", records, body, kMtu);
  Vaults v = make_vaults(tmp.path(), records, body);

  Figures direct = in_process(v);
  v.reset_b();
  RadioFigures radio = over_radio(v);
  std::printf("  %-44s %8.3f s  %10.0f records/s  %8llu chunks\n", "in-process (cores fed each other's chunks)",
              direct.seconds, records / direct.seconds, static_cast<unsigned long long>(direct.chunks));
  std::printf("  %-44s %8.3f s  %10.0f records/s  %8llu packets\n", "simulated radio, wall clock", radio.seconds,
              records / radio.seconds, static_cast<unsigned long long>(radio.chunks));
  std::printf("  %-44s %8.3f s  %10.0f records/s\n", "simulated radio, air time (2 ms, 4 credits)",
              radio.air_seconds, records / radio.air_seconds);
  std::printf("  radio wall clock / in-process: %.2fx\n", radio.seconds / direct.seconds);
  return 0;
}
