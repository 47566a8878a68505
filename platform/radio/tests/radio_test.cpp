/*
 * Runs simulated radios on virtual time and checks what their managers report. Each Device joins
 * one Recorder to a central and a peripheral manager, and the Recorder turns most callbacks into
 * text lines while keeping values and write requests in lists of their own. A test acts on the
 * managers or on the shared air, advances the scheduler so that queued work runs, then compares
 * the log through take(), which also empties it. Each comparison therefore covers only what
 * happened since the previous take().
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarn/dispatch/virtual_scheduler.h"
#include "quarn/radio/simulated_radio.h"
#include "quarn/radio/unsupported_radio.h"

namespace quarn::radio {
namespace {

using namespace std::chrono_literals;

// Every delegate call as one line of text.
struct Recorder final : CentralDelegate, PeripheralDelegate {
  std::vector<std::string> log;
  std::vector<Bytes> values;                 // notifications received, in order
  std::vector<WriteRequest> writes;          // write requests received, in order

  // States are logged by enum number: the tests below get 4 for kPoweredOff and 2 for
  // kUnsupported.
  void on_state(RadioState s) override { log.push_back("state " + std::to_string(static_cast<int>(s))); }
  void on_discover(const DeviceId& p) override { log.push_back("discover " + p); }
  void on_connect(const DeviceId& p) override { log.push_back("connect " + p); }
  void on_fail_to_connect(const DeviceId& p) override { log.push_back("fail " + p); }
  void on_disconnect(const DeviceId& p) override { log.push_back("disconnect " + p); }
  void on_services(const DeviceId& p, bool f) override { log.push_back("services " + p + " " + std::to_string(f)); }
  void on_characteristic(const DeviceId& p, bool f) override {
    log.push_back("characteristic " + p + " " + std::to_string(f));
  }
  void on_notify_state(const DeviceId& p, bool n) override { log.push_back("notifying " + p + " " + std::to_string(n)); }
  // Values stay out of the log, so an empty take() says nothing about notifications; tests look at
  // `values` for those.
  void on_value(const DeviceId&, const Bytes& v) override { values.push_back(v); }
  void on_ready_to_write(const DeviceId& p) override { log.push_back("ready " + p); }
  void on_services_changed(const DeviceId& p) override { log.push_back("changed " + p); }
  // No error means the service was added, logged as "added ok"; otherwise the error text itself is
  // logged.
  void on_service_added(const std::optional<std::string>& e) override { log.push_back("added " + e.value_or("ok")); }
  void on_subscribe(const DeviceId& c) override { log.push_back("subscribed " + c); }
  void on_unsubscribe(const DeviceId& c) override { log.push_back("unsubscribed " + c); }
  // One callback can carry several requests, so they are appended to keep a single list in arrival
  // order.
  void on_write_requests(const std::vector<WriteRequest>& r) override { writes.insert(writes.end(), r.begin(), r.end()); }
  void on_ready_to_update() override { log.push_back("update"); }
  void on_restore(const std::vector<DeviceId>& kept) override {
    std::string line = "restored";
    for (const DeviceId& p : kept) line += " " + p;
    log.push_back(line);
  }
  // The peripheral's overload. Its line starts with "restored service" so that it can't be
  // confused with the central's "restored" line in the shared log.
  void on_restore(bool service, const std::vector<DeviceId>& subscribers) override {
    std::string line = std::string("restored service ") + (service ? "1" : "0");
    for (const DeviceId& c : subscribers) line += " " + c;
    log.push_back(line);
  }

  // Empties only the log. `values` and `writes` keep growing until a test clears them itself.
  std::vector<std::string> take() { return std::exchange(log, {}); }
};

// The recorder comes first so that it is destroyed last: the managers report to it and must go
// before it does.
struct Device {
  Recorder rec;
  std::shared_ptr<Radio> radio;
  std::unique_ptr<CentralManager> central;
  std::unique_ptr<PeripheralManager> peripheral;
};

class RadioTest : public ::testing::Test {
 protected:
  // Both managers report to the same recorder, each on its own serial queue, so starting one
  // device logs two state lines.
  void add(Device& d, const DeviceId& id, SimulatedDeviceConfig config = {}) {
    d.radio = air_->add_device(id, config);
    d.central = d.radio->make_central(d.rec, sched_->make_serial_queue(id + ".c"));
    d.peripheral = d.radio->make_peripheral(d.rec, sched_->make_serial_queue(id + ".p"));
  }
  // One virtual second is enough for ordinary traffic to arrive here, yet stays below the 3 s
  // supervision time-out that the loss tests set.
  void settle() { sched_->advance(1s); }

  // A connected to B's published service and subscribed.
  void link_a_to_b() {
    // The service has to exist before the subscription, which would otherwise be refused.
    b_.peripheral->add_service();
    b_.peripheral->advertise();
    a_.central->connect("b");
    settle();
    // Subscribing needs the link, so the connection is given time to come up first.
    a_.central->subscribe("b");
    settle();
    // Drops the lines of the setup, so a test's first take() starts from an established link.
    a_.rec.take();
    b_.rec.take();
  }

  // Declared before the devices, so the scheduler and the air outlive the managers that use them.
  std::shared_ptr<dispatch::VirtualScheduler> sched_ = dispatch::VirtualScheduler::create();
  std::shared_ptr<SimulatedAir> air_ = SimulatedAir::create();
  Device a_, b_, c_;
};

TEST_F(RadioTest, StatesThenDiscoveryOncePerScan) {
  add(a_, "a");
  add(b_, "b");
  add(c_, "c", {.state = RadioState::kPoweredOff});
  settle();
  // One line from the central and one from the peripheral.
  EXPECT_EQ(a_.rec.take(), (std::vector<std::string>{"state 5", "state 5"}));
  EXPECT_EQ(c_.rec.take(), (std::vector<std::string>{"state 4", "state 4"}));
  a_.central->scan();
  b_.peripheral->advertise();
  c_.peripheral->advertise();  // powered off: not heard
  settle();
  EXPECT_EQ(a_.rec.take(), std::vector<std::string>{"discover b"});
  // Advertising again does not make b new to a scan that has already reported it.
  b_.peripheral->stop_advertising();
  b_.peripheral->advertise();
  settle();
  EXPECT_TRUE(a_.rec.take().empty());  // once per scan
  // A fresh scan forgets what the previous one reported, so b is announced again.
  a_.central->stop_scan();
  a_.central->scan();
  settle();
  EXPECT_EQ(a_.rec.take(), std::vector<std::string>{"discover b"});
  // Leaving range and returning also makes b new again, even within the same scan.
  air_->set_in_range("b", false);
  air_->set_in_range("b", true);
  settle();
  EXPECT_EQ(a_.rec.take(), std::vector<std::string>{"discover b"});
}

TEST_F(RadioTest, ConnectionsWaitForRangeAndTakeTheSmallerMtu) {
  add(a_, "a", {.max_mtu = 185});
  add(b_, "b", {.max_mtu = 23});
  settle();
  a_.rec.take();
  b_.rec.take();
  air_->set_in_range("b", false);
  a_.central->connect("b");
  // An id that no device has fails, while b, which exists but is out of range, stays pending
  // without a failure for the whole 60 s.
  a_.central->connect("nobody");
  sched_->advance(60s);
  EXPECT_EQ(a_.rec.take(), std::vector<std::string>{"fail nobody"});
  EXPECT_FALSE(a_.central->is_connected("b"));
  // No second connect() is needed: the pending one completes as soon as b is back.
  air_->set_in_range("b", true);
  settle();
  EXPECT_EQ(a_.rec.take(), std::vector<std::string>{"connect b"});
  // Both ends see the same value, the smaller of 185 and 23.
  EXPECT_EQ(a_.central->mtu("b"), 23u);
  EXPECT_EQ(b_.peripheral->mtu("a"), 23u);
  // No service yet: discovery finds nothing and a subscription is refused.
  a_.central->discover_services("b");
  a_.central->subscribe("b");
  settle();
  EXPECT_EQ(a_.rec.take(), (std::vector<std::string>{"services b 0", "notifying b 0"}));
  b_.peripheral->add_service();
  a_.central->discover_services("b");
  a_.central->discover_characteristic("b");
  a_.central->subscribe("b");
  settle();
  EXPECT_EQ(a_.rec.take(), (std::vector<std::string>{"services b 1", "characteristic b 1", "notifying b 1"}));
  EXPECT_EQ(b_.rec.take(), (std::vector<std::string>{"added ok", "subscribed a"}));
}

TEST_F(RadioTest, WriteCreditsRunOutAndComeBack) {
  // Two credits allow two writes without response before time advances; the third is refused.
  add(a_, "a", {.max_mtu = 23, .write_credits = 2});
  add(b_, "b");
  link_a_to_b();
  EXPECT_TRUE(a_.central->write_without_response("b", {1}));
  EXPECT_TRUE(a_.central->write_without_response("b", {2}));
  // A refused write is dropped, not queued: {3} is absent from the three writes that b receives
  // below.
  EXPECT_FALSE(a_.central->write_without_response("b", {3}));
  EXPECT_FALSE(a_.central->write_without_response("b", Bytes(24, 0)));  // over the MTU
  EXPECT_TRUE(a_.central->write_with_response("b", {4}));              // never held by credits
  settle();
  // Several refusals lead to a single ready line once credits are back.
  EXPECT_EQ(a_.rec.take(), std::vector<std::string>{"ready b"});
  ASSERT_EQ(b_.rec.writes.size(), 3u);
  EXPECT_EQ(b_.rec.writes[0].value, Bytes{1});
  EXPECT_EQ(b_.rec.writes[1].value, Bytes{2});
  EXPECT_EQ(b_.rec.writes[2].value, Bytes{4});
  EXPECT_EQ(b_.rec.writes[0].central, "a");
  // The returned credits are usable again, not merely announced.
  EXPECT_TRUE(a_.central->write_without_response("b", {5}));
}

TEST_F(RadioTest, NotificationQueueIsBounded) {
  add(a_, "a");
  // Room for two notifications: {1} and {2} fill the queue, and {3} is refused and never reaches
  // a.
  add(b_, "b", {.notify_queue = 2});
  link_a_to_b();
  EXPECT_FALSE(b_.peripheral->notify("c", {9}));  // not subscribed
  EXPECT_TRUE(b_.peripheral->notify("a", {1}));
  EXPECT_TRUE(b_.peripheral->notify("a", {2}));
  EXPECT_FALSE(b_.peripheral->notify("a", {3}));
  settle();
  // The refusal is what earns b this one "update" line, the sign that it can notify again.
  EXPECT_EQ(b_.rec.take(), std::vector<std::string>{"update"});
  EXPECT_EQ(a_.rec.values, (std::vector<Bytes>{{1}, {2}}));
}

TEST_F(RadioTest, DisconnectsAnnouncedOrSilent) {
  add(a_, "a");
  add(b_, "b");
  link_a_to_b();
  // Accepted means only handed to the radio: this write returns true and is still lost with the
  // link.
  EXPECT_TRUE(a_.central->write_without_response("b", {1}));
  air_->disconnect("a", "b", false);  // silent: the write in flight is lost, nobody hears
  settle();
  EXPECT_TRUE(a_.rec.take().empty());
  EXPECT_TRUE(b_.rec.take().empty());
  EXPECT_TRUE(b_.rec.writes.empty());
  // An MTU of 0 stands for no link, so a silent loss shows when asked for even though no callback
  // tells of it.
  EXPECT_EQ(a_.central->mtu("b"), 0u);
  EXPECT_FALSE(a_.central->write_without_response("b", {2}));

  a_.central->connect("b");
  settle();
  // The new link needs a subscription of its own, because the end of one is how b learns of the
  // disconnect below.
  a_.central->subscribe("b");
  settle();
  a_.rec.take();
  b_.rec.take();
  air_->disconnect("a", "b", true);
  settle();
  EXPECT_EQ(a_.rec.take(), std::vector<std::string>{"disconnect b"});
  // The two sides hear of the same event differently: the central gets a disconnect, the
  // peripheral loses a subscriber.
  EXPECT_EQ(b_.rec.take(), std::vector<std::string>{"unsubscribed a"});
}

TEST_F(RadioTest, ServiceChangesAndAddFailures) {
  add(a_, "a");
  add(b_, "b");
  add(c_, "c", {.fail_add_service = true});
  link_a_to_b();
  // The change also ends a's subscription, which is why the notify below is refused.
  air_->change_services("b", false);
  settle();
  EXPECT_EQ(a_.rec.take(), std::vector<std::string>{"changed b"});
  EXPECT_EQ(b_.rec.take(), std::vector<std::string>{"unsubscribed a"});
  EXPECT_FALSE(b_.peripheral->notify("a", {1}));
  settle();
  // Removes c's start-up state lines so that only the outcome of add_service() is compared.
  c_.rec.take();
  c_.peripheral->add_service();
  settle();
  EXPECT_EQ(c_.rec.take(), std::vector<std::string>{"added the service could not be added"});
  EXPECT_FALSE(c_.peripheral->has_service());
}

// A live link delivers every packet in order or, once its radio path is gone, nothing more: what
// arrived is a prefix of what was sent, and the loss shows as a disconnect after the supervision
// time-out, never as a gap.
struct LossCase {
  const char* name;
  bool notifications;  // B notifies A; otherwise A writes to B
  bool out_of_range;   // B leaves instead of a packet finding the path gone
};

class RadioLoss : public RadioTest, public ::testing::WithParamInterface<LossCase> {};

TEST_P(RadioLoss, ALostLinkDeliversAPrefixAndIsReportedAfterTheSupervisionTimeout) {
  const LossCase& c = GetParam();
  // Time stands still while packets are sent, so nothing drains. The limits of 2000 hold all 1000
  // packets, plus the ten early writes, without a refusal.
  add(a_, "a", {.write_credits = 2000});
  add(b_, "b", {.notify_queue = 2000});
  link_a_to_b();
  air_->set_supervision_timeout(3s);
  if (c.out_of_range) {
    // These ten are in flight when b leaves, and the test expects them to be lost too.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(a_.central->write_without_response("b", {static_cast<std::uint8_t>(i)}));
    air_->set_in_range("b", false);
  } else {
    air_->set_link_loss_one_in(50, 7);
  }
  for (int i = 0; i < 1000; ++i) {
    // Splits the index over two bytes, low byte first, so each packet is distinct: 300 becomes
    // {44, 1} and 999 becomes {231, 3}.
    Bytes value{static_cast<std::uint8_t>(i % 256), static_cast<std::uint8_t>(i / 256)};
    // Sends keep returning true after the path is gone, because the link still looks up until the
    // time-out.
    ASSERT_TRUE(c.notifications ? b_.peripheral->notify("a", value) : a_.central->write_without_response("b", value));
  }
  // Just short of the 3 s time-out; the 200 ms further down bring the total to 3.1 s and cross it.
  sched_->advance(2900ms);
  std::vector<Bytes> got = c.notifications ? a_.rec.values : std::vector<Bytes>{};
  // Only one direction carries traffic in a case, so joining both lists gives that direction's
  // packets in order.
  for (const WriteRequest& w : b_.rec.writes) got.push_back(*w.value);
  if (c.out_of_range) {
    EXPECT_TRUE(got.empty());  // even what was in flight when it left
  } else {
    EXPECT_EQ(air_->stats().links_lost, 1u);
    EXPECT_LT(got.size(), 1000u);
    // Matching position i with packet i rules out gaps, repeats and reordering; together with the
    // size check this makes it a proper prefix.
    for (std::size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i], (Bytes{static_cast<std::uint8_t>(i % 256), static_cast<std::uint8_t>(i / 256)})) << i;
    }
  }
  // Until the time-out the link looks up to both sides, and neither hears anything.
  EXPECT_TRUE(a_.central->is_connected("b"));
  EXPECT_TRUE(a_.rec.take().empty());
  EXPECT_TRUE(b_.rec.take().empty());
  sched_->advance(200ms);
  EXPECT_EQ(a_.rec.take(), std::vector<std::string>{"disconnect b"});
  EXPECT_EQ(b_.rec.take(), std::vector<std::string>{"unsubscribed a"});
  EXPECT_FALSE(a_.central->is_connected("b"));
  EXPECT_FALSE(a_.central->write_without_response("b", {1}));

  // A new connection starts clean.
  air_->set_link_loss_one_in(0);
  air_->set_in_range("b", true);
  a_.central->connect("b");
  settle();
  // The subscription ended with the lost link and does not come back on reconnecting.
  a_.central->subscribe("b");
  settle();
  // take() leaves these lists alone, so the packets of the first link are cleared by hand.
  a_.rec.values.clear();
  b_.rec.writes.clear();
  EXPECT_TRUE(a_.central->write_without_response("b", {7}));
  EXPECT_TRUE(b_.peripheral->notify("a", {8}));
  settle();
  ASSERT_EQ(b_.rec.writes.size(), 1u);
  EXPECT_EQ(b_.rec.writes[0].value, Bytes{7});
  EXPECT_EQ(a_.rec.values, std::vector<Bytes>{{8}});
}

// The generator names each instance after its case; googletest accepts only letters, digits and
// underscores there.
INSTANTIATE_TEST_SUITE_P(Cases, RadioLoss,
                         ::testing::Values(LossCase{"writes", false, false}, LossCase{"notifications", true, false},
                                           LossCase{"out_of_range", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RadioTest, RestorationHandsKeptConnectionsAndSubscribersToTheNextManagers) {
  add(a_, "a", {.restores_state = true});
  add(b_, "b", {.restores_state = true});
  add(c_, "c");
  link_a_to_b();
  // Builds the reverse link as well, so a is central and peripheral at once and both of its
  // managers have something to restore.
  a_.peripheral->add_service();
  b_.central->connect("a");
  settle();
  b_.central->subscribe("a");
  air_->set_in_range("c", false);
  a_.central->connect("c");  // still waiting for c to come in range
  settle();
  a_.rec.take();
  b_.rec.take();

  // A's program ends without stopping; its next managers get what the system kept for it.
  a_.central.reset();
  a_.peripheral.reset();
  // The same radio object makes the new managers, since it holds what was kept; only the queues
  // are new.
  a_.central = a_.radio->make_central(a_.rec, sched_->make_serial_queue("a.c2"));
  a_.peripheral = a_.radio->make_peripheral(a_.rec, sched_->make_serial_queue("a.p2"));
  settle();
  // Each manager reports its restoration before its state. The central's list includes c, whose
  // connection is still pending, beside the connected b.
  EXPECT_EQ(a_.rec.take(),
            (std::vector<std::string>{"restored b c", "state 5", "restored service 1 b", "state 5"}));
  EXPECT_TRUE(a_.central->is_connected("b"));
  // Both directions work without subscribing again, so the subscriptions themselves survived the
  // change of managers.
  EXPECT_TRUE(b_.peripheral->notify("a", {2}));
  EXPECT_TRUE(a_.peripheral->notify("b", {3}));
  settle();
  EXPECT_EQ(a_.rec.values, std::vector<Bytes>{{2}});
  EXPECT_EQ(b_.rec.values, std::vector<Bytes>{{3}});

  // A device without restoration gets nothing back; a proper unpublish leaves nothing to restore.
  c_.central->connect("b");
  settle();
  c_.central.reset();
  c_.central = c_.radio->make_central(c_.rec, sched_->make_serial_queue("c.c2"));
  settle();
  // The log still holds the lines of c's first managers, so only the newest is compared.
  EXPECT_EQ(c_.rec.take().back(), "state 5");
  EXPECT_FALSE(c_.central->is_connected("b"));
  b_.peripheral->remove_services();
  settle();
  EXPECT_EQ(b_.rec.take(), std::vector<std::string>{"unsubscribed a"});
  EXPECT_EQ(a_.rec.take(), std::vector<std::string>{"changed b"});
  b_.peripheral.reset();
  b_.peripheral = b_.radio->make_peripheral(b_.rec, sched_->make_serial_queue("b.p2"));
  settle();
  // The restoring device still gets its callback, but with no service and no subscribers in it.
  EXPECT_EQ(b_.rec.take(), (std::vector<std::string>{"restored service 0", "state 5"}));
}

TEST(UnsupportedRadio, ReportsUnsupportedAndDoesNothing) {
  auto sched = dispatch::VirtualScheduler::create();
  Recorder rec;
  UnsupportedRadio radio;
  auto central = radio.make_central(rec, sched->make_serial_queue("c"));
  auto peripheral = radio.make_peripheral(rec, sched->make_serial_queue("p"));
  central->scan();
  peripheral->advertise();
  // Runs all queued work without choosing a duration. Scanning and advertising add no lines,
  // leaving just the two states.
  sched->run_until_idle();
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"state 2", "state 2"}));
  EXPECT_EQ(central->state(), RadioState::kUnsupported);
  EXPECT_FALSE(central->is_scanning());
  EXPECT_FALSE(peripheral->is_advertising());
  EXPECT_FALSE(central->write_without_response("x", {1}));
}

}  // namespace
}  // namespace quarn::radio
