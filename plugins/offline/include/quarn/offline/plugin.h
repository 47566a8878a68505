#pragma once
// The "quarn-offline" plugin: the pages' door to the per-account record stores and the account key.
// Every command runs as its own task; the store commands work under the one lock of the Stores table,
// the key commands never touch it.
#include <filesystem>
#include <string_view>

#include "quarn/base/paths.h"
#include "quarn/base/result.h"
#include "quarn/fw/app.h"
#include "quarn/fw/command_table.h"
#include "quarn/fw/invoke.h"
#include "quarn/offline/record_store.h"

namespace quarn::offline {

inline constexpr std::string_view kPluginName = "quarn-offline";

// Registers an empty Stores table and the app data folder of `paths` as managed state. A table or
// folder registered earlier stays (no error). Main thread, while the application is built.
Status offline_setup(const fw::App& app, const Paths& paths);

// Starts a matched command as a task and answers true; answers false for any other name, leaving
// the call to the framework. Never waits. When the task runtime no longer takes tasks, the call is
// answered at once with "the task runtime is shut down: {command} was not run".
bool offline_invoke(const fw::Invoke& call, std::string_view command);

// <app data>/offline/<account>; "invalid account" for an account outside the identifier rule, "unknown
// path" when the plug-in was given no app data folder. The folder is neither made nor checked.
Result<std::filesystem::path> account_dir(const fw::App& app, std::string_view account);
// The same folder rooted at the app data folder, as the store commands reach it (stores.h).
Result<StoreFolder> account_folder(const fw::App& app, std::string_view account);

// The command table in match order; each body runs on a task and answers the call itself.
fw::CommandTable<> offline_command_table();

// The plugin as the shell registers it, keeping its stores under paths.app_data.
fw::Plugin offline_plugin(const Paths& paths);

}  // namespace quarn::offline
