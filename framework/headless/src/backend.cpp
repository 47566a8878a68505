/*
 * Simulates a desktop in memory, so an app can run without a display and a test can read back what
 * it asked for. Window operations log the request, find the window, apply a scripted failure and
 * only then change its record; queries do the same without logging. Posted tasks wait in one
 * queue, drained by the test through run_pending and run_for or by run_impl, until quit_impl ends
 * the loop for good. A single non-recursive mutex guards the records and the queue, so tasks,
 * dialog callbacks, channel scripts and the host's page_loaded are called after it is released.
 */
#include "quarn/fw/headless/backend.h"

#include <algorithm>
#include <cmath>
#include <future>

namespace quarn::fw::headless {

namespace {

// Shared by operations and queries, so a missing window reads the same from both: "window main not
// found".
std::string no_window(const std::string& label) { return "window " + label + " not found"; }

// These words end up in the operation log, where tests compare them. The return after the switch
// covers a value outside the enumerators.
std::string_view policy_name(ActivationPolicy policy) {
  switch (policy) {
    case ActivationPolicy::kRegular: return "regular";
    case ActivationPolicy::kAccessory: return "accessory";
    case ActivationPolicy::kProhibited: return "prohibited";
  }
  return "unknown";
}

}  // namespace

// One monitor at the origin lets the monitor queries answer without any setup.
HeadlessBackend::HeadlessBackend() { monitors_.push_back(Monitor{"headless-1", {0, 0}, {1920, 1080}, 1.0}); }

// ---------------------------------------------------------------- scripting

void HeadlessBackend::fail(std::string op, std::string error, std::optional<std::string> label, int times) {
  // Rules are appended and check_failure takes the first match, so for the same operation and
  // label the older rule is used until it runs out.
  std::lock_guard lock(mu_);
  failures_.push_back(Failure{std::move(op), std::move(error), std::move(label), times});
}

void HeadlessBackend::clear_failures() {
  std::lock_guard lock(mu_);
  failures_.clear();
}

void HeadlessBackend::set_channel_script(ChannelScript script, bool record) {
  std::lock_guard lock(mu_);
  // Held by shared pointer so deliver_channel_impl can take its own reference under the lock and
  // call the script later; replacing the script meanwhile does not destroy the one still running.
  // An empty function is stored as null.
  channel_script_ = script ? std::make_shared<const ChannelScript>(std::move(script)) : nullptr;
  record_channel_messages_ = record;
}

// The order matters: primary_monitor_impl answers with the first entry. An empty list is allowed
// and means there is no primary monitor.
void HeadlessBackend::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard lock(mu_);
  monitors_ = std::move(monitors);
}

// Logical sizes and positions stay as they are and only the physical answers change: 800x600 at
// factor 1.5 reads as 1200x900. A label without a live window is ignored.
void HeadlessBackend::set_scale_factor(const std::string& label, double factor) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it != windows_.end()) it->second.scale_factor = factor;
}

void HeadlessBackend::set_cursor_position(PhysicalPosition position) {
  std::lock_guard lock(mu_);
  cursor_ = position;
}

// Taken only by a dialog that neither fails by script nor is held open, so an answer can wait here
// across several dialogs.
void HeadlessBackend::queue_save_dialog_answer(SaveDialogResult answer) {
  std::lock_guard lock(mu_);
  dialog_answers_.push_back(std::move(answer));
}

// Turning this off does not answer the dialogs already open; those still wait for
// answer_open_save_dialog.
void HeadlessBackend::hold_save_dialogs(bool hold) {
  std::lock_guard lock(mu_);
  hold_dialogs_ = hold;
}

bool HeadlessBackend::answer_open_save_dialog(SaveDialogResult answer) {
  SaveDialogCallback done;
  {
    std::lock_guard lock(mu_);
    if (open_dialogs_.empty()) return false;
    // Taken off the queue first and called after the lock is released: the callback may open
    // another dialog or query a window, and both lock mu_ again.
    done = std::move(open_dialogs_.front());
    open_dialogs_.pop_front();
  }
  done(std::move(answer));
  return true;
}

