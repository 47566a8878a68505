#pragma once
// Windows: one web view each, found by label. Window is a cheap handle; every operation checks that
// the window still exists and then asks the backend. Operations are meant for the main thread; called
// elsewhere they are carried out on the main thread and waited for.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/base/result.h"
#include "quarn/fw/geometry.h"
#include "quarn/fw/menu.h"

namespace quarn::fw {

class App;
namespace detail {
struct AppCore;
}

// Boolean states of a window that the pages may read.
enum class WindowQuery { kMaximized, kDecorated, kResizable, kAlwaysOnTop, kClosable, kMaximizable, kMinimizable, kEnabled };
// One-shot window operations without arguments.
enum class WindowAction { kMaximize, kUnmaximize, kStartDragging, kToggleDevtools };

std::string_view window_query_name(WindowQuery query);
std::string_view window_action_name(WindowAction action);

// A download of a web view. Requested: the handler may replace `destination` and answers allow or
// refuse. Finished: `destination` is where it was saved (may be empty), `success` says how it ended.
struct DownloadEvent {
  enum class Kind { kRequested, kFinished };
  Kind kind = Kind::kRequested;
  std::string url;
  std::optional<std::filesystem::path> destination;
  bool success = false;
};

// true lets the web view load the URL.
using NavigationHandler = std::function<bool(const std::string& url)>;
// A page asked for a new window (window.open, a link with a target). The framework never opens one;
// the handler decides what to do with the URL.
using NewWindowHandler = std::function<void(const std::string& url)>;
// Requested: true allows the download. Finished: the answer is not used.
using DownloadHandler = std::function<bool(DownloadEvent& event)>;

struct WindowConfig {
  std::string label;
  std::string url;  // relative to the embedded front end ("mail/") or absolute
  std::string title;
  std::optional<LogicalSize> inner_size;
  std::optional<LogicalSize> min_inner_size;
  std::optional<LogicalPosition> position;
  std::optional<LogicalPosition> traffic_light_position;  // window buttons offset
  bool visible = true;
  bool fullscreen = false;
  // Run in the main frame only, before the page's own scripts, in this order.
  std::vector<std::string> init_scripts;
  NavigationHandler on_navigation;
  NewWindowHandler on_new_window;
  DownloadHandler on_download;
};

class Window;

class WindowBuilder {
 public:
  WindowBuilder(App app, std::string label, std::string url);

  WindowBuilder& title(std::string title);
  WindowBuilder& inner_size(double width, double height);
  WindowBuilder& min_inner_size(double width, double height);
  WindowBuilder& position(double x, double y);
  WindowBuilder& traffic_light_position(double x, double y);
  WindowBuilder& visible(bool visible);
  WindowBuilder& fullscreen(bool fullscreen);
  WindowBuilder& initialization_script(std::string script);
  WindowBuilder& on_navigation(NavigationHandler handler);
  WindowBuilder& on_new_window(NewWindowHandler handler);
  WindowBuilder& on_download(DownloadHandler handler);
  const WindowConfig& config() const { return config_; }
  WindowConfig& config() { return config_; }

  // Fails when the label is empty or already taken, or when the backend cannot create the window.
  Result<Window> build();

 private:
  std::shared_ptr<detail::AppCore> core_;
  WindowConfig config_;
};

class Window {
 public:
  Window(std::shared_ptr<detail::AppCore> core, std::string label);

  const std::string& label() const { return label_; }
  App app() const;
  // False once the window was destroyed.
  bool exists() const;

  Status show() const;
  Status hide() const;
  Status unminimize() const;
  Status minimize() const;
  Status set_focus() const;
  // Asks to close: raises CloseRequested (a handler may prevent it); destroys the window otherwise.
  Status close() const;
  // Destroys the window at once (no CloseRequested); the Destroyed event follows.
  Status destroy() const;
  Status set_title(std::string title) const;
  Result<std::string> title() const;
  Status set_inner_size(LogicalSize size) const;
  Status set_min_inner_size(std::optional<LogicalSize> size) const;
  Result<PhysicalSize> inner_size() const;
  Result<PhysicalSize> outer_size() const;
  Status set_position(LogicalPosition position) const;
  Result<PhysicalPosition> outer_position() const;
  Status set_fullscreen(bool fullscreen) const;
  Result<bool> is_fullscreen() const;
  Result<bool> is_visible() const;
  Result<bool> is_minimized() const;
  Result<bool> is_focused() const;
  Result<double> scale_factor() const;
  Result<std::optional<Monitor>> current_monitor() const;
  Status print() const;
  Status navigate(std::string url) const;
  Result<std::string> url() const;
  Status eval(std::string script) const;

  // What a backend may lack: these answer "unsupported on this platform: {operation}" there.
  Result<bool> query(WindowQuery query) const;
  Status perform(WindowAction action) const;
  Result<PhysicalPosition> inner_position() const;
  // "light" or "dark"; none when the platform does not say.
  Result<std::optional<std::string>> theme() const;
  // The web view's own size and place: a menu bar above it takes part of the window.
  Result<PhysicalSize> webview_size() const;
  Result<PhysicalPosition> webview_position() const;
  // A context menu over the page, at `at` (logical, relative to the page) or at the pointer.
  Status popup_menu(const Menu& menu, std::optional<LogicalPosition> at) const;
  // The window's menu bar; none removes it.
  Status set_menu(const std::optional<Menu>& menu) const;

  bool operator==(const Window& other) const { return label_ == other.label_ && core_ == other.core_; }

 private:
  std::shared_ptr<detail::AppCore> core_;
  std::string label_;
};

// Events of one window, delivered to the window-event handler on the main thread.
struct WindowEvent {
  enum class Kind {
    kCloseRequested,
    kDestroyed,
    kFocused,
    kMoved,
    kResized,
    kScaleFactorChanged,
    kThemeChanged,
    kDragEnter,
    kDragOver,
    kDragDrop,
    kDragLeave,
  };
  WindowEvent() = default;
  explicit WindowEvent(Kind k) : kind(k) {}

  Kind kind = Kind::kCloseRequested;
  std::vector<std::filesystem::path> paths;  // DragEnter, DragDrop
  PhysicalPoint position;                    // DragEnter, DragOver, DragDrop (physical pixels)
  bool focused = false;                      // Focused
  PhysicalPosition moved_to;                 // Moved
  PhysicalSize resized_to;                   // Resized
  double scale_factor = 1.0;                 // ScaleFactorChanged

  // CloseRequested only: keeps the window open.
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  bool close_prevented_ = false;
};

using WindowEventHandler = std::function<void(const Window& window, WindowEvent& event)>;

}  // namespace quarn::fw
