// "plugin:window|..." and "plugin:webview|...": each window holds one web view of the same label.
#include <cmath>
#include <map>
#include <set>

#include "app_core.h"
#include "commands.h"

namespace quarn::fw::detail {

namespace {

template <class T, class F>
Result<Json> map_json(Result<T> value, F to_json) {
  if (!value) return std::move(value).take_error();
  return Json(to_json(*value));
}

Result<Json> null_on_success(const Status& status) {
  if (!status) return fail(status.error());
  return Json(nullptr);
}

std::string missing_window(const std::string& label) { return "window " + label + " not found"; }

// {"Logical": {...}} or {"Physical": {...}}, as the page's Size and Position classes send them.
// Physical units are turned into logical ones with the window's scale factor.
Result<std::pair<double, double>> units_arg(const Invoke& call, const Json& value, std::string_view key,
                                            const char* first, const char* second, double scale) {
  std::string expected = std::string("expected {\"Logical\": {\"") + first + "\", \"" + second +
                         "\"}} or {\"Physical\": {...}}";
  if (!value.is_object() || value.size() != 1) return fail(invalid_args_text(call.command(), key, expected));
  bool logical = value.contains("Logical");
  if (!logical && !value.contains("Physical")) return fail(invalid_args_text(call.command(), key, expected));
  const Json& inner = value.begin().value();
  if (!inner.is_object() || !inner.contains(first) || !inner.contains(second) || !inner.at(first).is_number() ||
      !inner.at(second).is_number()) {
    return fail(invalid_args_text(call.command(), key, expected));
  }
  double a = inner.at(first).get<double>();
  double b = inner.at(second).get<double>();
  if (!std::isfinite(a) || !std::isfinite(b)) return fail(invalid_args_text(call.command(), key, "not a finite number"));
  if (!logical) {
    a /= scale;
    b /= scale;
  }
  return std::make_pair(a, b);
}

Result<LogicalSize> size_arg(const Invoke& call, const Json& value, std::string_view key, double scale) {
  QUARN_TRY(auto wh, units_arg(call, value, key, "width", "height", scale));
  if (!(wh.first > 0) || !(wh.second > 0)) return fail("a window size must be positive");
  return LogicalSize{wh.first, wh.second};
}

const Json* value_member(const Invoke& call) {
  if (call.has_bytes_body()) return nullptr;
  const Json& body = std::get<Json>(call.body());
  if (!body.is_object()) return nullptr;
  auto it = body.find("value");
  return it == body.end() ? nullptr : &*it;
}

Result<const Json*> required_value(const Invoke& call) {
  const Json* v = value_member(call);
  if (!v) return fail(invalid_args_text(call.command(), "value", missing_key_reason(call.command(), "value")));
  return v;
}

const std::map<std::string_view, WindowQuery>& queries() {
  static const std::map<std::string_view, WindowQuery> table = {
      {"is_maximized", WindowQuery::kMaximized},     {"is_decorated", WindowQuery::kDecorated},
      {"is_resizable", WindowQuery::kResizable},     {"is_always_on_top", WindowQuery::kAlwaysOnTop},
      {"is_closable", WindowQuery::kClosable},       {"is_maximizable", WindowQuery::kMaximizable},
      {"is_minimizable", WindowQuery::kMinimizable}, {"is_enabled", WindowQuery::kEnabled},
  };
  return table;
}

// The commands of one window that change it. A page may name any window to read it, but only its own
// to change it: one page must not close, hide or resize another.
bool changes_window(std::string_view name) {
  static const std::set<std::string_view> changing = {
      "show", "hide", "minimize", "unminimize", "set_focus", "close", "destroy", "maximize", "unmaximize",
      "toggle_maximize", "internal_toggle_maximize", "start_dragging", "set_title", "set_fullscreen", "set_size",
      "set_min_size", "set_position", "set_badge_count",
  };
  return changing.count(name) > 0;
}

// Commands on one window (the "label" argument or the caller).
bool window_command(AppCore& core, const Invoke& call, std::string_view name) {
  auto label = target_label(call);
  if (!label) {
    call.responder().reject(label.error());
    return true;
  }
  auto window = core.app().window_by_label(*label);
  auto reply = [&](Result<Json> value) { answer(call, std::move(value)); };
  if (!window) {
    reply(fail(missing_window(*label)));
    return true;
  }
  if (changes_window(name)) {
    if (Status allowed = may_change_window(call, *label); !allowed) {
      reply(std::move(allowed).take_error());
      return true;
    }
  }
  Backend& b = *core.backend;
  const std::string& l = *label;

  auto action = [&](WindowAction a) { return unsupported_as_command(call, window_action_name(a), b.window_action_impl(l, a)); };

  if (auto it = queries().find(name); it != queries().end()) {
    reply(map_json(unsupported_as_command(call, window_query_name(it->second), b.window_query_impl(l, it->second)),
                   [](bool v) { return v; }));
  } else if (name == "title") {
    reply(map_json(window->title(), [](const std::string& v) { return v; }));
  } else if (name == "scale_factor") {
    reply(map_json(window->scale_factor(), [](double v) { return v; }));
  } else if (name == "inner_size") {
    reply(map_json(window->inner_size(), size_json));
  } else if (name == "outer_size") {
    reply(map_json(window->outer_size(), size_json));
  } else if (name == "inner_position") {
    reply(map_json(unsupported_as_command(call, "inner_position", b.inner_position_impl(l)), position_json));
  } else if (name == "outer_position") {
    reply(map_json(window->outer_position(), position_json));
  } else if (name == "is_fullscreen") {
    reply(map_json(window->is_fullscreen(), [](bool v) { return v; }));
  } else if (name == "is_minimized") {
    reply(map_json(window->is_minimized(), [](bool v) { return v; }));
  } else if (name == "is_focused") {
    reply(map_json(window->is_focused(), [](bool v) { return v; }));
  } else if (name == "is_visible") {
    reply(map_json(window->is_visible(), [](bool v) { return v; }));
  } else if (name == "current_monitor") {
    reply(map_json(window->current_monitor(), monitor_json));
  } else if (name == "theme") {
    reply(map_json(unsupported_as_command(call, "theme", b.theme_impl(l)), [](const std::optional<std::string>& t) { return t ? Json(*t) : Json(nullptr); }));
  } else if (name == "show") {
    reply(null_on_success(window->show()));
  } else if (name == "hide") {
    reply(null_on_success(window->hide()));
  } else if (name == "minimize") {
    reply(null_on_success(window->minimize()));
  } else if (name == "unminimize") {
    reply(null_on_success(window->unminimize()));
  } else if (name == "set_focus") {
    reply(null_on_success(window->set_focus()));
  } else if (name == "close") {
    reply(null_on_success(window->close()));
  } else if (name == "destroy") {
    reply(null_on_success(window->destroy()));
  } else if (name == "maximize") {
    reply(null_on_success(action(WindowAction::kMaximize)));
  } else if (name == "unmaximize") {
    reply(null_on_success(action(WindowAction::kUnmaximize)));
  } else if (name == "toggle_maximize" || name == "internal_toggle_maximize") {
    // The title bar's double click (internal_) leaves a window alone that may not be maximized.
    if (name == "internal_toggle_maximize") {
      auto resizable = unsupported_as_command(call, "is_resizable", b.window_query_impl(l, WindowQuery::kResizable));
      if (!resizable) return reply(std::move(resizable).take_error()), true;
      if (!*resizable) return reply(Json(nullptr)), true;
    }
    auto maximized = unsupported_as_command(call, "is_maximized", b.window_query_impl(l, WindowQuery::kMaximized));
    if (!maximized) return reply(std::move(maximized).take_error()), true;
    reply(null_on_success(action(*maximized ? WindowAction::kUnmaximize : WindowAction::kMaximize)));
  } else if (name == "start_dragging") {
    reply(null_on_success(action(WindowAction::kStartDragging)));
  } else if (name == "set_title") {
    auto title = string_arg(call, "value");
    if (!title) return reply(std::move(title).take_error()), true;
    reply(null_on_success(window->set_title(*title)));
  } else if (name == "set_fullscreen") {
    auto on = bool_arg(call, "value");
    if (!on) return reply(std::move(on).take_error()), true;
    reply(null_on_success(window->set_fullscreen(*on)));
  } else if (name == "set_size" || name == "set_min_size") {
    auto scale = window->scale_factor();
    if (!scale) return reply(std::move(scale).take_error()), true;
    const Json* value = value_member(call);
    if (name == "set_min_size" && (!value || value->is_null())) {
      reply(null_on_success(window->set_min_inner_size(std::nullopt)));
      return true;
    }
    if (!value) return reply(required_value(call).take_error()), true;
    auto size = size_arg(call, *value, "value", *scale);
    if (!size) return reply(std::move(size).take_error()), true;
    reply(null_on_success(name == "set_size" ? window->set_inner_size(*size) : window->set_min_inner_size(*size)));
  } else if (name == "set_position") {
    auto scale = window->scale_factor();
    if (!scale) return reply(std::move(scale).take_error()), true;
    auto value = required_value(call);
    if (!value) return reply(std::move(value).take_error()), true;
    auto xy = units_arg(call, **value, "value", "x", "y", *scale);
    if (!xy) return reply(std::move(xy).take_error()), true;
    reply(null_on_success(window->set_position(LogicalPosition{xy->first, xy->second})));
  } else if (name == "set_badge_count" || name == "activity_name" || name == "scene_identifier") {
    // No dock badge and no mobile scenes on this platform.
    reply(fail(unsupported_text(call.command())));
  } else {
    return false;
  }
  return true;
}

}  // namespace

bool dispatch_window_family(AppCore& core, const Invoke& call, std::string_view name) {
  App app = core.app();
  if (name == "get_all_windows") {
    Json labels = Json::array();
    for (const auto& w : app.windows()) labels.push_back(w.label());
    answer(call, labels);
    return true;
  }
  if (name == "available_monitors") {
    auto monitors = app.available_monitors();
    if (!monitors) return answer(call, std::move(monitors).take_error()), true;
    Json out = Json::array();
    for (const auto& m : *monitors) out.push_back(monitor_json(m));
    answer(call, out);
    return true;
  }
  if (name == "primary_monitor") {
    answer(call, map_json(app.primary_monitor(), monitor_json));
    return true;
  }
  if (name == "monitor_from_point") {
    auto x = f64_arg(call, "x");
    if (!x) return answer(call, std::move(x).take_error()), true;
    auto y = f64_arg(call, "y");
    if (!y) return answer(call, std::move(y).take_error()), true;
    auto monitors = app.available_monitors();
    if (!monitors) return answer(call, std::move(monitors).take_error()), true;
    std::optional<Monitor> found;
    for (const auto& m : *monitors) {
      if (*x >= m.position.x && *y >= m.position.y && *x < m.position.x + static_cast<double>(m.size.width) &&
          *y < m.position.y + static_cast<double>(m.size.height)) {
        found = m;
        break;
      }
    }
    answer(call, monitor_json(found));
    return true;
  }
  if (name == "cursor_position") {
    answer(call, map_json(unsupported_as_command(call, "cursor_position", core.backend->cursor_position_impl()),
                          position_json));
    return true;
  }
  return window_command(core, call, name);
}

bool dispatch_webview_family(AppCore& core, const Invoke& call, std::string_view name) {
  App app = core.app();
  if (name == "get_all_webviews") {
    Json out = Json::array();
    for (const auto& w : app.windows()) out.push_back(Json{{"label", w.label()}, {"windowLabel", w.label()}});
    answer(call, out);
    return true;
  }
  if (name != "webview_position" && name != "webview_size" && name != "internal_toggle_devtools") return false;
  auto label = target_label(call);
  if (!label) return answer(call, std::move(label).take_error()), true;
  auto window = app.window_by_label(*label);
  if (!window) return answer(call, fail(missing_window(*label))), true;
  if (name == "webview_position") {
    // A menu bar above the view moves it down from the window's content origin.
    answer(call, map_json(unsupported_as_command(call, "webview_position", core.backend->webview_position_impl(*label)),
                          position_json));
  } else if (name == "webview_size") {
    // A menu bar above the view takes part of the window: ask for the view's own size.
    answer(call, map_json(unsupported_as_command(call, "webview_size", core.backend->webview_size_impl(*label)),
                          size_json));
  } else {
    if (Status allowed = may_change_window(call, *label); !allowed) return answer(call, std::move(allowed).take_error()), true;
    answer(call, null_on_success(unsupported_as_command(call, window_action_name(WindowAction::kToggleDevtools),
                                                        core.backend->window_action_impl(*label, WindowAction::kToggleDevtools))));
  }
  return true;
}

}  // namespace quarn::fw::detail