std::size_t HeadlessBackend::open_save_dialogs() const {
  std::lock_guard lock(mu_);
  return open_dialogs_.size();
}

// Takes no lock, because its callers already hold mu_ and locking it twice on one thread would
// hang. An entry looks like "show:main".
void HeadlessBackend::log(std::string_view op, std::string_view subject) {
  std::string entry(op);
  entry += ':';
  entry += subject;
  operations_.push_back(std::move(entry));
}

// A rule without a label matches every label. With `times` at 2, the first call lowers it to 1 and
// fails, the second lowers it to 0, removes the rule and still fails, and the third finds no rule.
Status HeadlessBackend::check_failure(const std::string& op, const std::string& label) {
  for (auto it = failures_.begin(); it != failures_.end(); ++it) {
    if (it->op != op || (it->label && *it->label != label)) continue;
    // Copied before the rule may be erased, since the text lives inside the rule.
    std::string error = it->error;
    // Only a positive count runs down; a rule with -1 stays until clear_failures.
    if (it->times > 0 && --it->times == 0) failures_.erase(it);
    return quarn::fail(std::move(error));
  }
  return {};
}

// ---------------------------------------------------------------- reading

std::optional<WindowRecord> HeadlessBackend::window(const std::string& label) const {
  std::lock_guard lock(mu_);
  // A live window comes before a destroyed one. Destroyed windows stay readable, so a test can
  // check what happened up to the end.
  if (auto it = windows_.find(label); it != windows_.end()) return it->second;
  if (auto it = destroyed_.find(label); it != destroyed_.end()) return it->second;
  return std::nullopt;
}

// window() takes the lock itself, so none may be held here. An unknown label gives an empty list,
// the same as a window without events.
std::vector<DeliveredEvent> HeadlessBackend::events(const std::string& label) const {
  auto w = window(label);
  return w ? w->events : std::vector<DeliveredEvent>{};
}

std::vector<ChannelMessage> HeadlessBackend::channel_messages(const std::string& label) const {
  auto w = window(label);
  return w ? w->channel_messages : std::vector<ChannelMessage>{};
}

std::optional<TrayRecord> HeadlessBackend::tray(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = trays_.find(id);
  if (it == trays_.end()) return std::nullopt;
  return it->second;
}

std::vector<ActivationPolicy> HeadlessBackend::activation_policies() const {
  std::lock_guard lock(mu_);
  return policies_;
}

std::vector<SaveDialogOptions> HeadlessBackend::save_dialogs() const {
  std::lock_guard lock(mu_);
  return dialogs_;
}

std::vector<MenuItem> HeadlessBackend::created_menu_items() const {
  std::lock_guard lock(mu_);
  return menu_items_;
}

std::vector<std::string> HeadlessBackend::operations() const {
  std::lock_guard lock(mu_);
  return operations_;
}

std::optional<int> HeadlessBackend::quit_code() const {
  std::lock_guard lock(mu_);
  return quit_code_;
}

// Unlike window(), this ignores destroyed windows, since their handlers must no longer be asked.
std::optional<WindowConfig> HeadlessBackend::config(const std::string& label) const {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second.config;
}

// Changes the URL and nothing else: no log entry, no scripted failure and no page_loaded, all of
// which navigate_impl has.
void HeadlessBackend::mark_navigated(const std::string& label, const std::string& url) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it != windows_.end()) it->second.url = url;
}

// ---------------------------------------------------------------- loop

void HeadlessBackend::attach_impl(BackendHost& host) { host_ = &host; }

// Returns false once the loop has ended, and the task is then not queued.
bool HeadlessBackend::post_impl(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (ended_) return false;
    queue_.push_back(std::move(task));
  }
  // Notified after the lock is released, so the woken thread does not have to wait for it straight
  // away.
  cv_.notify_all();
  return true;
}

