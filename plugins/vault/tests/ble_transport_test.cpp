#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "quarn/dispatch/virtual_scheduler.h"
#include "quarn/radio/simulated_radio.h"
#include "quarn/vault/ble_state.h"
#include "quarn/vault/ble_transport.h"
#include "quarn/vault/native.h"
#include "quarn/vault/vault_ble.h"
#include "quarn/testing/files.h"
#include "quarn/testing/temp_dir.h"
#include "support/vault_fixture.h"

namespace quarn::vault {
namespace {

using namespace std::chrono_literals;
using quarn::testing::TempDir;
using testing::Device;
using testing::KeychainOff;
using testing::make_device;

constexpr const char* kVault = "vault-1";

TEST(BleRefusal, PeriodDoublesUpToHalfAnHour) {
  const std::int64_t expected[] = {30, 60, 120, 240, 480, 960, 1800, 1800, 1800};
  for (std::int64_t times = 0; times < 9; ++times) EXPECT_EQ(refusal_period_seconds(times), expected[times]) << times;
  EXPECT_EQ(refusal_period_seconds(1000), 1800);
}

TEST(BleStepDecoding, UnreadableAnswersAreErrorsAndAlwaysFreed) {
  int freed = 0;
  auto free_text = [&](char* text) {
    ++freed;
    quarn_vault_free(text);
  };
  auto text = [](const char* s) { return json_to_c_string(Json::parse(s)); };
  EXPECT_EQ(decode_ble_step(nullptr, free_text).error, "no answer from the vault");
  EXPECT_EQ(decode_ble_step(text("[1]"), free_text).error, "no answer from the vault");
  EXPECT_EQ(decode_ble_step(text(R"({"done":"yes"})"), free_text).error, "no answer from the vault");
  BleStepView step = decode_ble_step(text(R"({"done":true,"out":["AA","*bad*","Af8"],"handshaking":false})"), free_text);
  EXPECT_FALSE(step.error);
  EXPECT_EQ(step.done, true);
  EXPECT_EQ(step.handshaking, false);
  EXPECT_EQ(decode_chunks(step.out), (std::vector<Bytes>{{0}, {1, 0xff}}));
  EXPECT_EQ(freed, 4);
}

// A device: its vault folder, its core (a bridge on the virtual clock) and its transport on the air.
struct Node {
  Device device;
  std::unique_ptr<BleBridge> bridge;
  std::shared_ptr<radio::Radio> radio;
  std::shared_ptr<VaultBle> ble;
  std::vector<std::string> log;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> synced;

  std::size_t count(const std::string& text) const { return std::count(log.begin(), log.end(), text); }
};

class BleTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_.device = make_device(tmp_.path(), "dev-a");
    b_.device = make_device(tmp_.path(), "dev-b");
    Json genesis = testing::key_record(a_.device, kVault, 1,
                                       {{a_.device.id, &a_.device.sign}, {b_.device.id, &b_.device.sign}});
    for (const Device* d : {&a_.device, &b_.device}) d->write_identity(kVault, "dev-a.1");
    a_.device.write_peers({&b_.device});
    b_.device.write_peers({&a_.device});
    std::vector<Json> a_records{genesis}, b_records{genesis};
    for (int i = 0; i < 20; ++i) {
      a_records.push_back(testing::ops_record(a_.device, kVault, 2 + i, "a" + std::to_string(i)));
      b_records.push_back(testing::ops_record(b_.device, kVault, 1 + i, "b" + std::to_string(i)));
    }
    a_.device.write_records(a_records);
    b_.device.write_records(b_records);
  }

  void join(Node& n, const std::string& id, radio::SimulatedDeviceConfig config) {
    n.bridge = std::make_unique<BleBridge>(*sched_);
    {
      auto state = n.bridge->lock();
      state->ble_account_dir = n.device.dir;
      state->on_synced = [&n](std::uint64_t r, std::uint64_t s) { n.synced.emplace_back(r, s); };
    }
    if (!n.radio) n.radio = air_->add_device(id, config);
    n.ble = VaultBle::create(*n.radio, sched_->make_serial_queue(id), *sched_, bridge_ble_core(*n.bridge),
                             [&n](BleLogLevel, const std::string& text) { n.log.push_back(text); });
    n.ble->start();
  }

