#pragma once
// The "quarn-widget" plugin: the home-screen widget's commands, which have nothing to act on here.
// It exists so that the plugin's name and permissions are part of the application.
#include <string_view>

#include "quarn/base/result.h"
#include "quarn/fw/app.h"
#include "quarn/fw/invoke.h"

namespace quarn::widget {

inline constexpr std::string_view kPluginName = "quarn-widget";

// Does nothing and succeeds (main thread, while the application is built).
Status widget_setup(const fw::App& app);

// "set" and "clear" read no argument and answer null; any other name is left to the framework.
bool widget_invoke(const fw::Invoke& call, std::string_view command);

fw::Plugin widget_plugin();

}  // namespace quarn::widget
