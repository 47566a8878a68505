/*
 * Simulates Bluetooth LE between devices in one process, so that users of the Radio interfaces can
 * run without hardware. A shared table holds a node for each device and a connection for each
 * (central, peripheral) pair that was asked for, all guarded by one mutex. Manager calls change
 * the table under that mutex and post blocks to the queue of the side concerned; after the latency
 * a block looks the state up again, and delegates are called with the mutex released. An epoch
 * number ties a delayed packet to the link it was sent on. A device must be added before its
 * managers are made.
 */
#include "quarn/radio/simulated_radio.h"

#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <utility>

namespace quarn::radio {

// One entry serves both sides: the central spends credits and sets wants_ready, the peripheral
// fills notifying and sets wants_update. All but pending and epoch start afresh when a link comes
// up.
struct Connection {
  // Stays set while connected and after a disconnect; cancel clears it, as does the end of a
  // central manager that does not restore. A device that comes back in range after its link has
  // ended is therefore connected again without a new connect call.
  bool pending = false;  // the central wants it
  // Stays true on a lost link until the time-out, so is_connected and mtu go on answering as if
  // the peer were there.
  bool connected = false;
  bool subscribed = false;
  std::size_t mtu = 0;
  std::size_t credits = 0;
  bool wants_ready = false;
  std::size_t notifying = 0;  // notifications in flight
  bool wants_update = false;
  std::uint64_t epoch = 0;    // moves on every connect, disconnect and loss; stale deliveries are lost
  // The radio path is gone: nothing gets through any more, but neither side knows until the
  // supervision time-out ends the connection.
  bool lost = false;
};

// A null delegate means the device has no manager for that role at present. The queue pointers
// outlive the manager, so the timer of a lost link still has a queue to run on.
struct Node {
  SimulatedDeviceConfig config;
  bool in_range = true;
  CentralDelegate* central = nullptr;
  dispatch::QueuePtr central_queue;
  bool scanning = false;
  std::set<DeviceId> discovered;  // during this scan
  PeripheralDelegate* peripheral = nullptr;
  dispatch::QueuePtr peripheral_queue;
  bool has_service = false;
  bool advertising = false;
  bool had_central = false;  // an earlier central manager of this device went away
  bool had_peripheral = false;
};

// The helpers here expect the caller to hold mu. It is not recursive, so they must neither lock it
// again nor call a delegate, which may call straight back into a manager. Blocks posted to a queue
// run without the lock and take it themselves.
struct SimulatedAir::Impl {
  dispatch::Duration latency;
  dispatch::Duration supervision_timeout = std::chrono::seconds(2);
  mutable std::mutex mu;
  std::map<DeviceId, Node> nodes;
  // Entries stay when a link ends, so a pair's epoch only rises and a block from an old link
  // cannot match a newer one. It also lets loops over the map call end or lose on the entry they
  // stand on.
  std::map<std::pair<DeviceId, DeviceId>, Connection> connections;  // (central, peripheral)
  std::uint32_t loss_one_in = 0;
  std::minstd_rand rng{1};
  SimulatedAirStats stats;
  // Weak, so that blocks waiting in a queue do not keep the simulation alive; a block that finds
  // it gone does nothing.
  std::weak_ptr<SimulatedAir> self;

