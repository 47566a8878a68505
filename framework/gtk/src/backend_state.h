#pragma once
// The GTK backend's state, shared by the files that make up the backend: the main loop and window
// operations (gtk_backend.cpp, windows.cpp), the two URI schemes (schemes.cpp), window signals and
// file drags (window_signals.cpp, file_drags.cpp), navigation and download hooks (navigation.cpp),
// the tray and its menus (tray.cpp), the save dialog and printing (dialogs.cpp).
//
// Everything here belongs to the main thread, except BackendAnchor's queue, which any thread may
// post to.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quarn/glib/holders.h"
#include "quarn/fw/app.h"
#include "quarn/fw/gtk/gtk_backend.h"

namespace quarn::fw::gtk {

// The shared GLib holders, by their short names inside the backend.
using glib::add_ref;
using glib::adopt_ref;
using glib::GBytesPtr;
using glib::GCharPtr;
using glib::GErrorPtr;
using glib::GErrorSlot;
using glib::GMainLoopPtr;
using glib::GObjectPtr;

std::string no_window(const std::string& label);
std::uint32_t to_pixels(double logical, double scale);
std::int32_t to_coord(double logical, double scale);
Bytes text_bytes(std::string_view text);
// Null when the pixel count does not match the size.
GObjectPtr<GdkPixbuf> pixbuf_from_image(const Image& image);
Status check_image(const Image& image);
// A download destination as WebKit reports it (a file: URI, sometimes a plain path).
std::optional<std::filesystem::path> path_from_uri_or_path(const char* text);

// Menus (tray.cpp). Menu trees are walked at most this deep.
inline constexpr int kMenuDepthLimit = 32;
// A menu text for GTK: the "&" mnemonic marks become "_" ones, "&&" a plain "&", "_" stays plain.
std::string mnemonic_text(std::string_view text);
struct Accelerator {
  guint key = 0;
  unsigned modifiers = 0;  // GdkModifierType bits
};
// "CmdOrCtrl+Shift+N", "Alt+F4", "Ctrl++"...; none when GTK has no key for it.
std::optional<Accelerator> parse_accelerator(std::string_view text);

// A menu on show and what each of its widgets shows: a new menu for the same place changes only the
// widgets of the items that differ, so its cost follows the change, not the menu (tray.cpp).
struct ShownMenu {
  struct Entry {
    MenuItem item;                       // without its children: a built submenu's are in `submenu`
    GtkWidget* widget = nullptr;         // owned by `shell`
    std::unique_ptr<ShownMenu> submenu;  // none for a leaf, or a submenu past the depth bound
  };
  GtkMenuShell* shell = nullptr;
  std::vector<Entry> entries;

  // Whether its submenus get their widgets only when they first open. The menu bar's do: a large
  // menu costs nothing until it is opened. The tray's do not: the panel reads the whole menu.
  bool lazy = false;
  // A lazy submenu not opened yet: the items it is to show, and what building them takes.
  std::optional<std::vector<MenuItem>> unbuilt;
  GtkBackend::Impl* impl = nullptr;
  GtkAccelGroup* group = nullptr;
  int depth = 0;
  gulong show_handler = 0;
};

// What may outlive the backend: callbacks that can fire after teardown (a command's answer kept by
// a handler, a queued print, a reopen request) hold this instead of the backend itself. Posting
// fails once the loop has ended; `impl` reads null once the backend is gone.
struct BackendAnchor : std::enable_shared_from_this<BackendAnchor> {
  std::thread::id main_thread;

  // Posted tasks, drained by one idle source at a time so that they run in the order posted.
  std::mutex mu;
  std::deque<std::function<void()>> queue;
  guint drain_source = 0;
  bool ended = false;
  int quit_code = 0;

  // Main thread only.
  GtkBackend::Impl* impl = nullptr;

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }
  bool loop_ended();
  // Queues `task` for the main thread; false (task dropped) once the loop has ended.
  bool post(std::function<void()> task);
  // Ends posting and drops what is queued; the tasks are destroyed outside the lock.
  void end(std::optional<int> code);

 private:
  void schedule_drain();  // with mu held
  static gboolean drain(gpointer anchor);
};

// The course of one file drag over a window, apart from GTK (file_drags.cpp): the drag is ours when
// it offers a URI list; WebKit keeps every other drag. Each call says what GTK must do next and
// which event to report. Positions are physical pixels.
struct FileDrag {
  struct Step {
    bool ours = false;          // false: leave the signal to WebKit
    bool request_data = false;  // ask GTK for the URI list
    bool finish = false;        // tell the source the drop is done
    std::optional<WindowEvent> event;
  };

  bool ours = false;
  bool entered = false;
  bool requested = false;
  bool dropping = false;
  std::vector<std::filesystem::path> paths;
  PhysicalPoint at;  // the pointer, from the last motion or the drop

  void reset();
  Step motion(bool offers_uri_list, PhysicalPoint point);
  // The URI list arrived; `reported` is the position GTK sent along with it, which is ignored.
  Step data(std::vector<std::filesystem::path> received, PhysicalPoint reported);
  Step drop(PhysicalPoint point);
  // Whether a leave is to be reported (GTK reports one right before a drop, too).
  bool leave_pending() const;
  std::optional<WindowEvent> leave();
};

