/*
 * Stands in for a radio with managers that hold no state: questions are answered with unsupported,
 * false or 0, and commands are ignored. Making a manager posts one on_state to the caller's queue,
 * and no other delegate call ever follows, so a caller that waits for the powered-on state never
 * starts.
 */
#include "quarn/radio/unsupported_radio.h"

namespace quarn::radio {
namespace {

class UnsupportedCentral final : public CentralManager {
 public:
  RadioState state() const override { return RadioState::kUnsupported; }
  void scan() override {}
  void stop_scan() override {}
  bool is_scanning() const override { return false; }
  void connect(const DeviceId&) override {}
  void cancel(const DeviceId&) override {}
  bool is_connected(const DeviceId&) const override { return false; }
  void discover_services(const DeviceId&) override {}
  void discover_characteristic(const DeviceId&) override {}
  void subscribe(const DeviceId&) override {}
  std::size_t mtu(const DeviceId&) const override { return 0; }
  // Here false is final: no on_ready_to_write follows, so a caller must not wait for one.
  bool write_without_response(const DeviceId&, const Bytes&) override { return false; }
  bool write_with_response(const DeviceId&, const Bytes&) override { return false; }
};

class UnsupportedPeripheral final : public PeripheralManager {
 public:
  RadioState state() const override { return RadioState::kUnsupported; }
  void add_service() override {}
  void remove_services() override {}
  bool has_service() const override { return false; }
  void advertise() override {}
  void stop_advertising() override {}
  bool is_advertising() const override { return false; }
  void respond(const WriteRequest&, std::uint32_t) override {}
  std::size_t mtu(const DeviceId&) const override { return 0; }
  bool notify(const DeviceId&, const Bytes&) override { return false; }
};

}  // namespace

std::unique_ptr<CentralManager> UnsupportedRadio::make_central(CentralDelegate& delegate, dispatch::QueuePtr queue) {
  // Posted because the contract forbids a delegate call inside the call that caused it. The block
  // holds a bare pointer, so the delegate must still exist when it runs, even if the manager is
  // already gone.
  queue->async([d = &delegate] { d->on_state(RadioState::kUnsupported); });
  return std::make_unique<UnsupportedCentral>();
}

std::unique_ptr<PeripheralManager> UnsupportedRadio::make_peripheral(PeripheralDelegate& delegate,
                                                                     dispatch::QueuePtr queue) {
  queue->async([d = &delegate] { d->on_state(RadioState::kUnsupported); });
  return std::make_unique<UnsupportedPeripheral>();
}

}  // namespace quarn::radio