  // Delivers to a device's central delegate after the latency, unless the manager went away.
  void to_central(const DeviceId& id, std::function<void(CentralDelegate&)> call, dispatch::Duration delay) {
    auto it = nodes.find(id);
    // News for a device without a central manager is dropped, not kept for the next one.
    if (it == nodes.end() || !it->second.central) return;
    std::weak_ptr<SimulatedAir> weak = self;
    it->second.central_queue->async_after(delay, [weak, id, call = std::move(call)] {
      auto air = weak.lock();
      if (!air) return;
      CentralDelegate* d = nullptr;
      {
        // Looked up again because the manager may have gone or been replaced during the delay; the
        // call goes to the delegate registered now. It is made after unlocking, since the delegate
        // may call manager methods that lock mu.
        std::lock_guard lock(air->impl_->mu);
        auto n = air->impl_->nodes.find(id);
        if (n != air->impl_->nodes.end()) d = n->second.central;
      }
      if (d) call(*d);
    });
  }
  void to_central(const DeviceId& id, std::function<void(CentralDelegate&)> call) {
    to_central(id, std::move(call), latency);
  }
  // Works as to_central does but has no form with its own delay, so news raised inside a delayed
  // body reaches the peripheral a further latency later.
  void to_peripheral(const DeviceId& id, std::function<void(PeripheralDelegate&)> call) {
    auto it = nodes.find(id);
    if (it == nodes.end() || !it->second.peripheral) return;
    std::weak_ptr<SimulatedAir> weak = self;
    it->second.peripheral_queue->async_after(latency, [weak, id, call = std::move(call)] {
      auto air = weak.lock();
      if (!air) return;
      PeripheralDelegate* d = nullptr;
      {
        std::lock_guard lock(air->impl_->mu);
        auto n = air->impl_->nodes.find(id);
        if (n != air->impl_->nodes.end()) d = n->second.peripheral;
      }
      if (d) call(*d);
    });
  }
  // Runs `body` after the latency with the lock held, unless the connection's epoch moved.
  void later_on_connection(const DeviceId& queue_owner, bool on_central, const std::pair<DeviceId, DeviceId>& key,
                           std::uint64_t epoch, std::function<void(Impl&, Connection&)> body) {
    auto it = nodes.find(queue_owner);
    if (it == nodes.end()) return;
    dispatch::QueuePtr queue = on_central ? it->second.central_queue : it->second.peripheral_queue;
    if (!queue) return;
    std::weak_ptr<SimulatedAir> weak = self;
    queue->async_after(latency, [weak, key, epoch, body = std::move(body)] {
      auto air = weak.lock();
      if (!air) return;
      // air is declared before the lock, so the mutex is released before the last reference to the
      // simulation can go. The body runs under this lock and must reach delegates through
      // to_central or to_peripheral, which only post.
      std::unique_lock lock(air->impl_->mu);
      auto c = air->impl_->connections.find(key);
      // A packet sent at epoch 4 is dropped here if a loss has since made it 5. The test of lost
      // catches packets sent after the loss, which already carry 5.
      if (c == air->impl_->connections.end() || c->second.epoch != epoch || !c->second.connected || c->second.lost) {
        return;
      }
      body(*air->impl_, c->second);
    });
  }

  // Counts a data packet on the connection and says whether it gets through. On a link that is
  // still there, the link layer retransmits until the packet arrives, in order; only a link whose radio
  // path went away loses packets, and then it loses this one and every later one until the
  // supervision time-out ends the connection.
  bool packet_gets_through(const std::pair<DeviceId, DeviceId>& key, Connection& c) {
    ++stats.packets;
    if (c.lost) return false;
    // 0 turns loss off without drawing a number. 1 loses the link on its first packet, because any
    // number modulo 1 is 0; with 4, about one packet in four does so.
    if (loss_one_in == 0 || rng() % loss_one_in != 0) return true;
    ++stats.links_lost;
    lose(key);
    return false;
  }

  // The radio path of a live connection is gone; the lock is held. Whatever was in flight is lost
  // (the epoch moves), and after the supervision time-out both sides hear of the disconnect.
  void lose(const std::pair<DeviceId, DeviceId>& key) {
    auto c = connections.find(key);
    if (c == connections.end() || !c->second.connected || c->second.lost) return;
    c->second.lost = true;
    // The timer carries the raised epoch. If the link is cancelled or disconnected before the
    // time-out, end raises it once more and the timer does nothing, so the central does not hear
    // of the same disconnect twice.
    std::uint64_t epoch = ++c->second.epoch;
    dispatch::QueuePtr queue = nodes.at(key.first).central_queue;
    if (!queue) {
      end(key, true);
      return;
    }
    std::weak_ptr<SimulatedAir> weak = self;
    queue->async_after(supervision_timeout, [weak, key, epoch] {
      auto air = weak.lock();
      if (!air) return;
      std::lock_guard lock(air->impl_->mu);
      auto it = air->impl_->connections.find(key);
      if (it == air->impl_->connections.end() || it->second.epoch != epoch) return;
      air->impl_->end(key, true);
    });
  }

  bool visible(const Node& n) const {
    return n.in_range && n.advertising && n.config.state == RadioState::kPoweredOn;
  }

  // Used from both directions: scan offers the known devices to a new scanner, and advertise
  // offers a new advertiser to the scanners, so it does not matter which of the two starts first.
  void report(const DeviceId& scanner, const DeviceId& target) {
    Node& s = nodes.at(scanner);
    if (!s.scanning || scanner == target || !visible(nodes.at(target))) return;
    // insert tells whether the target is new to this scan. Later sightings stay silent until the
    // set is cleared or the target leaves range.
    if (!s.discovered.insert(target).second) return;
    to_central(scanner, [target](CentralDelegate& d) { d.on_discover(target); });
  }