// Each task leaves the queue before it runs, and it runs without the lock, because tasks post
// further tasks and call the backend. Those later tasks run in the same call, so a task that
// always posts itself again keeps this from returning. A task that quits empties the queue and is
// still counted.
size_t HeadlessBackend::run_pending() {
  size_t ran = 0;
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) return ran;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
    ++ran;
  }
}

size_t HeadlessBackend::run_for(std::chrono::milliseconds timeout) {
  {
    std::unique_lock lock(mu_);
    // The condition is checked before sleeping and after each wake-up, so a queued task or an
    // ended loop returns at once. After a timeout run_pending finds an empty queue and the result
    // is 0.
    cv_.wait_for(lock, timeout, [&] { return !queue_.empty() || ended_; });
  }
  return run_pending();
}

bool HeadlessBackend::loop_ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

int HeadlessBackend::run_impl() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !queue_.empty() || ended_; });
      // The end is checked before the queue is read, since the wait also finishes with an empty
      // queue once the loop has ended, and front() would then be invalid.
      if (ended_) return quit_code_.value_or(0);
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

void HeadlessBackend::quit_impl(int code) {
  std::deque<std::function<void()>> dropped;  // destroyed outside the lock
  {
    std::lock_guard lock(mu_);
    // The first exit code stays: a second quit is neither logged nor stored.
    if (ended_) return;
    log("quit", std::to_string(code));
    ended_ = true;
    quit_code_ = code;
    // Swapped out rather than cleared, because destroying a task destroys what it captured, and
    // such a destructor may call the backend and lock mu_ again.
    dropped.swap(queue_);
  }
  cv_.notify_all();
}

// ---------------------------------------------------------------- windows

Status HeadlessBackend::with_window(const std::string& op, const std::string& label,
                                    const std::function<void(WindowRecord&)>& fn) {
  std::lock_guard lock(mu_);
  // Logged before the lookup and the failure check, so the operation log also holds requests that
  // failed, while the window's own `calls` gets only those that went through.
  log(op, label);
  auto it = windows_.find(label);
  // A missing window is reported before the failure rules are consulted, so it uses up none of
  // their counts.
  if (it == windows_.end()) return quarn::fail(no_window(label));
  QUARN_TRY_STATUS(check_failure(op, label));
  it->second.calls.push_back(op);
  // Runs with mu_ held: `fn` may change the record but must not call a method that locks.
  fn(it->second);
  return {};
}

// The query counterpart of with_window: same order of checks, but nothing is written to the log or
// to `calls`. Callers name R themselves, because it cannot be deduced from a lambda passed as a
// std::function.
template <class R>
Result<R> HeadlessBackend::read_window(const std::string& op, const std::string& label,
                                       const std::function<R(WindowRecord&)>& fn) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return quarn::fail(no_window(label));
  QUARN_TRY_STATUS(check_failure(op, label));
  return fn(it->second);
}

Status HeadlessBackend::create_window_impl(const WindowConfig& config) {
  std::lock_guard lock(mu_);
  log("create_window", config.label);
  // Here the scripted failure comes before the check of the label, so it also shows for a label
  // already in use.
  QUARN_TRY_STATUS(check_failure("create_window", config.label));
  if (windows_.count(config.label)) return quarn::fail("a window with label `" + config.label + "` already exists");
  WindowRecord w;
  w.config = config;
  w.title = config.title;
  w.url = config.url;
  w.visible = config.visible;
  w.fullscreen = config.fullscreen;
  w.focused = config.visible;
  // Without a size in the config the record keeps its default of 800x600.
  if (config.inner_size) w.inner_size = *config.inner_size;
  w.min_inner_size = config.min_inner_size;
  if (config.position) w.position = *config.position;
  w.calls.push_back("create_window");
  // A reused label starts a new history: the old destroyed record goes, but only now that creation
  // can no longer fail.
  destroyed_.erase(config.label);
  windows_.emplace(config.label, std::move(w));
  return {};
}

