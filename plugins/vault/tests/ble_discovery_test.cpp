// The transport's bookkeeping against a radio and a core that the test drives by hand: discovery
// limits, eviction, pokes, deadlines, write-request batches and service changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quarn/dispatch/virtual_scheduler.h"
#include "quarn/vault/ble_state.h"
#include "quarn/vault/vault_ble.h"

namespace quarn::vault {
namespace {

using namespace std::chrono_literals;
using radio::DeviceId;
using radio::RadioState;

// Managers that only record what the transport asks of them; the test plays the air.
struct ManualRadio final : radio::Radio {
  struct Central final : radio::CentralManager {
    explicit Central(ManualRadio& radio) : r(radio) {}
    ManualRadio& r;
    RadioState state() const override { return RadioState::kPoweredOn; }
    void scan() override {
      r.scanning = true;
      r.calls.push_back("scan");
    }
    void stop_scan() override { r.scanning = false; }
    bool is_scanning() const override { return r.scanning; }
    void connect(const DeviceId& p) override { r.calls.push_back("connect " + p); }
    void cancel(const DeviceId& p) override {
      r.calls.push_back("cancel " + p);
      r.connected.erase(p);
    }
    bool is_connected(const DeviceId& p) const override { return r.connected.count(p) != 0; }
    void discover_services(const DeviceId& p) override { r.calls.push_back("services " + p); }
    void discover_characteristic(const DeviceId& p) override { r.calls.push_back("characteristic " + p); }
    void subscribe(const DeviceId& p) override { r.calls.push_back("subscribe " + p); }
    std::size_t mtu(const DeviceId& p) const override { return is_connected(p) ? 185 : 0; }
    bool write_without_response(const DeviceId& p, const Bytes& value) override {
      if (!is_connected(p)) return false;
      r.writes.push_back(value);
      return true;
    }
    bool write_with_response(const DeviceId& p, const Bytes& value) override { return write_without_response(p, value); }
  };
  struct Peripheral final : radio::PeripheralManager {
    explicit Peripheral(ManualRadio& radio) : r(radio) {}
    ManualRadio& r;
    RadioState state() const override { return RadioState::kPoweredOn; }
    void add_service() override {
      r.service = true;
      ++r.adds;
    }
    void remove_services() override { r.service = false; }
    bool has_service() const override { return r.service; }
    void advertise() override { r.advertising = true; }
    void stop_advertising() override { r.advertising = false; }
    bool is_advertising() const override { return r.advertising; }
    void respond(const radio::WriteRequest& request, std::uint32_t result) override {
      r.responses.push_back(request.central + " " + std::to_string(result));
    }
    std::size_t mtu(const DeviceId&) const override { return 100; }
    bool notify(const DeviceId& c, const Bytes& value) override {
      r.notified.emplace_back(c, value);
      return true;
    }
  };

  std::unique_ptr<radio::CentralManager> make_central(radio::CentralDelegate& d, dispatch::QueuePtr) override {
    central = &d;
    return std::make_unique<Central>(*this);
  }
  std::unique_ptr<radio::PeripheralManager> make_peripheral(radio::PeripheralDelegate& d,
                                                            dispatch::QueuePtr) override {
    peripheral = &d;
    return std::make_unique<Peripheral>(*this);
  }

  radio::CentralDelegate* central = nullptr;
  radio::PeripheralDelegate* peripheral = nullptr;
  bool scanning = false;
  bool service = false;
  int adds = 0;
  bool advertising = false;
  std::set<DeviceId> connected;
  std::vector<std::string> calls;
  std::vector<Bytes> writes;
  std::vector<std::string> responses;
  std::vector<std::pair<DeviceId, Bytes>> notified;
};

// A core whose opens always succeed (the central's opening chunk is 0x00 0x01) and whose receives
// answer `answer`.
struct ScriptedCore {
  std::uint32_t next_id = 1;
  bool wanted = true;
  std::vector<std::uint64_t> opens;  // flags of each open
  std::vector<std::uint32_t> closes;
  std::vector<std::pair<std::uint32_t, Bytes>> receives;
  std::string answer = R"({"done":false,"events":[],"handshaking":false,"out":[],"poked":false})";

