/*
 * Works out the session bus address from the environment, checking the runtime folder's socket by
 * file type only, without connecting to it.
 */
#include "quarn/dbus/session_bus.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>

namespace quarn::dbus {

std::optional<std::string> session_bus_address() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return std::string(address);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime) {
    std::string path = std::string(runtime) + "/bus";
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      // A comma in the path would otherwise end the value, since commas separate the keys of a
      // D-Bus address.
      gchar* escaped = g_dbus_address_escape_value(path.c_str());
      std::string out = std::string("unix:path=") + escaped;
      g_free(escaped);
      return out;
    }
  }
  return std::nullopt;
}

}  // namespace quarn::dbus
