#include "quarn/fw/gtk/gtk_backend.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "quarn/fw/app.h"
#include "quarn/fw/builder.h"
#include "quarn/fw/gtk/wire.h"

namespace quarn::fw::gtk {

namespace {

std::string no_window(const std::string& label) { return "window " + label + " not found"; }

std::uint32_t to_pixels(double logical, double scale) {
  double v = std::lround(logical * scale);
  return v < 0 ? 0 : static_cast<std::uint32_t>(v);
}

std::int32_t to_coord(double logical, double scale) { return static_cast<std::int32_t>(std::lround(logical * scale)); }

const char* reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    default:
      return "";
  }
}

// Answers one scheme request. Headers go in as given; the body is copied into the response.
void finish_request(WebKitURISchemeRequest* request, int status, const std::string& mime, const Bytes& body,
                    const std::vector<std::pair<std::string, std::string>>& headers) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason_phrase(status));
  if (!mime.empty()) webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The page's fetch() reads its headers from this list alone, Content-Type included.
  if (!mime.empty()) soup_message_headers_append(soup_headers, "Content-Type", mime.c_str());
  for (const auto& [name, value] : headers) soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, soup_headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes read_all(GInputStream* stream) {
  Bytes out;
  if (!stream) return out;
  std::uint8_t buf[65536];
  for (;;) {
    gssize n = g_input_stream_read(stream, buf, sizeof buf, nullptr, nullptr);
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

GdkPixbuf* pixbuf_from_image(const Image& image) {
  if (image.width == 0 || image.height == 0 ||
      image.rgba.size() != static_cast<size_t>(image.width) * image.height * 4) {
    return nullptr;
  }
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                                static_cast<int>(image.height), static_cast<int>(image.width * 4));
  g_bytes_unref(bytes);
  return pixbuf;
}

Status check_image(const Image& image) {
  if (image.rgba.size() != static_cast<size_t>(image.width) * image.height * 4) {
    return fail("invalid icon: " + std::to_string(image.width) + "x" + std::to_string(image.height) + " needs " +
                std::to_string(static_cast<size_t>(image.width) * image.height * 4) + " bytes of RGBA, got " +
                std::to_string(image.rgba.size()));
  }
  return {};
}

std::optional<std::filesystem::path> path_from_uri_or_path(const char* text) {
  if (!text || !*text) return std::nullopt;
  if (g_str_has_prefix(text, "file:")) {
    gchar* path = g_filename_from_uri(text, nullptr, nullptr);
    if (!path) return std::nullopt;
    std::filesystem::path out(path);
    g_free(path);
    return out;
  }
  return std::filesystem::path(text);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------

struct WindowState {
  GtkBackend::Impl* impl = nullptr;
  std::string label;
  WindowConfig config;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool fullscreen = false;
  bool minimized = false;
  std::optional<PhysicalPosition> last_position;
  std::optional<PhysicalSize> last_size;

  // File drags: ours when the drag offers a URI list; WebKit keeps every other drag.
  bool drag_ours = false;
  bool drag_entered = false;
  bool drag_requested = false;
  bool drag_dropping = false;
  std::vector<std::filesystem::path> drag_paths;
  PhysicalPoint drag_at;
  guint drag_leave_source = 0;
};

struct TrayState {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  int icon_serial = 0;
  bool as_template = false;
};

struct GtkBackend::Impl {
  GtkBackendOptions options;
  BackendHost* host = nullptr;
  std::weak_ptr<detail::AppCore> app_core;
  WebKitWebContext* context = nullptr;
  std::thread::id main_thread;

  // Posted tasks, drained by one idle source at a time so that they run in the order posted.
  std::mutex queue_mu;
  std::deque<std::function<void()>> queue;
  guint drain_source = 0;
  bool ended = false;
  int quit_code = 0;
  GMainLoop* loop = nullptr;

  std::map<std::string, std::unique_ptr<WindowState>> windows;
  std::map<std::string, TrayState> trays;
  std::set<WebKitDownload*> downloads;
  ActivationPolicy policy = ActivationPolicy::Regular;
  std::string icon_dir;

  ~Impl();

  WindowState* find(const std::string& label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }
  WindowState* find_view(WebKitWebView* view) {
    for (auto& [label, state] : windows) {
      if (state->view == view) return state.get();
    }
    return nullptr;
  }
  double scale_of(const WindowState& w) const { return static_cast<double>(gtk_widget_get_scale_factor(w.window)); }

  void schedule_drain();
  static gboolean drain(gpointer self);

  void window_event(const std::string& label, WindowEvent event) {
    if (!host) return;
    try {
      host->window_event(label, std::move(event));
    } catch (...) {
      // The core keeps its handlers' failures; nothing may unwind into GTK.
    }
  }
  void teardown_window(std::unique_ptr<WindowState> state);

  void serve_app(WebKitURISchemeRequest* request);
  void serve_ipc(WebKitURISchemeRequest* request);

  Status build_menu(TrayState& tray, const Menu& menu);
  GtkWidget* menu_widget(const std::vector<MenuItem>& items);
  Status set_tray_icon(const std::string& id, TrayState& tray, const std::optional<Image>& icon);
};

GtkBackend::Impl::~Impl() {
  {
    std::lock_guard lock(queue_mu);
    ended = true;
    queue.clear();
    if (drain_source != 0) g_source_remove(drain_source);
    drain_source = 0;
  }
  for (auto* download : downloads) {
    g_signal_handlers_disconnect_by_data(download, this);
    g_object_unref(download);
  }
  downloads.clear();
  while (!windows.empty()) {
    auto it = windows.begin();
    auto state = std::move(it->second);
    windows.erase(it);
    teardown_window(std::move(state));
  }
  for (auto& [id, tray] : trays) {
    if (tray.indicator) g_object_unref(tray.indicator);
  }
  trays.clear();
  if (!icon_dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(icon_dir, ec);
  }
  if (context) {
    g_signal_handlers_disconnect_by_data(context, this);
    g_object_unref(context);
  }
  if (loop) g_main_loop_unref(loop);
}

void GtkBackend::Impl::schedule_drain() {
  // Called with queue_mu held.
  if (drain_source != 0) return;
  drain_source = g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::drain, this, nullptr);
}

gboolean GtkBackend::Impl::drain(gpointer data) {
  auto* self = static_cast<Impl*>(data);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(self->queue_mu);
    batch.swap(self->queue);
    self->drain_source = 0;
  }
  // Tasks posted while this batch runs wait for the next turn, so GTK's own events keep flowing.
  for (auto& task : batch) {
    {
      std::lock_guard lock(self->queue_mu);
      if (self->ended) break;
    }
    try {
      task();
    } catch (...) {
    }
  }
  return G_SOURCE_REMOVE;
}