Status HeadlessBackend::destroy_window_impl(const std::string& label) {
  std::lock_guard lock(mu_);
  log("destroy_window", label);
  auto it = windows_.find(label);
  if (it == windows_.end()) return quarn::fail(no_window(label));
  QUARN_TRY_STATUS(check_failure("destroy_window", label));
  it->second.calls.push_back("destroy_window");
  it->second.destroyed = true;
  it->second.visible = false;
  // The record is kept for window(), while operations and queries look only at live windows and
  // from here on answer "not found".
  destroyed_[label] = std::move(it->second);
  windows_.erase(it);
  return {};
}

Status HeadlessBackend::show_impl(const std::string& label) {
  return with_window("show", label, [](WindowRecord& w) { w.visible = true; });
}
// Hiding also takes the focus away. Showing the window again does not give it back; that needs
// set_focus.
Status HeadlessBackend::hide_impl(const std::string& label) {
  return with_window("hide", label, [](WindowRecord& w) {
    w.visible = false;
    w.focused = false;
  });
}
Status HeadlessBackend::minimize_impl(const std::string& label) {
  return with_window("minimize", label, [](WindowRecord& w) { w.minimized = true; });
}
Status HeadlessBackend::unminimize_impl(const std::string& label) {
  return with_window("unminimize", label, [](WindowRecord& w) { w.minimized = false; });
}
Status HeadlessBackend::set_focus_impl(const std::string& label) {
  std::lock_guard lock(mu_);
  log("set_focus", label);
  auto it = windows_.find(label);
  if (it == windows_.end()) return quarn::fail(no_window(label));
  QUARN_TRY_STATUS(check_failure("set_focus", label));
  // Cleared on all windows so that one holds the focus afterwards. This comes after the checks, so
  // a failed request leaves the focus where it was.
  for (auto& [l, w] : windows_) w.focused = false;
  it->second.focused = true;
  it->second.calls.push_back("set_focus");
  return {};
}
Status HeadlessBackend::set_title_impl(const std::string& label, const std::string& title) {
  return with_window("set_title", label, [&](WindowRecord& w) { w.title = title; });
}
Result<std::string> HeadlessBackend::title_impl(const std::string& label) {
  return read_window<std::string>("title", label, [](WindowRecord& w) { return w.title; });
}
Status HeadlessBackend::set_inner_size_impl(const std::string& label, LogicalSize size) {
  return with_window("set_inner_size", label, [&](WindowRecord& w) { w.inner_size = size; });
}
// The minimum is recorded but not applied: set_inner_size_impl stores a smaller size as given.
Status HeadlessBackend::set_min_inner_size_impl(const std::string& label, std::optional<LogicalSize> size) {
  return with_window("set_min_inner_size", label, [&](WindowRecord& w) { w.min_inner_size = size; });
}

namespace {
// Each side is rounded on its own, halves away from zero: 801x600 at 1.5 gives 1201.5 and 900, so
// 1202x900. Sides must not be negative, as the result is unsigned.
PhysicalSize to_physical(LogicalSize s, double scale) {
  return PhysicalSize{static_cast<std::uint32_t>(std::lround(s.width * scale)),
                      static_cast<std::uint32_t>(std::lround(s.height * scale))};
}
}  // namespace

