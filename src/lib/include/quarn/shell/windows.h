#pragma once
// The vault and presentation windows beside the main window: how they are built, found again by
// label, raised and closed, and which displays the audience's view goes to.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quarn/fw/app.h"
#include "quarn/shell/navigation.h"

namespace quarn::shell {

inline constexpr const char* kVaultWindowLabel = "vault";
inline constexpr const char* kPresentWindowLabel = "present";
inline constexpr const char* kAutofillOpenEvent = "vault-autofill-open";

// "window.__QUARN_WINDOW__ = "<label>";"
std::string window_start_script(std::string_view label);

// A builder for a window with one web view on `url` (relative to the embedded front end), with the
// framework's defaults for everything else.
fw::WindowBuilder window_builder(const fw::App& app, std::string label, std::string url);
// Appends a script that runs in the main frame only, before the page's own.
fw::WindowBuilder& add_init_script(fw::WindowBuilder& builder, std::string script);
// Appends the shell script, then sets the navigation handler over `allow` and the new-window handler
// (replacing any set before); outside links go to the application's launch services.
fw::WindowBuilder& add_shell_script(const fw::App& app, fw::WindowBuilder& builder, AllowFunction allow);

// App URLs whose path is "/vault" or below "/vault/" (and likewise "/present").
bool vault_navigation_allowed(std::string_view url);
bool present_navigation_allowed(std::string_view url);

// Shows, unminimises and focuses the vault window (each failure ignored), creating it first when it
// does not exist. False only when creating it failed. Main thread.
bool open_vault(const fw::App& app);

// The listener of "vault-autofill-open": queues open_vault onto the main thread and never waits.
void on_autofill_open(const fw::App& app);

// The display the audience's view goes to: the first display other than the one holding `centre`
// (the first display when none holds it); none with fewer than two displays.
std::optional<std::size_t> presentation_display(std::span<const fw::Monitor> displays, std::int64_t centre_x,
                                                std::int64_t centre_y);

// Replaces the presentation window. `deck` and `channel`: 1 to 64 ASCII letters, digits, "-" or "_";
// `mode`: "presenter" or "audience". True only when the window went full screen on another display.
// Main thread.
bool open_present(const fw::App& app, std::string_view deck, std::string_view mode, std::string_view channel);

// Destroys the presentation window when there is one (a failure is ignored).
void close_present(const fw::App& app);

}  // namespace quarn::shell
