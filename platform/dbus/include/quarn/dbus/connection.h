#pragma once
// Connecting to a message bus by address, and the text of a D-Bus error.
#include <gio/gio.h>

#include <optional>
#include <string>

#include "quarn/base/result.h"
#include "quarn/glib/holders.h"

namespace quarn::dbus {

inline constexpr const char* kUnknownError = "unknown D-Bus error";

// The error's message, or "unknown D-Bus error" when there is none.
std::string error_text(const GError* error);
// The same, and frees the error.
std::string take_error(GError* error);

// A client connection to the message bus at `address` (authenticated, registered on the bus), made
// synchronously on the calling thread, whose default context then serves its signals.
Result<glib::GObjectPtr<GDBusConnection>> connect_to_bus(const std::string& address);

// Waits for an answer from the bus itself. The bus handles a connection's messages in order, so once
// this answers, match rules added before it are in. The error's text when it fails.
std::optional<std::string> sync_with_bus(GDBusConnection* connection, int timeout_ms = 5000);

}  // namespace quarn::dbus
