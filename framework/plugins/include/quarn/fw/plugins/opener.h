#pragma once
// The opener plug-in: `open_url` hands a URL that the calling window's scope admits to the user's
// applications through launch services (GIO on Linux; never a shell). Its page script turns a click
// on an outside link that would open a new browsing context into that call.
#include <memory>
#include <string_view>

#include "quarn/fw/app.h"
#include "quarn/fw/plugins/settings.h"
#include "quarn/launch_services/launch_services.h"

namespace quarn::fw::plugins {

inline constexpr std::string_view kOpenerPluginName = "opener";

// A null launcher opens nothing: every admitted URL is answered with an error.
Plugin opener_plugin(std::shared_ptr<launch_services::LaunchServices> launcher, SharedSettings settings);

// The click handler each page gets.
std::string_view opener_page_script();

}  // namespace quarn::fw::plugins
