#include <gtest/gtest.h>

#include "quarn/launch_services/fake_launch_services.h"

namespace quarn::launch_services {
namespace {

TEST(FakeLaunchServices, RecordsSetsAndOpensWithScriptedStatuses) {
  FakeLaunchServices services;
  EXPECT_EQ(services.default_handler_for_url_scheme("mailto"), std::nullopt);
  EXPECT_EQ(services.set_default_handler_for_url_scheme("mailto", "com.quarnhaven.app"), kNoErr);
  EXPECT_EQ(services.default_handler_for_url_scheme("mailto"), std::optional<std::string>("com.quarnhaven.app"));

  services.set_status_of_set(kUnknownError);
  EXPECT_EQ(services.set_default_handler_for_url_scheme("mailto", "org.example.Mail"), kUnknownError);
  EXPECT_EQ(services.default_handler_for_url_scheme("mailto"), std::optional<std::string>("com.quarnhaven.app"));
  EXPECT_EQ(services.sets(),
            (std::vector<std::string>{"mailto=com.quarnhaven.app", "mailto=org.example.Mail"}));

  services.set_status_of_open(kApplicationNotFound);
  EXPECT_EQ(services.open_url("https://example.org/"), kApplicationNotFound);
  EXPECT_EQ(services.opened(), std::vector<std::string>{"https://example.org/"});
  services.set_handler("mailto", std::nullopt);
  EXPECT_EQ(services.default_handler_for_url_scheme("mailto"), std::nullopt);
}

}  // namespace
}  // namespace quarn::launch_services