Result<PhysicalSize> HeadlessBackend::inner_size_impl(const std::string& label) {
  return read_window<PhysicalSize>("inner_size", label,
                                   [](WindowRecord& w) { return to_physical(w.inner_size, w.scale_factor); });
}
Result<PhysicalSize> HeadlessBackend::outer_size_impl(const std::string& label) {
  // No decorations here: the outer size is the inner size.
  return read_window<PhysicalSize>("outer_size", label,
                                   [](WindowRecord& w) { return to_physical(w.inner_size, w.scale_factor); });
}
Status HeadlessBackend::set_position_impl(const std::string& label, LogicalPosition position) {
  return with_window("set_position", label, [&](WindowRecord& w) { w.position = position; });
}
Result<PhysicalPosition> HeadlessBackend::outer_position_impl(const std::string& label) {
  return read_window<PhysicalPosition>("outer_position", label, [](WindowRecord& w) {
    // Positions are stored in logical units and scaled on reading: x = 10 at factor 1.25 gives
    // 12.5, which rounds to 13. Unlike sizes they are signed, for monitors left of or above the
    // origin.
    return PhysicalPosition{static_cast<std::int32_t>(std::lround(w.position.x * w.scale_factor)),
                            static_cast<std::int32_t>(std::lround(w.position.y * w.scale_factor))};
  });
}
Status HeadlessBackend::set_fullscreen_impl(const std::string& label, bool fullscreen) {
  return with_window("set_fullscreen", label, [&](WindowRecord& w) { w.fullscreen = fullscreen; });
}
Result<bool> HeadlessBackend::is_fullscreen_impl(const std::string& label) {
  return read_window<bool>("is_fullscreen", label, [](WindowRecord& w) { return w.fullscreen; });
}
Result<bool> HeadlessBackend::is_visible_impl(const std::string& label) {
  return read_window<bool>("is_visible", label, [](WindowRecord& w) { return w.visible; });
}
Result<bool> HeadlessBackend::is_minimized_impl(const std::string& label) {
  return read_window<bool>("is_minimized", label, [](WindowRecord& w) { return w.minimized; });
}
Result<bool> HeadlessBackend::is_focused_impl(const std::string& label) {
  return read_window<bool>("is_focused", label, [](WindowRecord& w) { return w.focused; });
}
Result<double> HeadlessBackend::scale_factor_impl(const std::string& label) {
  return read_window<double>("scale_factor", label, [](WindowRecord& w) { return w.scale_factor; });
}

// Only the window's top left corner counts. The right and bottom edges are excluded, so two
// adjacent monitors do not both claim a window: on a 1920 wide monitor at 0, x = 1919 is inside
// and x = 1920 is not. The caller holds mu_.
std::optional<Monitor> HeadlessBackend::monitor_at(const WindowRecord& w) const {
  double x = w.position.x * w.scale_factor;
  double y = w.position.y * w.scale_factor;
  for (const auto& m : monitors_) {
    if (x >= m.position.x && y >= m.position.y && x < m.position.x + static_cast<double>(m.size.width) &&
        y < m.position.y + static_cast<double>(m.size.height)) {
      return m;
    }
  }
  return std::nullopt;
}

// A window off all monitors is a success holding none; an error means a missing window or a
// scripted failure.
Result<std::optional<Monitor>> HeadlessBackend::current_monitor_impl(const std::string& label) {
  return read_window<std::optional<Monitor>>("current_monitor", label,
                                             [this](WindowRecord& w) { return monitor_at(w); });
}
Status HeadlessBackend::print_impl(const std::string& label) {
  return with_window("print", label, [](WindowRecord& w) { ++w.print_count; });
}
Status HeadlessBackend::navigate_impl(const std::string& label, const std::string& url) {
  Status s = with_window("navigate", label, [&](WindowRecord& w) { w.url = url; });
  // Called after with_window has released the lock, since the host may reach this backend again. A
  // failed navigation is not reported, nor is one made before a host is attached.
  if (s && host_) host_->page_loaded(label, url);
  return s;
}
Result<std::string> HeadlessBackend::url_impl(const std::string& label) {
  return read_window<std::string>("url", label, [](WindowRecord& w) { return w.url; });
}
// The script is stored, not run, so it has no effect on the window.
Status HeadlessBackend::eval_impl(const std::string& label, const std::string& script) {
  return with_window("eval", label, [&](WindowRecord& w) { w.evals.push_back(script); });
}

// There is no status to return, so an event for a window that is gone is dropped without a trace.
void HeadlessBackend::deliver_event_impl(const std::string& label, const std::string& event,
                                         const std::string& payload_json, const std::vector<std::uint64_t>& handlers) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it != windows_.end()) it->second.events.push_back(DeliveredEvent{event, payload_json, handlers});
}

