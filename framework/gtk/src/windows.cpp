// Window operations, page delivery, monitors and the activation policy.
#include <algorithm>

#include "backend_state.h"
#include "quarn/fw/gtk/wire.h"

namespace quarn::fw::gtk {

namespace {

// Deleter for `unique_ptr`: a WebKitUserScript is counted by WebKit's own ref and unref, not as a
// GObject, so `adopt_ref` as used for the content manager is not the tool here.
struct UserScriptUnref {
  void operator()(WebKitUserScript* script) const { webkit_user_script_unref(script); }
};

// Start-up scripts go into the top frame only: the invoke key must never reach a subframe.
void add_script(WebKitUserContentManager* manager, const std::string& source) {
  std::unique_ptr<WebKitUserScript, UserScriptUnref> script(
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  // The manager takes a reference of its own, so ours can go when `script` leaves scope.
  webkit_user_content_manager_add_script(manager, script.get());
}

}  // namespace

// ---------------------------------------------------------------- windows

Status GtkBackend::create_window_impl(const WindowConfig& config) {
  // The label is the key in `impl_->windows`. A duplicate is refused before any widget exists, so
  // this failure leaves nothing to undo.
  if (impl_->find(config.label)) return fail("a window with label `" + config.label + "` already exists");
  auto state = std::make_unique<WindowState>();
  // `w` outlives the move of `state` into the map below: only the owning pointer moves, the
  // WindowState stays at its address. The signal handlers depend on that, since they carry this
  // address as their data.
  WindowState* w = state.get();
  w->impl = impl_.get();
  w->label = config.label;
  w->config = config;

  // The content manager is filled before the view is made with it, so the scripts are in place for
  // the very first load.
  auto content = adopt_ref(webkit_user_content_manager_new());
  std::string invoke_key;
  if (auto app = impl_->app.lock()) invoke_key = app->invoke_key();
  // The bridge goes in ahead of the configured scripts: WebKit runs scripts with the same
  // injection time in the order they were added, so an init script can already use what the bridge
  // sets up.
  add_script(content.get(), bridge_script(invoke_key));
  for (const auto& script : config.init_scripts) add_script(content.get(), script);
  // The view is owned by the toplevel it goes into (a floating reference until then).
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context.get(),
                                         "user-content-manager", content.get(), nullptr));

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  w->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // Packed from the end and told to expand, the view takes all the room left over. A menu bar that
  // `set_window_menu_impl` later packs from the start therefore lands above it, without any
  // reordering.
  gtk_box_pack_end(GTK_BOX(w->box), GTK_WIDGET(w->view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(w->window), w->box);
  // Box and view are shown one by one rather than with `gtk_widget_show_all` on the toplevel,
  // which would also put a window on screen that was configured as not visible.
  gtk_widget_show(w->box);
  gtk_window_set_title(GTK_WINDOW(w->window), config.title.c_str());
  // Without a configured size the window opens at 800 by 600. Fractions of a logical size are cut
  // off, so 800.9 becomes 800.
  LogicalSize size = config.inner_size.value_or(LogicalSize{800, 600});
  gtk_window_set_default_size(GTK_WINDOW(w->window), static_cast<int>(size.width), static_cast<int>(size.height));
  if (config.min_inner_size) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(config.min_inner_size->width);
    hints.min_height = static_cast<int>(config.min_inner_size->height);
    // The mask tells GTK which fields of `hints` count; with only the minimum size named, the
    // zeroed rest is ignored.
    gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  // Asked for before the window is shown, so it serves as the starting place and not as a visible
  // jump.
  if (config.position) {
    gtk_window_move(GTK_WINDOW(w->window), static_cast<int>(config.position->x), static_cast<int>(config.position->y));
  }
  // GTK remembers the request until the window is mapped. The flag is set by hand because no state
  // event has come yet; `on_window_state` overwrites it with the real state later.
  if (config.fullscreen) {
    gtk_window_fullscreen(GTK_WINDOW(w->window));
    w->fullscreen = true;
  }
  // A new window takes the policy in force now; `set_activation_policy_impl` updates the ones that
  // already exist.
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w->window), impl_->policy != ActivationPolicy::kRegular);

  connect_window_signals(*w);
  connect_navigation_hooks(*w);
  connect_drag_signals(*w);

  gtk_widget_show(GTK_WIDGET(w->view));
  // Registered before the load and the show, because both can lead to signals and calls that look
  // the window up by its label. `state` is empty after this line: go on with `w`.
  impl_->windows.emplace(config.label, std::move(state));
  webkit_web_view_load_uri(w->view, resolve_window_url(config.url).c_str());
  // The page loads whether or not the window is shown, so a hidden window can be ready by the time
  // `show_impl` is called.
  if (config.visible) gtk_widget_show(w->window);
  return {};
}