void GtkBackend::Impl::teardown_window(std::unique_ptr<WindowState> state) {
  if (state->drag_leave_source != 0) g_source_remove(state->drag_leave_source);
  g_signal_handlers_disconnect_by_data(state->window, state.get());
  g_signal_handlers_disconnect_by_data(state->view, state.get());
  gtk_widget_destroy(state->window);
}

// ---------------------------------------------------------------- schemes

void GtkBackend::Impl::serve_app(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (!options.context) {
    finish_request(request, 404, "text/plain", text_bytes("not found"), {});
    return;
  }
  AssetResponse asset = serve_asset(*options.context, path ? path : "/");
  std::vector<std::pair<std::string, std::string>> headers;
  if (asset.csp) headers.emplace_back("Content-Security-Policy", *asset.csp);
  finish_request(request, asset.status, asset.mime, asset.body, headers);
}

namespace {

// Keeps a scheme request alive until its answer; the answer may come from any thread.
struct PendingCall {
  WebKitURISchemeRequest* request;
  explicit PendingCall(WebKitURISchemeRequest* r) : request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(r))) {}
  ~PendingCall() { g_object_unref(request); }
};

void answer_call(WebKitURISchemeRequest* request, const InvokeResponse& response) {
  std::vector<std::pair<std::string, std::string>> headers{{"Access-Control-Allow-Origin", std::string(kAppOrigin)}};
  switch (response.kind) {
    case InvokeResponse::Kind::Json:
      finish_request(request, 200, "application/json", text_bytes(response.text), headers);
      break;
    case InvokeResponse::Kind::Bytes:
      finish_request(request, 200, "application/octet-stream", response.bytes, headers);
      break;
    case InvokeResponse::Kind::Error:
      finish_request(request, 400, "text/plain; charset=utf-8", text_bytes(response.text), headers);
      break;
  }
}

}  // namespace