  static bool every_line_whole(const Device& d) {
    std::string text = quarn::testing::read_file(d.dir / "records.jsonl");
    if (!text.empty() && text.back() != '\n') return false;
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t end = text.find('\n', at);
      if (Json::parse(text.substr(at, end - at), nullptr, false).is_discarded()) return false;
      at = end + 1;
    }
    return true;
  }

  TempDir tmp_;
  KeychainOff keychain_off_;
  std::shared_ptr<dispatch::VirtualScheduler> sched_ = dispatch::VirtualScheduler::create();
  std::shared_ptr<radio::SimulatedAir> air_ = radio::SimulatedAir::create();
  Node a_, b_;
};

struct Air {
  std::size_t mtu;
  std::size_t credits;
  std::size_t queue;
};

class BleTransportSync : public BleTransportTest, public ::testing::WithParamInterface<Air> {};

TEST_P(BleTransportSync, TwoDevicesSyncEndToEnd) {
  const Air c = GetParam();
  join(a_, "a", {.max_mtu = c.mtu, .write_credits = c.credits, .notify_queue = c.queue});
  join(b_, "b", {.max_mtu = c.mtu, .write_credits = c.credits, .notify_queue = c.queue});
  sched_->advance(20s);
  EXPECT_EQ(a_.device.record_lines(), b_.device.record_lines());
  EXPECT_EQ(a_.device.record_lines().size(), 41u);
  // Each side ran one session as central and one as peripheral.
  EXPECT_EQ(a_.count("synced"), 2u);
  EXPECT_EQ(b_.count("synced"), 2u);
  std::uint64_t received = 0;
  for (auto [r, s] : a_.synced) received += r;
  EXPECT_EQ(received, 20u);
  EXPECT_EQ(a_.synced.size(), 2u);
  EXPECT_EQ(a_.ble->nearby_count(), 1u);
  EXPECT_EQ(b_.ble->nearby_count(), 1u);
  EXPECT_EQ(a_.ble->radio_state(), 5u);
  EXPECT_TRUE(a_.ble->refused().empty());
  for (const std::string& l : a_.log) EXPECT_FALSE(l.starts_with("session ended")) << l;
}

INSTANTIATE_TEST_SUITE_P(SmallAndLargeMtu, BleTransportSync,
                         ::testing::Values(Air{23, 1, 1}, Air{23, 2, 3}, Air{185, 2, 2}, Air{185, 8, 8}));

TEST_F(BleTransportTest, NonPeerIsRefusedForThirtySecondsEachTimeAndRediscoveredByTheRescan) {
  // B no longer knows A: A's attempts fail, and A lets B go; the rescan after each refusal finds B
  // again once its period is over, and since that entry has expired by then, the period stays 30 s.
  Device stranger = make_device(tmp_.path(), "stranger");
  b_.device.write_peers({&stranger});
  join(a_, "a", {});
  join(b_, "b", {});
  auto refusals = [&] {
    std::vector<std::string> out;
    for (const std::string& l : a_.log) {
      if (l.starts_with("let a device go")) out.push_back(l.substr(l.rfind(' ') + 1));
    }
    return out;
  };
  // Its session never gets through the handshake: let go when the 15 s run out.
  sched_->advance(16s);
  EXPECT_EQ(refusals(), std::vector<std::string>{"30s"});
  EXPECT_FALSE(a_.ble->holds_peripheral("b"));
  // Ignored while its period runs: a new scan does not take it on.
  sched_->advance(10s);
  a_.ble->stop();
  a_.ble->start();
  sched_->advance(5s);
  EXPECT_EQ(refusals().size(), 1u);
  // Each rescan, 30 s after a refusal, finds it again and it is let go 15 s later, for 30 s again.
  for (std::size_t round = 2; round <= 4; ++round) {
    sched_->advance(round == 2 ? 30s : 45s);
    EXPECT_EQ(refusals(), std::vector<std::string>(round, "30s"));
    EXPECT_EQ(a_.ble->refused().at("b").times, 1);
  }
  EXPECT_EQ(a_.count("found a device, connecting"), 4u);
  EXPECT_FALSE(a_.ble->holds_peripheral("b") && a_.ble->pipes_to_peripherals().count("b") &&
               a_.ble->pipes_to_peripherals().at("b")->proven);
}

class BleLossyAir : public BleTransportTest, public ::testing::WithParamInterface<std::uint32_t> {};