// The entry leaves the map first and ownership passes to `teardown_window`. While the widgets go,
// a lookup by this label already fails, and `on_destroy`, should it run, finds no entry and
// reports nothing.
Status GtkBackend::destroy_window_impl(const std::string& label) {
  auto it = impl_->windows.find(label);
  if (it == impl_->windows.end()) return fail(no_window(label));
  auto state = std::move(it->second);
  impl_->windows.erase(it);
  impl_->teardown_window(std::move(state));
  return {};
}

namespace {
// Finds the window and runs `fn` on it at once, so the lambdas may capture their arguments by
// reference. An unknown label is the only failure: whatever `fn` asks of GTK, the result is
// success, even if the window manager later declines the request.
template <class F>
Status with_window(GtkBackend::Impl& impl, const std::string& label, F fn) {
  WindowState* w = impl.find(label);
  if (!w) return fail(no_window(label));
  fn(*w);
  return {};
}
}  // namespace

// Showing the toplevel is enough, since `create_window_impl` has already marked the box and the
// view as visible.
Status GtkBackend::show_impl(const std::string& label) {
  return with_window(*impl_, label, [](WindowState& w) { gtk_widget_show(w.window); });
}
// Hiding keeps the widgets, the page and the map entry; the window can be shown again with its
// state intact.
Status GtkBackend::hide_impl(const std::string& label) {
  return with_window(*impl_, label, [](WindowState& w) { gtk_widget_hide(w.window); });
}
Status GtkBackend::minimize_impl(const std::string& label) {
  return with_window(*impl_, label, [](WindowState& w) {
    gtk_window_iconify(GTK_WINDOW(w.window));
    // Iconifying is only a request to the window manager. The flag is set right away so that
    // `is_minimized_impl` agrees with the call, and `on_window_state` puts in the actual state
    // when it arrives.
    w.minimized = true;
  });
}
Status GtkBackend::unminimize_impl(const std::string& label) {
  return with_window(*impl_, label, [](WindowState& w) {
    gtk_window_deiconify(GTK_WINDOW(w.window));
    w.minimized = false;
  });
}
// Presenting does more than move the focus: GTK also shows a hidden window and brings back a
// minimized one.
Status GtkBackend::set_focus_impl(const std::string& label) {
  return with_window(*impl_, label, [](WindowState& w) { gtk_window_present(GTK_WINDOW(w.window)); });
}
Status GtkBackend::set_title_impl(const std::string& label, const std::string& title) {
  return with_window(*impl_, label, [&](WindowState& w) { gtk_window_set_title(GTK_WINDOW(w.window), title.c_str()); });
}
Result<std::string> GtkBackend::title_impl(const std::string& label) {
  WindowState* w = impl_->find(label);
  if (!w) return fail(no_window(label));
  const char* title = gtk_window_get_title(GTK_WINDOW(w->window));
  // GTK gives null for a window without a title, and a `std::string` must not be built from null.
  return std::string(title ? title : "");
}
Status GtkBackend::set_inner_size_impl(const std::string& label, LogicalSize size) {
  return with_window(*impl_, label, [&](WindowState& w) {
    // GTK refuses a width or height below 1, so each is raised to 1 after the fraction is cut: 0.5
    // becomes 0 and then 1.
    gtk_window_resize(GTK_WINDOW(w.window), std::max(1, static_cast<int>(size.width)),
                      std::max(1, static_cast<int>(size.height)));
  });
}
Status GtkBackend::set_min_inner_size_impl(const std::string& label, std::optional<LogicalSize> size) {
  return with_window(*impl_, label, [&](WindowState& w) {
    // No size lifts the limit: an empty mask replaces the earlier hints with none.
    if (!size) {
      gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, nullptr, static_cast<GdkWindowHints>(0));
      return;
    }
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(size->width);
    hints.min_height = static_cast<int>(size->height);
    gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  });
}
// The size GTK reports is in logical units, and `to_pixels` applies the window's scale to it. It
// covers everything inside the window, the menu bar included; `webview_size_impl` gives the page's
// share alone.
Result<PhysicalSize> GtkBackend::inner_size_impl(const std::string& label) {
  WindowState* w = impl_->find(label);
  if (!w) return fail(no_window(label));
  int width = 0;
  int height = 0;
  gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
  double scale = impl_->scale_of(*w);
  return PhysicalSize{to_pixels(width, scale), to_pixels(height, scale)};
}
// A mapped view has a real allocation, which is used as it is. Before that the allocation means
// nothing yet, so the size is estimated from the window and the menu bar.
Result<PhysicalSize> GtkBackend::webview_size_impl(const std::string& label) {
  WindowState* w = impl_->find(label);
  if (!w) return fail(no_window(label));
  double scale = impl_->scale_of(*w);
  GtkWidget* view = GTK_WIDGET(w->view);
  if (gtk_widget_get_mapped(view)) {
    return PhysicalSize{to_pixels(gtk_widget_get_allocated_width(view), scale),
                        to_pixels(gtk_widget_get_allocated_height(view), scale)};
  }
  // Not on screen yet, so not laid out: the window's size less what the menu bar asks for.
  int width = 0;
  int height = 0;
  gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
  if (w->menu_bar && gtk_widget_get_visible(w->menu_bar)) {
    // The bar's natural height is taken off in logical units, before scaling: a window 600 high
    // with a bar of 25 leaves 575 for the view. The result stops at 0 if the bar is taller than
    // the window.
    int bar = 0;
    gtk_widget_get_preferred_height(w->menu_bar, nullptr, &bar);
    height = std::max(0, height - bar);
  }
  return PhysicalSize{to_pixels(width, scale), to_pixels(height, scale)};
}
Result<PhysicalPosition> GtkBackend::webview_position_impl(const std::string& label) {
  WindowState* w = impl_->find(label);
  if (!w) return fail(no_window(label));
  double scale = impl_->scale_of(*w);
  GtkWidget* view = GTK_WIDGET(w->view);
  int x = 0;
  int y = 0;
  // Maps the view's top left corner into the window's coordinates. This needs a layout, so an
  // unmapped view or a failed translation falls back to an estimate: x is 0, and y is the natural
  // height of a visible menu bar, or 0 without one.
  if (!gtk_widget_get_mapped(view) || !gtk_widget_translate_coordinates(view, w->window, 0, 0, &x, &y)) {
    x = 0;
    y = 0;
    // Not laid out yet: the view will sit below what the menu bar asks for.
    if (w->menu_bar && gtk_widget_get_visible(w->menu_bar)) gtk_widget_get_preferred_height(w->menu_bar, nullptr, &y);
  }
  return PhysicalPosition{static_cast<std::int32_t>(to_pixels(std::max(0, x), scale)),
                          static_cast<std::int32_t>(to_pixels(std::max(0, y), scale))};
}
Result<PhysicalSize> GtkBackend::outer_size_impl(const std::string& label) {
  WindowState* w = impl_->find(label);
  if (!w) return fail(no_window(label));
  double scale = impl_->scale_of(*w);
  // Only a realized window has a GdkWindow to ask for its extents, which include the frame drawn
  // around it. Before that the frame is unknown and the plain window size stands in.
  if (GdkWindow* gdk = gtk_widget_get_window(w->window)) {
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk, &frame);
    return PhysicalSize{to_pixels(frame.width, scale), to_pixels(frame.height, scale)};
  }
  int width = 0;
  int height = 0;
  gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
  return PhysicalSize{to_pixels(width, scale), to_pixels(height, scale)};
}
// A request as well: the window manager may place the window elsewhere, and under Wayland a
// program cannot position its toplevels at all. Read the outcome with `outer_position_impl`.
Status GtkBackend::set_position_impl(const std::string& label, LogicalPosition position) {
  return with_window(*impl_, label, [&](WindowState& w) {
    gtk_window_move(GTK_WINDOW(w.window), static_cast<int>(position.x), static_cast<int>(position.y));
  });
}
// Measures from the corner of the window with its frame, whereas `inner_position_impl` starts at
// the corner of the web view.
Result<PhysicalPosition> GtkBackend::outer_position_impl(const std::string& label) {
  WindowState* w = impl_->find(label);
  if (!w) return fail(no_window(label));
  int x = 0;
  int y = 0;
  gtk_window_get_position(GTK_WINDOW(w->window), &x, &y);
  double scale = impl_->scale_of(*w);
  return PhysicalPosition{to_coord(x, scale), to_coord(y, scale)};
}
Status GtkBackend::set_fullscreen_impl(const std::string& label, bool fullscreen) {
  return with_window(*impl_, label, [&](WindowState& w) {
    if (fullscreen) {
      gtk_window_fullscreen(GTK_WINDOW(w.window));
    } else {
      gtk_window_unfullscreen(GTK_WINDOW(w.window));
    }
    // Kept at once for the same reason as `minimized`: the change is asynchronous, and
    // `on_window_state` has the last word.
    w.fullscreen = fullscreen;
  });
}
// Answers from the tracked flag and not from GTK, so right after `set_fullscreen_impl` it tells
// what was asked for.
Result<bool> GtkBackend::is_fullscreen_impl(const std::string& label) {
  WindowState* w = impl_->find(label);
  if (!w) return fail(no_window(label));
  return w->fullscreen;
}
// This is GTK's shown or hidden flag: a minimized or covered window still counts as visible.
Result<bool> GtkBackend::is_visible_impl(const std::string& label) {
  WindowState* w = impl_->find(label);
  if (!w) return fail(no_window(label));
  return static_cast<bool>(gtk_widget_get_visible(w->window));
}
Result<bool> GtkBackend::is_minimized_impl(const std::string& label) {
  WindowState* w = impl_->find(label);
  if (!w) return fail(no_window(label));
  return w->minimized;
}
Result<bool> GtkBackend::is_focused_impl(const std::string& label) {
  WindowState* w = impl_->find(label);
  if (!w) return fail(no_window(label));
  return static_cast<bool>(gtk_window_is_active(GTK_WINDOW(w->window)));
}
Result<double> GtkBackend::scale_factor_impl(const std::string& label) {
  WindowState* w = impl_->find(label);
  if (!w) return fail(no_window(label));
  return impl_->scale_of(*w);
}

