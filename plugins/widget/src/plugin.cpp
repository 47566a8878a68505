/*
 * Builds the plugin value from its name and two stateless functions; a false return from the
 * handler leaves the command unanswered.
 */
#include "quarn/widget/plugin.h"

#include <string>

namespace quarn::widget {

Status widget_setup(const fw::App&) { return {}; }

bool widget_invoke(const fw::Invoke& call, std::string_view command) {
  if (command != "set" && command != "clear") return false;
  call.responder().resolve_json("null");
  return true;
}

fw::Plugin widget_plugin() { return fw::Plugin{std::string(kPluginName), widget_setup, widget_invoke}; }

}  // namespace quarn::widget
