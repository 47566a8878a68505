/*
 * Connects the application framework to the native push module, in both directions. A page's
 * command enters push_invoke, which looks it up in kCommands: the two listener commands work on
 * the list kept here, the others have their arguments rebuilt as JSON on a task and go through
 * quarn_push_call, whose answer comes back to the caller's responder. The other way, the module
 * calls on_tap, on_quit and on_background, which become window changes and listener events. Those
 * callbacks carry no context, so push_setup stores the application in process-wide weak cells
 * before it starts the module.
 */
#include "quarn/push/plugin.h"

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "quarn/base/no_destructor.h"
#include "quarn/base/utf8.h"
#include "quarn/fw/bridge.h"

namespace quarn::push {
namespace {

constexpr std::string_view kMainWindow = "main";

// ---- process-wide state: the listener list and the two handler cells

struct PluginState {
  std::mutex listeners_mu;
  std::vector<PushListener> listeners;

  // The handler cells hold the application weakly: the process-wide cells must not keep an
  // application alive after the shell has let it go (a cell whose application is gone is refilled).
  std::mutex cells_mu;
  fw::WeakApp tap_app;
  fw::WeakApp background_app;
};

// Never destroyed: callbacks may still arrive from queues while statics go away at exit.
PluginState& state() {
  static NoDestructor<PluginState> s;
  return *s;
}

// Turns the weak cell into a strong handle under the lock; the lock is gone before the caller uses
// the application. Empty when no setup has run or the application is gone.
std::optional<fw::App> tap_app() {
  std::lock_guard lock(state().cells_mu);
  return state().tap_app.lock();
}

std::optional<fw::App> background_app() {
  std::lock_guard lock(state().cells_mu);
  return state().background_app.lock();
}

// ---- the application as the native module sees it. It holds the application weakly: the module
// lives for the process, the application only as long as the shell keeps it.

class FrameworkApplication final : public ApplicationHost {
 public:
  explicit FrameworkApplication(const fw::App& app) : app_(app) {}

  void set_should_terminate(std::function<fw::TerminateReply(bool)> decide) override {
    with_app([decide = std::move(decide)](const fw::App& app) {
      // The framework names the origin of a quit, the module wants a flag: kSystem becomes true,
      // any other origin false.
      app.set_termination_handler(
          [decide](fw::QuitOrigin origin) { return decide(origin == fw::QuitOrigin::kSystem); });
    });
  }
  void reply_to_should_terminate(bool terminate) override {
    if (auto app = app_.lock()) (void)app->reply_to_termination(terminate);
  }
  void terminate() override {
    if (auto app = app_.lock()) (void)app->request_quit(fw::QuitOrigin::kUser);
  }