// Lost links end sessions midway, but never tear the records log; every loss shows as a disconnect, so
// no session is left waiting for a chunk, and once the air is clean a nudge brings both sides together.
TEST_P(BleLossyAir, NeverTornAndConvergesOnceTheAirIsClean) {
  air_->set_link_loss_one_in(50, GetParam());
  auto a_lines = a_.device.record_lines();
  auto b_lines = b_.device.record_lines();
  join(a_, "a", {.max_mtu = 23, .write_credits = 2, .notify_queue = 2});
  join(b_, "b", {.max_mtu = 23, .write_credits = 2, .notify_queue = 2});
  for (int i = 0; i < 12; ++i) {
    sched_->advance(10s);
    a_.ble->nudge();
    b_.ble->nudge();
  }
  EXPECT_GT(air_->stats().links_lost, 0u);
  EXPECT_TRUE(every_line_whole(a_.device));
  EXPECT_TRUE(every_line_whole(b_.device));
  for (const Node* n : {&a_, &b_}) {
    auto lines = n->device.record_lines();
    auto own = n == &a_ ? a_lines : b_lines;
    EXPECT_TRUE(std::includes(lines.begin(), lines.end(), own.begin(), own.end()));
  }
  air_->set_link_loss_one_in(0);
  sched_->advance(40s);  // whatever still hangs ends
  a_.ble->nudge();
  b_.ble->nudge();
  sched_->advance(40s);
  EXPECT_EQ(a_.device.record_lines().size(), 41u);
  EXPECT_EQ(a_.device.record_lines(), b_.device.record_lines());
  EXPECT_TRUE(every_line_whole(a_.device));
  EXPECT_TRUE(a_.ble->holds_peripheral("b"));
  EXPECT_TRUE(b_.ble->holds_peripheral("a"));
  // No session is left hanging in either core.
  EXPECT_TRUE(a_.bridge->lock()->links.empty());
  EXPECT_TRUE(b_.bridge->lock()->links.empty());
}

INSTANTIATE_TEST_SUITE_P(Seeds, BleLossyAir, ::testing::Values(1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 23u));

TEST_F(BleTransportTest, ANudgeDuringASessionReopensOnlyAfterItsLastChunksAreWritten) {
  join(a_, "a", {.max_mtu = 23, .write_credits = 1, .notify_queue = 1});
  join(b_, "b", {.max_mtu = 23, .write_credits = 1, .notify_queue = 1});
  auto started = [&] {
    return std::any_of(a_.log.begin(), a_.log.end(),
                       [](const std::string& l) { return l.starts_with("session") && l.find("as central") != l.npos; });
  };
  for (int i = 0; i < 1000 && !started(); ++i) sched_->advance(1ms);
  ASSERT_TRUE(started());
  sched_->advance(20ms);
  // The running sessions are followed by others.
  a_.ble->nudge();
  b_.ble->nudge();
  sched_->advance(20s);
  for (const Node* n : {&a_, &b_}) {
    for (const std::string& l : n->log) {
      EXPECT_FALSE(l.starts_with("session ended") || l.find("never finished") != l.npos) << l;
    }
  }
  // Two central and two peripheral sessions on each side, each seen through to the end on both.
  EXPECT_EQ(a_.count("synced"), 4u);
  EXPECT_EQ(b_.count("synced"), 4u);
  EXPECT_EQ(a_.device.record_lines(), b_.device.record_lines());
  EXPECT_TRUE(a_.bridge->lock()->links.empty());
  EXPECT_TRUE(b_.bridge->lock()->links.empty());
}

// A peripheral that the test drives by hand: it records what centrals write.
struct HandPeripheral final : radio::PeripheralDelegate {
  std::vector<Bytes> writes;
  std::vector<std::string> subscribed;
  void on_state(radio::RadioState) override {}
  void on_service_added(const std::optional<std::string>&) override {}
  void on_subscribe(const std::string& c) override { subscribed.push_back(c); }
  void on_unsubscribe(const std::string&) override {}
  void on_write_requests(const std::vector<radio::WriteRequest>& r) override {
    for (const auto& w : r) writes.push_back(*w.value);
  }
  void on_ready_to_update() override {}
  void on_restore(bool, const std::vector<std::string>&) override {}
};

