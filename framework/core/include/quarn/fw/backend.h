#pragma once
// The interface each backend (headless for tests, GTK for the program) implements. The core's public
// operations (App, Window, Tray) validate once and then call exactly one *_impl here; a backend only
// does the primitive. Unless noted, *_impl functions are called on the main thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/base/result.h"
#include "quarn/fw/dialog.h"
#include "quarn/fw/geometry.h"
#include "quarn/fw/menu.h"
#include "quarn/fw/window.h"

namespace quarn::fw {

enum class ActivationPolicy { kRegular, kAccessory, kProhibited };

// The user's folders that the desktop names (user-dirs.dirs).
enum class UserFolder { kDesktop, kDocuments, kDownload, kMusic, kPictures, kPublic, kTemplates, kVideos };

// "unsupported on this platform: {what}": the one answer for something this platform cannot do.
std::string unsupported_text(std::string_view what);

// What a backend tells the core about. Called on the main thread.
class BackendHost {
 public:
  virtual ~BackendHost() = default;
  // A window event from the system or the user (close button, drag, focus...). CloseRequested that
  // nobody prevents destroys the window (destroy_window_impl). A backend reports Destroyed itself only
  // for a window that went away without destroy_window_impl; Destroyed removes it from the registry.
  virtual void window_event(const std::string& label, WindowEvent event) = 0;
  // The web view of `label` started a new page load: channels of the old page stop delivering.
  virtual void page_loaded(const std::string& label, const std::string& url) = 0;
  // The user activated the running application again.
  virtual void reopen(bool has_visible_windows) = 0;
  virtual void menu_event(const std::string& id) = 0;
  // The loop began: the core queues its first event (setup step, then Ready).
  virtual void loop_started() = 0;
  // The loop ended with `code`: the core delivers Exit; posting fails from now on.
  virtual void loop_ended(int code) = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Called once by Builder::build before any plugin setup.
  virtual void attach_impl(BackendHost& host) = 0;

  // ---- main loop. post_impl is called from any thread; tasks run on the main thread in the order
  // posted. False once the loop has ended (the task is dropped).
  virtual bool post_impl(std::function<void()> task) = 0;
  // Runs the loop on this thread until quit_impl; returns the code given to quit_impl.
  virtual int run_impl() = 0;
  virtual void quit_impl(int code) = 0;

  // ---- windows
  virtual Status create_window_impl(const WindowConfig& config) = 0;
  virtual Status destroy_window_impl(const std::string& label) = 0;
  virtual Status show_impl(const std::string& label) = 0;
  virtual Status hide_impl(const std::string& label) = 0;
  virtual Status minimize_impl(const std::string& label) = 0;
  virtual Status unminimize_impl(const std::string& label) = 0;
  virtual Status set_focus_impl(const std::string& label) = 0;
  virtual Status set_title_impl(const std::string& label, const std::string& title) = 0;
  virtual Result<std::string> title_impl(const std::string& label) = 0;
  virtual Status set_inner_size_impl(const std::string& label, LogicalSize size) = 0;
  virtual Status set_min_inner_size_impl(const std::string& label, std::optional<LogicalSize> size) = 0;
  virtual Result<PhysicalSize> inner_size_impl(const std::string& label) = 0;
  virtual Result<PhysicalSize> outer_size_impl(const std::string& label) = 0;
  virtual Status set_position_impl(const std::string& label, LogicalPosition position) = 0;
  virtual Result<PhysicalPosition> outer_position_impl(const std::string& label) = 0;
  virtual Status set_fullscreen_impl(const std::string& label, bool fullscreen) = 0;
  virtual Result<bool> is_fullscreen_impl(const std::string& label) = 0;
  virtual Result<bool> is_visible_impl(const std::string& label) = 0;
  virtual Result<bool> is_minimized_impl(const std::string& label) = 0;
  virtual Result<bool> is_focused_impl(const std::string& label) = 0;
  virtual Result<double> scale_factor_impl(const std::string& label) = 0;
  virtual Result<std::optional<Monitor>> current_monitor_impl(const std::string& label) = 0;
  virtual Status print_impl(const std::string& label) = 0;
  virtual Status navigate_impl(const std::string& label, const std::string& url) = 0;
  virtual Result<std::string> url_impl(const std::string& label) = 0;
  virtual Status eval_impl(const std::string& label, const std::string& script) = 0;

