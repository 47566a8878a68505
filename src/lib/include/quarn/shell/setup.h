#pragma once
// The setup step: the main window and the shell's services, run once on the main thread when the
// loop delivers its first event.
#include <cstdio>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/base/result.h"
#include "quarn/base/paths.h"
#include "quarn/fw/app.h"
#include "quarn/logging/log.h"
#include "quarn/shell/run.h"

namespace quarn::shell {

inline constexpr const char* kMainWindowLabel = "main";
inline constexpr const char* kMainWindowPage = "mail/";
inline constexpr const char* kDefaultProductName = "quarnhaven";
inline constexpr const char* kDeepLinkEvent = "deep-link://new-url";
inline constexpr const char* kOsLockedEvent = "quarn-os-locked";
// The platform the pages are told they run on.
inline constexpr const char* kShellPlatform = "macos";

// "window.__QUARN_SHELL__ = "macos";"
std::string shell_start_script();

// Holds the application for the screen-lock observer: written at most once, never changed after.
class ScreenLockCell {
 public:
  // True when this call wrote the cell.
  bool try_set(const fw::App& app);
  std::optional<fw::App> get() const;

 private:
  mutable std::mutex mu_;
  std::optional<fw::App> app_;
};

ScreenLockCell& process_screen_lock_cell();

// The start's one look at the app data folder, made nowhere: when it is there but cannot be used
// (another user's folder, a link another user made or one reaching another user's folder, a file in
// its place), the commands that need it fail one by one and the autofill socket is not made. So that
// the user hears of it once, writes one line to `err` and logs one error, both
// "the app data folder <path> cannot be used: <why>", and returns that text. Nothing (no line, no
// record) when the folder is usable, missing or there is no home folder; the program goes on either way.
std::optional<std::string> report_unusable_app_data(const Paths& paths, const logging::Logger& log,
                                                    std::FILE* err = stderr);

// Creates the main window and starts the shell's services, in order. Fails when the main window
// cannot be created.
Status setup(const fw::App& app, const ShellEnvironment& env);

// The process arguments from /proc/self/cmdline, program path first.
std::vector<std::string> process_arguments();
// True when any argument, the program path included, is exactly "--background".
bool launched_in_background(std::span<const std::string> arguments);
bool launched_in_background();

// The screen-lock observer: "quarn-os-locked" with a null payload to everyone, once the cell is set.
void on_screen_locked(const ScreenLockCell& cell);

// The deep-link listener: a JSON array of absolute URLs (an empty one too) shows the main window;
// any other payload does nothing.
void on_deep_link(const fw::App& app, std::string_view payload);

// An absolute URL as a browser's URL parser takes it: a scheme, ":" and, for the schemes that name
// a host (http, https, ws, wss, ftp), "//" and a valid host.
bool is_absolute_url(std::string_view text);

}  // namespace quarn::shell
