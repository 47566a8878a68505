#pragma once
// The headless harness: an App built on a HeadlessBackend, driven by a test. Tests call commands as a
// given window and read the answers, the events and channel messages the pages got, and inject the
// window events a user or the system would raise.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarn/fw/app.h"
#include "quarn/fw/builder.h"
#include "quarn/fw/headless/backend.h"
#include "quarn/fw/testing/admit_all.h"

namespace quarn::fw::headless {

// A test harness around an App built on a HeadlessBackend. The thread that creates it is the main
// thread. Destroying it ends the loop and drops the app's handlers.
class Headless {
 public:
  // Builds the app on a new headless backend; the builder's plugin setups run here.
  static Result<Headless> create(Builder& builder);
  Headless(Headless&&) = default;
  Headless& operator=(Headless&&) = default;
  ~Headless();

  const App& app() const { return app_; }
  HeadlessBackend& backend() const { return *backend_; }

  // Starts the loop: runs the setup step and delivers Ready. The setup step's error, if any.
  std::optional<std::string> start();

  // Calls `command` as window `label` with the app's invoke key and waits (pumping the loop) until
  // it is answered; gives up after `timeout` with an error answer "no answer within the timeout".
  InvokeResponse call(const std::string& label, const std::string& command, Json args = Json::object(),
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  InvokeResponse call_bytes(const std::string& label, const std::string& command, Bytes body, Headers headers = {},
                            std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The whole request as given (any key, local flag, headers).
  InvokeResponse call_raw(IpcRequest request, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Pumps the loop until `done()` holds or the timeout passes; returns done().
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  size_t run_pending() { return backend_->run_pending(); }

  // Window events as the system would raise them (the window's handlers run now).
  void inject(const std::string& label, WindowEvent event);
  void request_close(const std::string& label);  // the user clicked the close button
  void system_destroyed(const std::string& label);  // the window went away on its own
  void drag_enter(const std::string& label, std::vector<std::filesystem::path> paths, PhysicalPoint at);
  void drag_over(const std::string& label, PhysicalPoint at);
  void drag_drop(const std::string& label, std::vector<std::filesystem::path> paths, PhysicalPoint at);
  void drag_leave(const std::string& label);
  void reopen(bool has_visible_windows = false);
  void click_menu_item(const std::string& id);

  // The page of `label` navigates to `url` (link click): asks the window's navigation handler; when
  // it allows, the page loads (its channels and listeners end). Returns the handler's answer (true
  // without a handler).
  bool navigate(const std::string& label, const std::string& url);
  // The page reloads (channels and listeners of the old load end).
  void reload(const std::string& label);
  // window.open from the page: hands the URL to the new-window handler; false when there is none.
  bool request_new_window(const std::string& label, const std::string& url);
  // A download of the page: Requested asks the handler (false without one) and may change the path.
  bool download(const std::string& label, DownloadEvent& event);

  // Exit: the code the loop ended with, once App::exit went through.
  std::optional<int> exit_code() const { return backend_->quit_code(); }

 private:
  Headless(App app, std::shared_ptr<HeadlessBackend> backend);
  void finish_if_quit();

  App app_;
  std::shared_ptr<HeadlessBackend> backend_;
  bool finished_ = false;
};

}  // namespace quarn::fw::headless
