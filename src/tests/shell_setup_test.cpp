#include <gtest/gtest.h>

#include "shell_harness.h"
#include "quarn/testing/matchers.h"

namespace quarn::shell::testing {
namespace {

using quarn::testing::IsOk;

std::vector<fw::headless::DeliveredEvent> events_named(fw::headless::HeadlessBackend& backend, const std::string& label,
                                                       const std::string& name) {
  std::vector<fw::headless::DeliveredEvent> out;
  for (auto& e : backend.events(label)) {
    if (e.name == name) out.push_back(e);
  }
  return out;
}

TEST(Setup, StartScriptNamesThePlatform) {
  EXPECT_EQ(shell_start_script(), "window.__QUARN_SHELL__ = \"macos\";");
}

TEST(Setup, LaunchedInBackgroundOnlyForTheExactArgument) {
  struct Case {
    std::vector<std::string> arguments;
    bool want;
  };
  const Case cases[] = {
      {{"/usr/bin/quarnhaven"}, false},
      {{"/usr/bin/quarnhaven", "--background"}, true},
      {{"--background"}, true},
      {{"/usr/bin/quarnhaven", "x", "--background", "y"}, true},
      {{"/usr/bin/quarnhaven", "--background=1"}, false},
      {{"/usr/bin/quarnhaven", "--Background"}, false},
      {{"/usr/bin/quarnhaven", " --background"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(launched_in_background(c.arguments), c.want) << ::testing::PrintToString(c.arguments);
  }
  // This process was started without it.
  auto own = process_arguments();
  ASSERT_FALSE(own.empty());
  EXPECT_NE(own[0].find("shell_tests"), std::string::npos) << own[0];
  EXPECT_FALSE(launched_in_background());
}

TEST(Setup, AbsoluteUrls) {
  struct Case {
    const char* text;
    bool want;
  };
  const Case cases[] = {
      {"mailto:someone@example.com", true},
      {"mailto:", true},
      {"HTTPS://Example.COM:8443/a?b#c", true},
      {"  https://example.com  ", true},
      {"http://[::1]:80/", true},
      {"web+quarn:anything at all", true},
      {"https://user:pw@example.com", true},
      {"not a url", false},
      {"", false},
      {":nothing", false},
      {"1http://example.com", false},
      {"https://", false},
      {"https:///path", true},  // extra slashes are skipped: the host is "path"
      {"https://exa mple.com", false},
      {"https://example.com:99999", false},
      {"https://example.com:8x", false},
      {"http://[::1", false},
      {"/mail/", false},
      {"example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_absolute_url(c.text), c.want) << c.text;
}

class SetupRunning : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_.start();
    ASSERT_TRUE(shell_.wait_started());
  }
  void hide_main() {
    shell_.on_main([&] { (void)shell_.app().window_by_label("main")->hide(); });
  }
  bool main_visible() { return shell_.headless().window("main")->visible; }

  RunningShell shell_;
};

TEST_F(SetupRunning, DeepLinkPayloadsThatShowTheMainWindow) {
  struct Case {
    const char* payload;
    bool shows;
  };
  const Case cases[] = {
      {"[]", true},
      {" [ \"mailto:someone@example.com\" ] ", true},
      {"[\"https://example.com/a?b#c\",\"mailto:x\"]", true},
      {"[\"not a url\"]", false},
      {"[\"mailto:x\", \"nope\"]", false},
      {"[\"https://\"]", false},
      {"\"mailto:x\"", false},
      {"{\"url\": \"mailto:x\"}", false},
      {"[1]", false},
      {"[[\"mailto:x\"]]", false},
      {"null", false},
      {"[", false},
      {"", false},
      {"[] []", false},
  };
  for (const auto& c : cases) {
    hide_main();
    shell_.on_main([&] { on_deep_link(shell_.app(), c.payload); });
    EXPECT_EQ(main_visible(), c.shows) << c.payload;
  }
}

TEST_F(SetupRunning, TheDeepLinkEventReachesTheListener) {
  hide_main();
  // A native listener runs on the emitting thread; showing is carried to the loop.
  ASSERT_THAT(shell_.app().emit_text(kDeepLinkEvent, "[\"mailto:someone@example.com\"]"), IsOk());
  EXPECT_TRUE(wait_until([&] { return main_visible(); }));
}

TEST_F(SetupRunning, EveryScreenLockRaisesOsLockedAlsoWhileHidden) {
  hide_main();
  shell_.lock_center().lock();  // delivered on this thread, as the system may
  ASSERT_TRUE(wait_until([&] { return events_named(shell_.headless(), "main", kOsLockedEvent).size() == 1; }));
  EXPECT_EQ(events_named(shell_.headless(), "main", kOsLockedEvent)[0].payload, "null");
  shell_.lock_center().lock();
  EXPECT_TRUE(wait_until([&] { return events_named(shell_.headless(), "main", kOsLockedEvent).size() == 2; }));
  EXPECT_FALSE(main_visible());
}

TEST(Setup, TheScreenLockObserverIsAddedOncePerProcess) {
  RunningShell first;
  first.start();
  ASSERT_TRUE(first.wait_started());
  auto first_app = first.app();
  EXPECT_EQ(first.stop(), 0);

  RunningShell second;
  auto env = second.environment();
  auto center = std::make_shared<screenlock::FakeScreenLockCenter>();
  env.services.screen_lock = center;
  env.screen_lock_cell = &first.cell();
  second.start(std::move(env));
  ASSERT_TRUE(second.wait_started());
  EXPECT_EQ(center->observer_count(), 0u);
  ASSERT_TRUE(first.cell().get().has_value());
  EXPECT_TRUE(*first.cell().get() == first_app);
  // The first center still reports to the first app, whose loop has ended: nothing breaks.
  first.lock_center().lock();
  EXPECT_TRUE(events_named(second.headless(), "main", kOsLockedEvent).empty());
}

TEST(Setup, WithoutACellWrittenNoLockIsReported) {
  ScreenLockCell cell;
  on_screen_locked(cell);  // nothing to reach, nothing happens
  EXPECT_FALSE(cell.get().has_value());
}

}  // namespace
}  // namespace quarn::shell::testing
