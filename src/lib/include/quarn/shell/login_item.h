#pragma once
// The login item: a per-user launch agent ~/Library/LaunchAgents/<label>.plist that starts the
// program hidden ("--background") at login. On Linux the same switch also writes an XDG autostart
// entry, which is what the desktop session really reads at login.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quarn/base/paths.h"
#include "quarn/base/result.h"
#include "quarn/fw/invoke.h"

namespace quarn::shell {

inline constexpr const char* kLoginItemLabel = "com.quarnhaven.app.login";
inline constexpr const char* kBackgroundArgument = "--background";

// <home>/Library/LaunchAgents/<label>.plist; none without a home folder.
std::optional<std::filesystem::path> login_item_path(const Paths& paths);

// The XDG autostart entry <config home>/autostart/<identifier>.desktop, the config home being
// XDG_CONFIG_HOME when it is an absolute path, else <home>/.config; none without either.
std::optional<std::filesystem::path> autostart_entry_path(std::string_view identifier, const Paths& paths);

// Escapes "&", "<" and ">" (in that order) for the property list; nothing else.
std::string login_item_plist(std::string_view text);

// The property list: the label, the bundle identifier, the program with "--background", run at load,
// interactive.
std::string login_item_file_text(std::string_view identifier, std::string_view executable);

// The autostart entry; an error when the executable's path holds a control character, which no
// desktop entry line can carry.
Result<std::string> autostart_entry_text(std::string_view product, std::string_view executable);

// True when `executable` or one of its ancestors has a final component whose extension is exactly
// "app" (the text after its last "."; a name whose only "." is the first character has none).
bool inside_app_bundle(const std::filesystem::path& executable);

// The running program's executable, canonical; an error when it cannot be had.
Result<std::filesystem::path> current_executable();

bool opens_at_login(const Paths& paths);

// Writes (on) or removes (off) the property list and the autostart entry under `paths`. `executable`
// is current_executable() in the program. Errors: "no home folder", "not running as an installed app",
// "not a regular file" when something else (a link, a FIFO) stands at either file's name, or the
// system's error text.
Status set_open_at_login(bool on, const Paths& paths, const Result<std::filesystem::path>& executable,
                         std::string_view product, std::string_view identifier);

Result<std::string> opens_at_login_command(const fw::Invoke& call);
Result<std::string> set_open_at_login_command(const fw::Invoke& call);

}  // namespace quarn::shell