TEST(BleTransportFlow, ChunksOfAFinishedSessionAreWrittenBeforeTheNextOpens) {
  auto sched = dispatch::VirtualScheduler::create();
  auto air = radio::SimulatedAir::create();
  auto radio_a = air->add_device("a", {.write_credits = 1});
  auto radio_b = air->add_device("b", {});
  HandPeripheral hand;
  auto peripheral_b = radio_b->make_peripheral(hand, sched->make_serial_queue("b"));
  peripheral_b->add_service();
  peripheral_b->advertise();

  // A core that answers by script: the first session ends on its first chunk with three chunks
  // still to send; the second session's opening chunk is 0x01 0x09.
  std::vector<std::string> opens{R"({"done":false,"events":[],"handshaking":true,"id":1,"out":[],"poked":false})",
                                 R"({"done":false,"events":[],"handshaking":true,"id":2,"out":["AQk"],"poked":false})"};
  std::size_t next_open = 0;
  BleCore core;
  core.open = [&](std::uint64_t, std::uint32_t) {
    return json_to_c_string(Json::parse(opens.at(std::min(next_open++, opens.size() - 1))));
  };
  core.receive = [&](std::uint32_t, const std::uint8_t*, std::size_t) {
    return json_to_c_string(Json::parse(
        R"({"done":true,"events":[],"handshaking":false,"out":["AAE","AAI","AAM"],"poked":false})"));
  };
  core.close = [](std::uint32_t) {};
  core.wants = [] { return true; };
  core.free_text = &quarn_vault_free;
  std::vector<std::string> log;
  auto ble = VaultBle::create(*radio_a, sched->make_serial_queue("a"), *sched, core,
                              [&](BleLogLevel, const std::string& l) { log.push_back(l); });
  ble->start();
  sched->advance(1s);
  ASSERT_EQ(hand.subscribed, std::vector<std::string>{"a"});
  ASSERT_EQ(next_open, 1u);
  ble->nudge();  // a session runs: another one follows it
  sched->advance(1s);
  ASSERT_TRUE(peripheral_b->notify("a", {0}));
  sched->advance(1s);
  EXPECT_EQ(hand.writes, (std::vector<Bytes>{{0, 1}, {0, 2}, {0, 3}, {1, 9}}));
  EXPECT_EQ(next_open, 2u);
  EXPECT_EQ(std::count(log.begin(), log.end(), "synced"), 1);
}

TEST_F(BleTransportTest, FlatEntriesAnswerAsNeverStartedUntilAModuleWithARadioIsSet) {
  EXPECT_EQ(quarn_vault_ble_radio(), 0u);
  EXPECT_EQ(quarn_vault_ble_nearby(), 0u);
  quarn_vault_ble_start();  // nothing to start
  default_ble_bridge().lock()->ble_account_dir = a_.device.dir;
  auto radio = air_->add_device("a", {});
  {
    testing::ScopedModule without_radio(VaultFacilities{.dispatcher = sched_});
    quarn_vault_ble_start();
    sched_->advance(1s);
    EXPECT_EQ(quarn_vault_ble_radio(), 0u);
  }
  auto module = std::make_shared<VaultModule>(VaultFacilities{.dispatcher = sched_, .radio = radio});
  auto previous = set_module(module);
  EXPECT_EQ(quarn_vault_ble_radio(), 0u);  // no manager before a start
  quarn_vault_ble_start();
  sched_->advance(1s);
  EXPECT_EQ(quarn_vault_ble_radio(), 5u);
  EXPECT_EQ(quarn_vault_ble_nearby(), 0u);
  quarn_vault_ble_stop();
  sched_->advance(1s);
  EXPECT_EQ(quarn_vault_ble_radio(), 0u);
  quarn_vault_ble_start();
  sched_->advance(1s);
  ASSERT_EQ(quarn_vault_ble_radio(), 5u);
  // The program lets go of a started module: it stops its transport on the way out.
  set_module(std::move(previous));
  module.reset();
  sched_->advance(1s);
  stop_ble_sync();
  EXPECT_EQ(quarn_vault_ble_radio(), 0u);
}