  // Out of range, nothing is posted: pending stays set and set_in_range tries again on the
  // device's return.
  void try_connect(const DeviceId& central, const DeviceId& peripheral) {
    auto key = std::make_pair(central, peripheral);
    auto cit = connections.find(key);
    if (cit == connections.end() || !cit->second.pending || cit->second.connected) return;
    auto p = nodes.find(peripheral);
    if (p == nodes.end() || !p->second.in_range || !nodes.at(central).in_range) return;
    std::weak_ptr<SimulatedAir> weak = self;
    nodes.at(central).central_queue->async_after(latency, [weak, key] {
      auto air = weak.lock();
      if (!air) return;
      Impl& impl = *air->impl_;
      CentralDelegate* d = nullptr;
      {
        std::lock_guard lock(impl.mu);
        auto c = impl.connections.find(key);
        // Checked again because things may have changed during the latency: cancel may have
        // cleared pending, or a repeated connect call may have posted two blocks, of which the
        // first has already made the link.
        if (c == impl.connections.end() || !c->second.pending || c->second.connected) return;
        Node& cn = impl.nodes.at(key.first);
        Node& pn = impl.nodes.at(key.second);
        if (!cn.in_range || !pn.in_range) return;
        c->second.connected = true;
        c->second.subscribed = false;
        // The smaller limit holds in both directions: 185 and 512 give 185.
        c->second.mtu = std::min(cn.config.max_mtu, pn.config.max_mtu);
        c->second.credits = cn.config.write_credits;
        c->second.notifying = 0;
        c->second.lost = false;
        c->second.wants_ready = c->second.wants_update = false;
        ++c->second.epoch;
        d = cn.central;
      }
      // This block already runs on the central's queue with the lock released, so the delegate is
      // called directly.
      if (d) d->on_connect(key.second);
    });
  }

  // The peripheral's service table changed; the lock is held.
  void change_services(const DeviceId& peripheral, bool keep_service) {
    auto n = nodes.find(peripheral);
    if (n == nodes.end()) return;
    n->second.has_service = keep_service;
    for (auto& [key, c] : connections) {
      if (key.second != peripheral || !c.connected) continue;
      // When the service is kept, subscriptions live on and the centrals are only told that
      // something changed. When it goes, each subscription ends first and the peripheral hears of
      // it.
      if (!keep_service && c.subscribed) {
        c.subscribed = false;
        to_peripheral(peripheral, [cid = key.first](PeripheralDelegate& d) { d.on_unsubscribe(cid); });
      }
      to_central(key.first, [peripheral](CentralDelegate& d) { d.on_services_changed(peripheral); });
    }
  }

  // Ends a connection; the lock is held.
  void end(const std::pair<DeviceId, DeviceId>& key, bool announced) {
    auto c = connections.find(key);
    if (c == connections.end()) return;
    // Read before the flags are cleared, because they decide who is told. A pair that was merely
    // pending ends without a call. The peripheral has no disconnect event; it learns of the end
    // through on_unsubscribe, and only if that central was subscribed.
    bool was = c->second.connected;
    bool subscribed = c->second.subscribed;
    c->second.connected = false;
    c->second.subscribed = false;
    c->second.lost = false;
    ++c->second.epoch;
    if (!announced || !was) return;
    to_central(key.first, [p = key.second](CentralDelegate& d) { d.on_disconnect(p); });
    if (subscribed) to_peripheral(key.second, [cid = key.first](PeripheralDelegate& d) { d.on_unsubscribe(cid); });
  }
};

// The managers of one device.
class SimulatedDevice final : public Radio {
 public:
  SimulatedDevice(std::shared_ptr<SimulatedAir> air, DeviceId id) : air_(std::move(air)), id_(std::move(id)) {}
  std::unique_ptr<CentralManager> make_central(CentralDelegate& delegate, dispatch::QueuePtr queue) override;
  std::unique_ptr<PeripheralManager> make_peripheral(PeripheralDelegate& delegate, dispatch::QueuePtr queue) override;

