#pragma once
// The Bluetooth LE radio as the vault's transport uses it: one service with one characteristic, a
// central side that scans, connects, subscribes and writes, and a peripheral side that publishes,
// advertises, takes writes and notifies subscribers.
//
// Contract: every delegate call is delivered on the queue the manager was made with, never inside the
// call that caused it. Managers are used only from that queue. Devices are named by a stable
// identifier text. No call throws.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarn/dispatch/queue.h"

namespace quarn::radio {

using DeviceId = std::string;
using Bytes = std::vector<std::uint8_t>;

// The raw values match the platform's manager states.
enum class RadioState : std::uint32_t {
  kUnknown = 0,
  kResetting = 1,
  kUnsupported = 2,
  kUnauthorized = 3,
  kPoweredOff = 4,
  kPoweredOn = 5,
};

class CentralDelegate {
 public:
  virtual ~CentralDelegate() = default;
  virtual void on_state(RadioState state) = 0;
  virtual void on_discover(const DeviceId& peripheral) = 0;
  virtual void on_connect(const DeviceId& peripheral) = 0;
  virtual void on_fail_to_connect(const DeviceId& peripheral) = 0;
  virtual void on_disconnect(const DeviceId& peripheral) = 0;
  // Service discovery finished; found: the vault service is there.
  virtual void on_services(const DeviceId& peripheral, bool found) = 0;
  virtual void on_characteristic(const DeviceId& peripheral, bool found) = 0;
  virtual void on_notify_state(const DeviceId& peripheral, bool notifying) = 0;
  virtual void on_value(const DeviceId& peripheral, const Bytes& value) = 0;
  // Write credits are back after write_without_response answered false.
  virtual void on_ready_to_write(const DeviceId& peripheral) = 0;
  // The peripheral's services changed (the vault service may be gone).
  virtual void on_services_changed(const DeviceId& peripheral) = 0;
  // A manager made after the program's earlier one went away without stopping: the peripherals the
  // system kept connected or connecting for it. Comes before the first on_state.
  virtual void on_restore(const std::vector<DeviceId>& peripherals) = 0;
};

class CentralManager {
 public:
  virtual ~CentralManager() = default;
  virtual RadioState state() const = 0;
  // Scans for devices advertising the vault service; each is reported once per scan.
  virtual void scan() = 0;
  virtual void stop_scan() = 0;
  virtual bool is_scanning() const = 0;
  // Connects, waiting as long as it takes for the device to come in range; cancel ends the wait or
  // the connection (announced through on_disconnect when it was connected).
  virtual void connect(const DeviceId& peripheral) = 0;
  virtual void cancel(const DeviceId& peripheral) = 0;
  virtual bool is_connected(const DeviceId& peripheral) const = 0;
  virtual void discover_services(const DeviceId& peripheral) = 0;
  virtual void discover_characteristic(const DeviceId& peripheral) = 0;
  virtual void subscribe(const DeviceId& peripheral) = 0;
  // The largest write of this connection; 0 when not connected.
  virtual std::size_t mtu(const DeviceId& peripheral) const = 0;
  // false: no write credit now (on_ready_to_write follows) or not connected; the value is not sent.
  virtual bool write_without_response(const DeviceId& peripheral, const Bytes& value) = 0;
  // A write with a response: never held back by credits.
  virtual bool write_with_response(const DeviceId& peripheral, const Bytes& value) = 0;
};

struct WriteRequest {
  DeviceId central;
  bool vault_characteristic = true;
  std::optional<Bytes> value;
};

class PeripheralDelegate {
 public:
  virtual ~PeripheralDelegate() = default;
  virtual void on_state(RadioState state) = 0;
  // error: none when the service was added.
  virtual void on_service_added(const std::optional<std::string>& error) = 0;
  virtual void on_subscribe(const DeviceId& central) = 0;
  virtual void on_unsubscribe(const DeviceId& central) = 0;
  virtual void on_write_requests(const std::vector<WriteRequest>& requests) = 0;
  // The notification queue has room again after notify answered false.
  virtual void on_ready_to_update() = 0;
  // As CentralDelegate::on_restore: whether the service the system kept published is there, and the
  // centrals still subscribed to it. Comes before the first on_state.
  virtual void on_restore(bool service, const std::vector<DeviceId>& subscribers) = 0;
};

class PeripheralManager {
 public:
  virtual ~PeripheralManager() = default;
  virtual RadioState state() const = 0;
  virtual void add_service() = 0;
  // Unpublishes the service; its subscriptions end and connected centrals see their services change.
  virtual void remove_services() = 0;
  virtual bool has_service() const = 0;
  virtual void advertise() = 0;
  virtual void stop_advertising() = 0;
  virtual bool is_advertising() const = 0;
  // Answers the first request of a batch (0: success).
  virtual void respond(const WriteRequest& request, std::uint32_t result) = 0;
  // The largest notification to this central; 0 when it is not connected.
  virtual std::size_t mtu(const DeviceId& central) const = 0;
  // false: the notification queue is full (on_ready_to_update follows) or the central is gone.
  virtual bool notify(const DeviceId& central, const Bytes& value) = 0;
};

// One device's radio: makes its two managers. The delegates must outlive the managers.
class Radio {
 public:
  virtual ~Radio() = default;
  virtual std::unique_ptr<CentralManager> make_central(CentralDelegate& delegate, dispatch::QueuePtr queue) = 0;
  virtual std::unique_ptr<PeripheralManager> make_peripheral(PeripheralDelegate& delegate,
                                                             dispatch::QueuePtr queue) = 0;
};

}  // namespace quarn::radio
