/*
 * Sets up the dialog plugin from a page script alone: its command handler answers false to every
 * call, so no command is handled on the native side.
 */
#include "quarn/fw/plugins/dialog.h"

#include <string>

#include "quarn/fw/js/plugin_scripts.h"

namespace quarn::fw::plugins {
namespace {

constexpr std::string_view kPageScript = js::kDialogScript;

}  // namespace

std::string_view dialog_page_script() { return kPageScript; }

Plugin dialog_plugin() {
  Plugin plugin;
  plugin.name = std::string(kDialogPluginName);
  plugin.invoke = [](const Invoke&, std::string_view) { return false; };
  plugin.page_script = std::string(kPageScript);
  return plugin;
}

}  // namespace quarn::fw::plugins
