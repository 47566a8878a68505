#pragma once
// Launch services for tests: handlers a test sets, statuses it scripts, and the URLs that were opened.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "quarn/launch_services/launch_services.h"

namespace quarn::launch_services {

class FakeLaunchServices final : public LaunchServices {
 public:
  std::optional<std::string> default_handler_for_url_scheme(std::string_view scheme) override;
  // Records the handler when the scripted status is kNoErr (the default).
  int set_default_handler_for_url_scheme(std::string_view scheme, std::string_view bundle_id) override;
  // Records the URL and answers the scripted status.
  int open_url(std::string_view url) override;

  void set_handler(std::string scheme, std::optional<std::string> bundle_id);
  void set_status_of_set(int status);
  void set_status_of_open(int status);
  std::vector<std::string> opened() const;
  // Every set asked for, as "scheme=bundle id", whatever its status.
  std::vector<std::string> sets() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> handlers_;
  int set_status_ = kNoErr;
  int open_status_ = kNoErr;
  std::vector<std::string> opened_;
  std::vector<std::string> sets_;
};

}  // namespace quarn::launch_services