 private:
  // Devices and managers own the simulation, while it knows them only by node and delegate
  // pointer, so there is no ownership cycle.
  std::shared_ptr<SimulatedAir> air_;
  DeviceId id_;
};

namespace {

class SimCentral final : public CentralManager {
 public:
  SimCentral(std::shared_ptr<SimulatedAir> air, SimulatedAir::Impl& impl, DeviceId id)
      : air_(std::move(air)), impl_(impl), id_(std::move(id)) {}
  ~SimCentral() override {
    std::lock_guard lock(impl_.mu);
    Node& n = impl_.nodes.at(id_);
    // Blocks already queued for this manager find the null pointer and drop their calls.
    n.central = nullptr;
    n.scanning = false;
    n.had_central = true;
    if (n.config.restores_state) return;  // the system holds the connections for the next manager
    for (auto& [key, c] : impl_.connections) {
      if (key.first == id_) {
        c.pending = false;
        impl_.end(key, false);
      }
    }
  }

  RadioState state() const override {
    std::lock_guard lock(impl_.mu);
    return impl_.nodes.at(id_).config.state;
  }
  void scan() override {
    std::lock_guard lock(impl_.mu);
    Node& n = impl_.nodes.at(id_);
    // A radio that is not powered on ignores the call without telling the delegate; is_scanning
    // shows whether it took effect.
    if (n.config.state != RadioState::kPoweredOn) return;
    n.scanning = true;
    // A new scan forgets earlier finds, so devices already reported are reported again.
    n.discovered.clear();
    for (auto& [other, node] : impl_.nodes) impl_.report(id_, other);
  }
  void stop_scan() override {
    std::lock_guard lock(impl_.mu);
    impl_.nodes.at(id_).scanning = false;
  }
  bool is_scanning() const override {
    std::lock_guard lock(impl_.mu);
    return impl_.nodes.at(id_).scanning;
  }
  void connect(const DeviceId& p) override {
    std::lock_guard lock(impl_.mu);
    // Only an identifier that was never added fails. A known device that is out of range is waited
    // for, and one already connected gets no second on_connect.
    if (!impl_.nodes.count(p)) {
      impl_.to_central(id_, [p](CentralDelegate& d) { d.on_fail_to_connect(p); });
      return;
    }
    impl_.connections[{id_, p}].pending = true;
    impl_.try_connect(id_, p);
  }
  void cancel(const DeviceId& p) override {
    std::lock_guard lock(impl_.mu);
    auto c = impl_.connections.find({id_, p});
    if (c == impl_.connections.end()) return;
    // Makes a connect block still in the queue give up. On a lost link, end then reports the
    // disconnect without waiting for the supervision time-out.
    c->second.pending = false;
    impl_.end({id_, p}, true);
  }
  bool is_connected(const DeviceId& p) const override {
    std::lock_guard lock(impl_.mu);
    auto c = impl_.connections.find({id_, p});
    return c != impl_.connections.end() && c->second.connected;
  }
  void discover_services(const DeviceId& p) override {
    std::lock_guard lock(impl_.mu);
    if (Connection* c = live(p)) {
      impl_.later_on_connection(id_, true, {id_, p}, c->epoch, [id = id_, p](SimulatedAir::Impl& impl, Connection&) {
        // Read when the answer is due, not when the question was asked, so a service added or
        // removed meanwhile counts. The latency has passed by now, hence the empty delay on the
        // answer. The identifiers are captured by value because the manager may be gone.
        bool found = impl.nodes.at(p).has_service;
        impl.to_central(id, [p, found](CentralDelegate& d) { d.on_services(p, found); }, {});
      });
    }
  }
  void discover_characteristic(const DeviceId& p) override {
    std::lock_guard lock(impl_.mu);
    if (Connection* c = live(p)) {
      impl_.later_on_connection(id_, true, {id_, p}, c->epoch, [id = id_, p](SimulatedAir::Impl& impl, Connection&) {
        bool found = impl.nodes.at(p).has_service;
        impl.to_central(id, [p, found](CentralDelegate& d) { d.on_characteristic(p, found); }, {});
      });
    }
  }
  void subscribe(const DeviceId& p) override {
    std::lock_guard lock(impl_.mu);
    Connection* c = live(p);
    if (!c) return;
    impl_.later_on_connection(id_, true, {id_, p}, c->epoch, [id = id_, p](SimulatedAir::Impl& impl, Connection& conn) {
      bool ok = impl.nodes.at(p).has_service;
      // A repeated subscribe is confirmed to the central again but not announced to the peripheral
      // a second time.
      if (ok && !conn.subscribed) {
        conn.subscribed = true;
        impl.to_peripheral(p, [id](PeripheralDelegate& d) { d.on_subscribe(id); });
      }
      impl.to_central(id, [p, ok](CentralDelegate& d) { d.on_notify_state(p, ok); }, {});
    });
  }
  std::size_t mtu(const DeviceId& p) const override {
    std::lock_guard lock(impl_.mu);
    auto c = impl_.connections.find({id_, p});
    return c != impl_.connections.end() && c->second.connected ? c->second.mtu : 0;
  }
  bool write_without_response(const DeviceId& p, const Bytes& value) override { return write(p, value, false); }
  bool write_with_response(const DeviceId& p, const Bytes& value) override { return write(p, value, true); }

