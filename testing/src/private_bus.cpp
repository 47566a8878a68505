#include "quarn/testing/private_bus.h"

#include <chrono>

#include "quarn/testing/files.h"

namespace quarn::testing {
namespace {

// Only a hang, never slowness, should reach this.
constexpr std::chrono::seconds kStartTimeout{30};

}  // namespace

bool PrivateBus::installed() { return Subprocess::available("dbus-daemon"); }

Result<PrivateBus> PrivateBus::start() {
  auto dir = std::make_unique<TempDir>("quarn-bus");
  const auto config = *dir / "bus.conf";
  // No <servicedir> and no <include> of the system's files: a name nobody owns stays unowned
  // instead of starting the machine's own service for it.
  write_file(config,
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig><type>session</type><listen>unix:dir=" +
                 dir->path().string() +
                 "</listen><auth>EXTERNAL</auth>\n"
                 "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                 "<allow eavesdrop=\"true\"/><allow receive_sender=\"*\"/><allow own=\"*\"/></policy>"
                 "</busconfig>\n");
  QUARN_TRY(Subprocess daemon,
            Subprocess::start({.argv = {"dbus-daemon", "--config-file=" + config.string(), "--nofork",
                                        "--print-address=1"},
                               .err = Subprocess::Output::kDiscard}));
  auto address = daemon.read_line(kStartTimeout);
  if (!address.ok()) return fail("dbus-daemon gave no address: " + std::string(address.error()));
  if (address->empty()) return fail("dbus-daemon gave no address");
  return PrivateBus(std::move(dir), std::move(daemon), std::move(*address));
}

}  // namespace quarn::testing
