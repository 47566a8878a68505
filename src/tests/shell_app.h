#pragma once
// The shell's command table, window-event handler and states on a headless app of their own, with
// every call admitted (the shipped grants are tested through `run`) and fake launch services.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "quarn/fw/headless/headless.h"
#include "quarn/launch_services/fake_launch_services.h"
#include "quarn/autofill/server.h"
#include "quarn/shell/commands.h"
#include "quarn/shell/run.h"
#include "quarn/shell/states.h"
#include "quarn/shell/window_events.h"
#include "quarn/testing/matchers.h"

using quarn::testing::IsOk;

namespace quarn::fw {

// Readable answers in failure messages.
inline void PrintTo(const InvokeResponse& r, std::ostream* os) {
  switch (r.kind) {
    case InvokeResponse::Kind::kJson: *os << "json " << r.text; break;
    case InvokeResponse::Kind::kError: *os << "error \"" << r.text << "\""; break;
    case InvokeResponse::Kind::kBytes: *os << "bytes[" << r.bytes.size() << "]"; break;
  }
}

}  // namespace quarn::fw

namespace quarn::shell::testing {

class ShellApp {
 public:
  // With `with_launcher` false the application has no launch-services facility.
  explicit ShellApp(bool with_launcher = true, fw::TaskRuntime* runtime = nullptr)
      : launcher_(std::make_shared<launch_services::FakeLaunchServices>()) {
    fw::Builder builder;
    ShellEnvironment env;
    env.services.launch_services = with_launcher ? launcher_ : nullptr;
    // Tests that move HOME do so before they make the app.
    env.paths = Paths::from_environment();
    register_shell_states(builder, env);
    builder.invoke_handler(app_command_table());
    builder.on_window_event(handle_window_event);
    builder.access_check(fw::allow_all_for_tests());
    if (runtime != nullptr) builder.task_runtime(*runtime);
    auto built = fw::headless::Headless::create(builder);
    if (!built) {
      ADD_FAILURE() << built.error();
      return;
    }
    h_.emplace(std::move(built).value());
    EXPECT_FALSE(h_->start().has_value());
    EXPECT_THAT(h_->app().window_builder("main", "mail/").build(), IsOk());
  }

  fw::headless::Headless& h() { return *h_; }
  const fw::App& app() { return h_->app(); }
  fw::headless::HeadlessBackend& backend() { return h_->backend(); }
  launch_services::FakeLaunchServices& launcher() { return *launcher_; }

  fw::InvokeResponse call(const std::string& command, Json args = Json::object(), const std::string& label = "main") {
    return h_->call(label, command, std::move(args));
  }

  std::vector<std::string> dropped() {
    auto& state = app().state<Dropped>();
    std::lock_guard lock(state.mu);
    return state.paths;
  }

 private:
  std::shared_ptr<launch_services::FakeLaunchServices> launcher_;
  std::optional<fw::headless::Headless> h_;
};

inline fw::InvokeResponse json(std::string text) { return fw::InvokeResponse::json(std::move(text)); }
inline fw::InvokeResponse error(std::string text) { return fw::InvokeResponse::error(std::move(text)); }

}  // namespace quarn::shell::testing
