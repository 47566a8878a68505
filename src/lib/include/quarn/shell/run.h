#pragma once
// Start-up of the desktop application: assembling the builder, the application context on its own
// thread, building the application and running its loop; and the small operations other parts of
// the shell call (showing the main window, dock presence).
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarn/base/paths.h"
#include "quarn/base/result.h"
#include "quarn/fw/app.h"
#include "quarn/fw/backend.h"
#include "quarn/fw/builder.h"
#include "quarn/fw/main_loop_port.h"
#include "quarn/manifest/app_context.h"
#include "quarn/platform/services.h"
#include "quarn/shell/termination.h"

namespace quarn::push {
class PushModule;
}

namespace quarn::shell {

class ScreenLockCell;

struct BuiltApp {
  fw::App app;
  std::shared_ptr<fw::Backend> backend;
};

// What `run` starts from. The program gives the real pieces; tests give the headless backend, fakes
// and failing factories.
struct ShellEnvironment {
  // Builds the application from the builder on the calling (main) thread, on the backend of choice.
  std::function<Result<BuiltApp>(fw::Builder& builder, std::shared_ptr<const manifest::AppContext> context)> build_app;
  // The embedded front end handed to the context.
  std::function<std::unique_ptr<manifest::FrontEndAssets>()> front_end;
  // Runs on the context thread.
  std::function<Result<manifest::AppContext>(std::unique_ptr<manifest::FrontEndAssets>)> build_context;
  // The process arguments, program path first; read afresh on each use.
  std::function<std::vector<std::string>()> arguments;
  // The program's folders, found once by main (tests: a temporary home); the shell manages them as
  // a state, so commands and handlers read them from the application, never from HOME.
  Paths paths;
  // The platform facilities main chose (tests: fakes). Screen locks come from services.screen_lock
  // (none: no observer is added).
  platform::Services services;
  // The push module main built (also in the slot of its flat entries), handed to the push plug-in;
  // none: the plug-in has nothing to start.
  std::shared_ptr<push::PushModule> push_module;
  // The port of services.dispatcher's main queue: attached to the application once it is built, so
  // that main-queue items run on the application's loop.
  std::shared_ptr<fw::MainLoopPort> main_loop_port;
  // SIGTERM and SIGINT ask for the normal exit while the loop runs (see termination.h); the program
  // sets this, tests that raise signals too.
  bool exit_on_termination_signals = false;
  std::chrono::milliseconds termination_grace = kTerminationGrace;
  // The once-written cell of the screen-lock observer; the process's own unless a test gives one.
  ScreenLockCell* screen_lock_cell = nullptr;
  // Starts the browser host manifest writer on a thread of its own (the program's: on the process
  // object, which joins it at the stop); none: no manifests are written.
  std::function<bool()> start_manifest_writer;
  // Where the autofill server listens; none: the shell runs without it. The program's is the socket
  // in paths.app_data, where the host relay connects (it finds the same path from HOME itself).
  std::function<std::optional<std::filesystem::path>()> autofill_socket;
  // How long a forwarded autofill request waits for the vault page's answer.
  std::chrono::milliseconds autofill_reply_timeout = std::chrono::seconds(120);
  // Starts the program again with these arguments once a page asked for a restart and the loop has
  // ended; returns only on failure. None: the loop's end is the end.
  std::function<Status(const std::vector<std::string>& arguments)> restart;
};

// The program's environment with `build_app`, the services, the main-loop port and the manifest
// writer still to fill (main chooses them): the given folders and the autofill socket in them, the
// embedded front end, the manifest's context, /proc/self/cmdline and the process's screen-lock cell.
ShellEnvironment default_environment(const Paths& paths);

// Runs the application and returns the loop's exit code. A failure that makes the start impossible
// writes its text to standard error and ends the process with status 101 (it does not return):
//   "unable to create thread with 8MiB stack"
//   "the generated context failed during creation: {error}"
//   "error while starting the app: {error}"
//   "Failed to setup app: {error}"
int run_application(ShellEnvironment env);

// The run-event handler: Exit closes every open export; Reopen shows the main window.
void on_run_event(const fw::App& app, fw::RunEvent& event);

// Dock icon back, then the window "main" shown, unminimised and focused (each error ignored, none
// stops the next). From another thread the request is posted to the loop, in order.
void show_main_window(const fw::App& app);

// Regular activation policy for true, accessory for false; errors ignored. Posted when called off
// the main thread.
void set_dock_presence(const fw::App& app, bool visible);

// The thread name of the context's creation (at most 15 characters on Linux).
inline constexpr const char* kContextThreadName = "app-context";
inline constexpr std::size_t kContextThreadStack = 8u * 1024 * 1024;

}  // namespace quarn::shell