void HeadlessBackend::deliver_channel_impl(const std::string& label, std::uint32_t channel_id,
                                           const std::string& json_text) {
  ChannelMessage message{channel_id, json_text};
  std::shared_ptr<const ChannelScript> script;
  {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    // Recorded before the script is called, so a script that reads channel_messages already finds
    // this message.
    if (record_channel_messages_) it->second.channel_messages.push_back(message);
    script = channel_script_;
  }
  // Outside the lock: the script may answer through the app, which reaches this backend again.
  if (script && *script) (*script)(label, message);
}

void HeadlessBackend::channel_released_impl(const std::string& label, std::uint32_t channel_id) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it != windows_.end()) it->second.released_channels.push_back(channel_id);
}

// ---------------------------------------------------------------- application

Result<std::vector<Monitor>> HeadlessBackend::available_monitors_impl() {
  std::lock_guard lock(mu_);
  // Application-wide calls pass an empty label, which a rule set for a particular window does not
  // match.
  QUARN_TRY_STATUS(check_failure("available_monitors", ""));
  return monitors_;
}

Result<std::optional<Monitor>> HeadlessBackend::primary_monitor_impl() {
  std::lock_guard lock(mu_);
  QUARN_TRY_STATUS(check_failure("primary_monitor", ""));
  if (monitors_.empty()) return std::optional<Monitor>();
  return std::optional<Monitor>(monitors_.front());
}

Status HeadlessBackend::set_activation_policy_impl(ActivationPolicy policy) {
  std::lock_guard lock(mu_);
  log("set_activation_policy", policy_name(policy));
  QUARN_TRY_STATUS(check_failure("set_activation_policy", ""));
  // Holds accepted policies only; refused ones appear just in the operation log.
  policies_.push_back(policy);
  return {};
}

Status HeadlessBackend::create_tray_impl(const TrayConfig& config) {
  std::lock_guard lock(mu_);
  log("create_tray", config.id);
  QUARN_TRY_STATUS(check_failure("create_tray", config.id));
  TrayRecord t;
  t.config = config;
  if (config.menu) t.menu = *config.menu;
  t.title = config.title;
  t.tooltip = config.tooltip;
  // An id already in use is replaced rather than refused as a window label is, and the new record
  // starts visible again.
  trays_[config.id] = std::move(t);
  return {};
}

namespace {
// Expects the caller to hold mu_ and to have logged the call. Callers that consult the failure
// rules do so first, so for trays a scripted failure comes before "not found", the reverse of
// with_window.
template <class F>
Status with_tray(std::map<std::string, TrayRecord>& trays, const std::string& id, F fn) {
  auto it = trays.find(id);
  if (it == trays.end()) return quarn::fail("tray " + id + " not found");
  fn(it->second);
  return {};
}
}  // namespace