void GtkBackend::Impl::serve_ipc(WebKitURISchemeRequest* request) {
  const std::vector<std::pair<std::string, std::string>> cors{
      {"Access-Control-Allow-Origin", std::string(kAppOrigin)}};
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  SoupMessageHeaders* request_headers = webkit_uri_scheme_request_get_http_headers(request);
  std::string method_name = method ? method : "GET";

  if (method_name == "OPTIONS") {
    auto headers = cors;
    headers.emplace_back("Access-Control-Allow-Methods", "POST, OPTIONS");
    const char* asked = request_headers
                            ? soup_message_headers_get_one(request_headers, "Access-Control-Request-Headers")
                            : nullptr;
    if (asked) headers.emplace_back("Access-Control-Allow-Headers", asked);
    headers.emplace_back("Access-Control-Max-Age", "600");
    finish_request(request, 204, "text/plain", {}, headers);
    return;
  }
  if (method_name != "POST") {
    finish_request(request, 405, "text/plain; charset=utf-8", text_bytes("method not allowed"), cors);
    return;
  }

  WindowState* window = find_view(webkit_uri_scheme_request_get_web_view(request));
  if (!window || !host) {
    finish_request(request, 400, "text/plain; charset=utf-8", text_bytes("unknown window"), cors);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto command = command_from_ipc_path(path ? path : "");
  if (!command) {
    finish_request(request, 400, "text/plain; charset=utf-8", text_bytes(command.error()), cors);
    return;
  }

  IpcRequest call;
  call.command = std::move(*command);
  call.window_label = window->label;
  std::string content_type;
  std::optional<std::string> origin;
  if (request_headers) {
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, request_headers);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&iter, &name, &value)) {
      if (g_ascii_strcasecmp(name, "Quarn-Invoke-Key") == 0) {
        call.invoke_key = value;
        continue;  // the key never reaches a handler
      }
      if (g_ascii_strcasecmp(name, "Content-Type") == 0) content_type = value;
      if (g_ascii_strcasecmp(name, "Origin") == 0) origin = value;
      call.headers[name] = value;
    }
  }
  const char* top = webkit_web_view_get_uri(window->view);
  call.local = is_local_call(origin, top ? top : "");

  GInputStream* body_stream = webkit_uri_scheme_request_get_http_body(request);
  Bytes body = read_all(body_stream);
  if (body_stream) g_object_unref(body_stream);
  auto parsed = parse_ipc_body(content_type, std::move(body));
  if (!parsed) {
    finish_request(request, 400, "text/plain; charset=utf-8", text_bytes(parsed.error()), cors);
    return;
  }
  call.body = std::move(*parsed);

  auto pending = std::make_shared<PendingCall>(request);
  Impl* self = this;
  auto sink = [self, pending](InvokeResponse response) {
    if (std::this_thread::get_id() == self->main_thread) {
      answer_call(pending->request, response);
      return;
    }
    // WebKit objects belong to the main thread: hand the answer over. A loop that has ended drops
    // it with the process.
    std::lock_guard lock(self->queue_mu);
    if (self->ended) return;
    self->queue.push_back([pending, response = std::move(response)] { answer_call(pending->request, response); });
    self->schedule_drain();
  };
  auto core = app_core.lock();
  if (!core) {
    answer_call(request, InvokeResponse::error("the application is not ready"));
    return;
  }
  try {
    App(std::move(core)).dispatch(std::move(call), std::move(sink));
  } catch (...) {
    // dispatch answers every call itself; this only keeps an exception out of WebKit.
  }
}

// ---------------------------------------------------------------- window signals

namespace {

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  // The core destroys the window itself unless a handler prevents the close; `w` may be gone after.
  std::string label = w->label;
  w->impl->window_event(label, WindowEvent(WindowEvent::Kind::CloseRequested));
  return TRUE;
}

void on_destroy(GtkWidget*, gpointer data);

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
    WindowEvent e(WindowEvent::Kind::Moved);
    e.moved_to = position;
    impl->window_event(label, std::move(e));
  }
  if (resized) {
    WindowEvent e(WindowEvent::Kind::Resized);
    e.resized_to = size;
    impl->window_event(label, std::move(e));
  }
  return FALSE;
}

gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  WindowEvent e(WindowEvent::Kind::Focused);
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
  WindowEvent e(WindowEvent::Kind::ScaleFactorChanged);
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

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  try {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (w->config.on_navigation && !w->config.on_navigation(uri ? uri : "")) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // The framework never opens a window; the handler decides what becomes of the URL.
      webkit_policy_decision_ignore(decision);
      if (w->config.on_new_window) w->config.on_new_window(uri ? uri : "");
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
        webkit_policy_decision_download(decision);
        return TRUE;
      }
    }
  } catch (...) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  try {
    if (w->config.on_new_window) w->config.on_new_window(uri ? uri : "");
  } catch (...) {
  }
  return nullptr;
}

// ---- file drags. GTK reports leave right before drop, so a leave waits one idle turn and a drop
// that follows cancels it.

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
    WindowEvent e(WindowEvent::Kind::DragOver);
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
    WindowEvent e(WindowEvent::Kind::DragDrop);
    e.paths = w->drag_paths;
    e.position = w->drag_at;
    reset_drag(*w);
    gtk_drag_finish(context, TRUE, FALSE, time);
    impl->window_event(label, std::move(e));
    return;
  }
  if (!w->drag_entered) {
    w->drag_entered = true;
    WindowEvent e(WindowEvent::Kind::DragEnter);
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
  if (entered) w->impl->window_event(w->label, WindowEvent(WindowEvent::Kind::DragLeave));
  return G_SOURCE_REMOVE;
}

void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  if (!w->drag_ours || w->drag_dropping) return;
  if (w->drag_leave_source == 0) w->drag_leave_source = g_idle_add(fire_drag_leave, w);
}

// ---- downloads

struct DownloadTag {
  std::string label;
  bool refused = false;
  bool failed = false;
};