 private:
  // Lost links count as live here, since the central does not know yet. Use the result only while
  // mu is held.
  Connection* live(const DeviceId& p) {
    auto c = impl_.connections.find({id_, p});
    return c != impl_.connections.end() && c->second.connected ? &c->second : nullptr;
  }

  bool write(const DeviceId& p, const Bytes& value, bool with_response) {
    std::lock_guard lock(impl_.mu);
    Connection* c = live(p);
    // The size is tested before a credit is taken: with an mtu of 20, a value of 21 bytes is
    // refused at no cost, and no on_ready_to_write follows.
    if (!c || value.size() > c->mtu) return false;
    if (!with_response) {
      // With 2 credits, two quick writes bring the count to 0 and the third is refused. The first
      // packet to leave makes it 1 and sends a single on_ready_to_write, however many writes were
      // refused.
      if (c->credits == 0) {
        c->wants_ready = true;
        return false;
      }
      --c->credits;
      // The credit comes back once the packet has left; on a link that is gone it never does.
      impl_.later_on_connection(id_, true, {id_, p}, c->epoch, [id = id_, p](SimulatedAir::Impl& impl, Connection& conn) {
        ++conn.credits;
        if (conn.wants_ready) {
          conn.wants_ready = false;
          impl.to_central(id, [p](CentralDelegate& d) { d.on_ready_to_write(p); }, {});
        }
      });
    }
    // The answer is true even when the packet is lost, because the sender learns of a dead link
    // only from on_disconnect.
    if (!impl_.packet_gets_through({id_, p}, *c)) return true;
    // The packet takes one latency to cross and to_peripheral adds another, so at 10 ms the
    // delegate sees the write after about 20 ms.
    impl_.later_on_connection(p, false, {id_, p}, c->epoch, [id = id_, p, value](SimulatedAir::Impl& impl, Connection&) {
      std::vector<WriteRequest> batch{WriteRequest{id, true, value}};
      impl.to_peripheral(p, [batch](PeripheralDelegate& d) { d.on_write_requests(batch); });
    });
    return true;
  }

  std::shared_ptr<SimulatedAir> air_;
  // A plain reference, valid because air_ keeps the simulation that owns it alive.
  SimulatedAir::Impl& impl_;
  DeviceId id_;
};

class SimPeripheral final : public PeripheralManager {
 public:
  SimPeripheral(std::shared_ptr<SimulatedAir> air, SimulatedAir::Impl& impl, DeviceId id)
      : air_(std::move(air)), impl_(impl), id_(std::move(id)) {}
  // Without restoring, the subscriptions are cleared with no call to either side, and the
  // connections themselves stay up.
  ~SimPeripheral() override {
    std::lock_guard lock(impl_.mu);
    Node& n = impl_.nodes.at(id_);
    n.peripheral = nullptr;
    n.advertising = false;
    n.had_peripheral = true;
    if (n.config.restores_state) return;  // the service and its subscriptions stay published
    n.has_service = false;
    for (auto& [key, c] : impl_.connections) {
      if (key.second == id_) c.subscribed = false;
    }
  }

