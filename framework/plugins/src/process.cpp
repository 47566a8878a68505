/*
 * Lets the page end or restart the application. A RestartFlag in the app's managed state links the
 * steps: the restart command raises it and asks the app to exit, restart_requested reads it, and
 * relaunch_self replaces the process with a new start of the same executable.
 */
#include "quarn/fw/plugins/process.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <memory>

#include "quarn/base/files.h"

namespace quarn::fw::plugins {
namespace {

struct RestartFlag {
  std::atomic<bool> requested{false};
};

// The page's code as the loop's exit code: a 32-bit signed number; absent means 0.
Result<int> exit_code_arg(const Invoke& call) {
  const auto* body = std::get_if<Json>(&call.body());
  if (!body || !body->is_object() || !body->contains("code") || (*body)["code"].is_null()) return 0;
  const Json& code = (*body)["code"];
  // Only whole numbers pass: 3 is taken, while 1.5, "3" and 2147483648 are rejected.
  if (code.is_number_integer()) {
    auto value = code.get<std::int64_t>();
    if (value >= std::numeric_limits<int>::min() && value <= std::numeric_limits<int>::max()) {
      return static_cast<int>(value);
    }
  }
  return fail(invalid_args_text(call.command(), "code", "invalid value: " + code.dump() + ", expected i32"));
}

bool process_invoke(const Invoke& call, std::string_view command) {
  const Responder& responder = call.responder();
  if (command == "exit") {
    auto code = exit_code_arg(call);
    if (!code) return responder.reject(code.error());
    return responder.respond_status(call.app().exit(*code));
  }
  if (command == "restart") {
    App app = call.app();
    // Raised before the exit, so that whatever runs once the app stops already sees it. It is
    // lowered again if the exit is refused, or a later plain exit would count as a restart.
    if (auto flag = app.try_state<RestartFlag>()) flag->requested = true;
    Status exited = app.exit(0);
    if (!exited) {
      if (auto flag = app.try_state<RestartFlag>()) flag->requested = false;
    }
    return responder.respond_status(exited);
  }
  return false;
}

}  // namespace

Plugin process_plugin() {
  Plugin plugin;
  plugin.name = std::string(kProcessPluginName);
  plugin.setup = [](const App& app) -> Status {
    if (!app.manage_shared(std::make_shared<RestartFlag>())) return fail("the restart flag is already managed");
    return {};
  };
  plugin.invoke = process_invoke;
  return plugin;
}

bool restart_requested(const App& app) {
  auto flag = app.try_state<RestartFlag>();
  // Also false when setup never stored a flag.
  return flag && flag->requested.load();
}

Status relaunch_self(const std::vector<std::string>& arguments) {
  // Without a program name the new start could not tell what it is.
  if (arguments.empty() || arguments.front().empty()) return fail("restart failed: no program name");
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  // execv needs the closing null. The other pointers borrow from arguments, which outlives the
  // call.
  argv.push_back(nullptr);
  ::execv("/proc/self/exe", argv.data());
  // Reached only on failure, since a successful execv does not return.
  return fail("restart failed: " + os_error_text(errno));
}

}  // namespace quarn::fw::plugins