DownloadTag* download_tag(WebKitDownload* download) {
  return static_cast<DownloadTag*>(g_object_get_data(G_OBJECT(download), "quarn-download"));
}

}  // namespace

namespace {

void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<WindowState*>(data);
  auto* impl = w->impl;
  std::string label = w->label;
  // Gone without destroy_window_impl (the core's path disconnects first): forget it, then report.
  auto it = impl->windows.find(label);
  if (it == impl->windows.end() || it->second.get() != w) return;
  auto owned = std::move(it->second);
  impl->windows.erase(it);
  if (owned->drag_leave_source != 0) g_source_remove(owned->drag_leave_source);
  g_signal_handlers_disconnect_by_data(owned->window, owned.get());
  g_signal_handlers_disconnect_by_data(owned->view, owned.get());
  impl->window_event(label, WindowEvent(WindowEvent::Kind::Destroyed));
}

void on_download_failed(WebKitDownload* download, GError*, gpointer) {
  if (auto* tag = download_tag(download)) tag->failed = true;
}

void on_download_finished(WebKitDownload* download, gpointer data) {
  auto* impl = static_cast<GtkBackend::Impl*>(data);
  auto* tag = download_tag(download);
  if (tag && !tag->refused) {
    if (auto* w = impl->find(tag->label); w && w->config.on_download) {
      DownloadEvent event;
      event.kind = DownloadEvent::Kind::Finished;
      const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
      event.url = uri ? uri : "";
      event.destination = path_from_uri_or_path(webkit_download_get_destination(download));
      event.success = !tag->failed;
      try {
        (void)w->config.on_download(event);
      } catch (...) {
      }
    }
  }
  g_signal_handlers_disconnect_by_data(download, impl);
  if (impl->downloads.erase(download)) g_object_unref(download);
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto* impl = static_cast<GtkBackend::Impl*>(data);
  auto* tag = download_tag(download);
  WindowState* w = tag ? impl->find(tag->label) : nullptr;
  bool allowed = false;
  DownloadEvent event;
  event.kind = DownloadEvent::Kind::Requested;
  const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
  event.url = uri ? uri : "";
  const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  std::filesystem::path base = folder ? folder : (std::filesystem::path(g_get_home_dir()) / "Downloads");
  event.destination = base / (suggested && *suggested ? suggested : "download");
  // A window without a download handler takes no downloads.
  if (w && w->config.on_download) {
    try {
      allowed = w->config.on_download(event);
    } catch (...) {
      allowed = false;
    }
  }
  if (!allowed || !event.destination) {
    if (tag) tag->refused = true;
    webkit_download_cancel(download);
    return TRUE;
  }
  gchar* dest_uri = g_filename_to_uri(event.destination->c_str(), nullptr, nullptr);
  if (!dest_uri) {
    if (tag) tag->refused = true;
    webkit_download_cancel(download);
    return TRUE;
  }
  webkit_download_set_destination(download, dest_uri);
  g_free(dest_uri);
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* impl = static_cast<GtkBackend::Impl*>(data);
  WindowState* w = impl->find_view(webkit_download_get_web_view(download));
  auto* tag = new DownloadTag{w ? w->label : std::string(), false, false};
  g_object_set_data_full(G_OBJECT(download), "quarn-download", tag,
                         [](gpointer p) { delete static_cast<DownloadTag*>(p); });
  impl->downloads.insert(WEBKIT_DOWNLOAD(g_object_ref(download)));
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), impl);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), impl);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), impl);
}

void on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
  try {
    static_cast<GtkBackend::Impl*>(data)->serve_app(request);
  } catch (...) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "could not serve the page");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  }
}

void on_ipc_scheme(WebKitURISchemeRequest* request, gpointer data) {
  try {
    static_cast<GtkBackend::Impl*>(data)->serve_ipc(request);
  } catch (...) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "could not take the call");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  }
}