namespace {
// `index` serves only the fallback name: a monitor at index 1 with a null or empty model is called
// `monitor-1`. Position and size are scaled with the monitor's own factor.
Monitor describe_monitor(GdkMonitor* monitor, int index) {
  GdkRectangle geometry;
  gdk_monitor_get_geometry(monitor, &geometry);
  double scale = gdk_monitor_get_scale_factor(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  Monitor out;
  out.name = model && *model ? model : "monitor-" + std::to_string(index);
  out.position = PhysicalPosition{to_coord(geometry.x, scale), to_coord(geometry.y, scale)};
  out.size = PhysicalSize{to_pixels(geometry.width, scale), to_pixels(geometry.height, scale)};
  out.scale_factor = scale;
  return out;
}

// Finds a monitor's place in the display's list by comparing pointers. One that is not in the list
// gets 0, which affects nothing but the fallback name.
int monitor_index(GdkDisplay* display, GdkMonitor* monitor) {
  int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    if (gdk_display_get_monitor(display, i) == monitor) return i;
  }
  return 0;
}
}  // namespace

Result<std::optional<Monitor>> GtkBackend::current_monitor_impl(const std::string& label) {
  WindowState* w = impl_->find(label);
  if (!w) return fail(no_window(label));
  GdkDisplay* display = gtk_widget_get_display(w->window);
  GdkMonitor* monitor = nullptr;
  // A realized window is asked for its monitor directly; one not realized yet is judged by the
  // point where GTK holds its position.
  if (GdkWindow* gdk = gtk_widget_get_window(w->window)) {
    monitor = gdk_display_get_monitor_at_window(display, gdk);
  } else {
    int x = 0;
    int y = 0;
    gtk_window_get_position(GTK_WINDOW(w->window), &x, &y);
    monitor = gdk_display_get_monitor_at_point(display, x, y);
  }
  // Having no monitor is an answer, not an error: the result succeeds with an empty optional.
  if (!monitor) return std::optional<Monitor>();
  return std::optional<Monitor>(describe_monitor(monitor, monitor_index(display, monitor)));
}

