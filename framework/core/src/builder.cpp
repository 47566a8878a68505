/*
 * Collects an application's settings through chained calls and turns them into an App. The setters
 * only record what they are given and return the builder; a duplicate managed state is noted as an
 * error and surfaces later. build() stops on such an error or on a bad plug-in name, then copies
 * the settings into a shared AppCore, attaches the backend and runs the plug-ins' setup functions
 * in the order they were added.
 */
#include "quarn/fw/builder.h"

#include <array>
#include <set>

#include "app_core.h"
#include "quarn/base/crypto.h"
#include "quarn/base/z85.h"

namespace quarn::fw {

// Z85 turns each 4 bytes into 5 characters, so the 16 random bytes give a 20-character key. The
// raw bytes are wiped once they are encoded.
std::string draw_invoke_key() {
  std::array<std::uint8_t, 16> bytes{};
  fill_random(bytes);  // libsodium's entropy source; it aborts rather than return weak bytes
  auto key = z85_encode(bytes);
  secure_wipe(bytes.data(), bytes.size());
  return *key;  // 16 is a multiple of 4
}

Builder::Builder() : invoke_key_(draw_invoke_key()) {}

Builder& Builder::info(AppInfo info) {
  info_ = std::move(info);
  return *this;
}
Builder& Builder::plugin(Plugin plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}
// The first value of a type wins. A second one is dropped and leaves an error text, since a
// chained call cannot return a failure; build() then refuses to go on and reports the first text
// recorded.
Builder& Builder::manage_erased(std::type_index type, std::shared_ptr<void> value, const char* name) {
  for (const auto& [t, v] : states_) {
    if (t == type) {
      errors_.push_back(std::string("state already managed: ") + name);
      return *this;
    }
  }
  states_.emplace_back(type, std::move(value));
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
  invoke_handler_ = std::move(handler);
  return *this;
}
Builder& Builder::setup(SetupHandler setup) {
  setup_ = std::move(setup);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHandler handler) {
  window_event_handler_ = std::move(handler);
  return *this;
}
Builder& Builder::on_run_event(RunEventHandler handler) {
  run_event_handler_ = std::move(handler);
  return *this;
}
Builder& Builder::on_menu_event(MenuEventHandler handler) {
  menu_event_handler_ = std::move(handler);
  return *this;
}
Builder& Builder::task_runtime(TaskRuntime& runtime) {
  task_runtime_ = &runtime;
  return *this;
}
Builder& Builder::access_check(std::shared_ptr<const AccessCheck> check) {
  access_check_ = std::move(check);
  return *this;
}

Builder& Builder::paths(Paths paths) {
  paths_ = std::move(paths);
  return *this;
}

Result<App> Builder::build(std::shared_ptr<Backend> backend) {
  if (!backend) return fail("no backend");
  if (!errors_.empty()) return fail(errors_.front());
  std::set<std::string> names;
  for (const auto& p : plugins_) {
    // The bar separates family from command in "plugin:<family>|<name>", so a name such as `a|b`
    // would be ambiguous there.
    if (p.name.empty() || p.name.find('|') != std::string::npos) return fail("invalid plugin name `" + p.name + "`");
    // The core serves these families itself.
    if (detail::is_core_family(p.name)) return fail("plugin `" + p.name + "` registered twice");
    if (!names.insert(p.name).second) return fail("plugin `" + p.name + "` registered twice");
  }

  auto core = std::make_shared<detail::AppCore>();
  core->invoke_key = invoke_key_;
  core->info = info_;
  core->backend = std::move(backend);
  // A builder given no access check falls back to deny_all(), so the core does not start with an
  // empty pointer here.
  core->access_check = access_check_ ? access_check_ : deny_all();
  core->plugins = plugins_;
  core->invoke_handler = invoke_handler_;
  core->setup = setup_;
  core->window_event_handler = window_event_handler_;
  core->run_event_handler = run_event_handler_;
  // The thread that calls build() is recorded as the main thread.
  core->main_thread = std::this_thread::get_id();
  core->task_runtime = task_runtime_;
  core->paths = paths_;
  for (auto& [type, value] : states_) core->states.emplace(type, value);
  if (menu_event_handler_) core->menu_handlers.push_back(std::make_shared<MenuEventHandler>(menu_event_handler_));

  // The backend is attached before any plug-in's setup runs, because setup receives an App over
  // this same core. A setup that fails or throws shuts the core down and ends the build, and the
  // plug-ins after it are not set up.
  core->backend->attach_impl(*core);
  App app(core);
  for (const auto& p : core->plugins) {
    if (!p.setup) continue;
    Status status;
    try {
      status = p.setup(app);
    } catch (...) {
      status = fail(quarn::current_exception_text());
    }
    if (!status) {
      core->shutdown();
      return fail("plugin `" + p.name + "` failed to set up: " + status.error());
    }
  }
  return app;
}

}  // namespace quarn::fw
