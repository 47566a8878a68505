#pragma once
// The application handle. App is cheap to copy; every copy reaches the same application. Handlers,
// plugins and tasks keep copies; the application lives as long as any of them.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "quarn/base/build_settings.h"
#include "quarn/base/json.h"
#include "quarn/base/result.h"
#include "quarn/fw/backend.h"
#include "quarn/fw/channel.h"
#include "quarn/fw/dialog.h"
#include "quarn/fw/events.h"
#include "quarn/fw/geometry.h"
#include "quarn/fw/invoke.h"
#include "quarn/fw/menu.h"
#include "quarn/fw/tasks.h"
#include "quarn/fw/window.h"

namespace quarn::fw {


struct RunEvent {
  enum class Kind {
    kReady,          // the loop's first event; the setup step has just run
    kResumed,
    kReopen,         // the user activated the running application again
    kExitRequested,  // the loop is about to end; prevent_exit() keeps it running
    kExit,           // the loop's last event
    kWindowEvent,
    kMenuEvent,
  };
  Kind kind = Kind::kReady;
  int exit_code = 0;                  // ExitRequested, Exit
  bool has_visible_windows = false;   // Reopen
  std::string window_label;           // WindowEvent
  const WindowEvent* window_event = nullptr;  // WindowEvent; valid during the callback
  std::string menu_id;                // MenuEvent

  void prevent_exit() { exit_prevented_ = true; }
  bool exit_prevented() const { return exit_prevented_; }

 private:
  bool exit_prevented_ = false;
};

using RunEventHandler = std::function<void(const App& app, RunEvent& event)>;

// The application's termination decision, asked for every quit request: terminate now, not at all,
// or later (reply_to_termination gives the answer). A user quit comes from the user's own quit (the
// tray's quit item, a menu's quit action); a system quit from the session ending (log-out, shut-down:
// the termination signals).
enum class TerminateReply { kCancel = 0, kNow = 1, kLater = 2 };
enum class QuitOrigin { kUser, kSystem };
using TerminationHandler = std::function<TerminateReply(QuitOrigin origin)>;
using SetupHandler = std::function<Status(const App& app)>;

// A plugin: its name makes its commands "plugin:NAME|cmd". setup runs once on the main thread while
// the application is built, in registration order; a failure stops the build. invoke gets the calls
// addressed to the plugin, with the full command key in Invoke::command() and the part after the bar
// in the second argument; it returns true when it took the call.
struct Plugin {
  std::string name;
  SetupHandler setup;
  std::function<bool(const Invoke& call, std::string_view command)> invoke;
  // Script every window's page gets at document start, after the bridge and before the window's own
  // scripts; empty: none.
  std::string page_script{};
};

// Identity the framework reports and uses for window titles and the page scripts.
struct AppInfo {
  std::string product_name = "quarnhaven";
  std::string identifier = quarn::build::kBundleId;
  std::string version = quarn::build::kVersion;
};

// A request as the backend received it from a web view, before any check.
struct IpcRequest {
  std::string command;       // percent-decoded command key
  std::string window_label;  // from the web view that made the request
  std::string invoke_key;    // header Quarn-Invoke-Key
  InvokeBody body = Json::object();
  Headers headers;           // any case; the framework lower-cases the names
  bool local = true;         // a top-level document of the app origin
};

// "invalid invoke key", "command {} not found".
inline constexpr std::string_view kInvalidInvokeKey = "invalid invoke key";
std::string command_not_found_text(std::string_view command);

class App {
 public:
  explicit App(std::shared_ptr<detail::AppCore> core);

  const std::string& invoke_key() const;
  const AppInfo& info() const;

  // ---- managed state by type. T must be safe to use from any thread by itself (own its locks).
  // False when a value of this type is already managed (the old one stays).
  template <class T>
  bool manage(T value) const {
    return manage_erased(typeid(T), std::make_shared<T>(std::move(value)));
  }
  template <class T>
  bool manage_shared(std::shared_ptr<T> value) const {
    return manage_erased(typeid(T), std::move(value));
  }
  // nullptr when not managed.
  template <class T>
  std::shared_ptr<T> try_state() const {
    return std::static_pointer_cast<T>(state_erased(typeid(T)));
  }
  // A state that was never registered is a programming error: ends the process with a message.
  template <class T>
  T& state() const {
    auto value = try_state<T>();
    if (!value) missing_state(typeid(T).name());
    return *value;
  }

  // ---- IPC. The backend calls this on the main thread for each request; `sink` gets exactly one
  // answer, possibly later and from another thread. Order: invoke key, access check, handler.
  void dispatch(IpcRequest request, ResponseSink sink) const;

  // ---- windows
  std::optional<Window> window_by_label(std::string_view label) const;
  std::vector<Window> windows() const;
  WindowBuilder window_builder(std::string label, std::string url) const;

