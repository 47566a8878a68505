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
// failure to add the service, links lost as a real one is (see set_link_loss_one_in) and state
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
  std::uint64_t packets = 0;     // data packets sent (writes and notifications)
  std::uint64_t links_lost = 0;  // connections whose radio path went away under a packet
};

class SimulatedAir : public std::enable_shared_from_this<SimulatedAir> {
 public:
  static std::shared_ptr<SimulatedAir> create(dispatch::Duration latency = std::chrono::milliseconds(2));
  ~SimulatedAir();

  // A device in range, whose managers join this air. The id must be new.
  std::shared_ptr<Radio> add_device(const DeviceId& id, SimulatedDeviceConfig config = {});

  // As on a real link, a live connection never loses a packet on its own (the link layer retransmits
  // until it arrives, in order); what fails is the radio path. One data packet in n (0: none; drawn
  // from a seeded generator) finds the path gone: it and everything after it on that connection are
  // lost, the connection still looks up to both sides, and after the supervision time-out the central
  // hears on_disconnect and the peripheral, when the central was subscribed, on_unsubscribe.
  void set_link_loss_one_in(std::uint32_t n, std::uint32_t seed = 1);
  // How long a lost link looks up before it is reported; 2 s unless set.
  void set_supervision_timeout(dispatch::Duration timeout);
  // Ends a connection at once. Announced: the central hears on_disconnect and the peripheral
  // on_unsubscribe; silent: neither hears anything and whatever is in flight is lost (no real link
  // does this; it is here to test the managers' bookkeeping).
  void disconnect(const DeviceId& central, const DeviceId& peripheral, bool announced);
  // The peripheral's service table changed; connected centrals hear on_services_changed. Without the
  // service its subscriptions end.
  void change_services(const DeviceId& peripheral, bool keep_service);
  // Moves a device in or out of range. Out of range loses its connections as set_link_loss_one_in
  // does: reported after the supervision time-out; back in range, waiting connections complete and
  // scanners discover it again.
  void set_in_range(const DeviceId& id, bool in_range);

  SimulatedAirStats stats() const;

  struct Impl;

 private:
  explicit SimulatedAir(dispatch::Duration latency);
  std::unique_ptr<Impl> impl_;
  friend class SimulatedDevice;
};

}  // namespace quarn::radio
