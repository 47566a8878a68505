#pragma once
// Assembles an application: plugins in order, managed states, handlers, access check, then build().
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "quarn/base/paths.h"
#include "quarn/base/result.h"
#include "quarn/fw/acl.h"
#include "quarn/fw/app.h"

namespace quarn::fw {

class Builder {
 public:
  // Draws the invoke key: 16 random bytes written as 20 characters of Z85.
  Builder();

  const std::string& invoke_key() const { return invoke_key_; }

  Builder& info(AppInfo info);
  Builder& plugin(Plugin plugin);
  // Registering one type twice makes build() fail.
  template <class T>
  Builder& manage(T value) {
    return manage_erased(typeid(T), std::make_shared<T>(std::move(value)), typeid(T).name());
  }
  Builder& invoke_handler(InvokeHandler handler);
  Builder& setup(SetupHandler setup);
  Builder& on_window_event(WindowEventHandler handler);
  Builder& on_run_event(RunEventHandler handler);
  Builder& on_menu_event(MenuEventHandler handler);
  // Async commands run here; without one, TaskRuntime::global().
  Builder& task_runtime(TaskRuntime& runtime);
  // Without one, every call is refused by the access check.
  Builder& access_check(std::shared_ptr<const AccessCheck> check);
  // The program's folders, which the path commands answer with (home, and app data for AppData).
  // Without them those commands read the environment at each call.
  Builder& paths(Paths paths);

  // Builds on `backend` and runs the plugins' setups on this thread, which becomes the main thread.
  // Fails on a duplicate state, a duplicate or empty plugin name, or a setup's error (its text).
  Result<App> build(std::shared_ptr<Backend> backend);

 private:
  Builder& manage_erased(std::type_index type, std::shared_ptr<void> value, const char* name);

  std::string invoke_key_;
  AppInfo info_;
  std::vector<Plugin> plugins_;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states_;
  std::vector<std::string> errors_;
  InvokeHandler invoke_handler_;
  SetupHandler setup_;
  WindowEventHandler window_event_handler_;
  RunEventHandler run_event_handler_;
  MenuEventHandler menu_event_handler_;
  std::shared_ptr<const AccessCheck> access_check_;
  TaskRuntime* task_runtime_ = nullptr;
  std::optional<Paths> paths_;
};

// The invoke key as the builder draws it (exposed for tests of its form).
std::string draw_invoke_key();

}  // namespace quarn::fw
