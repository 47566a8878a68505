#pragma once
// The "quarn-push" plug-in: the pages' door to push registration, local notifications and their
// clicks, the quit hold and the self-clearing clipboard. Listener commands run at once on the main
// thread; every other command runs as a task that carries it to the native module (quarn_push_call)
// and answers the page with the module's answer, re-written compactly with keys in ascending order.
//
// The events "tap" {path} and "quit" null reach the pages only through the page channels registered
// with register_listener; the process keeps one list of them.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/base/json.h"
#include "quarn/base/result.h"
#include "quarn/fw/app.h"
#include "quarn/fw/channel.h"
#include "quarn/fw/command_table.h"
#include "quarn/fw/invoke.h"
#include "quarn/push/push_module.h"

namespace quarn::push {

inline constexpr std::string_view kPluginName = "quarn-push";

// Fills the tap and background handler cells (a cell already set keeps its application while that
// application lives), attaches the application to the module and starts it with on_tap, on_quit and
// on_background. Without a module there is nothing to attach or start. Never fails.
Status push_setup(const fw::App& app, const std::shared_ptr<PushModule>& module);

// True when `command` is one of the plug-in's; the call is then answered, now (listener commands) or
// by a task. False leaves the call to the framework.
bool push_invoke(const fw::Invoke& call, std::string_view command);

// The plug-in on the module main built. Its commands still reach the module through the flat entry
// quarn_push_call, so that slot must hold the same module.
fw::Plugin push_plugin(std::shared_ptr<PushModule> module);

// One row of the command table: module commands read their arguments into the module JSON.
struct PushCommand {
  std::string_view name;
  bool module;  // false: a listener command, run in the handler
  // Reads the call's arguments in table order into the module's JSON object; the invalid-argument
  // error when one is missing or of the wrong kind.
  Result<Json> (*module_args)(const fw::Invoke& call);
};
fw::CommandTable<PushCommand> push_command_table();

// ---- listeners and events

struct PushListener {
  std::string event;
  fw::Channel channel;
};

// The process-wide list, reached only under its lock: the guard holds the lock while it lives. The
// list outlives the application: the native module calls back from its queues until the process ends.
class ListenersGuard {
 public:
  ListenersGuard(std::mutex& mu, std::vector<PushListener>& list) : lock_(mu), list_(&list) {}
  std::vector<PushListener>& entries() { return *list_; }

 private:
  std::unique_lock<std::mutex> lock_;
  std::vector<PushListener>* list_;
};
ListenersGuard lock_listeners();

// Writes a copy of the payload into every channel registered for `event`, in registration order;
// failed deliveries are dropped and their entries stay.
void emit_plugin_event(std::string_view event, const Json& payload);

// The handlers behind on_tap and on_background.
void handle_tap(const fw::App& app, const std::string& path);
void go_to_background(const fw::App& app);

// The callbacks handed to quarn_push_start; the module calls them on the main thread. on_tap reads
// the path as UTF-8 (invalid sequences become U+FFFD); a callback before setup does nothing.
void on_tap(const char* path);
void on_quit();
void on_background();

// Empties the listener list and the handler cells (tests: one process runs many applications).
void reset_push_plugin_state_for_tests();

}  // namespace quarn::push