void add_script(WebKitUserContentManager* manager, const std::string& source) {
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------

GtkBackend::GtkBackend(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GtkBackend::~GtkBackend() = default;

Result<std::shared_ptr<GtkBackend>> GtkBackend::create(GtkBackendOptions options) {
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open a display: GTK could not start");
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->main_thread = std::this_thread::get_id();
  impl->context = impl->options.ephemeral ? webkit_web_context_new_ephemeral() : webkit_web_context_new();
  webkit_web_context_register_uri_scheme(impl->context, std::string(kAppScheme).c_str(), on_app_scheme, impl.get(),
                                         nullptr);
  webkit_web_context_register_uri_scheme(impl->context, std::string(kIpcScheme).c_str(), on_ipc_scheme, impl.get(),
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context);
  for (std::string_view scheme : {kAppScheme, kIpcScheme}) {
    std::string name(scheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
  }
  g_signal_connect(impl->context, "download-started", G_CALLBACK(on_download_started), impl.get());

  if (impl->options.context) {
    const auto& icon = impl->options.context->default_icon;
    Image image{icon.width, icon.height, std::vector<std::uint8_t>(icon.rgba.begin(), icon.rgba.end())};
    if (GdkPixbuf* pixbuf = pixbuf_from_image(image)) {
      gtk_window_set_default_icon(pixbuf);
      g_object_unref(pixbuf);
    }
  }
  return std::shared_ptr<GtkBackend>(new GtkBackend(std::move(impl)));
}

void GtkBackend::bind(const App& app) { impl_->app_core = app.core(); }

BackendHost* GtkBackend::host() const { return impl_->host; }

ActivationPolicy GtkBackend::activation_policy() const { return impl_->policy; }

WebKitWebView* GtkBackend::web_view(const std::string& label) const {
  WindowState* w = impl_->find(label);
  return w ? w->view : nullptr;
}

bool GtkBackend::pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // A short timer keeps a blocking iteration from sleeping past the deadline.
  guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = false;
  for (;;) {
    if (done()) {
      ok = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return ok;
}

void GtkBackend::attach_impl(BackendHost& host) {
  impl_->host = &host;
  if (impl_->options.single_instance && impl_->options.single_instance->primary()) {
    Impl* impl = impl_.get();
    impl_->options.single_instance->watch([impl] {
      if (!impl->host) return;
      bool visible = false;
      for (auto& [label, w] : impl->windows) visible = visible || gtk_widget_get_visible(w->window);
      impl->host->reopen(visible);
    });
  }
}

bool GtkBackend::post_impl(std::function<void()> task) {
  std::lock_guard lock(impl_->queue_mu);
  if (impl_->ended) return false;
  impl_->queue.push_back(std::move(task));
  impl_->schedule_drain();
  return true;
}

int GtkBackend::run_impl() {
  {
    std::lock_guard lock(impl_->queue_mu);
    if (impl_->ended) return impl_->quit_code;
  }
  if (!impl_->loop) impl_->loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(impl_->loop);
  std::lock_guard lock(impl_->queue_mu);
  return impl_->quit_code;
}

void GtkBackend::quit_impl(int code) {
  std::deque<std::function<void()>> dropped;  // destroyed outside the lock
  {
    std::lock_guard lock(impl_->queue_mu);
    if (impl_->ended) return;
    impl_->ended = true;
    impl_->quit_code = code;
    dropped.swap(impl_->queue);
  }
  if (impl_->loop) g_main_loop_quit(impl_->loop);
}

// ---------------------------------------------------------------- windows

Status GtkBackend::create_window_impl(const WindowConfig& config) {
  if (impl_->find(config.label)) return fail("a window with label `" + config.label + "` already exists");
  auto state = std::make_unique<WindowState>();
  WindowState* w = state.get();
  w->impl = impl_.get();
  w->label = config.label;
  w->config = config;

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string invoke_key;
  if (auto core = impl_->app_core.lock()) invoke_key = App(core).invoke_key();
  add_script(content, bridge_script(invoke_key));
  for (const auto& script : config.init_scripts) add_script(content, script);
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context, "user-content-manager",
                                         content, nullptr));
  g_object_unref(content);

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  gtk_window_set_title(GTK_WINDOW(w->window), config.title.c_str());
  LogicalSize size = config.inner_size.value_or(LogicalSize{800, 600});
  gtk_window_set_default_size(GTK_WINDOW(w->window), static_cast<int>(size.width), static_cast<int>(size.height));
  if (config.min_inner_size) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(config.min_inner_size->width);
    hints.min_height = static_cast<int>(config.min_inner_size->height);
    gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (config.position) {
    gtk_window_move(GTK_WINDOW(w->window), static_cast<int>(config.position->x), static_cast<int>(config.position->y));
  }
  if (config.fullscreen) {
    gtk_window_fullscreen(GTK_WINDOW(w->window));
    w->fullscreen = true;
  }
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w->window), impl_->policy != ActivationPolicy::Regular);

  g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w);
  g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w);
  g_signal_connect(w->window, "configure-event", G_CALLBACK(on_configure), w);
  g_signal_connect(w->window, "focus-in-event", G_CALLBACK(on_focus), w);
  g_signal_connect(w->window, "focus-out-event", G_CALLBACK(on_focus), w);
  g_signal_connect(w->window, "window-state-event", G_CALLBACK(on_window_state), w);
  g_signal_connect(w->window, "notify::scale-factor", G_CALLBACK(on_scale_factor), w);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w);
  g_signal_connect(w->view, "create", G_CALLBACK(on_create), w);
  g_signal_connect(w->view, "drag-motion", G_CALLBACK(on_drag_motion), w);
  g_signal_connect(w->view, "drag-data-received", G_CALLBACK(on_drag_data), w);
  g_signal_connect(w->view, "drag-drop", G_CALLBACK(on_drag_drop), w);
  g_signal_connect(w->view, "drag-leave", G_CALLBACK(on_drag_leave), w);

  gtk_widget_show(GTK_WIDGET(w->view));
  impl_->windows.emplace(config.label, std::move(state));
  webkit_web_view_load_uri(w->view, resolve_window_url(config.url).c_str());
  if (config.visible) gtk_widget_show(w->window);
  return {};
}