struct WindowState {
  GtkBackend::Impl* impl = nullptr;
  std::string label;
  WindowConfig config;
  GtkWidget* window = nullptr;  // the toplevel; destroyed by teardown_window
  GtkWidget* box = nullptr;     // the toplevel's child: the menu bar, when there is one, above the view
  WebKitWebView* view = nullptr;
  GtkWidget* menu_bar = nullptr;
  ShownMenu menu_bar_shown;                   // what the menu bar's widgets show
  GObjectPtr<GtkAccelGroup> menu_bar_accels;  // added to the toplevel while the menu bar is there
  GtkWidget* context_menu = nullptr;  // the page's last context menu, attached to the window
  bool fullscreen = false;
  bool minimized = false;
  std::optional<PhysicalPosition> last_position;
  std::optional<PhysicalSize> last_size;

  FileDrag drag;
  guint drag_leave_source = 0;
};

struct TrayState {
  GObjectPtr<AppIndicator> indicator;
  GObjectPtr<GtkWidget> menu;  // our own reference besides the indicator's; destroyed with the tray
  ShownMenu shown;              // what the menu's widgets show
  int icon_serial = 0;
  bool as_template = false;
};

// A save dialog on screen. `done` is emptied by whoever answers first: the user's response, or the
// loop's end, which answers "cancelled" and destroys the dialog.
struct OpenDialog {
  GtkBackend::Impl* impl = nullptr;
  GObjectPtr<GtkFileChooserNative> dialog;
  gulong response_handler = 0;
  SaveDialogCallback done;
};

struct GtkBackend::Impl {
  GtkBackendOptions options;
  BackendHost* host = nullptr;
  WeakApp app;
  std::shared_ptr<BackendAnchor> anchor = std::make_shared<BackendAnchor>();
  GObjectPtr<WebKitWebContext> context;
  GMainLoopPtr loop;

  std::map<std::string, std::unique_ptr<WindowState>> windows;
  std::map<std::string, TrayState> trays;
  std::map<WebKitDownload*, GObjectPtr<WebKitDownload>> downloads;  // dropped when finished
  std::vector<std::shared_ptr<OpenDialog>> dialogs;
  ActivationPolicy policy = ActivationPolicy::kRegular;
  // The session bus, connected before the first indicator is made (tray.cpp).
  GObjectPtr<GDBusConnection> session_bus;
  // The tray's icon files; removed when the loop ends and again when the backend goes.
  std::string icon_dir;
  void remove_icon_dir();

  Impl();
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

  // Reports to the core; nothing it throws may unwind into GTK.
  void window_event(const std::string& label, WindowEvent event);
  // Disconnects our signals and destroys the toplevel.
  void teardown_window(std::unique_ptr<WindowState> state);

  // schemes.cpp
  void serve_app(WebKitURISchemeRequest* request);
  void serve_ipc(WebKitURISchemeRequest* request);

  // tray.cpp
  // The tray's first menu is built; later ones change the widgets of what differs.
  Status build_menu(TrayState& tray, const Menu& menu);
  // A menu of the items, floating as gtk_menu_new leaves it. Its accelerators go to `group`, or to
  // a group of its own when none is given. `shown`, when given, gets what the widgets show.
  GtkWidget* menu_widget(const std::vector<MenuItem>& items, int depth = 0, GtkAccelGroup* group = nullptr,
                         ShownMenu* shown = nullptr);
  // Fills a menu or a menu bar with the items' widgets, their icons and, when `group` is given,
  // their accelerators. `depth` counts the submenus above; past kMenuDepthLimit nothing is built.
  void fill_menu_shell(GtkMenuShell* shell, const std::vector<MenuItem>& items, GtkAccelGroup* group, int depth = 0,
                       ShownMenu* shown = nullptr);
  // Brings a shown menu in line with `items`: the widgets of unchanged items stay as they are, a
  // changed item is updated in place (or rebuilt alone when its kind, icon or accelerator changed),
  // and only inserted items get new widgets. `group` and `depth` are the ones it was built with.
  void update_menu_shell(ShownMenu& shown, const std::vector<MenuItem>& items, GtkAccelGroup* group, int depth = 0);
  // One item's widget, floating, with what it shows. With `lazy`, a submenu whose items bind no keys
  // is left empty until it first opens.
  ShownMenu::Entry item_entry(const MenuItem& item, GtkAccelGroup* group, int depth, bool lazy = false);
  // Builds a lazy submenu's widgets, when it first opens.
  void build_unbuilt(ShownMenu& submenu);
  // The entry at `at` made to show `item`: in place, or built again when its widget cannot.
  void update_entry(ShownMenu& shown, size_t at, const MenuItem& item, GtkAccelGroup* group, int depth);
  Status set_tray_icon(const std::string& id, TrayState& tray, const std::optional<Image>& icon);
  void destroy_trays();

  // dialogs.cpp: answers every open save dialog "cancelled" and destroys it.
  void close_dialogs();
};

// Wiring, one call per concern.
void register_schemes(WebKitWebContext* context, GtkBackend::Impl& impl);  // schemes.cpp
void connect_window_signals(WindowState& w);                                // window_signals.cpp
void connect_drag_signals(WindowState& w);                                  // file_drags.cpp
void connect_navigation_hooks(WindowState& w);                              // navigation.cpp
void connect_downloads(GtkBackend::Impl& impl);                             // navigation.cpp
void disconnect_downloads(GtkBackend::Impl& impl);                          // navigation.cpp
// Stops every signal and pending idle of ours on the window, before it goes.
void detach_window(WindowState& w);  // window_signals.cpp

}  // namespace quarn::fw::gtk