  BleCore make() {
    BleCore core;
    core.open = [this](std::uint64_t flags, std::uint32_t) {
      opens.push_back(flags);
      Json step = Json::parse(R"({"done":false,"events":[],"handshaking":true,"out":[],"poked":false})");
      step["id"] = next_id++;
      if (flags & 1) step["out"] = Json::array({"AAE"});
      return json_to_c_string(step);
    };
    core.receive = [this](std::uint32_t link, const std::uint8_t* bytes, std::size_t length) {
      receives.emplace_back(link, Bytes(bytes, bytes + length));
      return json_to_c_string(Json::parse(answer));
    };
    core.close = [this](std::uint32_t link) { closes.push_back(link); };
    core.wants = [this] { return wanted; };
    core.free_text = &quarn_vault_free;
    return core;
  }
};

const char* const kEnded = R"({"done":true,"events":[],"handshaking":true,"out":[],"poked":false})";
const char* const kProven = R"({"done":false,"events":[],"handshaking":false,"out":[],"poked":false})";
const char* const kHandshaking = R"({"done":false,"events":[],"handshaking":true,"out":[],"poked":false})";

class BleManual : public ::testing::Test {
 protected:
  void SetUp() override {
    ble_ = VaultBle::create(radio_, sched_->make_serial_queue("ble"), *sched_, core_.make(),
                            [this](BleLogLevel level, const std::string& l) {
                              (level == BleLogLevel::kError ? errors_ : log_).push_back(l);
                            });
    ble_->start();
    sched_->run_until_idle();
    ASSERT_TRUE(radio_.central && radio_.peripheral);
    central().on_state(RadioState::kPoweredOn);
    peripheral().on_state(RadioState::kPoweredOn);
    peripheral().on_service_added(std::nullopt);
    ASSERT_TRUE(radio_.scanning && radio_.advertising);
  }

  radio::CentralDelegate& central() { return *radio_.central; }
  radio::PeripheralDelegate& peripheral() { return *radio_.peripheral; }
  void connect(const DeviceId& p) {
    radio_.connected.insert(p);
    central().on_connect(p);
  }
  void disconnect(const DeviceId& p) {
    radio_.connected.erase(p);
    central().on_disconnect(p);
  }
  // Discovered, connected, subscribed, and its session's handshake completes.
  void prove(const DeviceId& p) {
    central().on_discover(p);
    connect(p);
    central().on_notify_state(p, true);
    core_.answer = kProven;
    central().on_value(p, {0, 5});
    ASSERT_TRUE(pipe(p).proven) << p;
  }
  const VaultBle::Pipe& pipe(const DeviceId& p) const { return *ble_->pipes_to_peripherals().at(p); }
  std::size_t held() const {
    std::size_t n = 0;
    for (const auto& id : ids_) n += ble_->holds_peripheral(id);
    return n;
  }
  std::size_t count(const std::string& text) const { return std::count(log_.begin(), log_.end(), text); }
  bool called(const std::string& call) const {
    return std::find(radio_.calls.begin(), radio_.calls.end(), call) != radio_.calls.end();
  }