Status GtkBackend::destroy_window_impl(const std::string& label) {
  auto it = impl_->windows.find(label);
  if (it == impl_->windows.end()) return fail(no_window(label));
  auto state = std::move(it->second);
  impl_->windows.erase(it);
  impl_->teardown_window(std::move(state));
  return {};
}

namespace {
template <class F>
Status with_window(GtkBackend::Impl& impl, const std::string& label, F fn) {
  WindowState* w = impl.find(label);
  if (!w) return fail(no_window(label));
  fn(*w);
  return {};
}
}  // namespace

Status GtkBackend::show_impl(const std::string& label) {
  return with_window(*impl_, label, [](WindowState& w) { gtk_widget_show(w.window); });
}
Status GtkBackend::hide_impl(const std::string& label) {
  return with_window(*impl_, label, [](WindowState& w) { gtk_widget_hide(w.window); });
}
Status GtkBackend::minimize_impl(const std::string& label) {
  return with_window(*impl_, label, [](WindowState& w) {
    gtk_window_iconify(GTK_WINDOW(w.window));
    w.minimized = true;
  });
}
Status GtkBackend::unminimize_impl(const std::string& label) {
  return with_window(*impl_, label, [](WindowState& w) {
    gtk_window_deiconify(GTK_WINDOW(w.window));
    w.minimized = false;
  });
}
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
  return std::string(title ? title : "");
}
Status GtkBackend::set_inner_size_impl(const std::string& label, LogicalSize size) {
  return with_window(*impl_, label, [&](WindowState& w) {
    gtk_window_resize(GTK_WINDOW(w.window), std::max(1, static_cast<int>(size.width)),
                      std::max(1, static_cast<int>(size.height)));
  });
}
Status GtkBackend::set_min_inner_size_impl(const std::string& label, std::optional<LogicalSize> size) {
  return with_window(*impl_, label, [&](WindowState& w) {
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
Result<PhysicalSize> GtkBackend::inner_size_impl(const std::string& label) {
  WindowState* w = impl_->find(label);
  if (!w) return fail(no_window(label));
  int width = 0;
  int height = 0;
  gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
  double scale = impl_->scale_of(*w);
  return PhysicalSize{to_pixels(width, scale), to_pixels(height, scale)};
}
Result<PhysicalSize> GtkBackend::outer_size_impl(const std::string& label) {
  WindowState* w = impl_->find(label);
  if (!w) return fail(no_window(label));
  double scale = impl_->scale_of(*w);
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
Status GtkBackend::set_position_impl(const std::string& label, LogicalPosition position) {
  return with_window(*impl_, label, [&](WindowState& w) {
    gtk_window_move(GTK_WINDOW(w.window), static_cast<int>(position.x), static_cast<int>(position.y));
  });
}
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
    w.fullscreen = fullscreen;
  });
}
Result<bool> GtkBackend::is_fullscreen_impl(const std::string& label) {
  WindowState* w = impl_->find(label);
  if (!w) return fail(no_window(label));
  return w->fullscreen;
}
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
  if (GdkWindow* gdk = gtk_widget_get_window(w->window)) {
    monitor = gdk_display_get_monitor_at_window(display, gdk);
  } else {
    int x = 0;
    int y = 0;
    gtk_window_get_position(GTK_WINDOW(w->window), &x, &y);
    monitor = gdk_display_get_monitor_at_point(display, x, y);
  }
  if (!monitor) return std::optional<Monitor>();
  return std::optional<Monitor>(describe_monitor(monitor, monitor_index(display, monitor)));
}

Status GtkBackend::print_impl(const std::string& label) {
  if (!impl_->find(label)) return fail(no_window(label));
  // The print dialog runs its own loop: open it from the main loop, after the caller has answered.
  struct PrintJob {
    Impl* impl;
    std::string label;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* job = static_cast<PrintJob*>(data);
        if (WindowState* w = job->impl->find(job->label)) {
          WebKitPrintOperation* operation = webkit_print_operation_new(w->view);
          webkit_print_operation_run_dialog(operation, GTK_WINDOW(w->window));
          g_object_unref(operation);
        }
        return G_SOURCE_REMOVE;
      },
      new PrintJob{impl_.get(), label}, [](gpointer data) { delete static_cast<PrintJob*>(data); });
  return {};
}

Status GtkBackend::navigate_impl(const std::string& label, const std::string& url) {
  return with_window(*impl_, label,
                     [&](WindowState& w) { webkit_web_view_load_uri(w.view, resolve_window_url(url).c_str()); });
}

