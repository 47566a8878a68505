// The backend's life: creation, the main loop and its posted tasks, teardown.
#include "quarn/fw/gtk/gtk_backend.h"

#include <cmath>

#include "backend_state.h"
#include "quarn/fw/app.h"
#include "quarn/fw/builder.h"
#include "quarn/fw/gtk/wire.h"

namespace quarn::fw::gtk {

std::string no_window(const std::string& label) { return "window " + label + " not found"; }

std::uint32_t to_pixels(double logical, double scale) {
  double v = std::lround(logical * scale);
  return v < 0 ? 0 : static_cast<std::uint32_t>(v);
}

std::int32_t to_coord(double logical, double scale) { return static_cast<std::int32_t>(std::lround(logical * scale)); }

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

GObjectPtr<GdkPixbuf> pixbuf_from_image(const Image& image) {
  if (image.width == 0 || image.height == 0 ||
      image.rgba.size() != static_cast<size_t>(image.width) * image.height * 4) {
    return nullptr;
  }
  GBytesPtr bytes(g_bytes_new(image.rgba.data(), image.rgba.size()));
  return adopt_ref(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                             static_cast<int>(image.height), static_cast<int>(image.width * 4)));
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
    GCharPtr path(g_filename_from_uri(text, nullptr, nullptr));
    if (!path) return std::nullopt;
    return std::filesystem::path(path.get());
  }
  return std::filesystem::path(text);
}

// ---------------------------------------------------------------- posted tasks

bool BackendAnchor::loop_ended() {
  std::lock_guard lock(mu);
  return ended;
}

bool BackendAnchor::post(std::function<void()> task) {
  std::lock_guard lock(mu);
  if (ended) return false;
  queue.push_back(std::move(task));
  schedule_drain();
  return true;
}

void BackendAnchor::end(std::optional<int> code) {
  std::deque<std::function<void()>> dropped;
  std::lock_guard lock(mu);
  if (!ended && code) quit_code = *code;
  ended = true;
  dropped.swap(queue);
  if (drain_source != 0) g_source_remove(drain_source);
  drain_source = 0;
  // `dropped` goes after the lock is released (declared first, destroyed last).
}

void BackendAnchor::schedule_drain() {
  if (drain_source != 0) return;
  // The source keeps the anchor alive, so a drain never runs on a freed queue.
  drain_source = g_idle_add_full(G_PRIORITY_DEFAULT, &BackendAnchor::drain,
                                 new std::shared_ptr<BackendAnchor>(shared_from_this()),
                                 [](gpointer data) { delete static_cast<std::shared_ptr<BackendAnchor>*>(data); });
}

gboolean BackendAnchor::drain(gpointer data) {
  BackendAnchor& self = **static_cast<std::shared_ptr<BackendAnchor>*>(data);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(self.mu);
    batch.swap(self.queue);
    self.drain_source = 0;
  }
  // Tasks posted while this batch runs wait for the next turn, so GTK's own events keep flowing.
  for (auto& task : batch) {
    if (self.loop_ended()) break;
    try {
      task();
    } catch (...) {
      // A posted task's failure is its own; the loop goes on.
    }
  }
  return G_SOURCE_REMOVE;
}

// ---------------------------------------------------------------- state

GtkBackend::Impl::Impl() {
  anchor->main_thread = std::this_thread::get_id();
  anchor->impl = this;
}

GtkBackend::Impl::~Impl() {
  // Late callbacks (answers, prints, reopen requests) find no backend from here on.
  anchor->impl = nullptr;
  anchor->end(std::nullopt);
  close_dialogs();
  disconnect_downloads(*this);
  while (!windows.empty()) {
    auto it = windows.begin();
    auto state = std::move(it->second);
    windows.erase(it);
    teardown_window(std::move(state));
  }
  destroy_trays();
  remove_icon_dir();
  if (context) g_signal_handlers_disconnect_by_data(context.get(), this);
  context.reset();
  loop.reset();
}

void GtkBackend::Impl::window_event(const std::string& label, WindowEvent event) {
  if (!host) return;
  try {
    host->window_event(label, std::move(event));
  } catch (...) {
    // The core keeps its handlers' failures; nothing may unwind into GTK.
  }
}

void GtkBackend::Impl::teardown_window(std::unique_ptr<WindowState> state) {
  detach_window(*state);
  gtk_widget_destroy(state->window);
}

// ---------------------------------------------------------------- backend

GtkBackend::GtkBackend(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GtkBackend::~GtkBackend() = default;

Result<std::shared_ptr<GtkBackend>> GtkBackend::create(GtkBackendOptions options) {
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open a display: GTK could not start");
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->context = adopt_ref(impl->options.ephemeral ? webkit_web_context_new_ephemeral() : webkit_web_context_new());
  register_schemes(impl->context.get(), *impl);
  connect_downloads(*impl);

  if (auto icon = impl->options.assets ? impl->options.assets->default_window_icon() : std::nullopt) {
    if (auto pixbuf = pixbuf_from_image(*icon)) gtk_window_set_default_icon(pixbuf.get());
  }
  return std::shared_ptr<GtkBackend>(new GtkBackend(std::move(impl)));
}

void GtkBackend::bind(const App& app) { impl_->app = WeakApp(app); }

BackendHost* GtkBackend::host() const { return impl_->host; }

ActivationPolicy GtkBackend::activation_policy() const { return impl_->policy; }

std::size_t GtkBackend::open_dialog_count() const { return impl_->dialogs.size(); }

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
    // The claim may outlive this backend (its owner keeps it): reach the backend through the anchor.
    std::weak_ptr<BackendAnchor> anchor = impl_->anchor;
    impl_->options.single_instance->watch([anchor] {
      auto live = anchor.lock();
      Impl* impl = live ? live->impl : nullptr;
      if (!impl || !impl->host) return;
      bool visible = false;
      for (auto& [label, w] : impl->windows) visible = visible || gtk_widget_get_visible(w->window);
      impl->host->reopen(visible);
    });
  }
}

bool GtkBackend::post_impl(std::function<void()> task) { return impl_->anchor->post(std::move(task)); }

int GtkBackend::run_impl() {
  if (impl_->anchor->loop_ended()) {
    std::lock_guard lock(impl_->anchor->mu);
    return impl_->anchor->quit_code;
  }
  if (!impl_->loop) impl_->loop.reset(g_main_loop_new(nullptr, FALSE));
  g_main_loop_run(impl_->loop.get());
  std::lock_guard lock(impl_->anchor->mu);
  return impl_->anchor->quit_code;
}

void GtkBackend::quit_impl(int code) {
  if (impl_->anchor->loop_ended()) return;
  impl_->anchor->end(code);
  // A dialog left open would keep its caller waiting for an answer that no loop can bring.
  impl_->close_dialogs();
  // A restart replaces the process without running destructors: the icon files go with the loop.
  impl_->remove_icon_dir();
  if (impl_->loop) g_main_loop_quit(impl_->loop.get());
}

// ---------------------------------------------------------------- build

Result<GtkApp> build(Builder& builder, GtkBackendOptions options) {
  QUARN_TRY(auto backend, GtkBackend::create(std::move(options)));
  QUARN_TRY(auto app, builder.build(backend));
  backend->bind(app);
  return GtkApp{std::move(app), std::move(backend)};
}

}  // namespace quarn::fw::gtk
