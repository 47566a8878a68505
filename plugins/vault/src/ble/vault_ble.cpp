/*
 * Runs vault sessions over Bluetooth in both roles at once: as a central that scans, connects and
 * opens sessions, and as a peripheral that advertises and answers writes. Start, stop and nudge
 * post to one serial queue, which the managers are also built on, so the tables and pipes need no
 * lock. Bytes from a peer go to the core, which answers with a JSON step; its chunks enter the
 * pipe's outbox and leave as the radio accepts them. A device found by scanning must finish a
 * handshake in time, or it is let go and ignored for a while.
 */
#include "quarn/vault/vault_ble.h"

#include <algorithm>

#include "quarn/base/result.h"

namespace quarn::vault {

using namespace std::chrono_literals;
using radio::RadioState;

namespace {

constexpr dispatch::Duration kHandshakeDeadline = 15s;
// Counted from the connect request in on_discover, so connecting, service discovery and the
// handshake share these 30 seconds.
constexpr dispatch::Duration kProofDeadline = 30s;
constexpr dispatch::Duration kPokeGuard = 30s;
// Equal to the shortest refusal, so a device refused for 30s is eligible again when the rescan it
// caused runs.
constexpr dispatch::Duration kRescanDelay = 30s;
constexpr std::size_t kRefusedLimit = 64;
// Checked on discovery only; on_central_restore adds its entries without it.
constexpr std::size_t kPeripheralLimit = 16;
// Keeps strangers from filling the table: with four unproven entries a fifth new device is passed
// over, even if the table has room.
constexpr std::size_t kUnprovenLimit = 4;
const Bytes kPokeChunk{kBlePoke};

}  // namespace

BleCore flat_ble_core() {
  return BleCore{&quarn_vault_ble_open, &quarn_vault_ble_receive, &quarn_vault_ble_close, &quarn_vault_ble_wants,
                 &quarn_vault_free};
}

// The lambdas hold the bridge by reference, so it must outlive the returned core and any copy of
// it.
BleCore bridge_ble_core(BleBridge& bridge) {
  BleCore core;
  core.open = [&bridge](std::uint64_t flags, std::uint32_t mtu) { return json_to_c_string(bridge.open(flags, mtu)); };
  core.receive = [&bridge](std::uint32_t link, const std::uint8_t* bytes, std::size_t length) {
    // A null pointer gives the bridge an empty span, whatever length came with it.
    std::span<const std::uint8_t> view;
    if (bytes) view = std::span<const std::uint8_t>(bytes, length);
    return json_to_c_string(bridge.receive(link, view));
  };
  core.close = [&bridge](std::uint32_t link) { bridge.close(link); };
  core.wants = [&bridge] { return bridge.wants(); };
  core.free_text = &quarn_vault_free;
  return core;
}

// Takes over the text and releases it through free_text. A missing key leaves its field unset, so
// callers can tell "handshaking is false" from "not mentioned". An unusable answer comes back as a
// step with an error, which callers handle like a session the core ended.
BleStepView decode_ble_step(char* text, const std::function<void(char*)>& free_text) {
  BleStepView step;
  const BleStepView unreadable{std::nullopt, {}, std::nullopt, std::nullopt, std::string("no answer from the vault")};
  if (!text) {
    free_text(text);
    return unreadable;
  }
  // Copied before the release, since parsing reads the text afterwards.
  std::string body(text);
  free_text(text);
  // With exceptions off, malformed JSON yields a discarded value, which the next line turns into
  // the unreadable step.
  Json json = Json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return unreadable;
  try {
    // A key that is present with the wrong type, null included, throws and makes the whole step
    // unreadable; fields already filled are thrown away with it.
    if (auto it = json.find("id"); it != json.end()) step.id = it->get<std::uint32_t>();
    if (auto it = json.find("out"); it != json.end()) step.out = it->get<std::vector<std::string>>();
    if (auto it = json.find("done"); it != json.end()) step.done = it->get<bool>();
    if (auto it = json.find("handshaking"); it != json.end()) step.handshaking = it->get<bool>();
    if (auto it = json.find("error"); it != json.end()) step.error = it->get<std::string>();
    // The value is not kept; reading it only makes a non-boolean "poked" count as unreadable.
    if (auto it = json.find("poked"); it != json.end()) (void)it->get<bool>();
  } catch (...) {
    return unreadable;
  }
  return step;
}

// A text that isn't valid base64url is left out, and the others keep their order.
std::vector<Bytes> decode_chunks(const std::vector<std::string>& texts) {
  std::vector<Bytes> chunks;
  for (const std::string& text : texts) {
    if (auto bytes = base64url_decode(text); bytes.ok()) chunks.push_back(std::move(*bytes));
  }
  return chunks;
}

// Doubles from 30s with each earlier refusal: 0 gives 30, 1 gives 60, 5 gives 960. Six would give
// 1920, so from there the answer is the 1800 cap, and returning early also keeps a large count
// from overflowing the shift.
std::int64_t refusal_period_seconds(std::int64_t times) {
  if (times < 0) times = 0;
  if (times >= 6) return 1800;
  return std::min<std::int64_t>(30ll << times, 1800);
}

// Forwards central events to the owner. Both delegate interfaces have on_state and on_restore, so
// one adapter per role lets the owner tell which manager is speaking. The owner holds the adapter,
// so the plain reference stays valid.
struct VaultBle::CentralSide final : radio::CentralDelegate {
  explicit CentralSide(VaultBle& owner) : o(owner) {}
  VaultBle& o;
  void on_state(RadioState s) override { o.on_central_state(s); }
  void on_discover(const DeviceId& p) override { o.on_discover(p); }
  void on_connect(const DeviceId& p) override { o.on_connect(p); }
  void on_fail_to_connect(const DeviceId& p) override { o.on_fail_to_connect(p); }
  void on_disconnect(const DeviceId& p) override { o.on_disconnect(p); }
  void on_services(const DeviceId& p, bool f) override { o.on_services(p, f); }
  void on_characteristic(const DeviceId& p, bool f) override { o.on_characteristic(p, f); }
  void on_notify_state(const DeviceId& p, bool n) override { o.on_notify_state(p, n); }
  void on_value(const DeviceId& p, const Bytes& v) override { o.on_value(p, v); }
  void on_ready_to_write(const DeviceId& p) override { o.on_ready_to_write(p); }
  void on_services_changed(const DeviceId& p) override { o.on_services_changed(p); }
  void on_restore(const std::vector<DeviceId>& p) override { o.on_central_restore(p); }
};

// The same for the peripheral role; on_state and on_restore go to the owner's peripheral versions.
struct VaultBle::PeripheralSide final : radio::PeripheralDelegate {
  explicit PeripheralSide(VaultBle& owner) : o(owner) {}
  VaultBle& o;
  void on_state(RadioState s) override { o.on_peripheral_state(s); }
  void on_service_added(const std::optional<std::string>& e) override { o.on_service_added(e); }
  void on_subscribe(const DeviceId& c) override { o.on_subscribe(c); }
  void on_unsubscribe(const DeviceId& c) override { o.on_unsubscribe(c); }
  void on_write_requests(const std::vector<radio::WriteRequest>& r) override { o.on_write_requests(r); }
  void on_ready_to_update() override { o.on_ready_to_update(); }
  void on_restore(bool service, const std::vector<DeviceId>& c) override { o.on_peripheral_restore(service, c); }
};

VaultBle::VaultBle(radio::Radio& radio, dispatch::QueuePtr queue, const dispatch::Clock& clock, BleCore core,
                   BleLogSink log)
    : radio_(&radio),
      queue_(std::move(queue)),
      clock_(&clock),
      core_(std::move(core)),
      log_(std::move(log)),
      central_side_(std::make_unique<CentralSide>(*this)),
      peripheral_side_(std::make_unique<PeripheralSide>(*this)) {}

VaultBle::~VaultBle() {
  // The managers go first: they hold the delegates.
  central_.reset();
  peripheral_manager_.reset();
}

// Instances have to live in a shared_ptr: later() relies on weak_from_this, and without an owning
// shared_ptr its work would be dropped silently.
std::shared_ptr<VaultBle> VaultBle::create(radio::Radio& radio, dispatch::QueuePtr queue, const dispatch::Clock& clock,
                                           BleCore core, BleLogSink log) {
  return std::shared_ptr<VaultBle>(new VaultBle(radio, std::move(queue), clock, std::move(core), std::move(log)));
}

void VaultBle::log(const std::string& text, BleLogLevel level) const {
  if (log_) log_(level, text);
}

// Runs work on the queue after the delay. Only a weak reference is kept, so a pending deadline
// neither keeps the object alive nor runs once it is gone.
void VaultBle::later(dispatch::Duration delay, std::function<void(VaultBle&)> work) {
  std::weak_ptr<VaultBle> weak = weak_from_this();
  queue_->async_after(delay, [weak, work = std::move(work)] {
    if (auto self = weak.lock()) work(*self);
  });
}

// A zero delay still goes through the queue, so these three return before the work is done and can
// be called from outside it.
void VaultBle::start() { later({}, [](VaultBle& b) { b.start_if_wanted(); }); }
void VaultBle::stop() { later({}, [](VaultBle& b) { b.stop_all(); }); }
void VaultBle::nudge() { later({}, [](VaultBle& b) { b.refresh(); }); }

// Finds or makes the device's pipe. The seen time is set here on creation and refreshed by
// on_connect; make_room uses it to pick whom to evict.
VaultBle::PipePtr VaultBle::pipe(const DeviceId& id, std::map<DeviceId, PipePtr>& table) {
  auto& slot = table[id];
  if (!slot) {
    slot = std::make_shared<Pipe>();
    slot->seen = now();
  }
  return slot;
}

// Ends the session but not the acquaintance: proven, restored, again and opened stay, so a known
// peer is still known after a disconnect. It also works without a link, and then just clears the
// leftovers of the last session.
void VaultBle::drop_link(Pipe& pipe) {
  if (pipe.link) core_.close(*pipe.link);
  pipe.link.reset();
  pipe.secured = false;
  pipe.outbox.clear();
  pipe.reopen_when_flushed = false;
}

// --- managers, scan, publish, stop ---

void VaultBle::start_if_wanted() {
  // Set even when the core wants nothing yet, because refresh does nothing unless running; a later
  // nudge can then bring the radio up.
  running_ = true;
  if (core_.wants()) {
    make_managers();
    scan();
    publish();
  } else {
    if (central_) central_->stop_scan();
    if (peripheral_manager_) peripheral_manager_->stop_advertising();
  }
}

void VaultBle::make_managers() {
  if (!central_) central_ = radio_->make_central(*central_side_, queue_);
  if (!peripheral_manager_) peripheral_manager_ = radio_->make_peripheral(*peripheral_side_, queue_);
}

// Can be called at any time: it does nothing unless running, powered on, wanted and not scanning
// already. Start, nudge, power-on and rescan all rely on that.
void VaultBle::scan() {
  if (!running_ || !central_ || central_->state() != RadioState::kPoweredOn || !core_.wants() ||
      central_->is_scanning()) {
    return;
  }
  central_->scan();
  log("scanning");
}

// Works in two passes: the first asks for the service and returns, and on_service_added calls
// again to advertise. A restored service has characteristic_ set already, so it goes straight to
// advertising.
void VaultBle::publish() {
  if (!running_ || !peripheral_manager_ || peripheral_manager_->state() != RadioState::kPoweredOn || !core_.wants()) {
    return;
  }
  if (!characteristic_) {
    // Set before the request so that another call doesn't add the service twice; a failed add
    // clears it, and the next publish tries again.
    characteristic_ = true;
    peripheral_manager_->add_service();
    return;  // advertising starts once the service is added
  }
  if (!peripheral_manager_->is_advertising()) {
    peripheral_manager_->advertise();
    log("advertising");
  }
}

void VaultBle::on_service_added(const std::optional<std::string>& error) {
  if (error) {
    log("service not added: " + *error, BleLogLevel::kError);
    characteristic_ = false;
    return;
  }
  publish();
}

// Devices are cancelled while the table and the manager still exist, and the managers go last.
// Deadlines still queued find empty tables and do nothing. Refusals are kept, so a stop and start
// doesn't shorten them.
void VaultBle::stop_all() {
  running_ = false;
  if (central_) central_->stop_scan();
  if (peripheral_manager_) peripheral_manager_->stop_advertising();
  for (const auto& [id, gen] : peripherals_) {
    if (central_) central_->cancel(id);
  }
  peripherals_.clear();
  for (auto& [id, p] : pipes_to_peripherals_) drop_link(*p);
  pipes_to_peripherals_.clear();
  for (auto& [id, p] : pipes_to_centrals_) drop_link(*p);
  pipes_to_centrals_.clear();
  centrals_.clear();
  subscribed_.clear();
  if (peripheral_manager_) peripheral_manager_->remove_services();
  characteristic_ = false;
  central_.reset();
  peripheral_manager_.reset();
}

// Counts distinct ids over both roles. With centrals A and B and connected peripherals B and C the
// answer is 3. Peripherals still waiting to connect don't count.
std::uint32_t VaultBle::nearby_count() const {
  std::set<DeviceId> ids(centrals_.begin(), centrals_.end());
  for (const auto& [id, gen] : peripherals_) {
    if (central_ && central_->is_connected(id)) ids.insert(id);
  }
  return static_cast<std::uint32_t>(ids.size());
}

std::uint32_t VaultBle::radio_state() const { return central_ ? static_cast<std::uint32_t>(central_->state()) : 0; }

void VaultBle::on_central_state(RadioState state) {
  log("central state " + std::to_string(static_cast<long>(state)));
  if (state != RadioState::kPoweredOn) return;
  scan();
  // Picks up peripherals already in the table, such as those from on_central_restore: a connected
  // one needs only its services found again, the others need a connection first.
  for (const auto& [id, gen] : peripherals_) {
    if (central_->is_connected(id)) {
      central_->discover_services(id);
    } else {
      central_->connect(id);
    }
  }
}

void VaultBle::on_peripheral_state(RadioState state) {
  log("peripheral state " + std::to_string(static_cast<long>(state)));
  if (state == RadioState::kPoweredOn) publish();
}

// Restored stands in for proven until a handshake finishes: the device isn't counted as unproven
// and is reconnected after a drop. It doesn't excuse a failed session, which still gets an
// unproven device refused.
void VaultBle::on_central_restore(const std::vector<DeviceId>& kept) {
  for (const DeviceId& id : kept) {
    peripherals_[id] = ++peripheral_generation_;
    pipe(id, pipes_to_peripherals_)->restored = true;
  }
  log("restored " + std::to_string(peripherals_.size()) + " peripherals");
}

void VaultBle::on_peripheral_restore(bool service, const std::vector<DeviceId>& subscribers) {
  if (service) {
    characteristic_ = true;
    for (const DeviceId& id : subscribers) {
      centrals_.insert(id);
      subscribed_.insert(id);
    }
  }
  log("restored the service with " + std::to_string(centrals_.size()) + " subscribers");
}

// --- discovery, connections, refusal ---

std::size_t VaultBle::unproven_count() const {
  std::size_t n = 0;
  for (const auto& [id, gen] : peripherals_) {
    auto p = pipes_to_peripherals_.find(id);
    if (p == pipes_to_peripherals_.end() || !(p->second->proven || p->second->restored)) ++n;
  }
  return n;
}

// Makes space for one more peripheral by evicting one that isn't connected: the first without a
// pipe, or else the one seen longest ago. Given A seen at 10s, B at 5s and C with no pipe, C goes;
// without C, B goes. Returns false when all entries are connected.
bool VaultBle::make_room() {
  if (peripherals_.size() < kPeripheralLimit) return true;
  std::optional<DeviceId> victim;
  std::optional<dispatch::Duration> victim_seen;  // none: no pipe, earliest of all
  bool victim_has_pipe = true;
  for (const auto& [id, gen] : peripherals_) {
    if (central_ && central_->is_connected(id)) continue;
    auto p = pipes_to_peripherals_.find(id);
    bool has_pipe = p != pipes_to_peripherals_.end();
    if (!victim) {
      victim = id;
      victim_has_pipe = has_pipe;
      if (has_pipe) victim_seen = p->second->seen;
      continue;
    }
    // Nothing ranks before a victim without a pipe. This also guarantees that victim_seen holds a
    // value in the comparison below.
    if (!victim_has_pipe) continue;
    if (!has_pipe || p->second->seen < *victim_seen) {
      victim = id;
      victim_has_pipe = has_pipe;
      victim_seen = has_pipe ? std::optional(p->second->seen) : std::nullopt;
    }
  }
  if (!victim) return false;
  peripherals_.erase(*victim);
  if (auto p = pipes_to_peripherals_.find(*victim); p != pipes_to_peripherals_.end()) {
    drop_link(*p->second);
    pipes_to_peripherals_.erase(p);
  }
  if (central_) central_->cancel(*victim);
  return true;
}

// Known, refused and surplus devices are dropped here without a trace, so one of them can be taken
// up when a later scan reports it.
void VaultBle::on_discover(const DeviceId& id) {
  if (peripherals_.count(id)) return;
  if (auto r = refused_.find(id); r != refused_.end() && r->second.until > now()) return;
  if (unproven_count() >= kUnprovenLimit) return;
  if (!make_room()) return;
  // Marks this stay in the table. If the device is evicted and found again within 30 seconds, the
  // first deadline carries the old number and leaves the new attempt alone.
  std::uint64_t generation = ++peripheral_generation_;
  peripherals_[id] = generation;
  central_->connect(id);
  log("found a device, connecting");
  later(kProofDeadline, [id, generation](VaultBle& b) { b.proof_deadline(id, generation); });
}

void VaultBle::proof_deadline(const DeviceId& id, std::uint64_t generation) {
  auto it = peripherals_.find(id);
  if (it == peripherals_.end() || it->second != generation) return;
  auto p = pipes_to_peripherals_.find(id);
  if (p == pipes_to_peripherals_.end() || !(p->second->proven || p->second->restored)) refuse(id);
}

// First step of a chain: services, characteristic, subscription, then open_as_central once
// notifications are on. When a step finds nothing the chain just stops, and for a newly discovered
// device proof_deadline cleans up.
void VaultBle::on_connect(const DeviceId& id) {
  if (auto p = pipes_to_peripherals_.find(id); p != pipes_to_peripherals_.end()) p->second->seen = now();
  if (central_) central_->discover_services(id);
}

void VaultBle::on_services(const DeviceId& id, bool found) {
  if (found && central_) central_->discover_characteristic(id);
}

void VaultBle::on_characteristic(const DeviceId& id, bool found) {
  if (found && central_) central_->subscribe(id);
}

void VaultBle::on_notify_state(const DeviceId& id, bool notifying) {
  if (notifying) open_as_central(id);
}

// The session ran over a subscription that may no longer hold, so it is dropped and the chain
// starts again from the services.
void VaultBle::on_services_changed(const DeviceId& id) {
  if (auto p = pipes_to_peripherals_.find(id); p != pipes_to_peripherals_.end()) drop_link(*p->second);
  if (central_) central_->discover_services(id);
}

// A proven or restored peer is tried again at once; a stranger is refused.
void VaultBle::on_fail_to_connect(const DeviceId& id) {
  if (!peripherals_.count(id)) return;
  auto p = pipes_to_peripherals_.find(id);
  if (p != pipes_to_peripherals_.end() && (p->second->proven || p->second->restored)) {
    central_->connect(id);
  } else {
    refuse(id);
  }
}

// A known peer keeps its entry and its pipe while a new connection is requested; only the session
// is lost. Once stopped or unwanted, both are removed and no refusal is recorded.
void VaultBle::on_disconnect(const DeviceId& id) {
  if (!peripherals_.count(id)) return;
  auto p = pipes_to_peripherals_.find(id);
  if (p != pipes_to_peripherals_.end()) drop_link(*p->second);
  if (!running_ || !core_.wants()) {
    peripherals_.erase(id);
    pipes_to_peripherals_.erase(id);
    return;
  }
  if (p != pipes_to_peripherals_.end() && (p->second->proven || p->second->restored)) {
    central_->connect(id);
    log("disconnected; waiting for it to come back");
    return;
  }
  refuse(id);
}

// Lets a device go and ignores it for a growing period. The pipe is dropped in any case, but a
// device without a peripherals_ entry gets no refusal.
void VaultBle::refuse(const DeviceId& id) {
  if (auto p = pipes_to_peripherals_.find(id); p != pipes_to_peripherals_.end()) {
    drop_link(*p->second);
    pipes_to_peripherals_.erase(p);
  }
  // Erased before the cancel, so a disconnect event that follows finds no entry and doesn't refuse
  // the device a second time.
  if (peripherals_.erase(id) == 0) return;
  if (central_) central_->cancel(id);
  dispatch::Duration t = now();
  // Expired entries go first, so only refusals while the device's entry is still in force make the
  // period grow; once it has expired the device starts again at the shortest period.
  std::erase_if(refused_, [&](const auto& entry) { return entry.second.until <= t; });
  // Bounds the table: when it is full, the refusal closest to running out makes way.
  if (refused_.size() >= kRefusedLimit) {
    auto earliest = std::min_element(refused_.begin(), refused_.end(),
                                     [](const auto& a, const auto& b) { return a.second.until < b.second.until; });
    refused_.erase(earliest);
  }
  std::int64_t times = 0;
  if (auto r = refused_.find(id); r != refused_.end()) times = r->second.times;
  std::int64_t period = refusal_period_seconds(times);
  refused_[id] = Refusal{t + std::chrono::seconds(period), times + 1};
  log("let a device go that isn't a peer; ignored for " + std::to_string(period) + "s");
  // Refusals made while a rescan is pending share it, so a burst of strangers restarts the scan
  // once.
  if (!rescan_pending_) {
    rescan_pending_ = true;
    later(kRescanDelay, [](VaultBle& b) { b.rescan(); });
  }
}

void VaultBle::rescan() {
  rescan_pending_ = false;
  if (!central_) return;
  // scan() returns early while a scan is running, so the running one has to end first.
  central_->stop_scan();
  scan();
}

// --- links and data flow ---

BleStepView VaultBle::feed_core(std::uint32_t link, const Bytes& bytes) {
  return decode_ble_step(core_.receive(link, bytes.data(), bytes.size()), core_.free_text);
}

// Common end of a step for both roles. After an error or a finished session the link id is
// forgotten without calling close, unlike in drop_link. A finished session keeps its outbox, so
// its last chunks still go out.
void VaultBle::apply_step(const BleStepView& step, const PipePtr& pipe,
                          const std::function<void(std::vector<Bytes>)>& send, const std::function<void()>& reopen) {
  if (step.error) {
    log("session ended: " + *step.error);
    pipe->link.reset();
    pipe->outbox.clear();
    pipe->reopen_when_flushed = false;
    return;
  }
  // Sent while the link is still set, so the flush can't open the next session before this one is
  // marked finished.
  send(decode_chunks(step.out));
  if (step.done.value_or(false)) {
    log("synced");
    pipe->link.reset();
    if (pipe->again) {
      pipe->again = false;
      reopen();
    }
  }
}

// Starts a session with this device, replacing one in progress. The core is opened with flag 1
// here and 0 in answer_central.
void VaultBle::open_as_central(const DeviceId& id) {
  PipePtr p = pipe(id, pipes_to_peripherals_);
  if (!p->link && !p->outbox.empty()) {
    // The last session's final chunks still wait for credits: the peer needs them to finish, so the
    // new session opens once they are written.
    p->reopen_when_flushed = true;
    return;
  }
  // Needed even without a link: a session that ended by itself leaves secured set, and the new
  // one's handshake deadline would then never act.
  drop_link(*p);
  std::size_t size = central_ ? central_->mtu(id) : 0;
  BleStepView step = decode_ble_step(core_.open(1, static_cast<std::uint32_t>(size)), core_.free_text);
  if (step.error || !step.id) {
    log("no session to open: " + step.error.value_or("?"));
    return;
  }
  std::uint32_t link = *step.id;
  p->link = link;
  p->opened = now();
  log("session " + std::to_string(link) + " started as central, mtu " + std::to_string(size));
  // The link and the pipe are captured so the deadline can tell whether it still concerns the
  // current session.
  later(kHandshakeDeadline, [link, p, id](VaultBle& b) { b.central_handshake_deadline(link, p, id); });
  for (Bytes& chunk : decode_chunks(step.out)) p->outbox.push_back(std::move(chunk));
  flush_to_peripheral(id, p);
}

void VaultBle::on_value(const DeviceId& id, const Bytes& value) { receive_from_peripheral(id, value); }

void VaultBle::receive_from_peripheral(const DeviceId& id, const Bytes& bytes) {
  if (!peripherals_.count(id)) return;
  PipePtr p = pipe(id, pipes_to_peripherals_);
  // A poke is a request to sync, not session data. It opens a session, or marks the pipe so
  // another follows the one in progress.
  if (bytes == kPokeChunk) {
    // An unproven device can't make us open sessions in quick succession: with one opened at 10s,
    // a poke at 25s is ignored and one at 45s is heard.
    if (!p->proven && p->opened && now() - *p->opened < kPokeGuard) return;
    if (!p->link) {
      open_as_central(id);
    } else {
      p->again = true;
    }
    return;
  }
  if (!p->link) return;
  BleStepView step = feed_core(*p->link, bytes);
  // Done before apply_step and the refusal check, so a step that ends both the handshake and the
  // session still proves the device. Secured belongs to this session; proven stays with the pipe.
  if (step.handshaking && !*step.handshaking) {
    p->secured = true;
    p->proven = true;
    p->restored = false;
    refused_.erase(id);
  }
  apply_step(
      step, p,
      [&](std::vector<Bytes> chunks) {
        for (Bytes& c : chunks) p->outbox.push_back(std::move(c));
        flush_to_peripheral(id, p);
      },
      [&] { open_as_central(id); });
  // A peer that has proven itself may fail a session and stay; any other device is refused.
  if (step.error && !p->proven) refuse(id);
}

// Writes chunks in order until the radio declines one, then waits for on_ready_to_write. While
// disconnected the outbox is left as it is.
void VaultBle::flush_to_peripheral(const DeviceId& id, const PipePtr& p) {
  if (!central_ || !central_->is_connected(id)) return;
  while (!p->outbox.empty()) {
    Bytes chunk = std::move(p->outbox.front());
    p->outbox.pop_front();
    if (!central_->write_without_response(id, chunk)) {
      // Back to the front, since the peer needs the chunks in order.
      p->outbox.push_front(std::move(chunk));
      return;
    }
  }
  // Carries out the opening that open_as_central put off, now that the old chunks are written.
  if (p->reopen_when_flushed && !p->link) {
    p->reopen_when_flushed = false;
    open_as_central(id);
  }
}

void VaultBle::on_ready_to_write(const DeviceId& id) {
  if (auto p = pipes_to_peripherals_.find(id); p != pipes_to_peripherals_.end()) {
    PipePtr keep = p->second;
    flush_to_peripheral(id, keep);
  }
}

// Acts only if the same session is still shaking hands in the same pipe. If link 7 was followed by
// link 8, the timer for 7 does nothing.
void VaultBle::central_handshake_deadline(std::uint32_t link, const PipePtr& p, const DeviceId& id) {
  auto it = pipes_to_peripherals_.find(id);
  if (p->link != link || p->secured || it == pipes_to_peripherals_.end() || it->second != p) return;
  log("session " + std::to_string(link) + " never finished its handshake; dropped");
  drop_link(*p);
  if (!p->proven) {
    refuse(id);
  } else if (p->again && central_ && central_->is_connected(id)) {
    p->again = false;
    open_as_central(id);
  }
}

// The pipe is made now, before any write, because refresh pokes the devices that have one.
void VaultBle::on_subscribe(const DeviceId& id) {
  centrals_.insert(id);
  subscribed_.insert(id);
  pipe(id, pipes_to_centrals_);
  log("a device subscribed");
}

void VaultBle::on_unsubscribe(const DeviceId& id) {
  subscribed_.erase(id);
  if (auto p = pipes_to_centrals_.find(id); p != pipes_to_centrals_.end()) {
    drop_link(*p->second);
    pipes_to_centrals_.erase(p);
  }
  centrals_.erase(id);
}

void VaultBle::on_write_requests(const std::vector<radio::WriteRequest>& requests) {
  for (const radio::WriteRequest& r : requests) {
    if (!r.vault_characteristic || !r.value) continue;
    // A device may write without having subscribed, so it is counted from its first write.
    centrals_.insert(r.central);
    answer_central(r.central, *r.value);
  }
  if (!requests.empty() && peripheral_manager_) peripheral_manager_->respond(requests.front(), 0);
}

// The first write without a link opens a session and is then fed to it. This side never starts one
// by itself, hence the empty reopen at the end.
void VaultBle::answer_central(const DeviceId& id, const Bytes& bytes) {
  PipePtr p = pipe(id, pipes_to_centrals_);
  if (!p->link) {
    std::size_t size = peripheral_manager_ ? peripheral_manager_->mtu(id) : 0;
    BleStepView step = decode_ble_step(core_.open(0, static_cast<std::uint32_t>(size)), core_.free_text);
    if (step.error || !step.id) {
      log("no session to answer with: " + step.error.value_or("?"));
      forget_central(id);
      return;
    }
    std::uint32_t link = *step.id;
    p->link = link;
    // apply_step forgets a finished link but leaves secured set; without this the deadline would
    // take the new session for a secured one.
    p->secured = false;
    log("session " + std::to_string(link) + " started as peripheral, mtu " + std::to_string(size));
    later(kHandshakeDeadline, [link, p, id](VaultBle& b) { b.peripheral_handshake_deadline(link, p, id); });
  }
  BleStepView step = feed_core(*p->link, bytes);
  if (step.handshaking && !*step.handshaking) p->secured = true;
  apply_step(
      step, p,
      [&](std::vector<Bytes> chunks) {
        for (Bytes& c : chunks) p->outbox.push_back(std::move(c));
        flush_to_central(id, p);
      },
      [] {});
  if (step.error) forget_central(id);
}

void VaultBle::flush_to_central(const DeviceId& id, const PipePtr& p) {
  if (!peripheral_manager_ || !characteristic_) return;
  while (!p->outbox.empty()) {
    // The chunk leaves the outbox only once accepted; otherwise it stays in front for
    // on_ready_to_update.
    if (!peripheral_manager_->notify(id, p->outbox.front())) return;
    p->outbox.pop_front();
  }
}

void VaultBle::on_ready_to_update() {
  auto pipes = pipes_to_centrals_;  // a flush never changes the table, but keep the pipes alive anyway
  for (auto& [id, p] : pipes) {
    if (centrals_.count(id)) flush_to_central(id, p);
  }
}

// The same checks as on the central side, but nothing is refused: a subscribed device keeps its
// pipe and can begin again with its next write.
void VaultBle::peripheral_handshake_deadline(std::uint32_t link, const PipePtr& p, const DeviceId& id) {
  auto it = pipes_to_centrals_.find(id);
  if (p->link != link || p->secured || it == pipes_to_centrals_.end() || it->second != p) return;
  log("session " + std::to_string(link) + " never finished its handshake; dropped");
  drop_link(*p);
  forget_central(id);
}

// Removes a device that only wrote. A subscriber stays while the service exists, since it can
// still be notified; on_unsubscribe removes it.
void VaultBle::forget_central(const DeviceId& id) {
  if (characteristic_ && subscribed_.count(id)) return;
  if (auto p = pipes_to_centrals_.find(id); p != pipes_to_centrals_.end()) {
    drop_link(*p->second);
    pipes_to_centrals_.erase(p);
  }
  centrals_.erase(id);
}

// Brings the radio in line with what the core wants and asks for a sync with the known devices.
// When nothing is wanted, scanning and advertising stop but open sessions are left to finish.
void VaultBle::refresh() {
  if (!running_) return;
  if (!core_.wants()) {
    if (central_) central_->stop_scan();
    if (peripheral_manager_) peripheral_manager_->stop_advertising();
    return;
  }
  make_managers();
  scan();
  publish();
  auto periph = pipes_to_peripherals_;
  for (auto& [id, p] : periph) {
    if (!p->link && peripherals_.count(id) && central_->is_connected(id)) {
      open_as_central(id);
    } else {
      // For a pipe with a session in progress, apply_step opens another when it is done, so
      // changes made meanwhile get their turn.
      p->again = true;
    }
  }
  auto cents = pipes_to_centrals_;
  for (auto& [id, p] : cents) {
    if (!centrals_.count(id)) continue;
    // The central is the one that opens sessions, so these devices can only be asked; their side
    // handles the poke as receive_from_peripheral does.
    p->outbox.push_back(kPokeChunk);
    flush_to_central(id, p);
  }
}

}  // namespace quarn::vault
