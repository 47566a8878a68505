#pragma once
// The Linux radio: there is no Bluetooth LE backend yet, so both managers report the radio as
// unsupported (announced once on their queue) and every operation does nothing.
#include "quarn/radio/radio.h"

namespace quarn::radio {

class UnsupportedRadio final : public Radio {
 public:
  std::unique_ptr<CentralManager> make_central(CentralDelegate& delegate, dispatch::QueuePtr queue) override;
  std::unique_ptr<PeripheralManager> make_peripheral(PeripheralDelegate& delegate, dispatch::QueuePtr queue) override;
};

}  // namespace quarn::radio
