#include "quarn/launch_services/fake_launch_services.h"

namespace quarn::launch_services {

std::optional<std::string> FakeLaunchServices::default_handler_for_url_scheme(std::string_view scheme) {
  std::lock_guard lock(mu_);
  auto it = handlers_.find(scheme);
  if (it == handlers_.end()) return std::nullopt;
  return it->second;
}

int FakeLaunchServices::set_default_handler_for_url_scheme(std::string_view scheme, std::string_view bundle_id) {
  std::lock_guard lock(mu_);
  sets_.push_back(std::string(scheme) + "=" + std::string(bundle_id));
  if (set_status_ == kNoErr) handlers_[std::string(scheme)] = std::string(bundle_id);
  return set_status_;
}

int FakeLaunchServices::open_url(std::string_view url) {
  std::lock_guard lock(mu_);
  opened_.emplace_back(url);
  return open_status_;
}

void FakeLaunchServices::set_handler(std::string scheme, std::optional<std::string> bundle_id) {
  std::lock_guard lock(mu_);
  if (bundle_id) {
    handlers_[std::move(scheme)] = std::move(*bundle_id);
  } else {
    handlers_.erase(scheme);
  }
}

void FakeLaunchServices::set_status_of_set(int status) {
  std::lock_guard lock(mu_);
  set_status_ = status;
}

void FakeLaunchServices::set_status_of_open(int status) {
  std::lock_guard lock(mu_);
  open_status_ = status;
}

std::vector<std::string> FakeLaunchServices::opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}

std::vector<std::string> FakeLaunchServices::sets() const {
  std::lock_guard lock(mu_);
  return sets_;
}

}  // namespace quarn::launch_services
