#pragma once
// Launch services for tests: handlers a test sets, statuses it scripts, and the URLs that were opened.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "quarn/launch_services/launch_services.h"

namespace quarn::launch_services {

class FakeLaunchServices final : public LaunchServices {
 public:
  // The handler set, or the scripted refusal of lookups.
  LaunchResult<std::optional<std::string>> default_handler_for_url_scheme(std::string_view scheme) override;
  // Records the handler when the scripted status is kNoErr (the default).
  LaunchResult<void> set_default_handler_for_url_scheme(std::string_view scheme, std::string_view bundle_id) override;
  // Records the URL and answers the scripted status.
  LaunchResult<void> open_url(std::string_view url) override;

  void set_handler(std::string scheme, std::optional<std::string> bundle_id);
  void set_status_of_lookup(int status, std::string detail = {});
  void set_status_of_set(int status);
  void set_status_of_open(int status, std::string detail = {});
  std::vector<std::string> opened() const;
  // Every set asked for, as "scheme=bundle id", whatever its status.
  std::vector<std::string> sets() const;

  // A system that takes its time: from hold() on, each call waits until release(), or gives up after
  // `limit` and goes on (so a test that waits on the wrong thread ends). Then it does what it would.
  void hold(std::chrono::milliseconds limit);
  void release();
  // Calls that came while held, and whether one of them gave up waiting.
  int held_calls() const;
  bool gave_up() const;

 private:
  void wait_if_held();

  mutable std::mutex mu_;
  std::condition_variable released_;
  bool held_ = false;
  std::chrono::milliseconds hold_limit_{0};
  int held_calls_ = 0;
  bool gave_up_ = false;
  std::map<std::string, std::string, std::less<>> handlers_;
  LaunchError lookup_{kNoErr, {}};
  int set_status_ = kNoErr;
  LaunchError open_{kNoErr, {}};
  std::vector<std::string> opened_;
  std::vector<std::string> sets_;
};

}  // namespace quarn::launch_services
