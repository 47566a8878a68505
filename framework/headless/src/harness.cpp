/*
 * Drives an app built on a HeadlessBackend step by step from the caller. Commands enter through
 * the app's dispatch, while window, menu and page events enter through the backend's host or the
 * hooks in a window's config. After the stimulus, run_pending carries out the work it posted and,
 * on most paths, finish_if_quit passes a quit on to the host. The app and the harness work against
 * the same backend object, which holds the window and quit state read here.
 */
#include "quarn/fw/headless/headless.h"

#include <algorithm>

namespace quarn::fw::headless {

Headless::Headless(App app, std::shared_ptr<HeadlessBackend> backend)
    : app_(std::move(app)), backend_(std::move(backend)) {}

// The backend is shared between the app being built and the harness, so both see the same state.
// If the build fails, QUARN_TRY returns its error and no harness is made.
Result<Headless> Headless::create(Builder& builder) {
  auto backend = std::make_shared<HeadlessBackend>();
  QUARN_TRY(App app, builder.build(backend));
  return Headless(std::move(app), std::move(backend));
}

Headless::~Headless() {
  // A harness whose backend pointer was moved away has nothing left to end, so it must not shut
  // the app down.
  if (!backend_) return;
  // Code 0 is used only if the loop has not ended yet, so an earlier exit code is kept. The host
  // hears of the end before the app shuts down.
  if (!backend_->loop_ended()) backend_->quit_impl(0);
  finish_if_quit();
  app_.shutdown();
}

// Tells the host at most once that the loop ended. The flag is set before the call, so a nested
// call from a host handler returns at once.
void Headless::finish_if_quit() {
  if (finished_ || !backend_) return;
  if (auto code = backend_->quit_code()) {
    finished_ = true;
    backend_->host()->loop_ended(*code);
  }
}

std::optional<std::string> Headless::start() {
  backend_->host()->loop_started();
  backend_->run_pending();
  finish_if_quit();
  // Read last, so it reflects what loop_started and the pending work did.
  return app_.setup_error();
}

// Pending work runs before the first test of done, so even a zero timeout gets one full pass.
bool Headless::pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    backend_->run_pending();
    finish_if_quit();
    if (done()) return true;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return done();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // The cap keeps done polled often: with 50 ms left, the waits are at most 20, 20 and then
    // about 10 ms.
    backend_->run_for(std::min(left, std::chrono::milliseconds(20)));
  }
}

InvokeResponse Headless::call_raw(IpcRequest request, std::chrono::milliseconds timeout) {
  struct Slot {
    std::mutex mu;
    std::optional<InvokeResponse> response;
  };
  // Held by shared pointer because the answer may come after a timeout, when this call has already
  // returned. The mutex covers an answer given on another thread.
  auto slot = std::make_shared<Slot>();
  app_.dispatch(std::move(request), [slot](InvokeResponse r) {
    std::lock_guard lock(slot->mu);
    slot->response = std::move(r);
  });
  bool answered = pump_until(
      [&] {
        std::lock_guard lock(slot->mu);
        return slot->response.has_value();
      },
      timeout);
  // Let what the command posted (events, channel messages) reach the pages.
  backend_->run_pending();
  finish_if_quit();
  if (!answered) return InvokeResponse::error("no answer within the timeout");
  std::lock_guard lock(slot->mu);
  return *slot->response;
}

// Fills in the app's own invoke key, whereas call_raw sends whatever key the request carries.
InvokeResponse Headless::call(const std::string& label, const std::string& command, Json args,
                              std::chrono::milliseconds timeout) {
  IpcRequest request;
  request.command = command;
  request.window_label = label;
  request.invoke_key = app_.invoke_key();
  request.body = std::move(args);
  return call_raw(std::move(request), timeout);
}

InvokeResponse Headless::call_bytes(const std::string& label, const std::string& command, Bytes body, Headers headers,
                                    std::chrono::milliseconds timeout) {
  IpcRequest request;
  request.command = command;
  request.window_label = label;
  request.invoke_key = app_.invoke_key();
  request.body = std::move(body);
  request.headers = std::move(headers);
  return call_raw(std::move(request), timeout);
}

void Headless::inject(const std::string& label, WindowEvent event) {
  backend_->host()->window_event(label, std::move(event));
  backend_->run_pending();
  finish_if_quit();
}

void Headless::request_close(const std::string& label) { inject(label, WindowEvent(WindowEvent::Kind::kCloseRequested)); }

void Headless::system_destroyed(const std::string& label) {
  // Gone without the core asking: record it on the backend side first.
  (void)backend_->destroy_window_impl(label);
  inject(label, WindowEvent(WindowEvent::Kind::kDestroyed));
}

void Headless::drag_enter(const std::string& label, std::vector<std::filesystem::path> paths, PhysicalPoint at) {
  WindowEvent e(WindowEvent::Kind::kDragEnter);
  e.paths = std::move(paths);
  e.position = at;
  inject(label, std::move(e));
}

// Carries only a position; paths are set on enter and drop.
void Headless::drag_over(const std::string& label, PhysicalPoint at) {
  WindowEvent e(WindowEvent::Kind::kDragOver);
  e.position = at;
  inject(label, std::move(e));
}

void Headless::drag_drop(const std::string& label, std::vector<std::filesystem::path> paths, PhysicalPoint at) {
  WindowEvent e(WindowEvent::Kind::kDragDrop);
  e.paths = std::move(paths);
  e.position = at;
  inject(label, std::move(e));
}

void Headless::drag_leave(const std::string& label) { inject(label, WindowEvent(WindowEvent::Kind::kDragLeave)); }

void Headless::reopen(bool has_visible_windows) {
  backend_->host()->reopen(has_visible_windows);
  backend_->run_pending();
  finish_if_quit();
}

void Headless::click_menu_item(const std::string& id) {
  backend_->host()->menu_event(id);
  backend_->run_pending();
  finish_if_quit();
}

// An unknown label gives false, and a window without a navigation hook allows every URL. A refusal
// skips the page load but still runs what the hook posted.
bool Headless::navigate(const std::string& label, const std::string& url) {
  auto config = backend_->config(label);
  if (!config) return false;
  bool allowed = !config->on_navigation || config->on_navigation(url);
  if (allowed) {
    // Recorded first, so a page_loaded handler that looks at the backend finds the new URL.
    backend_->mark_navigated(label, url);
    backend_->host()->page_loaded(label, url);
  }
  backend_->run_pending();
  finish_if_quit();
  return allowed;
}

// Does not ask the navigation hook. It uses the window's current URL, or the configured one if the
// backend has no window for the label.
void Headless::reload(const std::string& label) {
  auto config = backend_->config(label);
  if (!config) return;
  auto window = backend_->window(label);
  backend_->host()->page_loaded(label, window ? window->url : config->url);
  backend_->run_pending();
}

// True means only that a hook was called; its own result is not passed on.
bool Headless::request_new_window(const std::string& label, const std::string& url) {
  auto config = backend_->config(label);
  if (!config || !config->on_new_window) return false;
  config->on_new_window(url);
  backend_->run_pending();
  finish_if_quit();
  return true;
}

// False can mean an unknown label, no download hook or a refusal by the hook.
bool Headless::download(const std::string& label, DownloadEvent& event) {
  auto config = backend_->config(label);
  if (!config || !config->on_download) return false;
  bool answer = config->on_download(event);
  backend_->run_pending();
  finish_if_quit();
  return answer;
}

}  // namespace quarn::fw::headless
