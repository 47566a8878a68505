#pragma once
// The "quarn-offline" plugin: the pages' door to the per-account record stores and the account key.
// Every command runs as its own task; the store commands work under the one lock of the Stores table,
// the key commands never touch it.
#include <filesystem>
#include <span>
#include <string_view>

#include "quarn/base/result.h"
#include "quarn/fw/app.h"
#include "quarn/fw/invoke.h"

namespace quarn::offline {

inline constexpr std::string_view kPluginName = "quarn-offline";

// Registers an empty Stores table as managed state. A table registered earlier stays (no error).
// Main thread, while the application is built.
Status offline_setup(const fw::App& app);

// Starts a matched command as a task and answers true; answers false for any other name, leaving
// the call to the framework. Never waits. When the task runtime no longer takes tasks, the call is
// answered at once with "the task runtime is shut down: {command} was not run".
bool offline_invoke(const fw::Invoke& call, std::string_view command);

// <app data>/offline/<account>; "invalid account" for an account outside the identifier rule. The
// folder is neither made nor checked.
Result<std::filesystem::path> account_dir(const fw::App& app, std::string_view account);

// One row of the command table: the body runs on a task and answers the call itself.
struct OfflineCommand {
  std::string_view name;
  void (*run)(const fw::Invoke& call);
};

// The command table in match order.
std::span<const OfflineCommand> offline_command_table();
const OfflineCommand* find_offline_command(std::string_view name);

// The plugin as the shell registers it.
fw::Plugin offline_plugin();

}  // namespace quarn::offline
