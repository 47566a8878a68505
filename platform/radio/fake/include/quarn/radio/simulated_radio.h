#pragma once
// A simulated Bluetooth LE medium in virtual time, for tests: several devices, each with a central and
// a peripheral manager, share one air. Everything the air does reaches a delegate after `latency` on
// the manager's own queue (normally a VirtualScheduler's), so two devices sync end to end in one
// process without sleeping.
//
// It models: discovery once per scan of devices that advertise, connections (waiting for a device
// that is not in range), service and characteristic discovery, subscriptions, the MTU of each
// connection (the smaller of both devices' limits), write credits for writes without response, a
// bounded notification queue per peripheral, disconnects announced or silent, service changes, a
// failure to add the service, packets dropped silently (one in n, from a seeded generator) and state
// restoration for a device whose program ends and starts again.
#include <cstdint>
#include <memory>
#include <optional>

#include "quarn/dispatch/clock.h"
#include "quarn/radio/radio.h"

namespace quarn::radio {

struct SimulatedDeviceConfig {
  std::size_t max_mtu = 185;
  std::size_t write_credits = 4;  // writes without response in flight from this central
  std::size_t notify_queue = 4;   // notifications in flight from this peripheral, per central
  bool fail_add_service = false;
  // The system keeps this device's connections, service and subscriptions when its managers go away
  // (the program ended) and hands them to the next managers it makes. Not after managers were
  // stopped properly: by then nothing is left to keep.
  bool restores_state = false;
  RadioState state = RadioState::kPoweredOn;
};

struct SimulatedAirStats {
  std::uint64_t packets = 0;  // data packets sent (writes and notifications)
  std::uint64_t dropped = 0;
};

class SimulatedAir : public std::enable_shared_from_this<SimulatedAir> {
 public:
  static std::shared_ptr<SimulatedAir> create(dispatch::Duration latency = std::chrono::milliseconds(2));
  ~SimulatedAir();

  // A device in range, whose managers join this air. The id must be new.
  std::shared_ptr<Radio> add_device(const DeviceId& id, SimulatedDeviceConfig config = {});

  // Data packets are lost, without a word to either side, one in n (0: none).
  void set_drop_one_in(std::uint32_t n, std::uint32_t seed = 1);
  // Ends a connection. Announced: the central hears on_disconnect and the peripheral on_unsubscribe;
  // silent: neither hears anything and whatever is in flight is lost.
  void disconnect(const DeviceId& central, const DeviceId& peripheral, bool announced);
  // The peripheral's service table changed; connected centrals hear on_services_changed. Without the
  // service its subscriptions end.
  void change_services(const DeviceId& peripheral, bool keep_service);
  // Moves a device in or out of range. Out of range ends its connections silently; back in range,
  // waiting connections complete and scanners discover it again.
  void set_in_range(const DeviceId& id, bool in_range);

  SimulatedAirStats stats() const;

  struct Impl;

 private:
  explicit SimulatedAir(dispatch::Duration latency);
  std::unique_ptr<Impl> impl_;
  friend class SimulatedDevice;
};

}  // namespace quarn::radio
