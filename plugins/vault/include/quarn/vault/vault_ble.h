#pragma once
// The Bluetooth transport: one object that is central and peripheral at once. As central it scans for
// devices advertising the vault service, connects, subscribes and starts a session on each; as
// peripheral it publishes the service and answers the sessions centrals start. It carries the vault
// core's chunks as opaque bytes; the core (BleCore) decides whether sync is wanted and runs sessions.
//
// Every field is confined to one serial queue: the managers deliver their delegate calls on it, the
// public entries hop onto it, and every deadline is scheduled on it. Devices that fail to prove they
// are peers are let go and ignored for a growing period.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "quarn/dispatch/clock.h"
#include "quarn/dispatch/queue.h"
#include "quarn/radio/radio.h"
#include "quarn/vault/ble_state.h"

namespace quarn::vault {

// The vault core's entries as the transport calls them. Texts come back as from the flat entries and
// are released with free_text exactly once.
struct BleCore {
  std::function<char*(std::uint64_t flags, std::uint32_t mtu)> open;
  std::function<char*(std::uint32_t link, const std::uint8_t* bytes, std::size_t length)> receive;
  std::function<void(std::uint32_t link)> close;
  std::function<bool()> wants;
  std::function<void(char*)> free_text;
};
// The program's flat entries, and a bridge instance's (for tests that run two devices).
BleCore flat_ble_core();
BleCore bridge_ble_core(BleBridge& bridge);

enum class BleLogLevel { kInfo, kError };
using BleLogSink = std::function<void(BleLogLevel, const std::string&)>;

struct BleStepView {
  std::optional<std::uint32_t> id;
  std::vector<std::string> out;
  std::optional<bool> done;
  std::optional<bool> handshaking;
  std::optional<std::string> error;
};
// Decodes and releases the core's answer; null or unreadable is the error "no answer from the vault".
BleStepView decode_ble_step(char* text, const std::function<void(char*)>& free_text);
// Unpadded base64url texts to chunks; a text that does not decode is left out.
std::vector<Bytes> decode_chunks(const std::vector<std::string>& texts);

// The ignore period of a device refused `times` times before: min(30 s x 2^times, 1800 s).
std::int64_t refusal_period_seconds(std::int64_t times);

class VaultBle : public std::enable_shared_from_this<VaultBle> {
 public:
  using DeviceId = radio::DeviceId;
  struct Pipe {
    std::optional<std::uint32_t> link;
    std::deque<Bytes> outbox;
    bool again = false;
    bool secured = false;
    bool proven = false;
    bool restored = false;
    std::optional<dispatch::Duration> opened;
    dispatch::Duration seen{};
    // The last session ended with chunks still waiting for credits: the next open waits for them.
    bool reopen_when_flushed = false;
  };
  using PipePtr = std::shared_ptr<Pipe>;
  struct Refusal {
    dispatch::Duration until{};
    std::int64_t times = 0;
  };

  static std::shared_ptr<VaultBle> create(radio::Radio& radio, dispatch::QueuePtr queue, const dispatch::Clock& clock,
                                          BleCore core, BleLogSink log);
  ~VaultBle();

  // Post their work to the queue and return at once.
  void start();
  void stop();
  void nudge();

  // On the queue (or from the thread that pumps a virtual queue).
  std::uint32_t nearby_count() const;
  std::uint32_t radio_state() const;
  const std::map<DeviceId, Refusal>& refused() const { return refused_; }
  const std::map<DeviceId, PipePtr>& pipes_to_peripherals() const { return pipes_to_peripherals_; }
  const std::map<DeviceId, PipePtr>& pipes_to_centrals() const { return pipes_to_centrals_; }
  bool holds_peripheral(const DeviceId& id) const { return peripherals_.count(id) != 0; }

 private:
  struct CentralSide;
  struct PeripheralSide;
  VaultBle(radio::Radio& radio, dispatch::QueuePtr queue, const dispatch::Clock& clock, BleCore core, BleLogSink log);

  void log(const std::string& text, BleLogLevel level = BleLogLevel::kInfo) const;
  void later(dispatch::Duration delay, std::function<void(VaultBle&)> work);
  dispatch::Duration now() const { return clock_->now(); }
  PipePtr pipe(const DeviceId& id, std::map<DeviceId, PipePtr>& table);
  void drop_link(Pipe& pipe);

  void start_if_wanted();
  void stop_all();
  void make_managers();
  void scan();
  void publish();
  void refresh();

  // Central side.
  void on_central_state(radio::RadioState state);
  void on_central_restore(const std::vector<DeviceId>& kept);
  void on_discover(const DeviceId& id);
  void on_connect(const DeviceId& id);
  void on_fail_to_connect(const DeviceId& id);
  void on_disconnect(const DeviceId& id);
  void on_services(const DeviceId& id, bool found);
  void on_characteristic(const DeviceId& id, bool found);
  void on_notify_state(const DeviceId& id, bool notifying);
  void on_value(const DeviceId& id, const Bytes& value);
  void on_ready_to_write(const DeviceId& id);
  void on_services_changed(const DeviceId& id);
  void open_as_central(const DeviceId& id);
  void receive_from_peripheral(const DeviceId& id, const Bytes& bytes);
  void flush_to_peripheral(const DeviceId& id, const PipePtr& pipe);
  void central_handshake_deadline(std::uint32_t link, const PipePtr& pipe, const DeviceId& id);
  void proof_deadline(const DeviceId& id, std::uint64_t generation);
  std::size_t unproven_count() const;
  bool make_room();
  void refuse(const DeviceId& id);
  void rescan();

  // Peripheral side.
  void on_peripheral_state(radio::RadioState state);
  void on_peripheral_restore(bool service, const std::vector<DeviceId>& subscribers);
  void on_service_added(const std::optional<std::string>& error);
  void on_subscribe(const DeviceId& id);
  void on_unsubscribe(const DeviceId& id);
  void on_write_requests(const std::vector<radio::WriteRequest>& requests);
  void on_ready_to_update();
  void answer_central(const DeviceId& id, const Bytes& bytes);
  void flush_to_central(const DeviceId& id, const PipePtr& pipe);
  void peripheral_handshake_deadline(std::uint32_t link, const PipePtr& pipe, const DeviceId& id);
  void forget_central(const DeviceId& id);

  BleStepView feed_core(std::uint32_t link, const Bytes& bytes);
  // Applies a receive's answer: queues and sends its chunks, then ends the session on done or error.
  void apply_step(const BleStepView& step, const PipePtr& pipe, const std::function<void(std::vector<Bytes>)>& send,
                  const std::function<void()>& reopen);

  radio::Radio* radio_;
  dispatch::QueuePtr queue_;
  const dispatch::Clock* clock_;
  BleCore core_;
  BleLogSink log_;
  std::unique_ptr<CentralSide> central_side_;
  std::unique_ptr<PeripheralSide> peripheral_side_;
  std::unique_ptr<radio::CentralManager> central_;
  std::unique_ptr<radio::PeripheralManager> peripheral_manager_;
  bool characteristic_ = false;
  bool running_ = false;
  std::map<DeviceId, std::uint64_t> peripherals_;  // the value tells one discovery from the next
  std::uint64_t peripheral_generation_ = 0;
  std::map<DeviceId, PipePtr> pipes_to_peripherals_;
  std::map<DeviceId, Refusal> refused_;
  bool rescan_pending_ = false;
  std::set<DeviceId> centrals_;
  std::set<DeviceId> subscribed_;  // centrals subscribed to the characteristic
  std::map<DeviceId, PipePtr> pipes_to_centrals_;
};

}  // namespace quarn::vault