  // ---- events. The name is checked first. Native listeners run on this thread; the pages get the
  // event through the main loop (this only posts).
  Status emit(std::string_view name, const Json& payload) const;
  Status emit_text(std::string_view name, std::string payload_json, std::optional<std::string> source = {}) const;
  // To one window's page (and to native listeners, which hear every target).
  Status emit_to(std::string_view label, std::string_view name, const Json& payload) const;
  Status emit_to_text(std::string_view label, std::string_view name, std::string payload_json,
                      std::optional<std::string> source = {}) const;
  EventId listen(std::string name, EventListener listener) const;
  void unlisten(EventId id) const;

  // ---- main thread
  bool is_main_thread() const;
  // Queues `task` to run on the main thread after everything posted before it. Fails once the loop
  // has ended (the task is dropped).
  Status run_on_main_thread(std::function<void()> task) const;
  // Runs `task` on the main thread and waits for it; inline when already there.
  Status run_on_main_thread_sync(const std::function<void()>& task) const;

  // ---- task runtime (the builder's, or TaskRuntime::global()): runs `task` off the main thread.
  // False when the runtime no longer takes tasks (the task is dropped unrun).
  bool spawn(TaskFn task) const;
  // Blocking work (waits for prompts, dialogs, native answers) goes to the blocking pool.
  bool spawn_blocking(TaskFn task) const;
  TaskRuntime& task_runtime() const;

  // ---- tray, menus, dialogs, monitors, activation policy
  Result<Tray> create_tray(TrayConfig config) const;
  std::optional<Tray> tray_by_id(std::string_view id) const;
  // Forgets the tray and takes it off the screen; an unknown id still reaches the backend, which
  // answers for it.
  Status remove_tray(std::string_view id) const;
  // Checks one item (and its children) with the backend before it is put in a menu.
  Result<MenuItem> create_menu_item(MenuItem item) const;
  void on_menu_event(MenuEventHandler handler) const;
  // Shows a save dialog on the main thread; `done` runs exactly once with the answer: the backend's,
  // or "cancelled" (no path) when the loop ends first, or an error when the loop had already ended.
  // It runs on the main thread, except for that last error, which comes on the calling thread.
  void save_file_dialog(SaveDialogOptions options, SaveDialogCallback done) const;
  // Blocking form for worker threads (also works on the main thread when the backend answers inline).
  // Never outwaits the loop: a dialog still open when the loop ends answers "cancelled".
  SaveDialogResult save_file_dialog_blocking(SaveDialogOptions options) const;
  Result<std::vector<Monitor>> available_monitors() const;
  Result<std::optional<Monitor>> primary_monitor() const;
  Status set_activation_policy(ActivationPolicy policy) const;
  // The pointer on screen, in physical pixels.
  Result<PhysicalPosition> cursor_position() const;
  // The folder the desktop names for `folder`; none when it names none. Any thread.
  std::optional<std::filesystem::path> user_folder(UserFolder folder) const;

  // ---- lifetime
  // Asks the loop to end with `code`; ExitRequested is delivered first and may prevent it. Fails when
  // the request cannot reach the loop (it has ended).
  Status exit(int code) const;
  // A quit request: on the main thread the termination handler decides (no handler: now). Now takes
  // the exit(0) path; later leaves the request held until reply_to_termination; cancel drops it.
  // Fails when the request cannot reach the loop.
  Status request_quit(QuitOrigin origin) const;
  // Answers the held request, if any: true takes the exit(0) path, false drops it. Nothing held:
  // nothing happens.
  Status reply_to_termination(bool terminate) const;
  // Replaces the termination handler (an empty one removes it). Main thread.
  void set_termination_handler(TerminationHandler handler) const;
  // Runs the event loop on this (main) thread until it ends; returns the exit code. The first event
  // runs the setup step (its error ends the loop: see setup_error()), then Ready.
  int run(RunEventHandler on_event = {}) const;
  // The setup step's error, once it failed.
  std::optional<std::string> setup_error() const;
  // Drops every handler, plugin, state and listener, so that App copies captured inside them no
  // longer keep the application alive; dialogs still pending answer "cancelled". Called when the loop
  // has ended for good (and by test harnesses). Main thread only: dispatch reads the handler tables
  // there without a lock, so a call from any other thread ends the process with a message.
  void shutdown() const;

  Backend& backend() const;
  const std::shared_ptr<detail::AppCore>& core() const { return core_; }
  bool operator==(const App& other) const { return core_ == other.core_; }

 private:
  bool manage_erased(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<void> state_erased(std::type_index type) const;
  [[noreturn]] static void missing_state(const char* type_name);

  std::shared_ptr<detail::AppCore> core_;
};

// An application held without keeping it alive: for process-wide state and callbacks that may
// outlive it. lock() gives the application while it still exists.
class WeakApp {
 public:
  WeakApp() = default;
  explicit WeakApp(const App& app) : core_(app.core()) {}
  std::optional<App> lock() const {
    if (auto core = core_.lock()) return App(std::move(core));
    return std::nullopt;
  }
  bool expired() const { return core_.expired(); }

 private:
  std::weak_ptr<detail::AppCore> core_;
};

}  // namespace quarn::fw
