/*
 * Collects window settings in a builder, creates the window on the main thread, and gives out
 * light handles that forward operations to the backend. A handle holds just the shared core and a
 * label, so it can outlive its window, and later calls then fail with an error. Methods that need
 * a live window go through two helpers, which move to the main thread, look the label up and only
 * then call the backend. The core's window map is the shared state: build() reserves a label there
 * before the backend creates anything.
 */
#include "quarn/fw/window.h"

#include "app_core.h"
#include "quarn/fw/app.h"

namespace quarn::fw {

// ---------------------------------------------------------------- WindowBuilder

WindowBuilder::WindowBuilder(App app, std::string label, std::string url) : core_(app.core()) {
  // The label is stored unchecked here; build() reports an empty or duplicate one.
  config_.label = std::move(label);
  config_.url = std::move(url);
}

// Fills config_ and returns the builder for chaining. Nothing reaches the backend until build(),
// and a second call replaces the earlier title.
WindowBuilder& WindowBuilder::title(std::string title) {
  config_.title = std::move(title);
  return *this;
}
WindowBuilder& WindowBuilder::inner_size(double width, double height) {
  config_.inner_size = LogicalSize{width, height};
  return *this;
}
WindowBuilder& WindowBuilder::min_inner_size(double width, double height) {
  config_.min_inner_size = LogicalSize{width, height};
  return *this;
}
WindowBuilder& WindowBuilder::position(double x, double y) {
  config_.position = LogicalPosition{x, y};
  return *this;
}
WindowBuilder& WindowBuilder::traffic_light_position(double x, double y) {
  config_.traffic_light_position = LogicalPosition{x, y};
  return *this;
}
WindowBuilder& WindowBuilder::visible(bool visible) {
  config_.visible = visible;
  return *this;
}
WindowBuilder& WindowBuilder::fullscreen(bool fullscreen) {
  config_.fullscreen = fullscreen;
  return *this;
}
// Scripts add up in call order, where the other setters replace their earlier value.
WindowBuilder& WindowBuilder::initialization_script(std::string script) {
  config_.init_scripts.push_back(std::move(script));
  return *this;
}
WindowBuilder& WindowBuilder::on_navigation(NavigationHandler handler) {
  config_.on_navigation = std::move(handler);
  return *this;
}
WindowBuilder& WindowBuilder::on_new_window(NewWindowHandler handler) {
  config_.on_new_window = std::move(handler);
  return *this;
}
WindowBuilder& WindowBuilder::on_download(DownloadHandler handler) {
  config_.on_download = std::move(handler);
  return *this;
}

// Reserves the label, asks the backend for the window, and gives the label back if that fails. All
// of it runs in one main-thread callback, whose result becomes the return value.
Result<Window> WindowBuilder::build() {
  auto core = core_;
  // Borrowed by the callback, not copied, so the builder must stay alive until the callback is
  // done.
  const WindowConfig& config = config_;
  return core->on_main<Window>([core, &config]() -> Result<Window> {
    if (config.label.empty()) return fail("a window label must not be empty");
    auto record = std::make_shared<detail::WindowRecord>();
    record->label = config.label;
    {
      // emplace never overwrites, so the second of two builds with one label fails and leaves the
      // first window's record as it was. The lock ends with this block, so the backend call below
      // runs without windows_mu held.
      std::lock_guard lock(core->windows_mu);
      auto [it, inserted] = core->windows.emplace(config.label, record);
      if (!inserted) return fail("a window with label `" + config.label + "` already exists");
    }
    // The plugins' page scripts come first, in registration order.
    WindowConfig with_scripts = config;
    // Gathered first and inserted as one block, because putting each script at the front in turn
    // would reverse them. Plugin scripts A and B with a window script W give A, B, W. The
    // insertion goes into a copy of the config, so building again from the same builder does not
    // pile up plugin scripts.
    std::vector<std::string> scripts;
    for (const auto& plugin : core->plugins) {
      if (!plugin.page_script.empty()) scripts.push_back(plugin.page_script);
    }
    with_scripts.init_scripts.insert(with_scripts.init_scripts.begin(), scripts.begin(), scripts.end());
    Status created = core->backend->create_window_impl(with_scripts);
    if (!created) {
      // Without this the label would stay reserved, and a retry would be refused as a duplicate.
      std::lock_guard lock(core->windows_mu);
      core->windows.erase(config.label);
      return std::move(created).take_error();
    }
    return Window(core, config.label);
  });
}

// ---------------------------------------------------------------- Window

Window::Window(std::shared_ptr<detail::AppCore> core, std::string label)
    : core_(std::move(core)), label_(std::move(label)) {}

App Window::app() const { return App(core_); }

// Reads the record on the calling thread, without going through on_main. The answer is a snapshot:
// the window may go away right after it, so a following call can still fail.
bool Window::exists() const {
  auto record = core_->window_record(label_);
  return record && record->alive.load();
}

namespace {

std::string missing_window_text(const std::string& label) { return "window " + label + " not found"; }

// Looks the window up inside the main-thread callback rather than before it, so a window that goes
// away while the call is waiting its turn gives an error and fn is not run. For the label "main"
// that error is "window main not found". Captures are by reference, so fn must finish before this
// returns.
template <class R, class F>
Result<R> window_call(const std::shared_ptr<detail::AppCore>& core, const std::string& label, F fn) {
  return core->on_main<R>([&]() -> Result<R> {
    auto record = core->window_record(label);
    if (!record || !record->alive.load()) return fail(missing_window_text(label));
    return fn(*core->backend);
  });
}

// The same lookup and liveness check as window_call, for operations that report success or failure
// but return no value.
template <class F>
Status window_status(const std::shared_ptr<detail::AppCore>& core, const std::string& label, F fn) {
  return core->on_main_status([&]() -> Status {
    auto record = core->window_record(label);
    if (!record || !record->alive.load()) return fail(missing_window_text(label));
    return fn(*core->backend);
  });
}

}  // namespace

Status Window::show() const {
  return window_status(core_, label_, [&](Backend& b) { return b.show_impl(label_); });
}
Status Window::hide() const {
  return window_status(core_, label_, [&](Backend& b) { return b.hide_impl(label_); });
}
Status Window::minimize() const {
  return window_status(core_, label_, [&](Backend& b) { return b.minimize_impl(label_); });
}
Status Window::unminimize() const {
  return window_status(core_, label_, [&](Backend& b) { return b.unminimize_impl(label_); });
}
Status Window::set_focus() const {
  return window_status(core_, label_, [&](Backend& b) { return b.set_focus_impl(label_); });
}
// Delivers a close request as a window event and does not touch the backend, so success means the
// request was handed over, not that the window is gone. destroy() is the direct way.
Status Window::close() const {
  auto core = core_;
  return window_status(core_, label_, [&](Backend&) -> Status {
    core->window_event(label_, WindowEvent{WindowEvent::Kind::kCloseRequested});
    return {};
  });
}
// Skips the liveness check of the helpers; what happens for an unknown label is decided by
// destroy_window.
Status Window::destroy() const {
  auto core = core_;
  return core->on_main_status([&] { return core->destroy_window(label_); });
}
Status Window::set_title(std::string title) const {
  return window_status(core_, label_, [&](Backend& b) { return b.set_title_impl(label_, title); });
}
Result<std::string> Window::title() const {
  return window_call<std::string>(core_, label_, [&](Backend& b) { return b.title_impl(label_); });
}
// Written as a negated "greater than" so that NaN is refused too: NaN > 0 is false, whereas a test
// for <= 0 would let it through. 800 by 0 fails as well. The check comes before the window lookup,
// so a bad size is reported even for a missing window.
Status Window::set_inner_size(LogicalSize size) const {
  if (!(size.width > 0) || !(size.height > 0)) return fail("a window size must be positive");
  return window_status(core_, label_, [&](Backend& b) { return b.set_inner_size_impl(label_, size); });
}
Status Window::set_min_inner_size(std::optional<LogicalSize> size) const {
  return window_status(core_, label_, [&](Backend& b) { return b.set_min_inner_size_impl(label_, size); });
}
Result<PhysicalSize> Window::inner_size() const {
  return window_call<PhysicalSize>(core_, label_, [&](Backend& b) { return b.inner_size_impl(label_); });
}
Result<PhysicalSize> Window::outer_size() const {
  return window_call<PhysicalSize>(core_, label_, [&](Backend& b) { return b.outer_size_impl(label_); });
}
Status Window::set_position(LogicalPosition position) const {
  return window_status(core_, label_, [&](Backend& b) { return b.set_position_impl(label_, position); });
}
Result<PhysicalPosition> Window::outer_position() const {
  return window_call<PhysicalPosition>(core_, label_, [&](Backend& b) { return b.outer_position_impl(label_); });
}
Status Window::set_fullscreen(bool fullscreen) const {
  return window_status(core_, label_, [&](Backend& b) { return b.set_fullscreen_impl(label_, fullscreen); });
}
Result<bool> Window::is_fullscreen() const {
  return window_call<bool>(core_, label_, [&](Backend& b) { return b.is_fullscreen_impl(label_); });
}
Result<bool> Window::is_visible() const {
  return window_call<bool>(core_, label_, [&](Backend& b) { return b.is_visible_impl(label_); });
}
Result<bool> Window::is_minimized() const {
  return window_call<bool>(core_, label_, [&](Backend& b) { return b.is_minimized_impl(label_); });
}
Result<bool> Window::is_focused() const {
  return window_call<bool>(core_, label_, [&](Backend& b) { return b.is_focused_impl(label_); });
}
Result<double> Window::scale_factor() const {
  return window_call<double>(core_, label_, [&](Backend& b) { return b.scale_factor_impl(label_); });
}
// Two levels of absence: a failed Result means the window was not found or the backend call
// failed, while an empty optional inside a good Result is the backend's own answer.
Result<std::optional<Monitor>> Window::current_monitor() const {
  return window_call<std::optional<Monitor>>(core_, label_, [&](Backend& b) { return b.current_monitor_impl(label_); });
}
Status Window::print() const {
  return window_status(core_, label_, [&](Backend& b) { return b.print_impl(label_); });
}
Status Window::navigate(std::string url) const {
  return window_status(core_, label_, [&](Backend& b) { return b.navigate_impl(label_, url); });
}
Result<std::string> Window::url() const {
  return window_call<std::string>(core_, label_, [&](Backend& b) { return b.url_impl(label_); });
}
// Returns just a Status; a value computed by the script does not come back this way.
Status Window::eval(std::string script) const {
  return window_status(core_, label_, [&](Backend& b) { return b.eval_impl(label_, script); });
}

Result<bool> Window::query(WindowQuery query) const {
  return window_call<bool>(core_, label_, [&](Backend& b) { return b.window_query_impl(label_, query); });
}
Status Window::perform(WindowAction action) const {
  return window_status(core_, label_, [&](Backend& b) { return b.window_action_impl(label_, action); });
}
Result<PhysicalPosition> Window::inner_position() const {
  return window_call<PhysicalPosition>(core_, label_, [&](Backend& b) { return b.inner_position_impl(label_); });
}
Result<std::optional<std::string>> Window::theme() const {
  return window_call<std::optional<std::string>>(core_, label_, [&](Backend& b) { return b.theme_impl(label_); });
}
Result<PhysicalSize> Window::webview_size() const {
  return window_call<PhysicalSize>(core_, label_, [&](Backend& b) { return b.webview_size_impl(label_); });
}
Result<PhysicalPosition> Window::webview_position() const {
  return window_call<PhysicalPosition>(core_, label_, [&](Backend& b) { return b.webview_position_impl(label_); });
}
Status Window::popup_menu(const Menu& menu, std::optional<LogicalPosition> at) const {
  return window_status(core_, label_, [&](Backend& b) { return b.popup_menu_impl(label_, menu, at); });
}
Status Window::set_menu(const std::optional<Menu>& menu) const {
  return window_status(core_, label_, [&](Backend& b) { return b.set_window_menu_impl(label_, menu); });
}

}  // namespace quarn::fw
