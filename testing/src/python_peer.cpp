/*
 * Builds command lines for a Python child as Subprocess::Options. script(), file() and module()
 * differ just in the words they put after the interpreter; the caller may still change the options
 * before starting them, as has_module() and dbusmock() do.
 */
#include "quarn/testing/python_peer.h"

#include <utility>

namespace quarn::testing {
namespace {

Subprocess::Options python(std::vector<std::string> head, std::vector<std::string> args) {
  Subprocess::Options options;
  options.argv.push_back(PythonPeer::kPython);
  for (auto& part : head) options.argv.push_back(std::move(part));
  for (auto& arg : args) options.argv.push_back(std::move(arg));
  return options;
}

}  // namespace

Subprocess::Options PythonPeer::script(std::string text, std::vector<std::string> args) {
  return python({"-c", std::move(text)}, std::move(args));
}

Subprocess::Options PythonPeer::file(const std::filesystem::path& path, std::vector<std::string> args) {
  return python({path.string()}, std::move(args));
}

Subprocess::Options PythonPeer::module(std::string name, std::vector<std::string> args) {
  return python({"-m", std::move(name)}, std::move(args));
}

// The import runs in a child, so a module that crashes or hangs on import cannot harm the test: a
// time-out or a non-zero exit gives false.
bool PythonPeer::has_module(const std::string& name) {
  if (!Subprocess::available(kPython)) return false;
  // The name travels as argv[1] and is never pasted into the program text, so it needs no quoting.
  auto options = script("import importlib, sys; importlib.import_module(sys.argv[1])", {name});
  options.out = Subprocess::Output::kDiscard;
  options.err = Subprocess::Output::kDiscard;
  auto outcome = Subprocess::run(std::move(options), std::chrono::seconds(60));
  return outcome.ok() && outcome->succeeded();
}

Result<Subprocess> PythonPeer::dbusmock(const PrivateBus& bus, const std::string& template_name) {
  auto options = module("dbusmock", {"-l", "/dev/null", "-t", template_name});
  options.env = bus.env();
  // Nobody reads a serving mock's output; a full pipe would stall it.
  options.out = Subprocess::Output::kDiscard;
  // Errors show up in the test's own log, and with no pipe there is nothing to fill.
  options.err = Subprocess::Output::kInherit;
  return Subprocess::start(std::move(options));
}

}  // namespace quarn::testing
