#pragma once
// The process plug-in: `exit` ends the event loop with the page's code; `restart` ends it with code 0
// and marks the run for a restart, which the program carries out once the loop has ended and the
// exit path (exports closed) has run.
#include <string>
#include <string_view>
#include <vector>

#include "quarn/fw/app.h"

namespace quarn::fw::plugins {

inline constexpr std::string_view kProcessPluginName = "process";

Plugin process_plugin();

// True once a page asked for a restart in this application.
bool restart_requested(const App& app);

// Replaces this process with a new start of its own executable with `arguments` (argv[0] first).
// Returns only when that fails, with the reason.
Status relaunch_self(const std::vector<std::string>& arguments);

}  // namespace quarn::fw::plugins
