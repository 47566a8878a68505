/*
 * Runs an application over a backend event loop: App is a thin handle, and AppCore behind it holds
 * the handlers, windows, listeners and dialogs. Page requests enter through dispatch, which checks
 * key and access before routing the command; backend reports enter through the AppCore callbacks
 * and reach the app's handlers. Calls that need the main thread are posted to the backend and fail
 * if it refuses the post. run queues setup, blocks in the loop and then reports the exit, while
 * shutdown releases what the handlers captured.
 */
#include "quarn/fw/app.h"

#include <cstdio>
#include <cstdlib>
#include <future>

#include "app_core.h"

namespace quarn::fw {

std::string command_not_found_text(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

namespace detail {

void AppCore::require_main_thread(const char* operation) const {
  if (on_main_thread()) return;
  std::fprintf(stderr, "quarn::fw: %s must be called on the main thread\n", operation);
  std::abort();
}

// Returns a shared owner, so the record stays valid after the lock is released even if the window
// is destroyed meanwhile. Null for an unknown label.
std::shared_ptr<WindowRecord> AppCore::window_record(std::string_view label) {
  std::lock_guard lock(windows_mu);
  auto it = windows.find(std::string(label));
  return it == windows.end() ? nullptr : it->second;
}

Status AppCore::run_sync(const std::function<void()>& fn) {
  // Posting and waiting here would deadlock, since the main thread is the one that runs posted
  // tasks. An exception from fn reaches the caller directly on this path; off the main thread it
  // becomes a failed Status.
  if (on_main_thread()) {
    fn();
    return {};
  }
  // The promise lives in the posted task: a task dropped unrun breaks it, so the caller never hangs.
  auto promise = std::make_shared<std::promise<void>>();
  auto future = promise->get_future();
  // Capturing fn by reference works because, once the task is posted, this call waits until it has
  // run or been dropped.
  bool posted = backend->post_impl([done = std::move(promise), &fn] {
    try {
      fn();
      done->set_value();
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  if (!posted) return fail("the event loop has ended");
  try {
    future.get();
  } catch (const std::future_error&) {
    return fail("the event loop has ended");
  } catch (...) {
    return fail(quarn::current_exception_text());
  }
  return {};
}

// The event is passed by reference so that a handler can change it: exit reads exit_prevented
// after this returns. Without a handler the event stays as it was.
void AppCore::deliver_run_event(RunEvent& event) {
  if (!run_event_handler) return;
  try {
    run_event_handler(app(), event);
  } catch (...) {
    // Handlers run inside the loop; their failures stay there.
  }
}

Status AppCore::destroy_window(const std::string& label) {
  auto record = window_record(label);
  if (!record || !record->alive.load()) return fail("window " + label + " not found");
  // The backend goes first: if it refuses, the record and listeners stay untouched. If it reports
  // kDestroyed itself during this call, the record is already gone and the window_event below
  // returns early, so handlers hear of it once.
  Status destroyed = backend->destroy_window_impl(label);
  if (!destroyed) return destroyed;
  window_event(label, WindowEvent{WindowEvent::Kind::kDestroyed});
  return {};
}

// Cleanup comes before the handlers, so a handler told of kDestroyed no longer finds the window
// through window_by_label. An event for a label without a record is dropped, which also absorbs a
// repeated kDestroyed.
void AppCore::window_event(const std::string& label, WindowEvent event) {
  auto record = window_record(label);
  if (!record) return;
  Window window(shared_from_this(), label);
  if (event.kind == WindowEvent::Kind::kDestroyed) {
    record->alive = false;
    {
      std::lock_guard lock(windows_mu);
      auto it = windows.find(label);
      // Compares the record and not just the label: another window may have been registered under
      // the same label since the lookup above, and it must stay.
      if (it != windows.end() && it->second == record) windows.erase(it);
    }
    drop_page_listeners(label);
    resources.drop_owner(label);
  }
  if (window_event_handler) {
    try {
      window_event_handler(window, event);
    } catch (...) {
    }
  }
  RunEvent run_event;
  run_event.kind = RunEvent::Kind::kWindowEvent;
  run_event.window_label = label;
  // The run event handler gets this same object, so a prevention it sets is seen by the close
  // check below. The pointer is valid only during delivery.
  run_event.window_event = &event;
  deliver_run_event(run_event);
  if (event.kind == WindowEvent::Kind::kCloseRequested && !event.close_prevented()) {
    (void)destroy_window(label);
  }
}

void AppCore::page_loaded(const std::string& label, const std::string&) {
  auto record = window_record(label);
  if (!record) return;
  // The count starts at 1, so the first reported load makes it 2. dispatch stamps each call with
  // the current count.
  record->page_load.fetch_add(1);
  drop_page_listeners(label);
  resources.drop_app_listeners(label);
}

void AppCore::reopen(bool has_visible_windows) {
  RunEvent event;
  event.kind = RunEvent::Kind::kReopen;
  event.has_visible_windows = has_visible_windows;
  deliver_run_event(event);
}

void AppCore::menu_event(const std::string& id) {
  // A page's item is the page's business only.
  if (page_menu_event(*this, id)) return;
  std::vector<std::shared_ptr<MenuEventHandler>> handlers;
  {
    std::lock_guard lock(menu_mu);
    // Copied so that handlers run without menu_mu: one that calls on_menu_event would otherwise
    // deadlock. A handler added during this event first runs for the next one.
    handlers = menu_handlers;
  }
  for (auto& handler : handlers) {
    try {
      (*handler)(app(), id);
    } catch (...) {
    }
  }
  RunEvent event;
  event.kind = RunEvent::Kind::kMenuEvent;
  event.menu_id = id;
  deliver_run_event(event);
}

void AppCore::loop_started() {
  auto self = shared_from_this();
  // Setup is queued and not run here, because App::run calls this before run_impl starts the loop.
  backend->post_impl([self] {
    {
      std::lock_guard lock(self->life_mu);
      // A repeated loop_started queues another task, but that one stops here, so setup runs once
      // and kReady is sent at most once.
      if (self->setup_done) return;
      self->setup_done = true;
    }
    if (self->setup) {
      Status status;
      try {
        status = self->setup(self->app());
      } catch (...) {
        status = fail(quarn::current_exception_text());
      }
      if (!status) {
        {
          std::lock_guard lock(self->life_mu);
          self->setup_error = status.error();
        }
        // A failed setup asks the loop to quit with code 1 and skips kReady; App::setup_error
        // returns the stored text.
        self->backend->quit_impl(1);
        return;
      }
    }
    RunEvent ready;
    ready.kind = RunEvent::Kind::kReady;
    self->deliver_run_event(ready);
  });
}

void AppCore::loop_ended(int code) {
  // exchange returns the previous value, so only the first report passes and kExit is delivered
  // once, even if the backend reports the end before App::run does.
  if (loop_finished.exchange(true)) return;
  close_dialogs();
  RunEvent event;
  event.kind = RunEvent::Kind::kExit;
  event.exit_code = code;
  deliver_run_event(event);
}

std::shared_ptr<PendingDialog> AppCore::open_dialog(SaveDialogCallback done) {
  auto dialog = std::make_shared<PendingDialog>();
  {
    std::lock_guard lock(dialogs_mu);
    // Tested under the lock that close_dialogs holds when it sets the flag, so a dialog is either
    // in the map to be cancelled or refused below; none falls in between.
    if (!dialogs_closed) {
      dialog->id = next_dialog_id++;
      dialog->done = std::move(done);
      pending_dialogs.emplace(dialog->id, dialog);
      return dialog;
    }
  }
  try {
    // Runs after the lock is released, so a callback that asks for another dialog does not
    // deadlock.
    if (done) done(fail("the event loop has ended"));
  } catch (...) {
  }
  return nullptr;
}

void AppCore::answer_dialog(const std::weak_ptr<AppCore>& core, const std::shared_ptr<PendingDialog>& dialog,
                            SaveDialogResult result) {
  if (dialog->answered.exchange(true)) return;
  // The core may be gone while the backend still holds the callback; then only the callback runs.
  // After close_dialogs has swapped the map out, the erase finds nothing.
  if (auto self = core.lock()) {
    std::lock_guard lock(self->dialogs_mu);
    self->pending_dialogs.erase(dialog->id);
  }
  // Only the winner of `answered` touches `done`; moving it out also lets go of what it captured.
  SaveDialogCallback done = std::move(dialog->done);
  dialog->done = nullptr;
  try {
    if (done) done(std::move(result));
  } catch (...) {
    // The callback runs inside the loop or on a worker; its failure stays there.
  }
}

void AppCore::close_dialogs() {
  std::map<std::uint64_t, std::shared_ptr<PendingDialog>> pending;
  {
    std::lock_guard lock(dialogs_mu);
    dialogs_closed = true;
    // Swapped out because answer_dialog takes dialogs_mu itself, and the callbacks may ask for new
    // dialogs. The empty optional passed below means cancelled, as opposed to an error.
    pending.swap(pending_dialogs);
  }
  for (auto& [id, dialog] : pending) {
    answer_dialog(weak_from_this(), dialog, std::optional<std::filesystem::path>());
  }
}

void AppCore::shutdown() {
  require_main_thread("App::shutdown");
  // Comes first, so that the dialog callbacks still find handlers and state in place.
  close_dialogs();
  plugins.clear();
  invoke_handler = nullptr;
  setup = nullptr;
  window_event_handler = nullptr;
  run_event_handler = nullptr;
  termination_handler = nullptr;
  {
    std::lock_guard lock(state_mu);
    states.clear();
  }
  {
    std::lock_guard lock(events_mu);
    // next_event_id is not reset, so an id handed out earlier cannot match a listener added later.
    native_listeners.clear();
    native_listener_names.clear();
    page_listeners.clear();
  }
  {
    std::lock_guard lock(menu_mu);
    menu_handlers.clear();
  }
  resources.clear();
}

}  // namespace detail

// ---------------------------------------------------------------- App

App::App(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}

const std::string& App::invoke_key() const { return core_->invoke_key; }
const AppInfo& App::info() const { return core_->info; }
Backend& App::backend() const { return *core_->backend; }

bool App::manage_erased(std::type_index type, std::shared_ptr<void> value) const {
  std::lock_guard lock(core_->state_mu);
  // emplace leaves an existing entry alone: managing a second value of the same type returns false
  // and the first one stays.
  return core_->states.emplace(type, std::move(value)).second;
}

// Returns a shared owner, so a value in use outlives the clearing of the table in shutdown.
std::shared_ptr<void> App::state_erased(std::type_index type) const {
  std::lock_guard lock(core_->state_mu);
  auto it = core_->states.find(type);
  return it == core_->states.end() ? nullptr : it->second;
}

void App::missing_state(const char* type_name) {
  std::fprintf(stderr, "state not managed: %s\n", type_name);
  std::abort();
}

namespace {

bool same_key(std::string_view a, std::string_view b) {
  // Length is not secret (always 20); the content is compared without an early exit.
  if (a.size() != b.size()) return false;
  // XOR gives 0 only for equal bytes and OR keeps every set bit: 'a' against 'b' is 0x61 ^ 0x62 =
  // 3, and diff then stays nonzero whatever follows.
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

// The order is key, access check, routing; the body and headers are moved into the call only after
// both checks pass. An exception from a handler becomes a rejection and does not reach the caller.
void App::dispatch(IpcRequest request, ResponseSink sink) const {
  Responder responder(request.command, std::move(sink));
  if (!same_key(request.invoke_key, core_->invoke_key)) {
    responder.reject(std::string(kInvalidInvokeKey));
    return;
  }
  // Without an access check every command is refused, with the same text DenyAll gives.
  Status allowed = core_->access_check ? core_->access_check->check(request.command, request.window_label, request.local)
                                       : fail(acl_refusal_text(request.command));
  if (!allowed) {
    responder.reject(allowed.error());
    return;
  }
  Invoke call(core_, request.command, request.window_label, std::move(request.body), std::move(request.headers),
              request.local, responder);
  if (auto record = core_->window_record(call.window_label())) call.set_page_load(record->page_load.load());

  const std::string& command = call.command();
  bool handled = false;
  try {
    if (command.starts_with("plugin:")) {
      // "plugin:" is 7 characters long: for "plugin:event|listen" rest is "event|listen", bar is
      // 5, plugin is "event" and name is "listen". Without a bar the command stays unhandled and
      // is not offered to invoke_handler.
      std::string_view rest = std::string_view(command).substr(7);
      auto bar = rest.find('|');
      if (bar != std::string_view::npos) {
        std::string_view plugin = rest.substr(0, bar);
        std::string_view name = rest.substr(bar + 1);
        if (plugin == "event") {
          core_->dispatch_event_command(call, name);
          handled = true;
        } else if (detail::is_core_family(plugin)) {
          handled = detail::dispatch_core_family(*core_, call, plugin, name);
        } else {
          // Reached only for names that are neither "event" nor a core family, so a plugin
          // registered under one of those gets no calls. The first name match decides: if it has
          // no invoke or returns false, the command is reported as not found.
          for (const auto& p : core_->plugins) {
            if (p.name == plugin) {
              handled = p.invoke && p.invoke(call, name);
              break;
            }
          }
        }
      }
    } else if (core_->invoke_handler) {
      handled = core_->invoke_handler(call);
    }
  } catch (...) {
    responder.reject(quarn::current_exception_text());
    return;
  }
  // handled only says that someone took the command; answering is then left to them.
  if (!handled) responder.reject(command_not_found_text(command));
}

std::optional<Window> App::window_by_label(std::string_view label) const {
  auto record = core_->window_record(label);
  // alive turns false before the record leaves the map, so a window being torn down already counts
  // as absent.
  if (!record || !record->alive.load()) return std::nullopt;
  return Window(core_, std::string(label));
}

std::vector<Window> App::windows() const {
  std::vector<Window> out;
  // The result is a snapshot in label order; a listed window may be destroyed before the caller
  // uses its handle.
  std::lock_guard lock(core_->windows_mu);
  for (auto& [label, record] : core_->windows) {
    if (record->alive.load()) out.emplace_back(core_, label);
  }
  return out;
}

WindowBuilder App::window_builder(std::string label, std::string url) const {
  return WindowBuilder(*this, std::move(label), std::move(url));
}

Status App::emit(std::string_view name, const Json& payload) const {
  // The third field is the target label and the fourth the source; with no label the event is not
  // narrowed to one target.
  return core_->emit_event(Event{std::string(name), to_response_json(payload), std::nullopt, std::nullopt});
}

Status App::emit_text(std::string_view name, std::string payload_json, std::optional<std::string> source) const {
  // The payload is passed on as it is, without the conversion emit does, so the caller must supply
  // JSON text.
  return core_->emit_event(Event{std::string(name), std::move(payload_json), std::nullopt, std::move(source)});
}

Status App::emit_to(std::string_view label, std::string_view name, const Json& payload) const {
  return core_->emit_event(Event{std::string(name), to_response_json(payload), std::string(label), std::nullopt});
}

Status App::emit_to_text(std::string_view label, std::string_view name, std::string payload_json,
                         std::optional<std::string> source) const {
  return core_->emit_event(Event{std::string(name), std::move(payload_json), std::string(label), std::move(source)});
}

EventId App::listen(std::string name, EventListener listener) const {
  auto held = std::make_shared<EventListener>(std::move(listener));
  std::lock_guard lock(core_->events_mu);
  EventId id = core_->next_event_id++;
  core_->native_listeners[name].emplace(id, std::move(held));
  // name is moved only here, after the line above has used it as a key. Both tables must gain the
  // id together, since unlisten goes from id to name to listener.
  core_->native_listener_names.emplace(id, std::move(name));
  return id;
}

void App::unlisten(EventId id) const {
  std::shared_ptr<EventListener> dropped;  // destroyed after the lock is let go
  std::lock_guard lock(core_->events_mu);
  auto named = core_->native_listener_names.find(id);
  // An unknown or already removed id changes nothing.
  if (named == core_->native_listener_names.end()) return;
  auto of_name = core_->native_listeners.find(named->second);
  if (of_name != core_->native_listeners.end()) {
    auto it = of_name->second.find(id);
    if (it != of_name->second.end()) {
      dropped = std::move(it->second);
      of_name->second.erase(it);
    }
    if (of_name->second.empty()) core_->native_listeners.erase(of_name);
  }
  // Erased last, because the group above was looked up through named->second.
  core_->native_listener_names.erase(named);
}

bool App::is_main_thread() const { return core_->on_main_thread(); }

Status App::run_on_main_thread(std::function<void()> task) const {
  auto wrapped = [task = std::move(task)] {
    try {
      task();
    } catch (...) {
      // Nobody waits for this task, so its exception is reported here instead of escaping into the
      // event loop. The Status returned below says only whether the task was queued.
      report_task_failure("main-thread task failed: " + quarn::current_exception_text());
    }
  };
  if (!core_->backend->post_impl(std::move(wrapped))) return fail("the event loop has ended");
  return {};
}

Status App::run_on_main_thread_sync(const std::function<void()>& task) const { return core_->run_sync(task); }

TaskRuntime& App::task_runtime() const {
  return core_->task_runtime ? *core_->task_runtime : TaskRuntime::global();
}
bool App::spawn(TaskFn task) const { return task_runtime().spawn(std::move(task)); }
bool App::spawn_blocking(TaskFn task) const { return task_runtime().spawn_blocking(std::move(task)); }

Result<std::vector<Monitor>> App::available_monitors() const {
  auto core = core_;
  // on_main runs the query inline on the main thread and otherwise posts it and waits, so an error
  // can be the backend's own or come from an ended loop. The next three methods work alike.
  return core->on_main<std::vector<Monitor>>([core] { return core->backend->available_monitors_impl(); });
}

Result<std::optional<Monitor>> App::primary_monitor() const {
  auto core = core_;
  return core->on_main<std::optional<Monitor>>([core] { return core->backend->primary_monitor_impl(); });
}

Status App::set_activation_policy(ActivationPolicy policy) const {
  auto core = core_;
  return core->on_main_status([core, policy] { return core->backend->set_activation_policy_impl(policy); });
}

Result<PhysicalPosition> App::cursor_position() const {
  auto core = core_;
  return core->on_main<PhysicalPosition>([core] { return core->backend->cursor_position_impl(); });
}

std::optional<std::filesystem::path> App::user_folder(UserFolder folder) const {
  // Asks the backend on the calling thread, without the hop to the main thread that the queries
  // above make.
  return core_->backend->user_folder_impl(folder);
}

void App::on_menu_event(MenuEventHandler handler) const {
  std::lock_guard lock(core_->menu_mu);
  core_->menu_handlers.push_back(std::make_shared<MenuEventHandler>(std::move(handler)));
}

void App::save_file_dialog(SaveDialogOptions options, SaveDialogCallback done) const {
  auto core = core_;
  // Registered before it is shown, so that the loop's end answers it even when the show never ran.
  auto dialog = core->open_dialog(std::move(done));
  if (!dialog) return;
  std::weak_ptr<detail::AppCore> weak = core;
  // show holds the core strongly until it has run, while guard below holds it weakly, so a backend
  // that keeps the guard does not keep the core alive.
  auto show = [core, weak, options = std::move(options), dialog] {
    // The dialog may have been answered between posting and running, as when the loop ends;
    // nothing should then appear on screen.
    if (dialog->answered.load()) return;
    // The backend gets a once-guard: a second answer, or one after the loop's end, is ignored.
    auto guard = [weak, dialog](SaveDialogResult result) {
      detail::AppCore::answer_dialog(weak, dialog, std::move(result));
    };
    try {
      core->backend->save_dialog_impl(options, guard);
    } catch (...) {
      // If the backend had already answered before it threw, this is a second answer and is
      // ignored.
      guard(fail(quarn::current_exception_text()));
    }
  };
  if (core->on_main_thread()) {
    show();
    return;
  }
  // A refused post means show will not run, so the error is delivered here, on the calling thread.
  if (!core->backend->post_impl(show)) {
    detail::AppCore::answer_dialog(weak, dialog, fail("the event loop has ended"));
  }
}

SaveDialogResult App::save_file_dialog_blocking(SaveDialogOptions options) const {
  auto promise = std::make_shared<std::promise<SaveDialogResult>>();
  auto future = promise->get_future();
  // Only the callback holds the promise: a dialog dropped unanswered breaks it instead of hanging us.
  save_file_dialog(std::move(options),
                   [promise = std::move(promise)](SaveDialogResult result) { promise->set_value(std::move(result)); });
  // The zero wait only asks whether the callback already ran inside the call above, as when new
  // dialogs are refused or the backend answers at once. Such a result is returned even on the main
  // thread.
  if (is_main_thread() && future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    // The main thread cannot wait for an answer that only the main loop can bring.
    return fail("a save dialog cannot be awaited on the main thread");
  }
  try {
    return future.get();
  } catch (...) {
    return fail("the save dialog gave no answer");
  }
}

Status App::exit(int code) const {
  auto core = core_;
  // Success means only that the request was queued: a kExitRequested handler can still prevent it,
  // and then quit_impl is not called.
  bool posted = core->backend->post_impl([core, code] {
    RunEvent event;
    event.kind = RunEvent::Kind::kExitRequested;
    event.exit_code = code;
    core->deliver_run_event(event);
    if (!event.exit_prevented()) core->backend->quit_impl(code);
  });
  if (!posted) return fail("the event loop has ended");
  return {};
}

Status App::request_quit(QuitOrigin origin) const {
  auto core = core_;
  bool posted = core->backend->post_impl([core, origin] {
    App app = core->app();
    TerminateReply reply = TerminateReply::kNow;
    if (core->termination_handler) {
      // Copied: the handler may replace itself while it runs.
      auto handler = core->termination_handler;
      try {
        reply = handler(origin);
      } catch (...) {
        report_task_failure("termination handler failed: " + quarn::current_exception_text());
        // A handler that throws counts as consent, so its failure does not stop the quit.
        reply = TerminateReply::kNow;
      }
    }
    switch (reply) {
      // Goes through exit, so a kExitRequested handler can still prevent the quit.
      case TerminateReply::kNow:
        (void)app.exit(0);
        break;
      case TerminateReply::kLater:
        // The quit now waits for reply_to_termination, which finishes or abandons it.
        core->termination_held = true;
        break;
      case TerminateReply::kCancel:
        break;
    }
  });
  if (!posted) return fail("the event loop has ended");
  return {};
}

Status App::reply_to_termination(bool terminate) const {
  auto core = core_;
  bool posted = core->backend->post_impl([core, terminate] {
    // Read inside the posted task because the flag belongs to the main thread. A reply with no
    // held request is ignored, and clearing the flag makes a second reply do nothing.
    if (!core->termination_held) return;
    core->termination_held = false;
    if (terminate) (void)core->app().exit(0);
  });
  if (!posted) return fail("the event loop has ended");
  return {};
}

void App::set_termination_handler(TerminationHandler handler) const {
  // request_quit's task reads the handler on the main thread without a lock, so it must be written
  // there too.
  core_->require_main_thread("App::set_termination_handler");
  core_->termination_handler = std::move(handler);
}

int App::run(RunEventHandler on_event) const {
  if (on_event) {
    auto previous = core_->run_event_handler;
    // Wraps the earlier handler instead of replacing it: previous runs first and on_event sees its
    // changes to the event. If previous throws, on_event misses that event, since
    // deliver_run_event catches outside both.
    core_->run_event_handler = [previous, on_event](const App& app, RunEvent& event) {
      if (previous) previous(app, event);
      on_event(app, event);
    };
  }
  core_->loop_started();
  int code = core_->backend->run_impl();
  core_->loop_ended(code);
  return code;
}

void App::shutdown() const {
  core_->require_main_thread("App::shutdown");
  core_->shutdown();
}

std::optional<std::string> App::setup_error() const {
  // The setup task writes this on the main thread while a caller may read it from another. It
  // stays empty unless setup failed.
  std::lock_guard lock(core_->life_mu);
  return core_->setup_error;
}

}  // namespace quarn::fw
