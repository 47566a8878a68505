// "plugin:app|...": the application's identity, and listeners of application events.
#include "app_core.h"
#include "commands.h"

namespace quarn::fw::detail {

bool dispatch_app_family(AppCore& core, const Invoke& call, std::string_view name) {
  const AppInfo& info = core.info;
  if (name == "version") {
    answer(call, Json(info.version));
  } else if (name == "name") {
    answer(call, Json(info.product_name));
  } else if (name == "identifier") {
    answer(call, Json(info.identifier));
  } else if (name == "framework_version") {
    // The framework is built with the program and versioned with it.
    answer(call, Json(std::string(quarn::build::kVersion)));
  } else if (name == "bundle_type") {
    // Not installed from a package format that the framework knows of.
    answer(call, Json(nullptr));
  } else if (name == "supports_multiple_windows") {
    answer(call, Json(true));
  } else if (name == "register_listener") {
    auto event = string_arg(call, "event");
    if (!event) return answer(call, std::move(event).take_error()), true;
    auto handler = channel_arg(call, "handler");
    if (!handler) return answer(call, std::move(handler).take_error()), true;
    {
      std::lock_guard lock(core.resources.mu);
      core.resources.app_listeners.emplace(*event, *handler);
    }
    answer(call, Json(nullptr));
  } else if (name == "remove_listener") {
    auto event = string_arg(call, "event");
    if (!event) return answer(call, std::move(event).take_error()), true;
    auto id = u32_arg(call, "channelId");
    if (!id) return answer(call, std::move(id).take_error()), true;
    bool removed = false;
    {
      std::lock_guard lock(core.resources.mu);
      auto [first, last] = core.resources.app_listeners.equal_range(*event);
      for (auto it = first; it != last; ++it) {
        // A page removes only its own listeners.
        if (it->second.id() == *id && it->second.window_label() == call.window_label()) {
          core.resources.app_listeners.erase(it);
          removed = true;
          break;
        }
      }
    }
    if (!removed) return answer(call, fail("no listener " + std::to_string(*id) + " for event " + *event)), true;
    answer(call, Json(nullptr));
  } else {
    return false;
  }
  return true;
}

}  // namespace quarn::fw::detail
