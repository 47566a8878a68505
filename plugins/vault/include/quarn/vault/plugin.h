#pragma once
// The "quarn-vault" plugin: the vault window's door to the vault. Its commands are thin: each reads
// its arguments in a fixed order, resolves the account's vault folder and hands the work to the vault
// core. Every command but the unlock-key ones runs on the main thread to its end; those run as
// tasks and reach the native module through quarn_vault_call.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "quarn/base/files.h"
#include "quarn/base/paths.h"
#include "quarn/base/result.h"
#include "quarn/fw/app.h"
#include "quarn/fw/command_table.h"
#include "quarn/fw/invoke.h"
#include "quarn/vault/ble_transport.h"

namespace quarn::vault {

inline constexpr std::string_view kPluginName = "quarn-vault";
inline constexpr std::string_view kBleEvent = "vault-ble";

// What the plugin is given, kept as the application's managed state by its setup.
struct VaultPluginContext {
  std::optional<std::filesystem::path> app_data;  // none: no home folder
  BleTransport transport;                          // the Bluetooth entries the commands call
};

// Registers an empty session table (one registered earlier stays) and the context, and fills the
// Bluetooth state: the vault folder, the account named by "ble-account" when that file holds a valid
// one (read only from a vault folder of the user's own, naming an account folder that is not another
// user's), and the synced callback. Without an app data folder it stops after the table and the context,
// so that ble_start later answers "Bluetooth not set up". Never fails. Main thread, while the
// application is built.
Status vault_setup(const fw::App& app, VaultPluginContext context);

// Takes a command of the table and answers it (now, or from its task); false for any other name,
// which the framework answers with its command-not-found error.
bool vault_invoke(const fw::Invoke& call, std::string_view command);

// <app data>/vault/<account> of the app data folder the plugin was given, reached anew on every call
// with own_account_dir and never made here: each folder from the app data folder down must be the
// user's own and no link ("folder <path> not owned by this user", "<path> is not a folder"); ours with
// loose modes is tightened; a missing one is no error (its files read as missing, and the writers make
// it when they first write). "invalid account" for an account outside the identifier rule; "unknown
// path" when there is no app data folder (or no vault plugin in the application).
Result<std::filesystem::path> open_vault_dir(const fw::App& app, std::string_view account);

// The same folder for removing it (delete, delete_vault): the account rule and the folders above the
// account's are checked as open_vault_dir checks them; the account's own entry is left to
// delete_vault_data, which removes a link in its place rather than following it.
Result<std::filesystem::path> vault_dir_to_delete(const fw::App& app, std::string_view account);

// Sends {"received", "sent", "t": "synced"} as the event "vault-ble" to every window and listener;
// a failed emit is ignored.
void emit_ble_synced(const fw::App& app, std::uint64_t received, std::uint64_t sent);

// "unknown" for any state the table does not name: 2 "unsupported", 3 "unauthorized", 4 "off", 5 "on".
std::string_view radio_name(std::uint32_t state);

// The commands in the order they are matched; the unlock-key ones run as tasks.
fw::CommandTable<> vault_command_table();

// The plugin as the shell registers it: the vault folders under paths.app_data, and the Bluetooth
// transport's entries (the flat ones unless a test gives its own).
fw::Plugin vault_plugin(const Paths& paths, BleTransport transport = {});

}  // namespace quarn::vault
