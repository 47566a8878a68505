#pragma once
// The headless backend: windows are records of what was done to them, and one ordered log holds
// every operation that reached the backend; the main loop is a queue that the test pumps on its own
// thread (which is the main thread of the app built on it), or that run_impl drains. Tests make
// chosen operations fail and hold save dialogs open. The harness that calls commands as a window is
// in headless.h.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/fw/backend.h"

namespace quarn::fw::headless {

struct DeliveredEvent {
  std::string name;
  std::string payload;  // JSON text
  std::vector<std::uint64_t> handlers;
};

struct ChannelMessage {
  std::uint32_t channel = 0;
  std::string json;
};

// Everything the backend knows about one window.
struct WindowRecord {
  WindowConfig config;
  std::string title;
  std::string url;
  bool visible = true;
  bool minimized = false;
  bool focused = false;
  bool fullscreen = false;
  LogicalSize inner_size{800, 600};
  std::optional<LogicalSize> min_inner_size;
  LogicalPosition position;
  double scale_factor = 1.0;
  bool maximized = false;
  bool decorated = true;
  bool resizable = true;
  bool always_on_top = false;
  std::optional<std::string> theme;
  std::optional<Menu> menu;  // the window's menu bar; it takes kMenuBarHeight above the web view
  // Context menus shown over the page, in order, with where they were asked for.
  std::vector<std::pair<Menu, std::optional<LogicalPosition>>> popups;
  int print_count = 0;
  std::vector<std::string> calls;  // operations in order: "show", "hide", "unminimize", "focus", ...
  std::vector<std::string> evals;
  std::vector<DeliveredEvent> events;
  std::vector<ChannelMessage> channel_messages;
  std::vector<std::uint32_t> released_channels;
  bool destroyed = false;
};

// The logical height a window's menu bar takes from its web view.
inline constexpr double kMenuBarHeight = 24;

struct TrayRecord {
  TrayConfig config;
  Menu menu;
  std::optional<std::string> title;
  std::optional<std::string> tooltip;
  bool visible = true;
  bool show_menu_on_left_click = true;
};

class HeadlessBackend final : public Backend {
 public:
  HeadlessBackend();

  // ---- scripting
  // Makes operation `op` fail with `error` for `times` calls (-1: until cleared), for one window
  // label or any. Operation names are the *_impl names without "_impl": "create_window", "show",
  // "hide", "minimize", "unminimize", "set_focus", "destroy_window", "set_title", "title",
  // "set_inner_size", "set_min_inner_size", "inner_size", "outer_size", "set_position",
  // "outer_position", "set_fullscreen", "is_fullscreen", "is_visible", "scale_factor",
  // "current_monitor", "print", "navigate", "eval", "available_monitors", "primary_monitor",
  // "set_activation_policy", "create_tray", "tray_set_menu", "tray_set_title", "create_menu_item",
  // "save_dialog".
  void fail(std::string op, std::string error, std::optional<std::string> label = std::nullopt, int times = -1);
  void clear_failures();
  void set_monitors(std::vector<Monitor> monitors);
  void set_scale_factor(const std::string& label, double factor);
  void set_cursor_position(PhysicalPosition position);
  // The folder the desktop names for `folder`; none (the default for every folder) names none.
  void set_user_folder(UserFolder folder, std::optional<std::filesystem::path> path);
  // The operations of the pages' framework commands log as "maximize", "unmaximize",
  // "start_dragging", "toggle_devtools", "popup_menu", "set_window_menu", "remove_tray" and
  // "tray_set_show_menu_on_left_click"; they fail by those names too, as do the queries "webview_size" and
  // "webview_position".
  // Answers for the next save dialogs, in order; with none queued a dialog answers "cancelled" (none).
  void queue_save_dialog_answer(SaveDialogResult answer);
  // While held, save dialogs stay open (a user who has not chosen yet) instead of answering at once.
  void hold_save_dialogs(bool hold);
  // Answers the oldest dialog still open, on the calling thread (the main thread, for a faithful
  // backend); false when none is open.
  bool answer_open_save_dialog(SaveDialogResult answer);
  std::size_t open_save_dialogs() const;
  // Plays the pages' side of channel delivery: called on the loop's thread, with no lock held, for
  // each message as it reaches a live page (after it is recorded, unless `record` is false, as a long
  // run wants). The script may call into the app, e.g. answer with a command. None: recording only.
  using ChannelScript = std::function<void(const std::string& label, const ChannelMessage& message)>;
  void set_channel_script(ChannelScript script, bool record = true);

