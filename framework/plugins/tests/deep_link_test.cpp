// Deep links: the start's URLs, later deliveries as "deep-link://new-url", and get_current.
#include <gtest/gtest.h>

#include <mutex>

#include "plugin_app.h"
#include "quarn/testing/matchers.h"

namespace quarn::fw::plugins {
namespace {

using quarn::testing::IsOk;

// Starts a headless application with chosen start arguments, delivers links to it, and checks both
// the answer of get_current and what a listener hears. A test calls start first, because current
// and the deliveries work on the application it leaves in app_. The listener appends each payload
// to heard_ under mu_, and heard returns a copy taken under the same lock. The scheme test at the
// end needs no application.
class DeepLinkTest : public ::testing::Test {
 protected:
  void start(std::vector<std::string> start_urls) {
    auto app = testing::make_plugin_app({nullptr, nullptr, std::move(start_urls)});
    ASSERT_THAT(app, IsOk());
    app_.emplace(std::move(*app));
    ASSERT_FALSE(app_->start().has_value());
    // Added only after the application has started, so heard_ does not record an event emitted
    // during the start.
    app_->app().listen(std::string(kDeepLinkEvent), [this](const Event& event) {
      std::lock_guard lock(mu_);
      heard_.push_back(event.payload);
    });
  }
  std::vector<std::string> heard() {
    std::lock_guard lock(mu_);
    return heard_;
  }
  InvokeResponse current(const std::string& window = "main") {
    return app_->call(window, "plugin:deep-link|get_current");
  }

  std::optional<headless::Headless> app_;
  std::mutex mu_;
  std::vector<std::string> heard_;
};

TEST_F(DeepLinkTest, NothingCurrentWithoutALink) {
  start({"/usr/bin/quarnhaven", "--background"});
  EXPECT_EQ(current(), InvokeResponse::json("null"));
}

TEST_F(DeepLinkTest, StartArgumentsOfAHandledSchemeAreCurrent) {
  start({"/usr/bin/quarnhaven", "https://example.org/", "MAILTO:ana@example.org?subject=hi", "--background"});
  // Only one of the four arguments comes back. MAILTO matches whatever its case, and the link
  // keeps its own spelling.
  EXPECT_EQ(current(), InvokeResponse::json("[\"MAILTO:ana@example.org?subject=hi\"]"));
}

TEST_F(DeepLinkTest, DeliveredLinksReachListenersAndBecomeCurrent) {
  start({});
  ASSERT_THAT(deliver_deep_links(app_->app(), {"mailto:bo@example.org", "tel:123", "quarnhaven://x"}), IsOk());
  // Of the three links only the mailto one passes the filter, and the event and the stored list
  // agree on it.
  ASSERT_EQ(heard(), std::vector<std::string>{"[\"mailto:bo@example.org\"]"});
  EXPECT_EQ(current(), InvokeResponse::json("[\"mailto:bo@example.org\"]"));

  // Nothing of a handled scheme: no event, the current links stay.
  ASSERT_THAT(deliver_deep_links(app_->app(), {"https://example.org/", "mailto", ":x", ""}), IsOk());
  EXPECT_EQ(heard().size(), 1u);
  EXPECT_EQ(current(), InvokeResponse::json("[\"mailto:bo@example.org\"]"));
}

TEST_F(DeepLinkTest, OnlyGetCurrentAndOnlyFromMain) {
  start({});
  EXPECT_EQ(current("vault"), InvokeResponse::error("Command plugin:deep-link|get_current not allowed by ACL"));
  EXPECT_EQ(app_->call("main", "plugin:deep-link|register", {{"protocol", "mailto"}}),
            InvokeResponse::error("Command plugin:deep-link|register not allowed by ACL"));
}

TEST(DeepLinkScheme, MatchesWholeSchemesOnly) {
  const std::vector<std::string> schemes{"mailto"};
  EXPECT_TRUE(has_scheme("mailto:a@b", schemes));
  EXPECT_TRUE(has_scheme("MailTo:a@b", schemes));
  // One letter more or one letter less than the scheme must fail, so neither side may match as a
  // prefix of the other.
  EXPECT_FALSE(has_scheme("mailtox:a@b", schemes));
  EXPECT_FALSE(has_scheme("mail:a@b", schemes));
  EXPECT_FALSE(has_scheme("mailto", schemes));
  EXPECT_FALSE(has_scheme("/tmp/mailto:x", schemes));
  EXPECT_FALSE(has_scheme("mailto:a@b", {}));
}

}  // namespace
}  // namespace quarn::fw::plugins
