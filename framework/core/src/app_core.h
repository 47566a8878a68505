#pragma once
// The shared state behind App, Window, Tray and Channel handles.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "quarn/base/paths.h"
#include "quarn/fw/acl.h"
#include "quarn/fw/app.h"
#include "quarn/fw/backend.h"
#include "commands.h"

namespace quarn::fw::detail {

struct WindowRecord {
  std::string label;
  std::atomic<std::uint64_t> page_load{1};
  std::atomic<bool> alive{true};
};

// The listeners of one event name and target: (listener id, the page's handler id) in id order. Ids
// only grow, so a new listener goes at the end; an emit reads the group as one run of memory, where
// a tree's nodes, scattered among everything else the page's calls allocated, cost a cache miss each.
using ListenerGroup = std::vector<std::pair<EventId, std::uint64_t>>;

// One window's page listeners, for one page load, indexed by event name and target so that an emit
// looks at the listeners it reaches and at no others.
struct PageListeners {
  std::uint64_t page_load = 0;
  // event name -> target (none: every target) -> its listeners
  std::unordered_map<std::string, std::map<std::optional<std::string>, ListenerGroup>> by_event;
  // listener id -> its event name and target; the size is what the window holds against its bound
  std::unordered_map<EventId, std::pair<std::string, std::optional<std::string>>> by_id;
};

// A save dialog asked for and not answered yet. Whoever first claims `answered` (the backend's answer,
// a failed post, or the loop's end) takes `done` and runs it; everyone after that does nothing.
struct PendingDialog {
  std::uint64_t id = 0;
  std::atomic<bool> answered{false};
  SaveDialogCallback done;
};

// Threads: the handler tables (plugins, invoke_handler, setup, window_event_handler,
// run_event_handler) are written by Builder::build and read by dispatch and the BackendHost calls, all
// on the main thread, and shutdown() clears them there too; that single thread is what makes them safe
// without a lock. The tables behind a mutex (states, listeners, menu handlers, windows, trays, pending
// dialogs) may be used from any thread.
struct AppCore final : BackendHost, std::enable_shared_from_this<AppCore> {
  std::string invoke_key;
  AppInfo info;
  std::shared_ptr<Backend> backend;
  std::shared_ptr<const AccessCheck> access_check;
  std::optional<Paths> paths;  // none: the path commands read the environment
  std::vector<Plugin> plugins;
  InvokeHandler invoke_handler;
  SetupHandler setup;
  WindowEventHandler window_event_handler;
  RunEventHandler run_event_handler;
  std::thread::id main_thread;
  TaskRuntime* task_runtime = nullptr;

  std::mutex state_mu;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;

  std::mutex windows_mu;
  std::map<std::string, std::shared_ptr<WindowRecord>> windows;

  std::mutex events_mu;
  EventId next_event_id = 1;
  // Native listeners by event name (then id, so that they run in the order they were added), and the
  // name of each id for unlisten.
  std::unordered_map<std::string, std::map<EventId, std::shared_ptr<EventListener>>> native_listeners;
  std::unordered_map<EventId, std::string> native_listener_names;
  std::map<std::string, PageListeners, std::less<>> page_listeners;  // by window label
  std::atomic<std::uint64_t> listeners_examined{0};                  // by emits, see events.h

  std::mutex trays_mu;
  std::set<std::string> trays;

  std::mutex menu_mu;
  std::vector<std::shared_ptr<MenuEventHandler>> menu_handlers;

  // Images, menus and trays that pages made (commands.h).
  ResourceTable resources;

  std::mutex dialogs_mu;
  std::uint64_t next_dialog_id = 1;
  std::map<std::uint64_t, std::shared_ptr<PendingDialog>> pending_dialogs;
  bool dialogs_closed = false;  // the loop ended: new dialogs fail at once

  // Main thread only: the termination handler and whether a quit request waits for its answer.
  TerminationHandler termination_handler;
  bool termination_held = false;

  std::mutex life_mu;
  bool setup_done = false;
  std::optional<std::string> setup_error;
  std::atomic<bool> loop_finished{false};

  App app() { return App(shared_from_this()); }
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }
  std::shared_ptr<WindowRecord> window_record(std::string_view label);
  // Ends the process with a message naming `operation` when called off the main thread: a caller
  // breaking the main-thread rule would otherwise race silently with dispatch.
  void require_main_thread(const char* operation) const;

  // Runs `fn` on the main thread and waits; inline when already there.
  Status run_sync(const std::function<void()>& fn);
  template <class R>
  Result<R> on_main(const std::function<Result<R>()>& fn) {
    if (on_main_thread()) return fn();
    std::optional<Result<R>> out;
    QUARN_TRY_STATUS(run_sync([&] { out.emplace(fn()); }));
    return std::move(*out);
  }
  Status on_main_status(const std::function<Status()>& fn) {
    if (on_main_thread()) return fn();
    Status out;
    Status posted = run_sync([&] { out = fn(); });
    if (!posted) return posted;
    return out;
  }

  void deliver_run_event(RunEvent& event);
  Status destroy_window(const std::string& label);
  Status emit_event(Event event);
  void dispatch_event_command(const Invoke& call, std::string_view command);
  // Forgets a window's page listeners (its page reloaded or the window went); frees their slots.
  void drop_page_listeners(const std::string& label);

  // Registers a save dialog; null when the loop has ended (`done` has then been answered with an error).
  std::shared_ptr<PendingDialog> open_dialog(SaveDialogCallback done);
  // Answers `dialog` unless it was answered already; the answer runs on the calling thread.
  static void answer_dialog(const std::weak_ptr<AppCore>& core, const std::shared_ptr<PendingDialog>& dialog,
                            SaveDialogResult result);
  // Answers every pending dialog "cancelled" and refuses new ones: after the loop no backend answer
  // can come, and a worker waiting in save_file_dialog_blocking must not wait for ever.
  void close_dialogs();

  // Main thread only (require_main_thread). Answers pending dialogs "cancelled", then drops every
  // handler, plugin, state and listener so that handles captured inside them do not keep the core
  // alive for ever. Dispatch after this answers "command ... not found".
  void shutdown();

  // BackendHost
  void window_event(const std::string& label, WindowEvent event) override;
  void page_loaded(const std::string& label, const std::string& url) override;
  void reopen(bool has_visible_windows) override;
  void menu_event(const std::string& id) override;
  void loop_started() override;
  void loop_ended(int code) override;
};

struct ChannelState {
  std::weak_ptr<AppCore> core;
  std::string label;
  std::uint32_t id = 0;
  std::uint64_t page_load = 0;
  ~ChannelState();
};

}  // namespace quarn::fw::detail
