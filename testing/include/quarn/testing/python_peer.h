#pragma once
// Peers written in Python (/usr/bin/python3, the system's, whose modules such as dbusmock are
// installed from Debian packages), run through Subprocess.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "quarn/base/result.h"
#include "quarn/testing/private_bus.h"
#include "quarn/testing/subprocess.h"

namespace quarn::testing {

class PythonPeer {
 public:
  static constexpr const char* kPython = "/usr/bin/python3";

  // python3 -c `text`, with `args` as sys.argv[1:].
  static Subprocess::Options script(std::string text, std::vector<std::string> args = {});
  // python3 `path` args...
  static Subprocess::Options file(const std::filesystem::path& path, std::vector<std::string> args = {});
  // python3 -m `name` args...
  static Subprocess::Options module(std::string name, std::vector<std::string> args = {});

  // True when python3 is installed and can import `name`.
  static bool has_module(const std::string& name);

  // A python-dbusmock template (e.g. "notification_daemon") serving on `bus` until the returned child
  // goes. It owns its name a moment after it starts: wait for the name before calling it.
  static Result<Subprocess> dbusmock(const PrivateBus& bus, const std::string& template_name);
};

}  // namespace quarn::testing
