// Window queries and one-shot operations beyond the basic window ones: window states, maximizing
// and moving by drag, the content origin, the theme, the pointer, context menus and menu bars.

#include "backend_state.h"
#include "quarn/base/ascii.h"

namespace quarn::fw::gtk {

Result<bool> GtkBackend::window_query_impl(const std::string& label, WindowQuery query) {
  WindowState* w = impl_->find(label);
  if (!w) return fail(no_window(label));
  GtkWindow* window = GTK_WINDOW(w->window);
  switch (query) {
    case WindowQuery::kMaximized: return static_cast<bool>(gtk_window_is_maximized(window));
    case WindowQuery::kDecorated: return static_cast<bool>(gtk_window_get_decorated(window));
    case WindowQuery::kResizable:
    case WindowQuery::kMaximizable: return static_cast<bool>(gtk_window_get_resizable(window));
    case WindowQuery::kClosable: return static_cast<bool>(gtk_window_get_deletable(window));
    case WindowQuery::kMinimizable: return true;
    case WindowQuery::kEnabled: return static_cast<bool>(gtk_widget_get_sensitive(w->window));
    // Nothing here ever keeps a window above the others, and GTK cannot read it back.
    case WindowQuery::kAlwaysOnTop: return false;
  }
  return fail(unsupported_text(window_query_name(query)));
}

Status GtkBackend::window_action_impl(const std::string& label, WindowAction action) {
  WindowState* w = impl_->find(label);
  if (!w) return fail(no_window(label));
  GtkWindow* window = GTK_WINDOW(w->window);
  switch (action) {
    case WindowAction::kMaximize:
      gtk_window_maximize(window);
      return {};
    case WindowAction::kUnmaximize:
      gtk_window_unmaximize(window);
      return {};
    case WindowAction::kStartDragging: {
      // The page asks while its mouse button is down: the move starts from where the pointer is.
      GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w->window));
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      if (!pointer) return fail("no pointer to drag the window with");
      int x = 0;
      int y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(window, 1, x, y, gtk_get_current_event_time());
      return {};
    }
    case WindowAction::kToggleDevtools:
      // The inspector stays off in this program.
      break;
  }
  return Backend::window_action_impl(label, action);
}

Result<PhysicalPosition> GtkBackend::inner_position_impl(const std::string& label) {
  WindowState* w = impl_->find(label);
  if (!w) return fail(no_window(label));
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->view));
  if (!gdk) return PhysicalPosition{};
  int x = 0;
  int y = 0;
  gdk_window_get_origin(gdk, &x, &y);
  double scale = impl_->scale_of(*w);
  return PhysicalPosition{to_coord(x, scale), to_coord(y, scale)};
}

Result<std::optional<std::string>> GtkBackend::theme_impl(const std::string& label) {
  WindowState* w = impl_->find(label);
  if (!w) return fail(no_window(label));
  GtkSettings* settings = gtk_widget_get_settings(w->window);
  gboolean prefer_dark = FALSE;
  gchar* theme_name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme_name, nullptr);
  GCharPtr name(theme_name);
  bool dark = prefer_dark || ascii_lower(name ? name.get() : "").find("dark") != std::string::npos;
  return std::optional<std::string>(dark ? "dark" : "light");
}

Result<PhysicalPosition> GtkBackend::cursor_position_impl() {
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return fail("no pointer");
  int x = 0;
  int y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
  double scale = monitor ? gdk_monitor_get_scale_factor(monitor) : 1.0;
  return PhysicalPosition{to_coord(x, scale), to_coord(y, scale)};
}

namespace {

// Where the pointer is over `gdk`, in its coordinates; none when there is no pointer or it is
// elsewhere.
std::optional<GdkRectangle> pointer_over(GdkWindow* gdk, GdkDevice* pointer) {
  int x = 0;
  int y = 0;
  gdk_window_get_device_position(gdk, pointer, &x, &y, nullptr);
  if (x < 0 || y < 0 || x >= gdk_window_get_width(gdk) || y >= gdk_window_get_height(gdk)) return std::nullopt;
  return GdkRectangle{x, y, 1, 1};
}

}  // namespace