  // ---- page delivery (posted by the core; run on the main thread)
  // An event reaching a window's page; `handlers` are the page's listener ids that match it.
  virtual void deliver_event_impl(const std::string& label, const std::string& event,
                                  const std::string& payload_json, const std::vector<std::uint64_t>& handlers) = 0;
  virtual void deliver_channel_impl(const std::string& label, std::uint32_t channel_id,
                                    const std::string& json_text) = 0;
  // The last handle of a channel went away; the page may forget its callback.
  virtual void channel_released_impl(const std::string& label, std::uint32_t channel_id) = 0;

  // ---- application
  virtual Result<std::vector<Monitor>> available_monitors_impl() = 0;
  virtual Result<std::optional<Monitor>> primary_monitor_impl() = 0;
  virtual Status set_activation_policy_impl(ActivationPolicy policy) = 0;

  // ---- tray and menus
  virtual Status create_tray_impl(const TrayConfig& config) = 0;
  virtual Status tray_set_menu_impl(const std::string& id, const Menu& menu) = 0;
  virtual Status tray_set_title_impl(const std::string& id, const std::optional<std::string>& title) = 0;
  virtual Status tray_set_tooltip_impl(const std::string& id, const std::optional<std::string>& tooltip) = 0;
  virtual Status tray_set_icon_impl(const std::string& id, const std::optional<Image>& icon) = 0;
  virtual Status tray_set_icon_as_template_impl(const std::string& id, bool as_template) = 0;
  virtual Status tray_set_visible_impl(const std::string& id, bool visible) = 0;
  virtual Status create_menu_item_impl(const MenuItem& item) = 0;

  // ---- framework commands of the pages. The defaults answer unsupported_text with the operation's
  // name; a backend overrides what its platform can do.
  virtual Result<bool> window_query_impl(const std::string& label, WindowQuery query);
  virtual Status window_action_impl(const std::string& label, WindowAction action);
  // The window's content area on screen, in physical pixels.
  virtual Result<PhysicalPosition> inner_position_impl(const std::string& label);
  // The web view's own size in physical pixels: the inner size less a menu bar above the view.
  virtual Result<PhysicalSize> webview_size_impl(const std::string& label);
  // Where the web view sits in its window's content area, in physical pixels: below a menu bar.
  virtual Result<PhysicalPosition> webview_position_impl(const std::string& label);
  // "light" or "dark"; none when the platform does not say.
  virtual Result<std::optional<std::string>> theme_impl(const std::string& label);
  virtual Result<PhysicalPosition> cursor_position_impl();
  // Shows `menu` as a context menu over the window's page, at `at` (logical, relative to the page)
  // or at the pointer. Choosing an item reports menu_event with the item's id.
  virtual Status popup_menu_impl(const std::string& label, const Menu& menu, std::optional<LogicalPosition> at);
  // A menu bar for the window; none removes it.
  virtual Status set_window_menu_impl(const std::string& label, const std::optional<Menu>& menu);
  virtual Status remove_tray_impl(const std::string& id);
  virtual Status tray_set_show_menu_on_left_click_impl(const std::string& id, bool on_left_click);
  // The folder the desktop's user-dirs.dirs names, as GLib reads it; none when it names none. May be
  // called on any thread.
  virtual std::optional<std::filesystem::path> user_folder_impl(UserFolder folder);

  // ---- dialogs: `done` runs exactly once on the main thread, now or later.
  virtual void save_dialog_impl(const SaveDialogOptions& options, SaveDialogCallback done) = 0;
};

}  // namespace quarn::fw
