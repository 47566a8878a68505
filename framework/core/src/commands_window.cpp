// "plugin:window|..." and "plugin:webview|...": each window holds one web view of the same label.
#include <cmath>

#include "app_core.h"
#include "commands.h"

namespace quarn::fw::detail {

namespace {

// Turns a typed result into the page's answer. On failure the error moves through unchanged and
// to_json is not called, so converters such as size_json need not handle a missing value.
template <class T, class F>
Result<Json> map_json(Result<T> value, F to_json) {
  if (!value) return std::move(value).take_error();
  return Json(to_json(*value));
}

// For values that Json can be built from directly, such as the booleans, texts and numbers of the
// query rows.
template <class T>
Result<Json> plain_json(Result<T> value) {
  return map_json(std::move(value), [](const T& v) { return v; });
}

Json theme_json(const std::optional<std::string>& theme) { return theme ? Json(*theme) : Json(nullptr); }

// {"Logical": {...}} or {"Physical": {...}}, as the page's Size and Position classes send them.
// Physical units are turned into logical ones with the window's scale factor.
Result<std::pair<double, double>> units_arg(const Invoke& call, const Json& value, std::string_view key,
                                            const char* first, const char* second, double scale) {
  // `first` and `second` name the two members to read, and also appear in the message, so sizes
  // and positions share this parser yet report their own shape.
  std::string expected = std::string("expected {\"Logical\": {\"") + first + "\", \"" + second +
                         "\"}} or {\"Physical\": {...}}";
  // Exactly one member is allowed: a value with both "Logical" and "Physical" is refused, as there
  // would be no telling which one counts. This also makes begin() below the member just tested.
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
  // Positions get no further range check on their way to the window, so an infinite or NaN
  // coordinate has to stop here.
  if (!std::isfinite(a) || !std::isfinite(b)) return fail(invalid_args_text(call.command(), key, "not a finite number"));
  // Physical 1920 by 1080 at scale 1.5 becomes logical 1280 by 720. Logical values pass through
  // and ignore the scale.
  if (!logical) {
    a /= scale;
    b /= scale;
  }
  return std::make_pair(a, b);
}

Result<LogicalSize> size_arg(const Invoke& call, const Json& value, std::string_view key, double scale) {
  QUARN_TRY(auto wh, units_arg(call, value, key, "width", "height", scale));
  // Written as !(x > 0) so that NaN is refused along with zero and negative numbers; x <= 0 would
  // be false for NaN. The test applies to the converted, logical size.
  if (!(wh.first > 0) || !(wh.second > 0)) return fail("a window size must be positive");
  return LogicalSize{wh.first, wh.second};
}

// Finds the call's "value" member without copying it: the pointer leads into the call's body and
// is good only while that body lives. A bytes body, a body that is not an object and a missing key
// all give nullptr, whereas an explicit null gives a pointer to a null Json. set_size relies on
// being able to tell the last two apart.
const Json* value_member(const Invoke& call) {
  if (call.has_bytes_body()) return nullptr;
  const Json& body = std::get<Json>(call.body());
  if (!body.is_object()) return nullptr;
  auto it = body.find("value");
  return it == body.end() ? nullptr : &*it;
}

// Turns absence into the usual missing-argument error. An explicit null still passes here and is
// turned down later by units_arg, because it is not an object.
Result<const Json*> required_value(const Invoke& call) {
  const Json* v = value_member(call);
  if (!v) return fail(invalid_args_text(call.command(), "value", missing_key_reason(call.command(), "value")));
  return v;
}

// A backend's missing primitive is named after the command the page called.
Result<bool> query(const FamilyCall& t, WindowQuery q) {
  return unsupported_as_command(t.call, window_query_name(q), t.window->query(q));
}
Status perform(const FamilyCall& t, WindowAction a) {
  return unsupported_as_command(t.call, window_action_name(a), t.window->perform(a));
}

// With the query as a template parameter, each instantiation is a plain function of its own, which
// can stand in a constexpr row without a lambda around it.
template <WindowQuery Q>
Result<Json> query_row(const FamilyCall& t) {
  return plain_json(query(t, Q));
}
// The counterpart of query_row for actions: success carries no value, so the page gets null.
template <WindowAction A>
Result<Json> action_row(const FamilyCall& t) {
  return null_on_success(perform(t, A));
}

// Asks for the state first and then picks the opposite action. If the query fails, its error is
// returned and the window is not touched.
Result<Json> toggle_maximize(const FamilyCall& t) {
  QUARN_TRY(auto maximized, query(t, WindowQuery::kMaximized));
  return null_on_success(perform(t, maximized ? WindowAction::kUnmaximize : WindowAction::kMaximize));
}

// The title bar's double click leaves a window alone that may not be maximized.
Result<Json> internal_toggle_maximize(const FamilyCall& t) {
  QUARN_TRY(auto resizable, query(t, WindowQuery::kResizable));
  // A window that cannot be resized answers with success, since a double click there is no mistake
  // of the page. A failed query still ends in an error.
  if (!resizable) return Json(nullptr);
  return toggle_maximize(t);
}

// Serves both set_size and set_min_size. For the minimum, a missing or null value is meaningful
// and lifts the limit; for the size itself a missing value is an error, and null fails in
// units_arg.
Result<Json> set_size(const FamilyCall& t, bool minimum) {
  QUARN_TRY(auto scale, t.window->scale_factor());
  const Json* value = value_member(t.call);
  if (minimum && (!value || value->is_null())) return null_on_success(t.window->set_min_inner_size(std::nullopt));
  // The value is known to be missing here, so required_value is certain to fail and is called just
  // for its error, which keeps the wording the same as in set_position.
  if (!value) return required_value(t.call).take_error();
  QUARN_TRY(auto size, size_arg(t.call, *value, "value", scale));
  return null_on_success(minimum ? t.window->set_min_inner_size(size) : t.window->set_inner_size(size));
}

// Unlike a size, a position may be zero or negative, as on a monitor left of the origin: physical
// x -1920 at scale 2 becomes logical -960.
Result<Json> set_position(const FamilyCall& t) {
  QUARN_TRY(auto scale, t.window->scale_factor());
  QUARN_TRY(auto value, required_value(t.call));
  QUARN_TRY(auto xy, units_arg(t.call, *value, "value", "x", "y", scale));
  return null_on_success(t.window->set_position(LogicalPosition{xy.first, xy.second}));
}

// No dock badge and no mobile scenes on this platform.
Result<Json> unsupported_command(const FamilyCall& t) { return fail(unsupported_text(t.call.command())); }

// Compares the point with the monitors' positions and sizes as they are, with no scaling, so x and
// y must be in the same units as those. Where monitors overlap, the first one listed is taken.
Result<Json> monitor_from_point(const FamilyCall& t) {
  QUARN_TRY(auto x, f64_arg(t.call, "x"));
  QUARN_TRY(auto y, f64_arg(t.call, "y"));
  QUARN_TRY(auto monitors, t.core.app().available_monitors());
  for (const auto& m : monitors) {
    // The left and top edges belong to a monitor, the right and bottom ones do not. With monitors
    // at x 0 and x 1920, each 1920 wide, x 1919.5 falls in the first and x 1920 in the second,
    // never in both.
    if (x >= m.position.x && y >= m.position.y && x < m.position.x + static_cast<double>(m.size.width) &&
        y < m.position.y + static_cast<double>(m.size.height)) {
      return monitor_json(m);
    }
  }
  // A point outside all monitors is not an error; it goes through the same converter as an empty
  // monitor.
  return monitor_json(std::nullopt);
}

// Rows marked kApp work from t.core alone and do not touch t.window. Rows that use t.window are
// marked as reading or as changing it, so a new row needs the mark that fits what its handler
// does.
constexpr Reach kApp = Reach::kApp;
constexpr Reach kRead = Reach::kReadWindow;
constexpr Reach kChange = Reach::kChangeWindow;

// Each row gives the command's name, its handler and its reach. Calls wrapped in
// unsupported_as_command are those whose primitive a backend may lack. Commands that are refused
// outright still have a row, so that the page gets the unsupported text for them.
constexpr FamilyRow kWindowRows[] = {
    {"get_all_windows",
     [](const FamilyCall& t) -> Result<Json> {
       Json labels = Json::array();
       for (const auto& w : t.core.app().windows()) labels.push_back(w.label());
       return labels;
     },
     kApp},
    {"available_monitors",
     [](const FamilyCall& t) -> Result<Json> {
       QUARN_TRY(auto monitors, t.core.app().available_monitors());
       Json out = Json::array();
       for (const auto& m : monitors) out.push_back(monitor_json(m));
       return out;
     },
     kApp},
    {"primary_monitor", [](const FamilyCall& t) { return map_json(t.core.app().primary_monitor(), monitor_json); }, kApp},
    {"monitor_from_point", monitor_from_point, kApp},
    {"cursor_position",
     [](const FamilyCall& t) {
       return map_json(unsupported_as_command(t.call, "cursor_position", t.core.app().cursor_position()), position_json);
     },
     kApp},

    {"is_maximized", query_row<WindowQuery::kMaximized>, kRead},
    {"is_decorated", query_row<WindowQuery::kDecorated>, kRead},
    {"is_resizable", query_row<WindowQuery::kResizable>, kRead},
    {"is_always_on_top", query_row<WindowQuery::kAlwaysOnTop>, kRead},
    {"is_closable", query_row<WindowQuery::kClosable>, kRead},
    {"is_maximizable", query_row<WindowQuery::kMaximizable>, kRead},
    {"is_minimizable", query_row<WindowQuery::kMinimizable>, kRead},
    {"is_enabled", query_row<WindowQuery::kEnabled>, kRead},
    {"title", [](const FamilyCall& t) { return plain_json(t.window->title()); }, kRead},
    {"scale_factor", [](const FamilyCall& t) { return plain_json(t.window->scale_factor()); }, kRead},
    {"inner_size", [](const FamilyCall& t) { return map_json(t.window->inner_size(), size_json); }, kRead},
    {"outer_size", [](const FamilyCall& t) { return map_json(t.window->outer_size(), size_json); }, kRead},
    {"inner_position",
     [](const FamilyCall& t) {
       return map_json(unsupported_as_command(t.call, "inner_position", t.window->inner_position()), position_json);
     },
     kRead},
    {"outer_position", [](const FamilyCall& t) { return map_json(t.window->outer_position(), position_json); }, kRead},
    {"is_fullscreen", [](const FamilyCall& t) { return plain_json(t.window->is_fullscreen()); }, kRead},
    {"is_minimized", [](const FamilyCall& t) { return plain_json(t.window->is_minimized()); }, kRead},
    {"is_focused", [](const FamilyCall& t) { return plain_json(t.window->is_focused()); }, kRead},
    {"is_visible", [](const FamilyCall& t) { return plain_json(t.window->is_visible()); }, kRead},
    {"current_monitor", [](const FamilyCall& t) { return map_json(t.window->current_monitor(), monitor_json); }, kRead},
    {"theme",
     [](const FamilyCall& t) { return map_json(unsupported_as_command(t.call, "theme", t.window->theme()), theme_json); },
     kRead},

    {"show", [](const FamilyCall& t) { return null_on_success(t.window->show()); }, kChange},
    {"hide", [](const FamilyCall& t) { return null_on_success(t.window->hide()); }, kChange},
    {"minimize", [](const FamilyCall& t) { return null_on_success(t.window->minimize()); }, kChange},
    {"unminimize", [](const FamilyCall& t) { return null_on_success(t.window->unminimize()); }, kChange},
    {"set_focus", [](const FamilyCall& t) { return null_on_success(t.window->set_focus()); }, kChange},
    {"close", [](const FamilyCall& t) { return null_on_success(t.window->close()); }, kChange},
    {"destroy", [](const FamilyCall& t) { return null_on_success(t.window->destroy()); }, kChange},
    {"maximize", action_row<WindowAction::kMaximize>, kChange},
    {"unmaximize", action_row<WindowAction::kUnmaximize>, kChange},
    {"toggle_maximize", toggle_maximize, kChange},
    {"internal_toggle_maximize", internal_toggle_maximize, kChange},
    {"start_dragging", action_row<WindowAction::kStartDragging>, kChange},
    {"set_title",
     [](const FamilyCall& t) -> Result<Json> {
       // The page sends the title under "value", like the other window setters, not under "title"
       // as the tray commands do.
       QUARN_TRY(auto title, string_arg(t.call, "value"));
       return null_on_success(t.window->set_title(title));
     },
     kChange},
    {"set_fullscreen",
     [](const FamilyCall& t) -> Result<Json> {
       QUARN_TRY(auto on, bool_arg(t.call, "value"));
       return null_on_success(t.window->set_fullscreen(on));
     },
     kChange},
    {"set_size", [](const FamilyCall& t) { return set_size(t, false); }, kChange},
    {"set_min_size", [](const FamilyCall& t) { return set_size(t, true); }, kChange},
    {"set_position", set_position, kChange},
    {"set_badge_count", unsupported_command, kChange},
    {"activity_name", unsupported_command, kRead},
    {"scene_identifier", unsupported_command, kRead},
};

// These handlers work on t.window as well, since a view has no object of its own here. Size and
// position are asked of the view separately, because they can differ from those of the window.
constexpr FamilyRow kWebviewRows[] = {
    {"get_all_webviews",
     [](const FamilyCall& t) -> Result<Json> {
       Json out = Json::array();
       // Windows "main" and "about" give two entries, the first being {"label": "main",
       // "windowLabel": "main"}.
       for (const auto& w : t.core.app().windows()) out.push_back(Json{{"label", w.label()}, {"windowLabel", w.label()}});
       return out;
     },
     kApp},
    // A menu bar above the view moves it down from the window's content origin.
    {"webview_position",
     [](const FamilyCall& t) {
       return map_json(unsupported_as_command(t.call, "webview_position", t.window->webview_position()), position_json);
     },
     kRead},
    // A menu bar above the view takes part of the window: ask for the view's own size.
    {"webview_size",
     [](const FamilyCall& t) {
       return map_json(unsupported_as_command(t.call, "webview_size", t.window->webview_size()), size_json);
     },
     kRead},
    {"internal_toggle_devtools", action_row<WindowAction::kToggleDevtools>, kChange},
};

}  // namespace

// The families stand outside the unnamed namespace so that other files can refer to them, while
// the row arrays and handlers stay private to this one.
const FamilyTable kWindowFamily{kWindowRows};
const FamilyTable kWebviewFamily{kWebviewRows};

}  // namespace quarn::fw::detail
