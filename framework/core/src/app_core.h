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

#include "quarn/fw/acl.h"
#include "quarn/fw/app.h"
#include "quarn/fw/backend.h"

namespace quarn::fw::detail {

struct WindowRecord {
  std::string label;
  std::atomic<std::uint64_t> page_load{1};
  std::atomic<bool> alive{true};
};

struct PageListener {
  std::string label;
  std::uint64_t page_load = 0;
  std::string event;
  std::optional<std::string> target;
  std::uint64_t handler = 0;
};

struct AppCore final : BackendHost, std::enable_shared_from_this<AppCore> {
  std::string invoke_key;
  AppInfo info;
  std::shared_ptr<Backend> backend;
  std::shared_ptr<const AccessCheck> access_check;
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
  std::map<EventId, std::pair<std::string, std::shared_ptr<EventListener>>> native_listeners;
  std::map<EventId, PageListener> page_listeners;

  std::mutex trays_mu;
  std::set<std::string> trays;

  std::mutex menu_mu;
  std::vector<std::shared_ptr<MenuEventHandler>> menu_handlers;

  std::mutex life_mu;
  bool setup_done = false;
  std::optional<std::string> setup_error;
  std::atomic<bool> loop_finished{false};

  App app() { return App(shared_from_this()); }
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }
  std::shared_ptr<WindowRecord> window_record(std::string_view label);

  // Runs `fn` on the main thread and waits; inline when already there.
  Status run_sync(const std::function<void()>& fn);
  template <class R>
  Result<R> on_main(const std::function<Result<R>()>& fn) {
    if (on_main_thread()) return fn();
    std::optional<Result<R>> out;
    Status posted = run_sync([&] { out.emplace(fn()); });
    if (!posted) return std::move(posted).take_error();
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

  // Drops every handler, state and listener so that handles captured inside them do not keep the
  // core alive forever.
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

// Text of the current exception, for handlers that throw.
std::string current_exception_text();

}  // namespace quarn::fw::detail