  // ---- reading (copies, safe while workers post)
  // Every operation that acted on a window, the application, a tray, a menu or a dialog, in the order
  // it reached the backend, whether it then succeeded or failed: "NAME:SUBJECT", where NAME is the
  // *_impl name without "_impl" and SUBJECT the window label, tray or menu item id, the dialog's parent
  // label, the exit code for "quit", or the policy ("regular", "accessory", "prohibited") for
  // "set_activation_policy". Queries (title, sizes, is_visible, ...) and page delivery are not logged.
  std::vector<std::string> operations() const;
  std::optional<WindowRecord> window(const std::string& label) const;
  std::vector<DeliveredEvent> events(const std::string& label) const;
  std::vector<ChannelMessage> channel_messages(const std::string& label) const;
  std::optional<TrayRecord> tray(const std::string& id) const;
  std::vector<ActivationPolicy> activation_policies() const;
  std::vector<SaveDialogOptions> save_dialogs() const;
  std::vector<MenuItem> created_menu_items() const;
  std::optional<int> quit_code() const;

  // ---- the loop
  // Runs the tasks queued now (and those they queue) until the queue is empty; returns how many ran.
  size_t run_pending();
  // Waits up to `timeout` for a task to arrive from another thread, then runs what is queued.
  size_t run_for(std::chrono::milliseconds timeout);
  bool loop_ended() const;

  BackendHost* host() const { return host_; }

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
  std::optional<std::filesystem::path> user_folder_impl(UserFolder folder) override;

  // For the harness: the navigation/new-window/download handlers of a live window (copies).
  std::optional<WindowConfig> config(const std::string& label) const;
  void mark_navigated(const std::string& label, const std::string& url);

 private:
  struct Failure {
    std::string op;
    std::string error;
    std::optional<std::string> label;
    int times = -1;
  };
  // These run with mu_ held.
  void log(std::string_view op, std::string_view subject);
  Status check_failure(const std::string& op, const std::string& label);
  Status with_window(const std::string& op, const std::string& label, const std::function<void(WindowRecord&)>& fn);
  template <class R>
  Result<R> read_window(const std::string& op, const std::string& label, const std::function<R(WindowRecord&)>& fn);
  std::optional<Monitor> monitor_at(const WindowRecord& w) const;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool ended_ = false;
  std::optional<int> quit_code_;
  BackendHost* host_ = nullptr;

  std::map<std::string, WindowRecord> windows_;
  std::map<std::string, WindowRecord> destroyed_;
  std::map<std::string, TrayRecord> trays_;
  std::vector<Failure> failures_;
  std::vector<Monitor> monitors_;
  std::vector<ActivationPolicy> policies_;
  std::vector<SaveDialogOptions> dialogs_;
  std::deque<SaveDialogResult> dialog_answers_;
  bool hold_dialogs_ = false;
  std::deque<SaveDialogCallback> open_dialogs_;
  std::shared_ptr<const ChannelScript> channel_script_;
  bool record_channel_messages_ = true;
  std::vector<std::string> operations_;
  std::vector<MenuItem> menu_items_;
  PhysicalPosition cursor_;
  std::map<UserFolder, std::filesystem::path> user_folders_;
};

}  // namespace quarn::fw::headless
