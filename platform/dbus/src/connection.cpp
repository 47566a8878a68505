/*
 * Opens client connections to a message bus, checks that the bus answers, and turns GLib errors
 * into text. Both bus calls block the calling thread, and on failure they pass the GError to
 * take_error, which copies the message before freeing it.
 */
#include "quarn/dbus/connection.h"

namespace quarn::dbus {

std::string error_text(const GError* error) {
  return error && error->message ? error->message : kUnknownError;
}

std::string take_error(GError* error) {
  std::string text = error_text(error);
  if (error) g_error_free(error);
  return text;
}

Result<glib::GObjectPtr<GDBusConnection>> connect_to_bus(const std::string& address) {
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!connection) return fail(take_error(error));
  return glib::adopt_ref(connection);
}

std::optional<std::string> sync_with_bus(GDBusConnection* connection, int timeout_ms) {
  GError* error = nullptr;
  // GetId takes no arguments and changes nothing on the bus, so it serves as a pure round trip;
  // the id in the reply is dropped.
  glib::GVariantPtr reply(g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "GetId", nullptr, G_VARIANT_TYPE("(s)"),
                                                      G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &error));
  if (!reply) return take_error(error);
  return std::nullopt;
}

}  // namespace quarn::dbus
