#pragma once
// The handlers `run` installs on the builder whose bodies come with their own parts of the shell.
#include <span>
#include <string_view>

#include "quarn/fw/invoke.h"

namespace quarn::shell {

// One plain-named application command; `run` answers the call itself (now or from a task).
struct AppCommand {
  std::string_view name;
  void (*run)(const fw::Invoke& call);
};

// The application's commands in match order. Empty for now: no application command is served yet,
// so every plain name is left to the framework ("command {} not found").
std::span<const AppCommand> app_commands();

// The invoke handler over app_commands(): takes a call whose name is in the table.
fw::InvokeHandler app_command_table();

}  // namespace quarn::shell