// Takes the same forms as the configured address: a full URL, or a path within the app that
// `resolve_window_url` completes.
Status GtkBackend::navigate_impl(const std::string& label, const std::string& url) {
  return with_window(*impl_, label,
                     [&](WindowState& w) { webkit_web_view_load_uri(w.view, resolve_window_url(url).c_str()); });
}

Result<std::string> GtkBackend::url_impl(const std::string& label) {
  WindowState* w = impl_->find(label);
  if (!w) return fail(no_window(label));
  // Null until the view has an address; that is reported as an empty string.
  const char* uri = webkit_web_view_get_uri(w->view);
  return std::string(uri ? uri : "");
}

// Starts the script in the page's main world and returns without waiting. No callback is passed,
// so neither its value nor an exception comes back: success means only that the window was found.
Status GtkBackend::eval_impl(const std::string& label, const std::string& script) {
  return with_window(*impl_, label, [&](WindowState& w) {
    webkit_web_view_evaluate_javascript(w.view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
}

// The status of `eval_impl` is dropped in this and the two channel methods below, so a message to
// a window that has gone meanwhile is lost without an error.
void GtkBackend::deliver_event_impl(const std::string& label, const std::string& event,
                                    const std::string& payload_json, const std::vector<std::uint64_t>& handlers) {
  if (handlers.empty()) return;  // nothing in the page listens
  (void)eval_impl(label, event_script(event, payload_json, handlers));
}

void GtkBackend::deliver_channel_impl(const std::string& label, std::uint32_t channel_id,
                                      const std::string& json_text) {
  (void)eval_impl(label, channel_script(channel_id, json_text));
}

void GtkBackend::channel_released_impl(const std::string& label, std::uint32_t channel_id) {
  (void)eval_impl(label, channel_release_script(channel_id));
}

// ---------------------------------------------------------------- application

Result<std::vector<Monitor>> GtkBackend::available_monitors_impl() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return fail("no display");
  std::vector<Monitor> out;
  int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    // An empty slot is skipped but the numbering goes on, so fallback names match those from
    // `monitor_index`.
    if (GdkMonitor* monitor = gdk_display_get_monitor(display, i)) out.push_back(describe_monitor(monitor, i));
  }
  return out;
}

Result<std::optional<Monitor>> GtkBackend::primary_monitor_impl() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return fail("no display");
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // Some displays name no primary monitor, Wayland ones among them; the first in the list then
  // takes its place.
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::optional<Monitor>();
  return std::optional<Monitor>(describe_monitor(monitor, monitor_index(display, monitor)));
}

Status GtkBackend::set_activation_policy_impl(ActivationPolicy policy) {
  // No dock here: the policy is kept, and windows stay off the taskbar unless it is Regular.
  impl_->policy = policy;
  // Brings the open windows in line; later ones read the stored policy in `create_window_impl`.
  for (auto& [label, w] : impl_->windows) {
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w->window), policy != ActivationPolicy::kRegular);
  }
  return {};
}

}  // namespace quarn::fw::gtk