Result<std::string> GtkBackend::url_impl(const std::string& label) {
  WindowState* w = impl_->find(label);
  if (!w) return fail(no_window(label));
  const char* uri = webkit_web_view_get_uri(w->view);
  return std::string(uri ? uri : "");
}

Status GtkBackend::eval_impl(const std::string& label, const std::string& script) {
  return with_window(*impl_, label, [&](WindowState& w) {
    webkit_web_view_evaluate_javascript(w.view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
}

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
    if (GdkMonitor* monitor = gdk_display_get_monitor(display, i)) out.push_back(describe_monitor(monitor, i));
  }
  return out;
}

Result<std::optional<Monitor>> GtkBackend::primary_monitor_impl() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return fail("no display");
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::optional<Monitor>();
  return std::optional<Monitor>(describe_monitor(monitor, monitor_index(display, monitor)));
}

Status GtkBackend::set_activation_policy_impl(ActivationPolicy policy) {
  // No dock here: the policy is kept, and windows stay off the taskbar unless it is Regular.
  impl_->policy = policy;
  for (auto& [label, w] : impl_->windows) {
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w->window), policy != ActivationPolicy::Regular);
  }
  return {};
}

// ---------------------------------------------------------------- tray and menus

namespace {
void on_menu_activate(GtkMenuItem* item, gpointer data) {
  auto* impl = static_cast<GtkBackend::Impl*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "quarn-menu-id"));
  if (!impl->host || !id) return;
  try {
    impl->host->menu_event(id);
  } catch (...) {
  }
}
}  // namespace

GtkWidget* GtkBackend::Impl::menu_widget(const std::vector<MenuItem>& items) {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : items) {
    GtkWidget* widget = nullptr;
    switch (item.kind) {
      case MenuItem::Kind::Separator:
        widget = gtk_separator_menu_item_new();
        break;
      case MenuItem::Kind::Submenu:
        widget = gtk_menu_item_new_with_label(item.text.c_str());
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), menu_widget(item.children));
        break;
      case MenuItem::Kind::Text:
        widget = gtk_menu_item_new_with_label(item.text.c_str());
        g_object_set_data_full(G_OBJECT(widget), "quarn-menu-id", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(widget, "activate", G_CALLBACK(on_menu_activate), this);
        break;
    }
    gtk_widget_set_sensitive(widget, item.enabled);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  gtk_widget_show_all(menu);
  return menu;
}

Status GtkBackend::Impl::build_menu(TrayState& tray, const Menu& menu) {
  GtkWidget* widget = menu_widget(menu.items);
  app_indicator_set_menu(tray.indicator, GTK_MENU(widget));
  if (tray.menu) gtk_widget_destroy(tray.menu);
  tray.menu = widget;
  return {};
}

Status GtkBackend::Impl::set_tray_icon(const std::string& id, TrayState& tray, const std::optional<Image>& icon) {
  if (!icon) {
    app_indicator_set_icon_full(tray.indicator, "application-x-executable", id.c_str());
    return {};
  }
  if (Status ok = check_image(*icon); !ok) return ok;
  // The indicator takes icons by name from a theme folder: write the pixels there as PNG, under a
  // new name each time so that the panel does not keep the old picture.
  if (icon_dir.empty()) {
    gchar* dir = g_dir_make_tmp("quarn-tray-XXXXXX", nullptr);
    if (!dir) return fail("could not create the tray icon folder");
    icon_dir = dir;
    g_free(dir);
  }
  GdkPixbuf* pixbuf = pixbuf_from_image(*icon);
  if (!pixbuf) return fail("invalid icon");
  std::string name = "quarn-tray-" + std::to_string(++tray.icon_serial);
  for (char& c : name) {
    if (!g_ascii_isalnum(c) && c != '-') c = '-';
  }
  std::string file = icon_dir + "/" + name + ".png";
  GError* error = nullptr;
  gboolean saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::string text = error ? error->message : "could not write the tray icon";
    if (error) g_error_free(error);
    return fail(text);
  }
  app_indicator_set_icon_theme_path(tray.indicator, icon_dir.c_str());
  app_indicator_set_icon_full(tray.indicator, name.c_str(), id.c_str());
  return {};
}

