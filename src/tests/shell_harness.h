#pragma once
// Runs the shell's `run_application` on a thread of its own (the app's main thread) over the
// headless backend (whose operation log shows what the shell asked for, in order), with a fake
// screen lock and a counted manifest writer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quarn/frontend/table.h"
#include "quarn/screenlock/fake_screen_lock.h"
#include "quarn/shell/run.h"
#include "quarn/shell/setup.h"
#include "quarn/fw/headless/backend.h"

namespace quarn::shell::testing {

using namespace std::chrono_literals;

// Polls `done` until it holds or the deadline passes.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class RunningShell {
 public:
  explicit RunningShell(std::vector<std::string> arguments = {"/usr/bin/quarnhaven"})
      : arguments_(std::move(arguments)), lock_center_(std::make_shared<screenlock::FakeScreenLockCenter>()) {}

  ~RunningShell() {
    if (thread_.joinable()) stop();
  }

  ShellEnvironment environment() {
    // Tests that move HOME do so before they start the shell.
    ShellEnvironment env = default_environment(Paths::from_environment());
    env.arguments = [this] { return arguments_; };
    // A page's restart must never replace the test process.
    env.restart = nullptr;
    // The user's own app data folder is no place for a test's socket; tests that want the server
    // give a path of their own.
    env.autofill_socket = nullptr;
    env.services.screen_lock = lock_center_;
    env.screen_lock_cell = &cell_;
    env.start_manifest_writer = [this] {
      ++manifest_writes_;
      return true;
    };
    env.build_app = [this](fw::Builder& builder,
                           std::shared_ptr<const manifest::AppContext> context) -> Result<BuiltApp> {
      auto backend = std::make_shared<fw::headless::HeadlessBackend>();
      auto app = builder.build(backend);
      if (!app) return std::move(app).take_error();
      {
        std::lock_guard lock(mu_);
        backend_ = backend;
        context_ = context;
        app_ = *app;
      }
      return BuiltApp{*app, backend};
    };
    return env;
  }

  void start() { start(environment()); }
  void start(ShellEnvironment env) {
    thread_ = std::thread([this, env = std::move(env)]() mutable {
      code_ = run_application(std::move(env));
      finished_ = true;
    });
  }

  // Waits for the app to exist and for setup to have made the main window.
  bool wait_started() {
    return wait_until([this] { return backend() && backend()->window(kMainWindowLabel).has_value(); });
  }
  // The menu bar panel and the manifest writer come after the main window; tests that look at what
  // follows the start wait for the whole set-up, or a slow machine puts its last steps among them.
  bool wait_set_up() {
    return wait_started() && wait_until([this] {
             return backend()->tray(kMainWindowLabel).has_value() && manifest_writes_ > 0;
           });
  }

  fw::App app() {
    std::lock_guard lock(mu_);
    return *app_;
  }
  std::shared_ptr<fw::headless::HeadlessBackend> backend() {
    std::lock_guard lock(mu_);
    return backend_;
  }
  fw::headless::HeadlessBackend& headless() { return *backend(); }
  std::shared_ptr<const manifest::AppContext> context() {
    std::lock_guard lock(mu_);
    return context_;
  }

  // Runs `task` on the app's main thread and waits for it.
  void on_main(std::function<void()> task) {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    ASSERT_TRUE(backend()->post_impl([task = std::move(task), done] {
      task();
      done->set_value();
    }));
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  }

  // A page call from window `label` with this run's invoke key.
  fw::InvokeResponse call(const std::string& label, const std::string& command, Json args = Json::object()) {
    auto answer = std::make_shared<std::promise<fw::InvokeResponse>>();
    auto future = answer->get_future();
    auto app = this->app();
    fw::IpcRequest request;
    request.command = command;
    request.window_label = label;
    request.invoke_key = app.invoke_key();
    request.body = std::move(args);
    backend()->post_impl([app, request = std::move(request), answer]() mutable {
      app.dispatch(std::move(request), [answer](fw::InvokeResponse r) { answer->set_value(std::move(r)); });
    });
    if (future.wait_for(10s) != std::future_status::ready) return fw::InvokeResponse::error("no answer");
    return future.get();
  }

  int stop() {
    if (!finished_) (void)app().exit(0);
    thread_.join();
    return code_;
  }

  screenlock::FakeScreenLockCenter& lock_center() { return *lock_center_; }
  ScreenLockCell& cell() { return cell_; }
  int manifest_writes() const { return manifest_writes_; }
  std::vector<std::string>& arguments() { return arguments_; }

 private:
  std::vector<std::string> arguments_;
  std::shared_ptr<screenlock::FakeScreenLockCenter> lock_center_;
  ScreenLockCell cell_;
  std::atomic<int> manifest_writes_{0};
  std::mutex mu_;
  std::shared_ptr<fw::headless::HeadlessBackend> backend_;
  std::shared_ptr<const manifest::AppContext> context_;
  std::optional<fw::App> app_;
  std::thread thread_;
  std::atomic<bool> finished_{false};
  int code_ = -1;
};

}  // namespace quarn::shell::testing