TEST_F(BleTransportTest, AServiceChangeMidSessionDropsItAndTheServiceIsFoundAgain) {
  join(a_, "a", {.max_mtu = 23, .write_credits = 1, .notify_queue = 1});
  join(b_, "b", {.max_mtu = 23, .write_credits = 1, .notify_queue = 1});
  auto central_sessions = [&] {
    return std::count_if(a_.log.begin(), a_.log.end(),
                         [](const std::string& l) { return l.find("started as central") != l.npos; });
  };
  auto proven = [&] {
    const auto& pipes = a_.ble->pipes_to_peripherals();
    return pipes.count("b") && pipes.at("b")->proven;
  };
  // Past the handshake, with records still on their way.
  for (int i = 0; i < 1000 && !proven(); ++i) sched_->advance(1ms);
  ASSERT_TRUE(proven());
  ASSERT_EQ(central_sessions(), 1);
  ASSERT_TRUE(a_.ble->pipes_to_peripherals().at("b")->link);
  air_->change_services("b", true);
  sched_->advance(20s);
  EXPECT_EQ(central_sessions(), 2);
  EXPECT_TRUE(a_.ble->holds_peripheral("b"));
  EXPECT_TRUE(a_.ble->refused().empty());
  a_.ble->nudge();
  b_.ble->nudge();
  sched_->advance(20s);
  EXPECT_EQ(a_.device.record_lines(), b_.device.record_lines());
  EXPECT_EQ(a_.device.record_lines().size(), 41u);
  EXPECT_TRUE(every_line_whole(a_.device));
}

// A's program ends without stopping while B is out of range; the system kept A's wait for B and its
// published service. The next program takes B on as restored: not refused for lacking a proof while
// it stays away, and synced with once it is back.
TEST_F(BleTransportTest, RestoredPeripheralIsWaitedForAndSyncedWith) {
  join(a_, "a", {.restores_state = true});
  join(b_, "b", {});
  sched_->advance(20s);
  ASSERT_EQ(a_.device.record_lines(), b_.device.record_lines());
  air_->set_in_range("b", false);
  sched_->advance(5s);  // the supervision time-out: both sides hear that their links are gone
  a_.ble.reset();
  a_.bridge.reset();
  std::vector<Json> more = a_.device.records();
  for (int i = 0; i < 5; ++i) more.push_back(testing::ops_record(a_.device, kVault, 22 + i, "later" + std::to_string(i)));
  a_.device.write_records(more);
  a_.log.clear();
  join(a_, "a", {});  // the same radio, so the new managers get what was kept
  sched_->advance(90s);
  EXPECT_EQ(a_.count("restored 1 peripherals"), 1u);
  EXPECT_EQ(a_.count("restored the service with 0 subscribers"), 1u);
  EXPECT_TRUE(a_.ble->holds_peripheral("b"));
  EXPECT_TRUE(a_.ble->pipes_to_peripherals().at("b")->restored);
  EXPECT_TRUE(a_.ble->refused().empty());
  air_->set_in_range("b", true);
  sched_->advance(20s);
  EXPECT_EQ(a_.device.record_lines(), b_.device.record_lines());
  EXPECT_EQ(b_.device.record_lines().size(), 46u);
  const auto& pipe = *a_.ble->pipes_to_peripherals().at("b");
  EXPECT_TRUE(pipe.proven);
  EXPECT_FALSE(pipe.restored);
}

TEST_F(BleTransportTest, RestoredSubscribersCountAsNearbyAtOnce) {
  join(a_, "a", {.restores_state = true});
  join(b_, "b", {});
  sched_->advance(20s);
  a_.ble.reset();
  a_.bridge.reset();
  a_.log.clear();
  join(a_, "a", {});
  sched_->advance(10ms);
  EXPECT_EQ(a_.count("restored the service with 1 subscribers"), 1u);
  EXPECT_EQ(a_.count("restored 1 peripherals"), 1u);
  EXPECT_EQ(a_.ble->nearby_count(), 1u);
  // A stop unpublishes the service: the next program has nothing to restore.
  a_.ble->stop();
  sched_->advance(1s);
  a_.ble.reset();
  a_.bridge.reset();
  a_.log.clear();
  join(a_, "a", {});
  sched_->advance(10ms);
  EXPECT_EQ(a_.count("restored the service with 0 subscribers"), 1u);
  EXPECT_EQ(a_.count("restored 0 peripherals"), 1u);
}

TEST_F(BleTransportTest, StopDropsEverythingAndNothingIsNearby) {
  join(a_, "a", {});
  join(b_, "b", {});
  sched_->advance(20s);
  a_.ble->stop();
  sched_->advance(1s);
  EXPECT_EQ(a_.ble->nearby_count(), 0u);
  EXPECT_EQ(a_.ble->radio_state(), 0u);
  EXPECT_TRUE(a_.ble->pipes_to_peripherals().empty());
  EXPECT_TRUE(a_.ble->pipes_to_centrals().empty());
  EXPECT_TRUE(a_.bridge->lock()->links.empty());
}

}  // namespace
}  // namespace quarn::vault
