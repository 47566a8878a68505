#pragma once
// The one place that finds the session bus, for every backend that talks D-Bus.
#include <optional>
#include <string>

namespace quarn::dbus {

// The session bus address: DBUS_SESSION_BUS_ADDRESS when set and not empty, else the socket "bus" in
// XDG_RUNTIME_DIR when there is one; none otherwise. Never starts a bus: callers that get none go
// without (GLib, asked for the session bus with none named, would autolaunch one).
std::optional<std::string> session_bus_address();

}  // namespace quarn::dbus
