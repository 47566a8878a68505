#pragma once
// The embedded PNG picture of each app for menu bar panel items.
#include <cstdint>
#include <span>

#include "quarn/shell/tray.h"

namespace quarn::shell {

std::span<const std::uint8_t> tray_app_picture(TrayApp app);

}  // namespace quarn::shell
