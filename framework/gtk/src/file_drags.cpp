// File drags onto a window. A drag that offers a URI list is ours and becomes DragEnter, DragOver,
// DragDrop and DragLeave window events; WebKit keeps every other drag. GTK reports leave right before
// drop, so a leave waits one idle turn and a drop that follows cancels it.
#include "backend_state.h"
#include "quarn/fw/gtk/wire.h"

namespace quarn::fw::gtk {

// ---------------------------------------------------------------- the drag's course, without GTK

void FileDrag::reset() { *this = FileDrag{}; }

FileDrag::Step FileDrag::motion(bool offers_uri_list, PhysicalPoint point) {
  Step step;
  if (!ours) {
    if (!offers_uri_list) return step;
    ours = true;
  }
  step.ours = true;
  at = point;
  if (!requested) {
    requested = true;
    step.request_data = true;
  } else if (entered) {
    WindowEvent e(WindowEvent::Kind::kDragOver);
    e.position = at;
    step.event = std::move(e);
  }
  return step;
}

FileDrag::Step FileDrag::data(std::vector<std::filesystem::path> received, PhysicalPoint) {
  Step step;
  if (!ours) return step;
  step.ours = true;
  // The position that comes with the data is not the pointer's: GTK sends 0, 0 for data asked for
  // during motion. The pointer is where the last motion or the drop put it.
  paths = std::move(received);
  if (dropping) {
    WindowEvent e(WindowEvent::Kind::kDragDrop);
    e.paths = paths;
    e.position = at;
    reset();
    step.finish = true;
    step.event = std::move(e);
    return step;
  }
  if (!entered) {
    entered = true;
    WindowEvent e(WindowEvent::Kind::kDragEnter);
    e.paths = paths;
    e.position = at;
    step.event = std::move(e);
  }
  return step;
}

FileDrag::Step FileDrag::drop(PhysicalPoint point) {
  Step step;
  if (!ours) return step;
  step.ours = true;
  dropping = true;
  at = point;
  step.request_data = true;
  return step;
}

bool FileDrag::leave_pending() const { return ours && !dropping; }

std::optional<WindowEvent> FileDrag::leave() {
  bool was_entered = entered;
  reset();
  if (!was_entered) return std::nullopt;
  return WindowEvent(WindowEvent::Kind::kDragLeave);
}

// ---------------------------------------------------------------- GTK signals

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

void cancel_pending_leave(WindowState& w) {
  if (w.drag_leave_source != 0) {
    g_source_remove(w.drag_leave_source);
    w.drag_leave_source = 0;
  }
}

void report(WindowState& w, std::optional<WindowEvent> event) {
  if (event) w.impl->window_event(w.label, std::move(*event));
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, int x, int y, guint time, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  cancel_pending_leave(*w);
  auto step = w->drag.motion(offers_uri_list(context), drag_point(*w, x, y));
  if (!step.ours) return FALSE;
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  if (step.request_data) gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  report(*w, std::move(step.event));
  return TRUE;
}

void on_drag_data(GtkWidget* widget, GdkDragContext* context, int x, int y, GtkSelectionData* selection, guint,
                  guint time, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  if (!w->drag.ours) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  const guchar* raw = selection ? gtk_selection_data_get_data(selection) : nullptr;
  int length = selection ? gtk_selection_data_get_length(selection) : 0;
  std::string list = raw && length > 0 ? std::string(reinterpret_cast<const char*>(raw), static_cast<size_t>(length))
                                       : std::string();
  auto step = w->drag.data(paths_from_uri_list(list), drag_point(*w, x, y));
  if (step.finish) gtk_drag_finish(context, TRUE, FALSE, time);
  // The event goes last: its handler may do anything, even close the window.
  std::string label = w->label;
  auto* impl = w->impl;
  if (step.event) impl->window_event(label, std::move(*step.event));
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, int x, int y, guint time, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  cancel_pending_leave(*w);
  auto step = w->drag.drop(drag_point(*w, x, y));
  if (!step.ours) return FALSE;
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

gboolean fire_drag_leave(gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  w->drag_leave_source = 0;
  report(*w, w->drag.leave());
  return G_SOURCE_REMOVE;
}

void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  if (!w->drag.leave_pending()) return;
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
