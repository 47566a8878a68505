// Signals of a window and its web view that become window events: close requests, destruction,
// moves and resizes, focus, state and scale changes, page loads.
#include "backend_state.h"

namespace quarn::fw::gtk {

namespace {

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  // The core destroys the window itself unless a handler prevents the close; `w` may be gone after.
  std::string label = w->label;
  w->impl->window_event(label, WindowEvent(WindowEvent::Kind::kCloseRequested));
  return TRUE;
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  double scale = w->impl->scale_of(*w);
  PhysicalPosition position{to_coord(event->x, scale), to_coord(event->y, scale)};
  PhysicalSize size{to_pixels(event->width, scale), to_pixels(event->height, scale)};
  std::string label = w->label;
  bool moved = w->last_position != position;
  bool resized = w->last_size != size;
  w->last_position = position;
  w->last_size = size;
  auto* impl = w->impl;
  if (moved) {
    WindowEvent e(WindowEvent::Kind::kMoved);
    e.moved_to = position;
    impl->window_event(label, std::move(e));
  }
  if (resized) {
    WindowEvent e(WindowEvent::Kind::kResized);
    e.resized_to = size;
    impl->window_event(label, std::move(e));
  }
  return FALSE;
}

gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  WindowEvent e(WindowEvent::Kind::kFocused);
  e.focused = event->in != 0;
  w->impl->window_event(w->label, std::move(e));
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  w->fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  w->minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return FALSE;
}

void on_scale_factor(GObject*, GParamSpec*, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  WindowEvent e(WindowEvent::Kind::kScaleFactorChanged);
  e.scale_factor = w->impl->scale_of(*w);
  w->impl->window_event(w->label, std::move(e));
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* w = static_cast<WindowState*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  if (!w->impl->host) return;
  try {
    // From here the old page's channels and listeners are gone.
    w->impl->host->page_loaded(w->label, uri ? uri : "");
  } catch (...) {
  }
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  auto* impl = w->impl;
  std::string label = w->label;
  // Gone without destroy_window_impl (the core's path disconnects first): forget it, then report.
  auto it = impl->windows.find(label);
  if (it == impl->windows.end() || it->second.get() != w) return;
  auto owned = std::move(it->second);
  impl->windows.erase(it);
  detach_window(*owned);
  impl->window_event(label, WindowEvent(WindowEvent::Kind::kDestroyed));
}

}  // namespace

void connect_window_signals(WindowState& w) {
  g_signal_connect(w.window, "delete-event", G_CALLBACK(on_delete), &w);
  g_signal_connect(w.window, "destroy", G_CALLBACK(on_destroy), &w);
  g_signal_connect(w.window, "configure-event", G_CALLBACK(on_configure), &w);
  g_signal_connect(w.window, "focus-in-event", G_CALLBACK(on_focus), &w);
  g_signal_connect(w.window, "focus-out-event", G_CALLBACK(on_focus), &w);
  g_signal_connect(w.window, "window-state-event", G_CALLBACK(on_window_state), &w);
  g_signal_connect(w.window, "notify::scale-factor", G_CALLBACK(on_scale_factor), &w);
  g_signal_connect(w.view, "load-changed", G_CALLBACK(on_load_changed), &w);
}

void detach_window(WindowState& w) {
  if (w.drag_leave_source != 0) g_source_remove(w.drag_leave_source);
  w.drag_leave_source = 0;
  // A context menu still open calls back with the window's items: it goes first.
  if (w.context_menu) gtk_widget_destroy(w.context_menu);
  w.context_menu = nullptr;
  // Every handler of ours on the window and its view carries the window state as its data.
  g_signal_handlers_disconnect_by_data(w.window, &w);
  g_signal_handlers_disconnect_by_data(w.view, &w);
}

}  // namespace quarn::fw::gtk
