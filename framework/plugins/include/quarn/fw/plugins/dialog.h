#pragma once
// The dialog plug-in: its page script routes window.alert (not waiting) and window.confirm (a promise,
// true for OK) to `plugin:dialog|message`. No window of this application is granted a dialog command,
// so both are refused by the access check; the plug-in serves no command of its own.
#include <string_view>

#include "quarn/fw/app.h"

namespace quarn::fw::plugins {

inline constexpr std::string_view kDialogPluginName = "dialog";

Plugin dialog_plugin();
std::string_view dialog_page_script();

}  // namespace quarn::fw::plugins
