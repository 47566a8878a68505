/*
 * Wraps a headless backend and passes the calls below on to it, so an app built on the wrapper
 * gets the headless one's behaviour. Calls that create, destroy, show, hide, minimize, restore or
 * focus a window, or that set the activation policy, first leave a line in the log; the others are
 * forwarded without one. The wrapper keeps no window state of its own: tests read log() for the
 * order of the steps and headless() for what came of them.
 */
#pragma once
// The headless backend with a log of the order in which the shell asked for things.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quarn/fw/headless/headless.h"

namespace quarn::shell::testing {

// An operation that tests should find in the log needs a record call ahead of its forward. Tray
// and navigation calls have none, so their absence from log() proves nothing.
class RecordingBackend final : public fw::Backend {
 public:
  // The inner backend is made here and never replaced, so the forwarders use it without a null
  // check.
  RecordingBackend() : inner_(std::make_shared<fw::headless::HeadlessBackend>()) {}

  // Calls made through this reference go past record and leave no line in the log.
  fw::headless::HeadlessBackend& headless() { return *inner_; }
  // "create_window:main", "set_activation_policy:accessory", "show:main", ...
  std::vector<std::string> log() const;

  // The host is handed to the inner backend and not kept here, so the wrapper takes no part in
  // what the inner backend tells the host.
  void attach_impl(fw::BackendHost& host) override { inner_->attach_impl(host); }
  bool post_impl(std::function<void()> task) override { return inner_->post_impl(std::move(task)); }
  int run_impl() override { return inner_->run_impl(); }
  // Ends the same inner loop that run_impl runs, with the code passed on as it came.
  void quit_impl(int code) override { inner_->quit_impl(code); }
  Status create_window_impl(const fw::WindowConfig& config) override;
  Status destroy_window_impl(const std::string& label) override;
  Status show_impl(const std::string& label) override;
  Status hide_impl(const std::string& label) override;
  Status minimize_impl(const std::string& label) override;
  Status unminimize_impl(const std::string& label) override;
  Status set_focus_impl(const std::string& label) override;
  // Here and in the forwarders below, the inner backend's status or result comes back unchanged,
  // so a failure set up through headless() reaches the caller as if there were no wrapper.
  Status set_title_impl(const std::string& label, const std::string& title) override {
    return inner_->set_title_impl(label, title);
  }
  Result<std::string> title_impl(const std::string& label) override { return inner_->title_impl(label); }
  Status set_inner_size_impl(const std::string& label, fw::LogicalSize size) override {
    return inner_->set_inner_size_impl(label, size);
  }
  Status set_min_inner_size_impl(const std::string& label, std::optional<fw::LogicalSize> size) override {
    return inner_->set_min_inner_size_impl(label, size);
  }
  Result<fw::PhysicalSize> inner_size_impl(const std::string& label) override { return inner_->inner_size_impl(label); }
  Result<fw::PhysicalSize> outer_size_impl(const std::string& label) override { return inner_->outer_size_impl(label); }
  Status set_position_impl(const std::string& label, fw::LogicalPosition position) override {
    return inner_->set_position_impl(label, position);
  }
  Result<fw::PhysicalPosition> outer_position_impl(const std::string& label) override {
    return inner_->outer_position_impl(label);
  }
  Status set_fullscreen_impl(const std::string& label, bool fullscreen) override {
    return inner_->set_fullscreen_impl(label, fullscreen);
  }
  Result<bool> is_fullscreen_impl(const std::string& label) override { return inner_->is_fullscreen_impl(label); }
  Result<bool> is_visible_impl(const std::string& label) override { return inner_->is_visible_impl(label); }
  Result<bool> is_minimized_impl(const std::string& label) override { return inner_->is_minimized_impl(label); }
  Result<bool> is_focused_impl(const std::string& label) override { return inner_->is_focused_impl(label); }
  Result<double> scale_factor_impl(const std::string& label) override { return inner_->scale_factor_impl(label); }
  Result<std::optional<fw::Monitor>> current_monitor_impl(const std::string& label) override {
    return inner_->current_monitor_impl(label);
  }
  Status print_impl(const std::string& label) override { return inner_->print_impl(label); }
  Status navigate_impl(const std::string& label, const std::string& url) override {
    return inner_->navigate_impl(label, url);
  }
  Result<std::string> url_impl(const std::string& label) override { return inner_->url_impl(label); }
  Status eval_impl(const std::string& label, const std::string& script) override {
    return inner_->eval_impl(label, script);
  }
  // Nothing comes back from a delivery, so a test that cares whether it arrived has to look at the
  // inner backend.
  void deliver_event_impl(const std::string& label, const std::string& event, const std::string& payload_json,
                          const std::vector<std::uint64_t>& handlers) override {
    inner_->deliver_event_impl(label, event, payload_json, handlers);
  }
  void deliver_channel_impl(const std::string& label, std::uint32_t channel_id, const std::string& json_text) override {
    inner_->deliver_channel_impl(label, channel_id, json_text);
  }
  void channel_released_impl(const std::string& label, std::uint32_t channel_id) override {
    inner_->channel_released_impl(label, channel_id);
  }
  Result<std::vector<fw::Monitor>> available_monitors_impl() override { return inner_->available_monitors_impl(); }
  Result<std::optional<fw::Monitor>> primary_monitor_impl() override { return inner_->primary_monitor_impl(); }
  Status set_activation_policy_impl(fw::ActivationPolicy policy) override;
  Status create_tray_impl(const fw::TrayConfig& config) override { return inner_->create_tray_impl(config); }
  Status tray_set_menu_impl(const std::string& id, const fw::Menu& menu) override {
    return inner_->tray_set_menu_impl(id, menu);
  }
  Status tray_set_title_impl(const std::string& id, const std::optional<std::string>& title) override {
    return inner_->tray_set_title_impl(id, title);
  }
  Status tray_set_tooltip_impl(const std::string& id, const std::optional<std::string>& tooltip) override {
    return inner_->tray_set_tooltip_impl(id, tooltip);
  }
  Status tray_set_icon_impl(const std::string& id, const std::optional<fw::Image>& icon) override {
    return inner_->tray_set_icon_impl(id, icon);
  }
  Status tray_set_icon_as_template_impl(const std::string& id, bool as_template) override {
    return inner_->tray_set_icon_as_template_impl(id, as_template);
  }
  Status tray_set_visible_impl(const std::string& id, bool visible) override {
    return inner_->tray_set_visible_impl(id, visible);
  }
  Status create_menu_item_impl(const fw::MenuItem& item) override { return inner_->create_menu_item_impl(item); }
  // The callback is moved on, so answering it is left to the inner backend; the wrapper never
  // calls it.
  void save_dialog_impl(const fw::SaveDialogOptions& options, fw::SaveDialogCallback done) override {
    inner_->save_dialog_impl(options, std::move(done));
  }

 private:
  // Holds mu_ for the append alone and lets it go before the caller forwards, so an inner call
  // that leads back into the wrapper cannot deadlock on it.
  void record(std::string entry);

  std::shared_ptr<fw::headless::HeadlessBackend> inner_;
  // Guards log_ only. It is mutable because log() is const and still has to lock.
  mutable std::mutex mu_;
  // Oldest entry first, in the order in which record got the lock. Nothing clears it, so a test
  // that wants only the later steps has to note the size beforehand.
  std::vector<std::string> log_;
};

}  // namespace quarn::shell::testing
