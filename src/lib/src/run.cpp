#include "quarn/shell/run.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "quarn/autofill/server.h"
#include "quarn/base/home.h"
#include "quarn/frontend/table.h"
#include "quarn/fw/plugins/deep_link.h"
#include "quarn/fw/plugins/dialog.h"
#include "quarn/fw/plugins/notification.h"
#include "quarn/fw/plugins/opener.h"
#include "quarn/fw/plugins/process.h"
#include "quarn/fw/plugins/settings.h"
#include "quarn/fw/plugins/updater.h"
#include "quarn/manifest/access_check.h"
#include "quarn/offline/plugin.h"
#include "quarn/push/plugin.h"
#include "quarn/shell/commands.h"
#include "quarn/shell/setup.h"
#include "quarn/shell/states.h"
#include "quarn/vault/plugin.h"
#include "quarn/shell/window_events.h"
#include "quarn/widget/plugin.h"

namespace quarn::shell {
namespace {

[[noreturn]] void fatal(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(nullptr);
  // Like a panic: no static destructors under threads that still run.
  std::_Exit(101);
}

// The plugins, in the order their setups run. The framework's plugins read their settings from the
// configuration, which is built later: `settings` is filled before the application is built.
void register_plugins(fw::Builder& builder, const ShellEnvironment& env, const fw::plugins::SharedSettings& settings,
                      std::vector<std::string> arguments) {
  builder.plugin(fw::plugins::notification_plugin(env.services.notifications));
  builder.plugin(push::push_plugin(env.push_module));
  builder.plugin(vault::vault_plugin(env.paths));
  builder.plugin(offline::offline_plugin(env.paths));
  builder.plugin(widget::widget_plugin());
  builder.plugin(fw::plugins::deep_link_plugin(settings, std::move(arguments)));
  builder.plugin(fw::plugins::opener_plugin(env.services.launch_services, settings));
  builder.plugin(fw::plugins::updater_plugin([settings] { return settings->updater; }));
  builder.plugin(fw::plugins::process_plugin());
  builder.plugin(fw::plugins::dialog_plugin());
}

struct ContextJob {
  const ShellEnvironment* env = nullptr;
  std::unique_ptr<manifest::FrontEndAssets> assets;
  std::optional<Result<manifest::AppContext>> result;
};

void* build_context_on_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  pthread_setname_np(pthread_self(), kContextThreadName);
  try {
    job->result.emplace(job->env->build_context(std::move(job->assets)));
  } catch (...) {
    job->result.emplace(fail(current_exception_text()));
  }
  return nullptr;
}

// The context is built on a thread with a large stack: its tables are deep.
std::shared_ptr<const manifest::AppContext> build_context(const ShellEnvironment& env) {
  ContextJob job;
  job.env = &env;
  job.assets = env.front_end ? env.front_end() : nullptr;

  pthread_attr_t attr;
  pthread_t thread;
  bool started = pthread_attr_init(&attr) == 0;
  if (started) {
    started = pthread_attr_setstacksize(&attr, kContextThreadStack) == 0 &&
              pthread_create(&thread, &attr, build_context_on_thread, &job) == 0;
    pthread_attr_destroy(&attr);
  }
  if (!started) fatal("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);

  if (!job.result || !job.result->ok()) {
    fatal("the generated context failed during creation: " +
          (job.result ? job.result->error() : std::string("no context")));
  }
  return std::make_shared<const manifest::AppContext>(std::move(*job.result).value());
}

}  // namespace

ShellEnvironment default_environment(const Paths& paths) {
  ShellEnvironment env;
  env.paths = paths;
  env.front_end = frontend::embedded_front_end;
  env.build_context = manifest::build_app_context;
  env.arguments = process_arguments;
  env.screen_lock_cell = &process_screen_lock_cell();
  env.autofill_socket = [app_data = paths.app_data]() -> std::optional<std::filesystem::path> {
    if (!app_data) return std::nullopt;
    return autofill_socket_path_in(*app_data);
  };
  env.restart = fw::plugins::relaunch_self;
  return env;
}

int run_application(ShellEnvironment env) {
  if (!env.build_context) env.build_context = manifest::build_app_context;
  if (!env.arguments) env.arguments = process_arguments;
  if (!env.screen_lock_cell) env.screen_lock_cell = &process_screen_lock_cell();
  if (!env.build_app) fatal("error while starting the app: no backend");

  // The builder draws this run's invoke key. Plugins, managed states, the command table, the setup
  // step and the window-event handler go in, in that order; the environment outlives the loop. The
  // context is built on a thread of its own, then the application, whose plugin setups run here on
  // the main thread.
  fw::Builder builder;
  auto plugin_settings = std::make_shared<fw::plugins::PluginSettings>();
  const std::vector<std::string> arguments = env.arguments();
  register_plugins(builder, env, plugin_settings, arguments);
  register_shell_states(builder, env);
  // The framework's path commands resolve under the same folders as the rest of the program.
  builder.paths(env.paths);
  builder.invoke_handler(app_command_table());
  builder.setup([&env](const fw::App& app) { return setup(app, env); });
  builder.on_window_event(handle_window_event);

  auto context = build_context(env);
  builder.info(fw::AppInfo{context->product_name(), context->identifier(), context->config.version});
  auto access_check = manifest::make_access_check(*context);
  // Verified updates are staged in the app data folder; without a home they cannot be staged.
  const auto& data_dir = env.paths.app_data;
  const auto update_dir = data_dir ? *data_dir / fw::plugins::kUpdatesFolderName : std::filesystem::path();
  *plugin_settings = fw::plugins::settings_from_context(*context, access_check, update_dir);
  builder.access_check(access_check);

  auto built = env.build_app(builder, context);
  if (!built) fatal("error while starting the app: " + built.error());
  fw::App app = built->app;
  // From here the dispatcher's main queue runs on this loop.
  if (env.main_loop_port) env.main_loop_port->attach(app);

  // The loop's first event runs setup. A termination signal is the session ending: a system quit,
  // which the quit hold may delay but never turns into a hide, and which exits through Exit, so the
  // exports are still closed.
  std::unique_ptr<TerminationWatcher> watcher;
  if (env.exit_on_termination_signals) {
    auto started = TerminationWatcher::start(
        {[app] { (void)app.request_quit(fw::QuitOrigin::kSystem); }, env.termination_grace, nullptr});
    if (started) {
      watcher = std::move(started).value();
    } else {
      // The application still runs; only a signal would end it without the exit path.
      std::fprintf(stderr, "termination signals are not watched: %s\n", started.error().c_str());
    }
  }
  int code = app.run(on_run_event);
  watcher.reset();
  if (auto error = app.setup_error()) fatal("Failed to setup app: " + *error);
  // A page asked for a restart: the exit path has run (exports closed); start again in place.
  if (fw::plugins::restart_requested(app) && env.restart) {
    app.shutdown();
    std::fflush(nullptr);
    // Returns only when the new start could not be made; the loop has ended all the same.
    Status restarted = env.restart(arguments);
    if (!restarted) std::fprintf(stderr, "%s\n", restarted.error().c_str());
    return code;
  }
  // Handlers hold App copies; let them go so the application can be freed.
  app.shutdown();
  return code;
}

void on_run_event(const fw::App& app, fw::RunEvent& event) {
  switch (event.kind) {
    case fw::RunEvent::Kind::kExit:
      close_all_exports(app.state<Exports>());
      break;
    case fw::RunEvent::Kind::kReopen:
      show_main_window(app);
      break;
    default:
      break;
  }
}

void set_dock_presence(const fw::App& app, bool visible) {
  auto apply = [app, visible] {
    (void)app.set_activation_policy(visible ? fw::ActivationPolicy::kRegular : fw::ActivationPolicy::kAccessory);
  };
  if (app.is_main_thread()) {
    apply();
  } else {
    (void)app.run_on_main_thread(apply);
  }
}

void show_main_window(const fw::App& app) {
  auto apply = [app] {
    set_dock_presence(app, true);
    auto window = app.window_by_label(kMainWindowLabel);
    if (!window) return;
    (void)window->show();
    (void)window->unminimize();
    (void)window->set_focus();
  };
  if (app.is_main_thread()) {
    apply();
  } else {
    (void)app.run_on_main_thread(apply);
  }
}

}  // namespace quarn::shell
