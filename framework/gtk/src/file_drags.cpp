// File drags onto a window. A drag that offers a URI list is ours and becomes DragEnter, DragOver,
// DragDrop and DragLeave window events; WebKit keeps every other drag. GTK reports leave right before
// drop, so a leave waits one idle turn and a drop that follows cancels it.
#include "backend_state.h"
#include "quarn/fw/gtk/wire.h"

namespace quarn::fw::gtk {

namespace {

bool offers_uri_list(GdkDragContext* context) {
  GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
  }
  return false;
}

PhysicalPoint drag_point(WindowState& w, int x, int y) {
  double scale = w.impl->scale_of(w);
  return PhysicalPoint{x * scale, y * scale};
}

void reset_drag(WindowState& w) {
  w.drag_ours = false;
  w.drag_entered = false;
  w.drag_requested = false;
  w.drag_dropping = false;
  w.drag_paths.clear();
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, int x, int y, guint time, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  if (w->drag_leave_source != 0) {
    g_source_remove(w->drag_leave_source);
    w->drag_leave_source = 0;
  }
  if (!w->drag_ours) {
    if (!offers_uri_list(context)) return FALSE;
    w->drag_ours = true;
  }
  w->drag_at = drag_point(*w, x, y);
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  if (!w->drag_requested) {
    w->drag_requested = true;
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  } else if (w->drag_entered) {
    WindowEvent e(WindowEvent::Kind::kDragOver);
    e.position = w->drag_at;
    w->impl->window_event(w->label, std::move(e));
  }
  return TRUE;
}

void on_drag_data(GtkWidget* widget, GdkDragContext* context, int x, int y, GtkSelectionData* selection, guint,
                  guint time, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  if (!w->drag_ours) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  const guchar* raw = gtk_selection_data_get_data(selection);
  int length = gtk_selection_data_get_length(selection);
  std::string list = raw && length > 0 ? std::string(reinterpret_cast<const char*>(raw), static_cast<size_t>(length))
                                       : std::string();
  w->drag_paths = paths_from_uri_list(list);
  w->drag_at = drag_point(*w, x, y);
  std::string label = w->label;
  auto* impl = w->impl;
  if (w->drag_dropping) {
    WindowEvent e(WindowEvent::Kind::kDragDrop);
    e.paths = w->drag_paths;
    e.position = w->drag_at;
    reset_drag(*w);
    gtk_drag_finish(context, TRUE, FALSE, time);
    impl->window_event(label, std::move(e));
    return;
  }
  if (!w->drag_entered) {
    w->drag_entered = true;
    WindowEvent e(WindowEvent::Kind::kDragEnter);
    e.paths = w->drag_paths;
    e.position = w->drag_at;
    impl->window_event(label, std::move(e));
  }
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, int x, int y, guint time, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  if (w->drag_leave_source != 0) {
    g_source_remove(w->drag_leave_source);
    w->drag_leave_source = 0;
  }
  if (!w->drag_ours) return FALSE;
  w->drag_dropping = true;
  w->drag_at = drag_point(*w, x, y);
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

gboolean fire_drag_leave(gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  w->drag_leave_source = 0;
  bool entered = w->drag_entered;
  reset_drag(*w);
  if (entered) w->impl->window_event(w->label, WindowEvent(WindowEvent::Kind::kDragLeave));
  return G_SOURCE_REMOVE;
}

void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  if (!w->drag_ours || w->drag_dropping) return;
  if (w->drag_leave_source == 0) w->drag_leave_source = g_idle_add(fire_drag_leave, w);
}

}  // namespace

void connect_drag_signals(WindowState& w) {
  g_signal_connect(w.view, "drag-motion", G_CALLBACK(on_drag_motion), &w);
  g_signal_connect(w.view, "drag-data-received", G_CALLBACK(on_drag_data), &w);
  g_signal_connect(w.view, "drag-drop", G_CALLBACK(on_drag_drop), &w);
  g_signal_connect(w.view, "drag-leave", G_CALLBACK(on_drag_leave), &w);
}

}  // namespace quarn::fw::gtk
