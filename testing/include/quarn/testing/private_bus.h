#pragma once
// A session bus of our own for tests: a dbus-daemon with its own configuration (no service
// activation, so nothing of the machine's is ever started) listening on a socket path in a private
// folder, ended when the PrivateBus goes. A path rather than an abstract address, so that a child in
// its own network namespace still reaches it.
#include <memory>
#include <string>

#include "quarn/base/result.h"
#include "quarn/testing/subprocess.h"
#include "quarn/testing/temp_dir.h"

namespace quarn::testing {

class PrivateBus {
 public:
  static constexpr const char* kAddressVariable = "DBUS_SESSION_BUS_ADDRESS";

  // True when dbus-daemon is installed.
  static bool installed();
  // Starts the daemon and returns once it has printed its address.
  static Result<PrivateBus> start();

  PrivateBus(PrivateBus&&) = default;
  PrivateBus& operator=(PrivateBus&&) = default;

  const std::string& address() const { return address_; }
  // The environment override that puts a child on this bus.
  Subprocess::Env env() const { return {{kAddressVariable, address_}}; }

 private:
  PrivateBus(std::unique_ptr<TempDir> dir, Subprocess daemon, std::string address)
      : dir_(std::move(dir)), daemon_(std::move(daemon)), address_(std::move(address)) {}

  // Declared first so it goes last, after the daemon that listens in it.
  std::unique_ptr<TempDir> dir_;
  Subprocess daemon_;
  std::string address_;
};

}  // namespace quarn::testing