 private:
  // The handler is the main thread's: set it there.
  void with_app(std::function<void(const fw::App&)> fn) {
    auto app = app_.lock();
    if (!app) return;
    // Off the main thread the work is posted with its own strong copy of the application, so the
    // handler may be set only after this returns; `fn` must own what it uses.
    if (app->is_main_thread()) {
      fn(*app);
    } else {
      (void)app->run_on_main_thread([app = *app, fn = std::move(fn)] { fn(app); });
    }
  }
  fw::WeakApp app_;
};

// ---- commands

Result<Json> no_args(const fw::Invoke&) { return Json::object(); }

Result<Json> schedule_args(const fw::Invoke& call) {
  QUARN_TRY(auto notifications, fw::json_value_arg(call, "notifications"));
  return Json{{"notifications", std::move(notifications)}};
}

Result<Json> cancel_args(const fw::Invoke& call) {
  QUARN_TRY(auto ids, fw::i64_list_arg(call, "ids"));
  return Json{{"ids", Json(ids)}};
}

Result<Json> on_args(const fw::Invoke& call) {
  QUARN_TRY(auto on, fw::bool_arg(call, "on"));
  return Json{{"on", on}};
}

Result<Json> copy_secret_args(const fw::Invoke& call) {
  QUARN_TRY(auto text, fw::string_arg(call, "text"));
  QUARN_TRY(auto seconds, fw::f64_arg(call, "seconds"));
  return Json{{"seconds", Json(seconds)}, {"text", std::move(text)}};
}

// The flag sends a command to the module, and then the last column must be a converter, since
// run_module_command calls it unchecked. With the flag false, push_invoke picks the handler by
// name and treats any name but register_listener as remove_listener, so a third such command needs
// its own branch there.
constexpr auto kCommands = std::to_array<PushCommand>({
    {"register_listener", false, nullptr},
    {"remove_listener", false, nullptr},
    {"register", true, no_args},
    {"unregister", true, no_args},
    {"take_tap", true, no_args},
    {"schedule", true, schedule_args},
    {"cancel", true, cancel_args},
    {"pending", true, no_args},
    {"hold_quit", true, on_args},
    {"quit_ready", true, no_args},
    {"quit_to_background", true, on_args},
    {"copy_secret", true, copy_secret_args},
    {"clear_secret_if_unchanged", true, no_args},
});

void register_listener(const fw::Invoke& call) {
  auto event = fw::string_arg(call, "event");
  if (!event) return (void)call.responder().reject(event.error());
  auto channel = fw::channel_arg(call, "handler");
  if (!channel) return (void)call.responder().reject(channel.error());
  {
    auto guard = lock_listeners();
    // Duplicates are not looked for: a handler registered twice for an event is sent it twice.
    guard.entries().push_back(PushListener{std::move(*event), std::move(*channel)});
  }
  call.responder().answer(Status{});
}

void remove_listener(const fw::Invoke& call) {
  auto event = fw::string_arg(call, "event");
  if (!event) return (void)call.responder().reject(event.error());
  auto id = fw::u32_arg(call, "channelId");
  if (!id) return (void)call.responder().reject(id.error());
  std::vector<PushListener> removed;  // channels released outside the lock
  {
    auto guard = lock_listeners();
    auto& entries = guard.entries();
    for (auto it = entries.begin(); it != entries.end();) {
      // Both must match, as one channel may listen to other events too. Finding none is still
      // answered as success.
      if (it->event == *event && it->channel.id() == *id) {
        removed.push_back(std::move(*it));
        it = entries.erase(it);
      } else {
        ++it;
      }
    }
  }
  call.responder().answer(Status{});
}

void run_module_command(const fw::Invoke& call, const PushCommand& command) {
  auto args = command.module_args(call);
  if (!args) {
    call.responder().reject(args.error());
    return;
  }
  // The closure holds a copy of the call, because the answer may come from another queue after
  // this function has returned.
  fw::bridge_call_then(quarn_push_call, command.name, *args,
                       [call](fw::Answer answer) { call.responder().answer(answer); });
}

}  // namespace

fw::CommandTable<PushCommand> push_command_table() { return fw::CommandTable<PushCommand>(kCommands); }

// The list's mutex is not recursive: code that holds a guard must not call emit_plugin_event,
// which takes one itself.
ListenersGuard lock_listeners() { return ListenersGuard(state().listeners_mu, state().listeners); }

void emit_plugin_event(std::string_view event, const Json& payload) {
  auto guard = lock_listeners();
  for (const auto& listener : guard.entries()) {
    if (listener.event != event) continue;
    // Sending only posts to the main loop, so no delivery reaches back into this list.
    (void)fw::send_json_to_channel(listener.channel, payload);
  }
}

// Undoes go_to_background: the regular activation policy comes back before the window is shown.
// The event goes out even when there is no main window.
void handle_tap(const fw::App& app, const std::string& path) {
  (void)app.set_activation_policy(fw::ActivationPolicy::kRegular);
  if (auto window = app.window_by_label(kMainWindow)) {
    (void)window->show();
    (void)window->unminimize();
    (void)window->set_focus();
  }
  emit_plugin_event("tap", Json{{"path", path}});
}

void go_to_background(const fw::App& app) {
  if (auto window = app.window_by_label(kMainWindow)) (void)window->hide();
  (void)app.set_activation_policy(fw::ActivationPolicy::kAccessory);
}

// The module's pointer is good only during the call, so the text is copied first; null becomes an
// empty path. Exceptions are reported here and do not run on into the module.
void on_tap(const char* path) {
  std::string text = utf8_lossy(path ? std::string_view(path) : std::string_view());
  auto app = tap_app();
  if (!app) return;
  try {
    handle_tap(*app, text);
  } catch (...) {
    fw::report_task_failure("push tap handler: " + current_exception_text());
  }
}

// Needs no application, only the listeners. A page that hears the event can answer with
// quit_ready; without that the module's hold ends by its timer.
void on_quit() {
  try {
    emit_plugin_event("quit", Json(nullptr));
  } catch (...) {
    fw::report_task_failure("push quit event: " + current_exception_text());
  }
}

void on_background() {
  auto app = background_app();
  if (!app) return;
  try {
    go_to_background(*app);
  } catch (...) {
    fw::report_task_failure("push background handler: " + current_exception_text());
  }
}

Status push_setup(const fw::App& app, const std::shared_ptr<PushModule>& module) {
  {
    std::lock_guard lock(state().cells_mu);
    // A cell is filled only when its application is gone, so a second setup beside a live
    // application leaves the callbacks with the first one.
    if (state().background_app.expired()) state().background_app = fw::WeakApp(app);
    if (state().tap_app.expired()) state().tap_app = fw::WeakApp(app);
  }
  if (!module) return {};
  module->attach_application(std::make_shared<FrameworkApplication>(app));
  try {
    module->start(on_tap, on_quit, on_background);
  } catch (...) {
    // As the flat start entry does: a failed start leaves the plug-in without clicks, not the app.
    fw::report_task_failure("quarn_push_start: " + current_exception_text());
  }
  return {};
}

bool push_invoke(const fw::Invoke& call, std::string_view command) {
  const PushCommand* entry = push_command_table().find(command);
  if (entry == nullptr) return false;
  if (!entry->module) {
    if (entry->name == "register_listener") {
      register_listener(call);
    } else {
      remove_listener(call);
    }
    return true;
  }
  // A refused spawn would leave the caller waiting, so it is rejected here; the result true still
  // says that the command was recognised.
  if (!call.app().spawn([call, entry] { run_module_command(call, *entry); })) {
    call.responder().reject("the task runtime is shut down: " + std::string(command) + " was not run");
  }
  return true;
}

fw::Plugin push_plugin(std::shared_ptr<PushModule> module) {
  return fw::Plugin{std::string(kPluginName),
                    [module = std::move(module)](const fw::App& app) { return push_setup(app, module); }, push_invoke};
}

void reset_push_plugin_state_for_tests() {
  // Swapped out under the lock and destroyed at the very end, so channels are released with
  // neither mutex held.
  std::vector<PushListener> listeners;
  {
    std::lock_guard lock(state().listeners_mu);
    listeners.swap(state().listeners);
  }
  std::lock_guard lock(state().cells_mu);
  state().tap_app = fw::WeakApp();
  state().background_app = fw::WeakApp();
}

}  // namespace quarn::push
