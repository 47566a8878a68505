/*
 * Matches an invoke call against the command list by name; that list is empty here, so the handler
 * returns false.
 */
#include "quarn/shell/hooks.h"

namespace quarn::shell {

std::span<const AppCommand> app_commands() { return {}; }

fw::InvokeHandler app_command_table() {
  return [](const fw::Invoke& call) {
    for (const auto& command : app_commands()) {
      if (command.name == call.command()) {
        command.run(call);
        return true;
      }
    }
    return false;
  };
}

}  // namespace quarn::shell