  std::shared_ptr<dispatch::VirtualScheduler> sched_ = dispatch::VirtualScheduler::create();
  ManualRadio radio_;
  ScriptedCore core_;
  std::vector<std::string> log_;
  std::vector<std::string> errors_;
  std::vector<DeviceId> ids_;
  std::shared_ptr<VaultBle> ble_;
};

std::string name(int i) { return (i < 10 ? "p0" : "p") + std::to_string(i); }

TEST_F(BleManual, AtMostFourUnprovenPeripheralsAndEachHasThirtySecondsToProveItself) {
  for (int i = 1; i <= 5; ++i) {
    ids_.push_back("u" + std::to_string(i));
    central().on_discover(ids_.back());
  }
  EXPECT_EQ(held(), 4u);
  EXPECT_FALSE(ble_->holds_peripheral("u5"));
  EXPECT_EQ(count("found a device, connecting"), 4u);
  // One proves itself: room for the fifth.
  sched_->advance(10s);
  connect("u1");
  central().on_notify_state("u1", true);
  core_.answer = kProven;
  central().on_value("u1", {0, 5});
  central().on_discover("u5");
  EXPECT_TRUE(ble_->holds_peripheral("u5"));
  // 30 s after its discovery each of the others is let go; u5 has until 40 s.
  sched_->advance(20s);
  EXPECT_EQ(held(), 2u);
  EXPECT_TRUE(ble_->holds_peripheral("u1"));
  for (const char* id : {"u2", "u3", "u4"}) {
    EXPECT_TRUE(ble_->refused().count(id)) << id;
    EXPECT_TRUE(called(std::string("cancel ") + id)) << id;
  }
  sched_->advance(10s);
  EXPECT_EQ(held(), 1u);
  EXPECT_TRUE(ble_->refused().count("u5"));
  EXPECT_FALSE(ble_->refused().count("u1"));
}

TEST_F(BleManual, AFullTableEvictsTheLeastRecentlySeenDisconnectedPeripheral) {
  // p00..p15, each proven a second after the last; p00..p04 stay connected, the rest go away.
  for (int i = 0; i < 16; ++i) {
    ids_.push_back(name(i));
    prove(name(i));
    sched_->advance(1s);
  }
  for (int i = 5; i < 16; ++i) disconnect(name(i));
  EXPECT_EQ(held(), 16u);
  EXPECT_EQ(count("disconnected; waiting for it to come back"), 11u);
  // p05 connects again for a moment: seen anew, so p06 is now the oldest disconnected one.
  connect("p05");
  disconnect("p05");
  central().on_discover("a1");
  EXPECT_TRUE(ble_->holds_peripheral("a1"));
  EXPECT_FALSE(ble_->holds_peripheral("p06"));
  EXPECT_FALSE(ble_->pipes_to_peripherals().count("p06"));
  EXPECT_TRUE(called("cancel p06"));
  // a1 never got a pipe: it counts as seen earliest of all, though it came last
  // (and comes first in the table, ahead of the ones with pipes).
  central().on_discover("x2");
  EXPECT_TRUE(ble_->holds_peripheral("x2"));
  EXPECT_FALSE(ble_->holds_peripheral("a1"));
  EXPECT_TRUE(ble_->holds_peripheral("p07"));
  EXPECT_TRUE(ble_->refused().empty());  // eviction is not a refusal
}

TEST_F(BleManual, AFullTableOfConnectedPeripheralsIgnoresDiscoveries) {
  for (int i = 0; i < 16; ++i) {
    ids_.push_back(name(i));
    prove(name(i));
  }
  radio_.calls.clear();
  central().on_discover("x");
  EXPECT_FALSE(ble_->holds_peripheral("x"));
  EXPECT_EQ(held(), 16u);
  EXPECT_TRUE(radio_.calls.empty());
}

TEST_F(BleManual, TheRefusalTableKeepsSixtyFourEntriesDroppingTheOneThatExpiresFirst) {
  for (int i = 0; i <= 64; ++i) {
    std::string id = "d" + std::to_string(100 + i);
    central().on_discover(id);
    central().on_fail_to_connect(id);  // not a proven peer: let go
    sched_->advance(100ms);
  }
  EXPECT_EQ(ble_->refused().size(), 64u);
  EXPECT_FALSE(ble_->refused().count("d100"));
  EXPECT_TRUE(ble_->refused().count("d101"));
  EXPECT_TRUE(ble_->refused().count("d164"));
  EXPECT_EQ(count("let a device go that isn't a peer; ignored for 30s"), 65u);
  // Discoveries of refused devices are ignored while their period runs.
  central().on_discover("d101");
  EXPECT_FALSE(ble_->holds_peripheral("d101"));
  central().on_discover("d100");
  EXPECT_TRUE(ble_->holds_peripheral("d100"));
}

// Only a refusal while the device's entry is still in force doubles its period; once the entry has
// expired the next refusal starts again at 30 s. Each refusal asks for one rescan 30 s later, and a
// refusal while one is pending asks for none.
TEST_F(BleManual, TheIgnorePeriodGrowsOnlyWhileTheEntryIsInForceAndOneRescanFollows) {
  auto scans = [&] { return std::count(radio_.calls.begin(), radio_.calls.end(), "scan"); };
  auto periods = [&] {
    std::vector<std::string> out;
    for (const std::string& l : log_) {
      if (l.starts_with("let a device go")) out.push_back(l.substr(l.rfind(' ') + 1));
    }
    return out;
  };
  central().on_discover("d");
  central().on_fail_to_connect("d");  // ignored until 30 s
  EXPECT_EQ(ble_->refused().at("d").times, 1);
  sched_->advance(10s);
  central().on_discover("d");
  EXPECT_FALSE(ble_->holds_peripheral("d"));
  // Back through restoration while its entry is in force; its session fails: twice as long.
  central().on_restore({"d"});
  connect("d");
  central().on_notify_state("d", true);
  core_.answer = R"({"error":"bad frame"})";
  central().on_value("d", {0, 5});
  EXPECT_EQ(periods(), (std::vector<std::string>{"30s", "60s"}));
  EXPECT_EQ(ble_->refused().at("d").times, 2);
  EXPECT_EQ(ble_->refused().at("d").until, sched_->now() + 60s);
  sched_->advance(20s);
  EXPECT_EQ(scans(), 2);  // the one rescan, 30 s after the first refusal
  sched_->advance(39s);
  central().on_discover("d");  // still ignored, until 70 s
  EXPECT_FALSE(ble_->holds_peripheral("d"));
  sched_->advance(1s);
  EXPECT_EQ(scans(), 2);  // the end of a period asks for no scan of its own
  // Expired: taken on when discovered, and its next refusal starts again at 30 s with times 1.
  central().on_discover("d");
  ASSERT_TRUE(ble_->holds_peripheral("d"));
  central().on_fail_to_connect("d");
  EXPECT_EQ(periods(), (std::vector<std::string>{"30s", "60s", "30s"}));
  EXPECT_EQ(ble_->refused().at("d").times, 1);
  EXPECT_EQ(ble_->refused().at("d").until, sched_->now() + 30s);
  sched_->advance(30s);
  EXPECT_EQ(scans(), 3);
  central().on_discover("d");
  EXPECT_TRUE(ble_->holds_peripheral("d"));
  // After a stop a pending rescan finds no manager.
  central().on_fail_to_connect("d");
  ble_->stop();
  sched_->advance(1h);
  EXPECT_EQ(scans(), 3);
}

TEST_F(BleManual, ProvenPeripheralsAreReconnectedOthersLetGoOrForgottenWhenSyncIsNotWanted) {
  ids_ = {"p", "q", "u"};
  prove("p");
  prove("q");
  central().on_discover("u");
  radio_.calls.clear();
  central().on_fail_to_connect("p");
  disconnect("q");
  central().on_fail_to_connect("u");
  central().on_fail_to_connect("stranger");  // never taken on: nothing happens
  EXPECT_EQ(radio_.calls, (std::vector<std::string>{"connect p", "connect q", "cancel u"}));
  EXPECT_TRUE(ble_->holds_peripheral("p") && ble_->holds_peripheral("q"));
  EXPECT_FALSE(ble_->holds_peripheral("u"));
  EXPECT_EQ(ble_->refused().size(), 1u);
  EXPECT_FALSE(ble_->refused().count("stranger"));
  // Once sync is no longer wanted a disconnected device is let go without a refusal.
  core_.wanted = false;
  connect("q");
  disconnect("q");
  EXPECT_FALSE(ble_->holds_peripheral("q"));
  EXPECT_FALSE(ble_->pipes_to_peripherals().count("q"));
  EXPECT_EQ(ble_->refused().size(), 1u);
}

TEST_F(BleManual, AServiceThatCouldNotBeAddedIsAddedAgainOnTheNextPublish) {
  ble_->stop();
  sched_->run_until_idle();
  EXPECT_FALSE(radio_.service);
  ble_->start();  // the new manager is powered on at once: the service is added again
  sched_->run_until_idle();
  EXPECT_EQ(radio_.adds, 2);
  peripheral().on_service_added(std::string("no room"));
  EXPECT_EQ(errors_, std::vector<std::string>{"service not added: no room"});
  EXPECT_FALSE(radio_.advertising);
  ble_->nudge();
  sched_->run_until_idle();
  EXPECT_EQ(radio_.adds, 3);
  peripheral().on_service_added(std::nullopt);
  EXPECT_TRUE(radio_.advertising);
  EXPECT_EQ(count("advertising"), 2u);
}

TEST(BleStart, NoManagersUntilSyncIsWanted) {
  auto sched = dispatch::VirtualScheduler::create();
  ManualRadio radio;
  ScriptedCore core;
  core.wanted = false;
  auto ble = VaultBle::create(radio, sched->make_serial_queue("ble"), *sched, core.make(), {});
  ble->start();
  sched->run_until_idle();
  EXPECT_EQ(radio.central, nullptr);
  EXPECT_EQ(ble->radio_state(), 0u);
  core.wanted = true;
  ble->nudge();
  sched->run_until_idle();
  ASSERT_NE(radio.central, nullptr);
  EXPECT_EQ(ble->radio_state(), 5u);
  radio.central->on_state(RadioState::kPoweredOn);
  EXPECT_TRUE(radio.scanning);
  // No longer wanted: a start stops scanning and advertising but keeps the managers.
  core.wanted = false;
  ble->start();
  sched->run_until_idle();
  EXPECT_FALSE(radio.scanning);
  EXPECT_EQ(ble->radio_state(), 5u);
}

// The poke guard: an unproven peripheral may not ask for a session within 30 s of the last open.
struct PokeCase {
  const char* name;
  bool proven;
  bool opened;   // a session was opened on the pipe
  bool running;  // and still runs when the poke arrives
  dispatch::Duration after;  // from that open to the poke
  const char* expect;        // "ignored", "opens" or "again"
};

class BlePokeGuard : public BleManual, public ::testing::WithParamInterface<PokeCase> {};

TEST_P(BlePokeGuard, PokeFromAPeripheral) {
  const PokeCase& c = GetParam();
  // A restored peripheral is held without a proof deadline, so it can stay unproven for long.
  central().on_restore({"r"});
  connect("r");
  if (c.proven) {
    prove("r");
  } else if (c.opened) {
    central().on_notify_state("r", true);
  }
  if (c.opened && !c.running) {
    core_.answer = kEnded;
    central().on_value("r", {0, 6});
    ASSERT_FALSE(pipe("r").link);
  }
  sched_->advance(c.after);
  ASSERT_EQ(pipe("r").link.has_value(), c.running);
  std::size_t opens = core_.opens.size();
  std::size_t receives = core_.receives.size();
  central().on_value("r", {kBlePoke});
  std::string got = core_.opens.size() > opens ? "opens" : pipe("r").again ? "again" : "ignored";
  EXPECT_EQ(got, c.expect);
  EXPECT_EQ(core_.receives.size(), receives);  // a poke never reaches the core
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BlePokeGuard,
    ::testing::Values(PokeCase{"unproven_10s_after_a_finished_session", false, true, false, 10s, "ignored"},
                      PokeCase{"unproven_10s_into_a_running_session", false, true, true, 10s, "ignored"},
                      PokeCase{"unproven_40s_after_a_finished_session", false, true, false, 40s, "opens"},
                      PokeCase{"unproven_never_opened", false, false, false, 0s, "opens"},
                      PokeCase{"proven_1s_after_a_finished_session", true, true, false, 1s, "opens"},
                      PokeCase{"proven_1s_into_a_running_session", true, true, true, 1s, "again"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BleManual, WriteRequestBatchesOpenPerCentralAndAreAnsweredOnceOnTheirFirst) {
  std::vector<radio::WriteRequest> batch{
      {"c1", false, Bytes{0, 1}},  // another characteristic
      {"c1", true, Bytes{0, 2}},
      {"c2", true, std::nullopt},  // no value
      {"c3", true, Bytes{0, 3}},
      {"c1", true, Bytes{0, 4}},
  };
  peripheral().on_write_requests(batch);
  EXPECT_EQ(radio_.responses, std::vector<std::string>{"c1 0"});
  EXPECT_EQ(core_.opens, (std::vector<std::uint64_t>{0, 0}));
  EXPECT_EQ(core_.receives, (std::vector<std::pair<std::uint32_t, Bytes>>{{1, {0, 2}}, {2, {0, 3}}, {1, {0, 4}}}));
  EXPECT_EQ(ble_->nearby_count(), 2u);
  EXPECT_FALSE(ble_->pipes_to_centrals().count("c2"));
  EXPECT_EQ(count("session 1 started as peripheral, mtu 100"), 1u);

  // A batch with nothing for the vault is still answered, on its first request; an empty one is not.
  peripheral().on_write_requests({{"c4", false, Bytes{1}}, {"c5", true, std::nullopt}});
  peripheral().on_write_requests({});
  EXPECT_EQ(radio_.responses, (std::vector<std::string>{"c1 0", "c4 0"}));
  EXPECT_EQ(core_.opens.size(), 2u);
}

TEST_F(BleManual, PeripheralHandshakeDeadlineDropsTheSessionAndForgetsAnUnsubscribedCentral) {
  core_.answer = kHandshaking;
  peripheral().on_subscribe("kept");
  peripheral().on_write_requests({{"kept", true, Bytes{0, 1}}});   // link 1
  peripheral().on_write_requests({{"gone", true, Bytes{0, 1}}});   // link 2
  peripheral().on_write_requests({{"proved", true, Bytes{0, 1}}}); // link 3
  core_.answer = kProven;
  sched_->advance(10s);
  peripheral().on_write_requests({{"proved", true, Bytes{0, 2}}});
  sched_->advance(5s);
  EXPECT_EQ(count("session 1 never finished its handshake; dropped"), 1u);
  EXPECT_EQ(count("session 2 never finished its handshake; dropped"), 1u);
  EXPECT_EQ(count("session 3 never finished its handshake; dropped"), 0u);
  EXPECT_EQ(core_.closes, (std::vector<std::uint32_t>{1, 2}));
  // The subscribed central keeps its pipe, idle; the other is forgotten.
  ASSERT_TRUE(ble_->pipes_to_centrals().count("kept"));
  EXPECT_FALSE(ble_->pipes_to_centrals().at("kept")->link);
  EXPECT_FALSE(ble_->pipes_to_centrals().count("gone"));
  EXPECT_EQ(ble_->pipes_to_centrals().at("proved")->link, 3u);
  EXPECT_EQ(ble_->nearby_count(), 2u);
  // A secured session has no deadline: it runs until it ends or its central goes.
  sched_->advance(1h);
  EXPECT_EQ(ble_->pipes_to_centrals().at("proved")->link, 3u);
  EXPECT_EQ(core_.closes, (std::vector<std::uint32_t>{1, 2}));
  peripheral().on_unsubscribe("proved");
  EXPECT_EQ(core_.closes, (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_FALSE(ble_->pipes_to_centrals().count("proved"));
}

TEST_F(BleManual, AHandshakeDeadlineOfAReplacedSessionDoesNothing) {
  core_.answer = R"({"error":"bad frame"})";
  peripheral().on_subscribe("c");
  peripheral().on_write_requests({{"c", true, Bytes{0, 1}}});  // link 1 ends at once
  EXPECT_EQ(count("session ended: bad frame"), 1u);
  sched_->advance(5s);
  core_.answer = kHandshaking;
  peripheral().on_write_requests({{"c", true, Bytes{0, 1}}});  // link 2
  sched_->advance(10s);  // link 1's deadline
  EXPECT_EQ(ble_->pipes_to_centrals().at("c")->link, 2u);
  EXPECT_TRUE(core_.closes.empty());
  sched_->advance(5s);
  EXPECT_EQ(count("session 2 never finished its handshake; dropped"), 1u);
  EXPECT_EQ(core_.closes, std::vector<std::uint32_t>{2});
}

// Past its handshake a central session has no deadline: a link that is lost shows as a disconnect,
// which ends the session, and the proven peer is connected again and gets a new one.
TEST_F(BleManual, ASecuredCentralSessionRunsUntilItsPeripheralDisconnects) {
  ids_.push_back("p");
  prove("p");
  std::uint32_t link = *pipe("p").link;
  sched_->advance(1h);
  EXPECT_EQ(pipe("p").link, link);
  central().on_value("p", {kBlePoke});  // the peer asks for another session: wait for this one
  EXPECT_TRUE(pipe("p").again);
  EXPECT_TRUE(core_.closes.empty());
  radio_.calls.clear();
  disconnect("p");
  EXPECT_FALSE(pipe("p").link);
  EXPECT_EQ(core_.closes, std::vector<std::uint32_t>{link});
  EXPECT_EQ(radio_.calls, std::vector<std::string>{"connect p"});
  EXPECT_EQ(count("disconnected; waiting for it to come back"), 1u);
  EXPECT_TRUE(ble_->holds_peripheral("p"));
  EXPECT_TRUE(ble_->refused().empty());
  std::size_t opens = core_.opens.size();
  connect("p");
  central().on_notify_state("p", true);
  EXPECT_EQ(core_.opens.size(), opens + 1);
  EXPECT_EQ(pipe("p").link, core_.next_id - 1);
}

TEST_F(BleManual, AServiceChangeDropsTheSessionAndLooksForTheServiceAgain) {
  ids_.push_back("p");
  prove("p");
  std::uint32_t link = *pipe("p").link;
  radio_.calls.clear();
  central().on_services_changed("p");
  EXPECT_EQ(core_.closes, std::vector<std::uint32_t>{link});
  EXPECT_FALSE(pipe("p").link);
  EXPECT_TRUE(pipe("p").proven);
  EXPECT_EQ(radio_.calls, std::vector<std::string>{"services p"});
  // Found again: the characteristic, the subscription, and a new session.
  central().on_services("p", true);
  central().on_characteristic("p", true);
  EXPECT_EQ(radio_.calls, (std::vector<std::string>{"services p", "characteristic p", "subscribe p"}));
  central().on_notify_state("p", true);
  EXPECT_EQ(pipe("p").link, link + 1);
  EXPECT_EQ(radio_.writes.back(), (Bytes{0, 1}));
}

}  // namespace
}  // namespace quarn::vault