Status GtkBackend::create_tray_impl(const TrayConfig& config) {
  if (impl_->trays.count(config.id)) return fail("tray " + config.id + " already exists");
  if (config.icon) {
    if (Status ok = check_image(*config.icon); !ok) return ok;
  }
  TrayState tray;
  std::string indicator_id = "quarnhaven-" + config.id;
  tray.indicator = app_indicator_new(indicator_id.c_str(), "application-x-executable",
                                     APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  tray.as_template = config.icon_as_template;
  if (Status ok = impl_->set_tray_icon(config.id, tray, config.icon); !ok) {
    g_object_unref(tray.indicator);
    return ok;
  }
  // The indicator shows nothing without a menu: an empty one stands in until one is set.
  (void)impl_->build_menu(tray, config.menu.value_or(Menu{}));
  if (config.title) app_indicator_set_label(tray.indicator, config.title->c_str(), "");
  if (config.tooltip) app_indicator_set_title(tray.indicator, config.tooltip->c_str());
  app_indicator_set_status(tray.indicator, APP_INDICATOR_STATUS_ACTIVE);
  impl_->trays.emplace(config.id, tray);
  return {};
}

namespace {
template <class F>
Status with_tray(GtkBackend::Impl& impl, const std::string& id, F fn) {
  auto it = impl.trays.find(id);
  if (it == impl.trays.end()) return fail("tray " + id + " not found");
  return fn(it->second);
}
}  // namespace

Status GtkBackend::tray_set_menu_impl(const std::string& id, const Menu& menu) {
  return with_tray(*impl_, id, [&](TrayState& tray) { return impl_->build_menu(tray, menu); });
}
Status GtkBackend::tray_set_title_impl(const std::string& id, const std::optional<std::string>& title) {
  return with_tray(*impl_, id, [&](TrayState& tray) -> Status {
    app_indicator_set_label(tray.indicator, title ? title->c_str() : "", "");
    return {};
  });
}
Status GtkBackend::tray_set_tooltip_impl(const std::string& id, const std::optional<std::string>& tooltip) {
  return with_tray(*impl_, id, [&](TrayState& tray) -> Status {
    app_indicator_set_title(tray.indicator, tooltip ? tooltip->c_str() : "");
    return {};
  });
}
Status GtkBackend::tray_set_icon_impl(const std::string& id, const std::optional<Image>& icon) {
  return with_tray(*impl_, id, [&](TrayState& tray) { return impl_->set_tray_icon(id, tray, icon); });
}
Status GtkBackend::tray_set_icon_as_template_impl(const std::string& id, bool as_template) {
  // Template icons are a menu bar notion; the panel shows the icon as it is.
  return with_tray(*impl_, id, [&](TrayState& tray) -> Status {
    tray.as_template = as_template;
    return {};
  });
}
Status GtkBackend::tray_set_visible_impl(const std::string& id, bool visible) {
  return with_tray(*impl_, id, [&](TrayState& tray) -> Status {
    app_indicator_set_status(tray.indicator, visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
    return {};
  });
}

Status GtkBackend::create_menu_item_impl(const MenuItem& item) {
  if (item.icon) {
    if (Status ok = check_image(*item.icon); !ok) return ok;
  }
  if (item.kind != MenuItem::Kind::Submenu && !item.children.empty()) {
    return fail("only a submenu has children");
  }
  for (const auto& child : item.children) {
    if (Status ok = create_menu_item_impl(child); !ok) return ok;
  }
  return {};
}

// ---------------------------------------------------------------- save dialog

void GtkBackend::save_dialog_impl(const SaveDialogOptions& options, SaveDialogCallback done) {
  GtkWindow* parent = nullptr;
  if (options.parent_label) {
    if (WindowState* w = impl_->find(*options.parent_label)) parent = GTK_WINDOW(w->window);
  }
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(options.title.empty() ? "Save" : options.title.c_str(), parent,
                                  GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (options.directory) gtk_file_chooser_set_current_folder(chooser, options.directory->c_str());
  if (!options.file_name.empty()) gtk_file_chooser_set_current_name(chooser, options.file_name.c_str());
  for (const auto& filter : options.filters) {
    GtkFileFilter* f = gtk_file_filter_new();
    gtk_file_filter_set_name(f, filter.name.c_str());
    for (const auto& ext : filter.extensions) gtk_file_filter_add_pattern(f, ("*." + ext).c_str());
    gtk_file_chooser_add_filter(chooser, f);  // takes the floating reference
  }
  auto* answer = new SaveDialogCallback(std::move(done));
  g_signal_connect_data(
      dialog, "response",
      G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
        auto* callback = static_cast<SaveDialogCallback*>(data);
        std::optional<std::filesystem::path> chosen;
        if (response == GTK_RESPONSE_ACCEPT) {
          if (gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
            chosen = std::filesystem::path(file);
            g_free(file);
          }
        }
        SaveDialogCallback call = std::move(*callback);
        *callback = nullptr;
        g_object_unref(d);
        try {
          if (call) call(chosen);
        } catch (...) {
        }
      }),
      answer, [](gpointer data, GClosure*) { delete static_cast<SaveDialogCallback*>(data); },
      static_cast<GConnectFlags>(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// ---------------------------------------------------------------- build

Result<GtkApp> build(Builder& builder, GtkBackendOptions options) {
  auto backend = GtkBackend::create(std::move(options));
  if (!backend) return std::move(backend).take_error();
  auto app = builder.build(*backend);
  if (!app) return std::move(app).take_error();
  (*backend)->bind(*app);
  return GtkApp{std::move(*app), std::move(*backend)};
}

}  // namespace quarn::fw::gtk
