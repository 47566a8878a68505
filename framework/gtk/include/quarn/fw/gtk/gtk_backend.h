#pragma once
// The framework backend on GTK 3 and WebKitGTK 4.1: real windows with web views, the front end
// served under quarn://localhost/, command calls on the ipc scheme, the tray on ayatana-appindicator
// and the save dialog. The GLib main loop of the default context is the app's main loop.
//
// Use: on the thread that will be the main thread, gtk::build(builder, options), then App::run on the
// same thread. GTK and WebKit headers stay out of this header.
//
// Lifetimes: a command's responder may be kept and answered from any thread after the backend is
// gone; such an answer (and a print or reopen request that comes too late) is dropped. When the loop
// ends (quit_impl) or the backend goes, every save dialog still open is destroyed and answers
// "cancelled" once; a save dialog asked for after that is answered "cancelled" at once.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quarn/base/result.h"
#include "quarn/fw/app.h"
#include "quarn/fw/assets.h"
#include "quarn/fw/backend.h"
#include "quarn/fw/builder.h"
#include "quarn/fw/gtk/single_instance.h"

typedef struct _WebKitWebView WebKitWebView;

namespace quarn::fw::gtk {

struct GtkBackendOptions {
  // The embedded front end, its security policy and the default window icon. Without it every page
  // of the app scheme is 404.
  std::shared_ptr<const AssetProvider> assets;
  // Keep cookies, storage and caches in memory only (tests).
  bool ephemeral = false;
  // The primary instance's claim: reopen requests of later starts become Reopen run events.
  std::shared_ptr<SingleInstance> single_instance;
};

class GtkBackend final : public Backend {
 public:
  // Starts GTK on this thread. Fails when no display can be opened.
  static Result<std::shared_ptr<GtkBackend>> create(GtkBackendOptions options);
  ~GtkBackend() override;

  // Connects command calls to the app built on this backend (gtk::build does it). Until then every
  // call is answered "the application is not ready". Holds the app weakly.
  void bind(const App& app);

  // ---- for tests and tools (main thread)
  // Iterates the main context until `done()` holds or the timeout passes; returns done(). For code
  // that drives the loop itself instead of App::run.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  // The web view of a window; nullptr when there is none.
  WebKitWebView* web_view(const std::string& label) const;
  ActivationPolicy activation_policy() const;
  BackendHost* host() const;
  // Save dialogs on screen and not yet answered.
  std::size_t open_dialog_count() const;

  // Backend
  void attach_impl(BackendHost& host) override;
  bool post_impl(std::function<void()> task) override;
  int run_impl() override;
  void quit_impl(int code) override;
  Status create_window_impl(const WindowConfig& config) override;
  Status destroy_window_impl(const std::string& label) override;
  Status show_impl(const std::string& label) override;
  Status hide_impl(const std::string& label) override;
  Status minimize_impl(const std::string& label) override;
  Status unminimize_impl(const std::string& label) override;
  Status set_focus_impl(const std::string& label) override;
  Status set_title_impl(const std::string& label, const std::string& title) override;
  Result<std::string> title_impl(const std::string& label) override;
  Status set_inner_size_impl(const std::string& label, LogicalSize size) override;
  Status set_min_inner_size_impl(const std::string& label, std::optional<LogicalSize> size) override;
  Result<PhysicalSize> inner_size_impl(const std::string& label) override;
  Result<PhysicalSize> outer_size_impl(const std::string& label) override;
  Status set_position_impl(const std::string& label, LogicalPosition position) override;
  Result<PhysicalPosition> outer_position_impl(const std::string& label) override;
  Status set_fullscreen_impl(const std::string& label, bool fullscreen) override;
  Result<bool> is_fullscreen_impl(const std::string& label) override;
  Result<bool> is_visible_impl(const std::string& label) override;
  Result<bool> is_minimized_impl(const std::string& label) override;
  Result<bool> is_focused_impl(const std::string& label) override;
  Result<double> scale_factor_impl(const std::string& label) override;
  Result<std::optional<Monitor>> current_monitor_impl(const std::string& label) override;
  Status print_impl(const std::string& label) override;
  Status navigate_impl(const std::string& label, const std::string& url) override;
  Result<std::string> url_impl(const std::string& label) override;
  Status eval_impl(const std::string& label, const std::string& script) override;
  void deliver_event_impl(const std::string& label, const std::string& event, const std::string& payload_json,
                          const std::vector<std::uint64_t>& handlers) override;
  void deliver_channel_impl(const std::string& label, std::uint32_t channel_id, const std::string& json_text) override;
  void channel_released_impl(const std::string& label, std::uint32_t channel_id) override;
  Result<std::vector<Monitor>> available_monitors_impl() override;
  Result<std::optional<Monitor>> primary_monitor_impl() override;
  Status set_activation_policy_impl(ActivationPolicy policy) override;
  Status create_tray_impl(const TrayConfig& config) override;
  Status tray_set_menu_impl(const std::string& id, const Menu& menu) override;
  Status tray_set_title_impl(const std::string& id, const std::optional<std::string>& title) override;
  Status tray_set_tooltip_impl(const std::string& id, const std::optional<std::string>& tooltip) override;
  Status tray_set_icon_impl(const std::string& id, const std::optional<Image>& icon) override;
  Status tray_set_icon_as_template_impl(const std::string& id, bool as_template) override;
  Status tray_set_visible_impl(const std::string& id, bool visible) override;
  Status create_menu_item_impl(const MenuItem& item) override;
  void save_dialog_impl(const SaveDialogOptions& options, SaveDialogCallback done) override;
  Result<bool> window_query_impl(const std::string& label, WindowQuery query) override;
  Status window_action_impl(const std::string& label, WindowAction action) override;
  Result<PhysicalPosition> inner_position_impl(const std::string& label) override;
  Result<PhysicalSize> webview_size_impl(const std::string& label) override;
  Result<PhysicalPosition> webview_position_impl(const std::string& label) override;
  Result<std::optional<std::string>> theme_impl(const std::string& label) override;
  Result<PhysicalPosition> cursor_position_impl() override;
  Status popup_menu_impl(const std::string& label, const Menu& menu, std::optional<LogicalPosition> at) override;
  Status set_window_menu_impl(const std::string& label, const std::optional<Menu>& menu) override;
  Status remove_tray_impl(const std::string& id) override;
  Status tray_set_show_menu_on_left_click_impl(const std::string& id, bool on_left_click) override;

  struct Impl;

 private:
  explicit GtkBackend(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct GtkApp {
  App app;
  std::shared_ptr<GtkBackend> backend;
};

// Creates the backend on this thread, builds the app on it (plugin setups run here) and binds them.
Result<GtkApp> build(Builder& builder, GtkBackendOptions options);

}  // namespace quarn::fw::gtk
