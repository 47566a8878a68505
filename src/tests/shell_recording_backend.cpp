/*
 * Notes the calls whose order matters to tests as "operation:argument" lines, then hands each one
 * on to the inner headless backend and returns its status unchanged.
 */
#include "shell_recording_backend.h"

namespace quarn::shell::testing {

std::vector<std::string> RecordingBackend::log() const {
  // Hands out a copy made under the lock, so a test can compare it while another thread adds
  // lines.
  std::lock_guard lock(mu_);
  return log_;
}

void RecordingBackend::record(std::string entry) {
  std::lock_guard lock(mu_);
  log_.push_back(std::move(entry));
}

Status RecordingBackend::create_window_impl(const fw::WindowConfig& config) {
  // The line goes in before the call, so a refused operation is logged too, and whatever the call
  // sets off is logged after it. A window labelled "vault" gives "create_window:vault".
  record("create_window:" + config.label);
  return inner_->create_window_impl(config);
}
Status RecordingBackend::destroy_window_impl(const std::string& label) {
  record("destroy_window:" + label);
  return inner_->destroy_window_impl(label);
}
Status RecordingBackend::show_impl(const std::string& label) {
  record("show:" + label);
  return inner_->show_impl(label);
}
Status RecordingBackend::hide_impl(const std::string& label) {
  record("hide:" + label);
  return inner_->hide_impl(label);
}
Status RecordingBackend::minimize_impl(const std::string& label) {
  record("minimize:" + label);
  return inner_->minimize_impl(label);
}
Status RecordingBackend::unminimize_impl(const std::string& label) {
  record("unminimize:" + label);
  return inner_->unminimize_impl(label);
}
Status RecordingBackend::set_focus_impl(const std::string& label) {
  record("set_focus:" + label);
  return inner_->set_focus_impl(label);
}
Status RecordingBackend::set_activation_policy_impl(fw::ActivationPolicy policy) {
  record(std::string("set_activation_policy:") +
         (policy == fw::ActivationPolicy::Regular     ? "regular"
          : policy == fw::ActivationPolicy::Accessory ? "accessory"
                                                      : "prohibited"));
  return inner_->set_activation_policy_impl(policy);
}

}  // namespace quarn::shell::testing