Status GtkBackend::popup_menu_impl(const std::string& label, const Menu& menu, std::optional<LogicalPosition> at) {
  WindowState* w = impl_->find(label);
  if (!w) return fail(no_window(label));
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->view));
  if (!gdk || !gtk_widget_get_mapped(GTK_WIDGET(w->view))) {
    return fail("window " + label + " is not on screen: no place to show the menu");
  }
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w->window));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  GdkRectangle rect{};
  if (at) {
    rect = GdkRectangle{static_cast<int>(at->x), static_cast<int>(at->y), 1, 1};
  } else {
    // Without a place of its own the menu opens where the pointer is, as a context menu does; the
    // page's own click is long gone, so the pointer is read rather than taken from an event.
    if (!pointer) return fail("no pointer to show the menu at: give the menu a position");
    auto place = pointer_over(gdk, pointer);
    if (!place) return fail("the pointer is not over window " + label + ": give the menu a position");
    rect = *place;
  }
  if (w->context_menu) gtk_widget_destroy(w->context_menu);
  GtkWidget* widget = impl_->menu_widget(menu.items);
  w->context_menu = widget;
  // Attached, the menu goes with its window.
  gtk_menu_attach_to_widget(GTK_MENU(widget), w->window, nullptr);
  g_signal_connect(widget, "destroy", G_CALLBACK(+[](GtkWidget* gone, gpointer data) {
                     auto* state = static_cast<WindowState*>(data);
                     if (state->context_menu == gone) state->context_menu = nullptr;
                   }),
                   w);
  // A menu opens from an event; the page's click came through its own process, so one that stands
  // for it carries the pointer (GTK opens nothing, with a warning, from none).
  GdkEvent* trigger = gdk_event_new(GDK_BUTTON_RELEASE);
  trigger->button.window = GDK_WINDOW(g_object_ref(gdk));
  trigger->button.time = gtk_get_current_event_time();
  trigger->button.x = rect.x;
  trigger->button.y = rect.y;
  if (pointer) gdk_event_set_device(trigger, pointer);
  gtk_menu_popup_at_rect(GTK_MENU(widget), gdk, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, trigger);
  gdk_event_free(trigger);
  // GTK gives up without a word when it cannot take the pointer and keyboard for the menu.
  if (!gtk_widget_get_mapped(widget)) {
    gtk_widget_destroy(widget);
    return fail("the menu could not be shown: another program holds the pointer or keyboard");
  }
  return {};
}

Status GtkBackend::set_window_menu_impl(const std::string& label, const std::optional<Menu>& menu) {
  WindowState* w = impl_->find(label);
  if (!w) return fail(no_window(label));
  if (menu && w->menu_bar) {
    // The bar on show changes only where the menu did.
    impl_->update_menu_shell(w->menu_bar_shown, menu->items, w->menu_bar_accels.get());
    return {};
  }
  if (w->menu_bar) gtk_widget_destroy(w->menu_bar);
  w->menu_bar = nullptr;
  w->menu_bar_shown = ShownMenu{};
  // The menu bar's accelerators work anywhere in its window: their group goes with the bar.
  if (w->menu_bar_accels) gtk_window_remove_accel_group(GTK_WINDOW(w->window), w->menu_bar_accels.get());
  w->menu_bar_accels.reset();
  if (!menu) return {};
  w->menu_bar_accels = adopt_ref(gtk_accel_group_new());
  gtk_window_add_accel_group(GTK_WINDOW(w->window), w->menu_bar_accels.get());
  w->menu_bar = gtk_menu_bar_new();
  w->menu_bar_shown.lazy = true;
  impl_->fill_menu_shell(GTK_MENU_SHELL(w->menu_bar), menu->items, w->menu_bar_accels.get(), 0, &w->menu_bar_shown);
  gtk_box_pack_start(GTK_BOX(w->box), w->menu_bar, FALSE, FALSE, 0);
  gtk_widget_show_all(w->menu_bar);
  return {};
}

}  // namespace quarn::fw::gtk