Status HeadlessBackend::tray_set_menu_impl(const std::string& id, const Menu& menu) {
  std::lock_guard lock(mu_);
  log("tray_set_menu", id);
  QUARN_TRY_STATUS(check_failure("tray_set_menu", id));
  return with_tray(trays_, id, [&](TrayRecord& t) { t.menu = menu; });
}
Status HeadlessBackend::tray_set_title_impl(const std::string& id, const std::optional<std::string>& title) {
  std::lock_guard lock(mu_);
  log("tray_set_title", id);
  QUARN_TRY_STATUS(check_failure("tray_set_title", id));
  return with_tray(trays_, id, [&](TrayRecord& t) { t.title = title; });
}
// No failure rule is consulted here or in the icon, template and visibility calls below; they fail
// only for an unknown id.
Status HeadlessBackend::tray_set_tooltip_impl(const std::string& id, const std::optional<std::string>& tooltip) {
  std::lock_guard lock(mu_);
  log("tray_set_tooltip", id);
  return with_tray(trays_, id, [&](TrayRecord& t) { t.tooltip = tooltip; });
}
Status HeadlessBackend::tray_set_icon_impl(const std::string& id, const std::optional<Image>& icon) {
  std::lock_guard lock(mu_);
  log("tray_set_icon", id);
  // The icon and its template flag live in the stored config, so that part of it changes over
  // time, while title and tooltip changes go to the record's own fields.
  return with_tray(trays_, id, [&](TrayRecord& t) { t.config.icon = icon; });
}
Status HeadlessBackend::tray_set_icon_as_template_impl(const std::string& id, bool as_template) {
  std::lock_guard lock(mu_);
  log("tray_set_icon_as_template", id);
  return with_tray(trays_, id, [&](TrayRecord& t) { t.config.icon_as_template = as_template; });
}
Status HeadlessBackend::tray_set_visible_impl(const std::string& id, bool visible) {
  std::lock_guard lock(mu_);
  log("tray_set_visible", id);
  return with_tray(trays_, id, [&](TrayRecord& t) { t.visible = visible; });
}

Status HeadlessBackend::create_menu_item_impl(const MenuItem& item) {
  std::lock_guard lock(mu_);
  log("create_menu_item", item.id);
  QUARN_TRY_STATUS(check_failure("create_menu_item", item.id));
  // Kept in order of creation, without a check for repeated ids.
  menu_items_.push_back(item);
  return {};
}

// The outcome is picked in a fixed order: a scripted failure, then holding the dialog open, then
// the next queued answer, and otherwise "cancelled", the empty path that `answer` starts with.
void HeadlessBackend::save_dialog_impl(const SaveDialogOptions& options, SaveDialogCallback done) {
  SaveDialogResult answer = std::optional<std::filesystem::path>();
  {
    std::lock_guard lock(mu_);
    log("save_dialog", options.parent_label.value_or(""));
    // Recorded before the outcome is known, so save_dialogs() also lists dialogs that failed or
    // are still open.
    dialogs_.push_back(options);
    if (Status s = check_failure("save_dialog", options.parent_label.value_or("")); !s) {
      answer = std::move(s).take_error();
    } else if (hold_dialogs_) {
      // The callback now belongs to the queue and runs when answer_open_save_dialog takes it out.
      open_dialogs_.push_back(std::move(done));
      return;
    } else if (!dialog_answers_.empty()) {
      answer = std::move(dialog_answers_.front());
      dialog_answers_.pop_front();
    }
  }
  // Runs on the calling thread before this method returns, and outside the lock because the
  // callback may call the backend.
  done(std::move(answer));
}

// ---------------------------------------------------------------- window queries

Result<bool> HeadlessBackend::window_query_impl(const std::string& label, WindowQuery query) {
  // The name of the query is also the name under which fail() can make it fail.
  return read_window<bool>(std::string(window_query_name(query)), label, [query](WindowRecord& w) {
    switch (query) {
      case WindowQuery::kMaximized: return w.maximized;
      case WindowQuery::kDecorated: return w.decorated;
      case WindowQuery::kResizable:
      // Being maximizable is not stored separately; it follows resizable.
      case WindowQuery::kMaximizable: return w.resizable;
      case WindowQuery::kAlwaysOnTop: return w.always_on_top;
      case WindowQuery::kClosable:
      case WindowQuery::kMinimizable:
      // These have no field in the record and are answered with a fixed yes.
      case WindowQuery::kEnabled: return true;
    }
    return false;
  });
}

// Only maximize and unmaximize change the record. Other actions are still logged and added to
// `calls`, which is how a test sees them.
Status HeadlessBackend::window_action_impl(const std::string& label, WindowAction action) {
  return with_window(std::string(window_action_name(action)), label, [action](WindowRecord& w) {
    if (action == WindowAction::kMaximize) w.maximized = true;
    if (action == WindowAction::kUnmaximize) w.maximized = false;
  });
}