  RadioState state() const override {
    std::lock_guard lock(impl_.mu);
    return impl_.nodes.at(id_).config.state;
  }
  void add_service() override {
    std::lock_guard lock(impl_.mu);
    Node& n = impl_.nodes.at(id_);
    std::optional<std::string> error;
    // A configured failure leaves has_service as it was. Both outcomes reach the delegate through
    // the same call, with error empty on success.
    if (n.config.fail_add_service) {
      error = "the service could not be added";
    } else {
      n.has_service = true;
    }
    impl_.to_peripheral(id_, [error](PeripheralDelegate& d) { d.on_service_added(error); });
  }
  void remove_services() override {
    std::lock_guard lock(impl_.mu);
    impl_.nodes.at(id_).advertising = false;
    // The test keeps a second removal from telling the centrals again that their services changed.
    if (impl_.nodes.at(id_).has_service) impl_.change_services(id_, false);
  }
  bool has_service() const override {
    std::lock_guard lock(impl_.mu);
    return impl_.nodes.at(id_).has_service;
  }
  void advertise() override {
    std::lock_guard lock(impl_.mu);
    Node& n = impl_.nodes.at(id_);
    if (n.config.state != RadioState::kPoweredOn) return;
    n.advertising = true;
    for (auto& [other, node] : impl_.nodes) impl_.report(other, id_);
  }
  void stop_advertising() override {
    std::lock_guard lock(impl_.mu);
    impl_.nodes.at(id_).advertising = false;
  }
  bool is_advertising() const override {
    std::lock_guard lock(impl_.mu);
    return impl_.nodes.at(id_).advertising;
  }
  // The central's delegate has no event for the answer to a write, so there is nothing to carry
  // back.
  void respond(const WriteRequest&, std::uint32_t) override {}
  std::size_t mtu(const DeviceId& central) const override {
    std::lock_guard lock(impl_.mu);
    auto c = impl_.connections.find({central, id_});
    return c != impl_.connections.end() && c->second.connected ? c->second.mtu : 0;
  }
  bool notify(const DeviceId& central, const Bytes& value) override {
    std::lock_guard lock(impl_.mu);
    auto it = impl_.connections.find({central, id_});
    if (it == impl_.connections.end() || !it->second.connected || !it->second.subscribed) return false;
    Connection& c = it->second;
    if (value.size() > c.mtu) return false;
    // With a notify_queue of 1, a second notify is refused until the first has arrived. The
    // refusal is remembered per connection while on_ready_to_update names no central, so two full
    // connections can bring two calls.
    if (c.notifying >= impl_.nodes.at(id_).config.notify_queue) {
      c.wants_update = true;
      return false;
    }
    ++c.notifying;
    // The slot is already taken at this point and a lost link does not give it back. Once the
    // queue is full, notify answers false until a new connection resets the count.
    if (!impl_.packet_gets_through({central, id_}, c)) return true;  // queued on a link that is gone
    impl_.later_on_connection(central, true, {central, id_}, c.epoch,
                              [p = id_, central, value](SimulatedAir::Impl& impl, Connection& conn) {
                                --conn.notifying;
                                impl.to_central(central, [p, value](CentralDelegate& d) { d.on_value(p, value); }, {});
                                if (conn.wants_update) {
                                  conn.wants_update = false;
                                  impl.to_peripheral(p, [](PeripheralDelegate& d) { d.on_ready_to_update(); });
                                }
                              });
    return true;
  }