Result<PhysicalSize> HeadlessBackend::webview_size_impl(const std::string& label) {
  return read_window<PhysicalSize>("webview_size", label, [](WindowRecord& w) {
    LogicalSize view = w.inner_size;
    // Taken off in logical units before scaling: a height of 600 with a menu at factor 1.5 gives
    // (600 - 24) * 1.5 = 864. A window lower than the bar gives 0 instead of a negative height.
    if (w.menu) view.height = std::max(0.0, view.height - kMenuBarHeight);
    return to_physical(view, w.scale_factor);
  });
}

Result<PhysicalPosition> HeadlessBackend::webview_position_impl(const std::string& label) {
  return read_window<PhysicalPosition>("webview_position", label, [](WindowRecord& w) {
    // Measured inside the window, so the window's own position is not added: with a menu at factor
    // 1.5 the top is 24 * 1.5 = 36.
    double top = w.menu ? kMenuBarHeight : 0;
    return PhysicalPosition{0, static_cast<std::int32_t>(std::lround(top * w.scale_factor))};
  });
}

std::optional<std::filesystem::path> HeadlessBackend::user_folder_impl(UserFolder folder) {
  std::lock_guard lock(mu_);
  auto it = user_folders_.find(folder);
  if (it == user_folders_.end()) return std::nullopt;
  return it->second;
}

void HeadlessBackend::set_user_folder(UserFolder folder, std::optional<std::filesystem::path> path) {
  std::lock_guard lock(mu_);
  if (path) {
    user_folders_[folder] = *path;
  } else {
    user_folders_.erase(folder);
  }
}

Result<PhysicalPosition> HeadlessBackend::inner_position_impl(const std::string& label) {
  // No decorations here: the content starts where the window does.
  return read_window<PhysicalPosition>("inner_position", label, [](WindowRecord& w) {
    return PhysicalPosition{static_cast<std::int32_t>(std::lround(w.position.x * w.scale_factor)),
                            static_cast<std::int32_t>(std::lround(w.position.y * w.scale_factor))};
  });
}

Result<std::optional<std::string>> HeadlessBackend::theme_impl(const std::string& label) {
  return read_window<std::optional<std::string>>("theme", label, [](WindowRecord& w) { return w.theme; });
}

Result<PhysicalPosition> HeadlessBackend::cursor_position_impl() {
  std::lock_guard lock(mu_);
  QUARN_TRY_STATUS(check_failure("cursor_position", ""));
  return cursor_;
}

// Returns at once with no item chosen; the place stays empty when the caller gave none.
Status HeadlessBackend::popup_menu_impl(const std::string& label, const Menu& menu, std::optional<LogicalPosition> at) {
  return with_window("popup_menu", label, [&](WindowRecord& w) { w.popups.emplace_back(menu, at); });
}

// Passing none removes the bar. The window's inner size stays the same either way; only the web
// view's size and position shift.
Status HeadlessBackend::set_window_menu_impl(const std::string& label, const std::optional<Menu>& menu) {
  return with_window("set_window_menu", label, [&](WindowRecord& w) { w.menu = menu; });
}

Status HeadlessBackend::remove_tray_impl(const std::string& id) {
  std::lock_guard lock(mu_);
  log("remove_tray", id);
  QUARN_TRY_STATUS(check_failure("remove_tray", id));
  // erase returns the number of entries removed, so removing the tray and checking that it existed
  // are one step.
  if (!trays_.erase(id)) return quarn::fail("tray " + id + " not found");
  return {};
}

Status HeadlessBackend::tray_set_show_menu_on_left_click_impl(const std::string& id, bool on_left_click) {
  std::lock_guard lock(mu_);
  log("tray_set_show_menu_on_left_click", id);
  QUARN_TRY_STATUS(check_failure("tray_set_show_menu_on_left_click", id));
  return with_tray(trays_, id, [&](TrayRecord& t) { t.show_menu_on_left_click = on_left_click; });
}

}  // namespace quarn::fw::headless