 private:
  std::shared_ptr<SimulatedAir> air_;
  SimulatedAir::Impl& impl_;
  DeviceId id_;
};

}  // namespace

std::unique_ptr<CentralManager> SimulatedDevice::make_central(CentralDelegate& delegate, dispatch::QueuePtr queue) {
  SimulatedAir::Impl& impl = *air_->impl_;
  std::lock_guard lock(impl.mu);
  Node& n = impl.nodes.at(id_);
  // Must be set before to_central is called below, which drops news for a device without a
  // delegate.
  n.central = &delegate;
  n.central_queue = std::move(queue);
  RadioState state = n.config.state;
  if (n.config.restores_state && n.had_central) {
    std::vector<DeviceId> kept;
    for (const auto& [key, c] : impl.connections) {
      if (key.first == id_ && (c.pending || c.connected)) kept.push_back(key.second);
    }
    // One block makes both calls, which keeps on_restore ahead of on_state. It comes even when
    // kept is empty.
    impl.to_central(id_, [state, kept](CentralDelegate& d) {
      d.on_restore(kept);
      d.on_state(state);
    });
  } else {
    impl.to_central(id_, [state](CentralDelegate& d) { d.on_state(state); });
  }
  return std::make_unique<SimCentral>(air_, impl, id_);
}

std::unique_ptr<PeripheralManager> SimulatedDevice::make_peripheral(PeripheralDelegate& delegate,
                                                                    dispatch::QueuePtr queue) {
  SimulatedAir::Impl& impl = *air_->impl_;
  std::lock_guard lock(impl.mu);
  Node& n = impl.nodes.at(id_);
  n.peripheral = &delegate;
  n.peripheral_queue = std::move(queue);
  RadioState state = n.config.state;
  if (n.config.restores_state && n.had_peripheral) {
    std::vector<DeviceId> subscribers;
    for (const auto& [key, c] : impl.connections) {
      if (key.second == id_ && c.connected && c.subscribed) subscribers.push_back(key.first);
    }
    // The service flag, subscribers and state are those of this moment, not of the delivery one
    // latency later.
    impl.to_peripheral(id_, [state, service = n.has_service, subscribers](PeripheralDelegate& d) {
      d.on_restore(service, subscribers);
      d.on_state(state);
    });
  } else {
    impl.to_peripheral(id_, [state](PeripheralDelegate& d) { d.on_state(state); });
  }
  return std::make_unique<SimPeripheral>(air_, impl, id_);
}

SimulatedAir::SimulatedAir(dispatch::Duration latency) : impl_(std::make_unique<Impl>()) { impl_->latency = latency; }
SimulatedAir::~SimulatedAir() = default;

std::shared_ptr<SimulatedAir> SimulatedAir::create(dispatch::Duration latency) {
  std::shared_ptr<SimulatedAir> air(new SimulatedAir(latency));
  // Set after construction, since a weak pointer needs the owning shared_ptr to exist. Every
  // posted block reaches the simulation through it.
  air->impl_->self = air;
  return air;
}

std::shared_ptr<Radio> SimulatedAir::add_device(const DeviceId& id, SimulatedDeviceConfig config) {
  std::lock_guard lock(impl_->mu);
  // Adding an identifier again replaces its config but keeps its managers and service state. Live
  // connections keep the mtu and credits they were given when they came up.
  impl_->nodes[id].config = config;
  return std::make_shared<SimulatedDevice>(shared_from_this(), id);
}

void SimulatedAir::set_link_loss_one_in(std::uint32_t n, std::uint32_t seed) {
  std::lock_guard lock(impl_->mu);
  impl_->loss_one_in = n;
  // The same seed and the same order of packets lose links at the same points, which makes a run
  // repeatable.
  impl_->rng.seed(seed);
}

void SimulatedAir::set_supervision_timeout(dispatch::Duration timeout) {
  std::lock_guard lock(impl_->mu);
  // Timers already running keep the time-out they were started with.
  impl_->supervision_timeout = timeout;
}

void SimulatedAir::disconnect(const DeviceId& central, const DeviceId& peripheral, bool announced) {
  std::lock_guard lock(impl_->mu);
  // Unannounced, the link goes without any delegate call and shows only in answers such as
  // is_connected.
  impl_->end({central, peripheral}, announced);
}

void SimulatedAir::change_services(const DeviceId& peripheral, bool keep_service) {
  std::lock_guard lock(impl_->mu);
  impl_->change_services(peripheral, keep_service);
}

void SimulatedAir::set_in_range(const DeviceId& id, bool in_range) {
  std::lock_guard lock(impl_->mu);
  auto n = impl_->nodes.find(id);
  if (n == impl_->nodes.end()) return;
  n->second.in_range = in_range;
  if (!in_range) {
    for (auto& [key, c] : impl_->connections) {
      // The links still look connected until the time-out. Coming back sooner does not revive
      // them, because nothing here clears lost.
      if (key.first == id || key.second == id) impl_->lose(key);
    }
    // Forgotten by all running scans, so that the device is reported anew when it returns.
    for (auto& [other, node] : impl_->nodes) node.discovered.erase(id);
    return;
  }
  std::vector<std::pair<DeviceId, DeviceId>> waiting;
  for (auto& [key, c] : impl_->connections) {
    // A lost link that has not timed out still counts as connected and is not retried here.
    if (c.pending && !c.connected && (key.first == id || key.second == id)) waiting.push_back(key);
  }
  for (const auto& key : waiting) impl_->try_connect(key.first, key.second);
  // Both directions are needed: the returning device may be advertising, scanning or both. report
  // itself turns away a device paired with itself.
  for (auto& [other, node] : impl_->nodes) {
    impl_->report(other, id);
    impl_->report(id, other);
  }
}

SimulatedAirStats SimulatedAir::stats() const {
  std::lock_guard lock(impl_->mu);
  return impl_->stats;
}

}  // namespace quarn::radio
