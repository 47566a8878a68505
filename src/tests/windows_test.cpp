/*
 * Checks how the shell opens, reuses, replaces and closes its vault and presentation windows, and
 * which pages and commands the windows are allowed. The first tests call commands by name through
 * a ShellApp, then read the recorded window configuration and operation log of its backend, where
 * a test can also script a step to fail. The later ones start a RunningShell with a fake launcher,
 * so work done on other threads is waited for before its result is read. A log position has to be
 * taken before the call under test, because the log also holds the operations of the set-up.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "quarn/launch_services/fake_launch_services.h"
#include "quarn/shell/setup.h"
#include "quarn/shell/windows.h"
#include "quarn/testing/matchers.h"
#include "shell_app.h"
#include "shell_harness.h"

namespace quarn::shell::testing {
namespace {

using quarn::testing::IsOk;

using Strings = std::vector<std::string>;

// Returns the log entries from index `before` on. `before` has to be a size read earlier from the
// same shell's log, since an index past the end would make an invalid range.
Strings operations_since(ShellApp& shell, std::size_t before) {
  auto log = shell.backend().operations();
  return {log.begin() + static_cast<std::ptrdiff_t>(before), log.end()};
}

// ---------------------------------------------------------------- vault window

TEST(VaultWindow, IsBuiltWithItsScriptsSizesAndRules) {
  ShellApp shell;
  EXPECT_EQ(shell.call("open_vault"), json("true"));
  auto vault = shell.backend().window("vault");
  ASSERT_TRUE(vault.has_value());
  const auto& config = vault->config;
  EXPECT_EQ(config.url, "vault/");
  EXPECT_EQ(config.title, "Quarn Vault");
  EXPECT_EQ(config.inner_size, (fw::LogicalSize{1040, 700}));
  EXPECT_EQ(config.min_inner_size, (fw::LogicalSize{760, 520}));
  EXPECT_EQ(config.traffic_light_position, (fw::LogicalPosition{12, 20}));
  EXPECT_TRUE(config.visible);
  EXPECT_FALSE(config.on_download);
  ASSERT_EQ(config.init_scripts, (Strings{R"(window.__QUARN_WINDOW__ = "vault";)", R"(window.__QUARN_SHELL__ = "macos";)"}));
  // The length pins the exact text: 26 characters up to the opening quote, 7 for the quoted label
  // and 1 for the semicolon. The longer label "present" gives 36 further down.
  EXPECT_EQ(config.init_scripts[0].size(), 34u);

  // Its own pages load; other app pages are refused silently; outside pages go to the browser.
  EXPECT_TRUE(shell.h().navigate("vault", "quarn://localhost/vault/entries"));
  // False alone does not tell a silent refusal from a hand-over to the browser. The list of opened
  // links below does, as it holds the two outside addresses and not this one.
  EXPECT_FALSE(shell.h().navigate("vault", "quarn://localhost/mail/"));
  EXPECT_FALSE(shell.h().navigate("vault", "https://example.org/help"));
  EXPECT_TRUE(shell.h().request_new_window("vault", "https://example.org/new"));
  // Handed over on the blocking pool, each on a worker of its own.
  ASSERT_TRUE(shell.h().pump_until([&] { return shell.launcher().opened().size() == 2; }));
  Strings opened = shell.launcher().opened();
  // Two workers may finish in either order, so the list is sorted before it is compared.
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, (Strings{"https://example.org/help", "https://example.org/new"}));
}

TEST(VaultWindow, AnExistingOneIsShownRestoredAndFocusedEvenWhenAStepFails) {
  // Each round gets a fresh ShellApp, so the scripted failure and the log of one do not reach the
  // other.
  for (bool show_fails : {false, true}) {
    SCOPED_TRACE(show_fails ? "show fails" : "show works");
    ShellApp shell;
    ASSERT_EQ(shell.call("open_vault"), json("true"));
    auto vault = shell.app().window_by_label("vault");
    ASSERT_THAT(vault->hide(), IsOk());
    ASSERT_THAT(vault->minimize(), IsOk());
    if (show_fails) shell.backend().fail("show", "no", "vault");
    // Taken after hide and minimize, so the comparison sees what the second open_vault did and
    // nothing from the preparation.
    const std::size_t before = shell.backend().operations().size();
    EXPECT_EQ(shell.call("open_vault"), json("true"));
    // A show that fails is logged as well, so both rounds expect the same three entries. The two
    // after it prove that the failure did not end the sequence.
    EXPECT_EQ(operations_since(shell, before), (Strings{"show:vault", "unminimize:vault", "set_focus:vault"}));
    EXPECT_FALSE(shell.backend().window("vault")->minimized);
  }
}

TEST(VaultWindow, CreatingItFailsAnswersFalse) {
  ShellApp shell;
  // The last argument limits the failure to one call, which lets the second open_vault below
  // succeed and shows that a failed attempt leaves nothing in the way.
  shell.backend().fail("create_window", "no display", "vault", 1);
  EXPECT_EQ(shell.call("open_vault"), json("false"));
  EXPECT_FALSE(shell.app().window_by_label("vault").has_value());
  EXPECT_EQ(shell.call("open_vault"), json("true"));
}

// ---------------------------------------------------------------- presentation window

TEST(PresentationDisplay, ChoosesTheFirstDisplayThatDoesNotHoldTheCentre) {
  // Position, then size, then scale. The left edge belongs to a display and the right edge does
  // not: this one holds x from 0 to 1919, and `right` holds 1920 to 4479.
  const fw::Monitor left{"left", {0, 0}, {1920, 1080}, 1.0};
  const fw::Monitor right{"right", {1920, 0}, {2560, 1440}, 2.0};
  const fw::Monitor above{"above", {0, -1080}, {1920, 1080}, 1.0};
  struct Case {
    std::string what;
    std::vector<fw::Monitor> displays;
    std::int64_t x, y;
    std::optional<std::size_t> expected;
  };
  // The answer is an index into `displays`. For (10, -10) the holder is `above`, index 2, so the
  // first other one is 0. (100, 1080) lies just below `left` and is too far left for `right`, so
  // no display holds it; it counts as being on index 0 and the answer is 1.
  const Case cases[] = {
      {"no display", {}, 0, 0, std::nullopt},
      {"one display", {left}, 100, 100, std::nullopt},
      {"on the first", {left, right}, 960, 540, 1},
      {"on the second", {left, right}, 3000, 700, 0},
      {"right edge belongs to the next", {left, right}, 1920, 0, 0},
      {"bottom edge is outside", {left, right}, 100, 1080, 1},
      {"negative coordinates", {left, right, above}, 10, -10, 0},
      {"nowhere counts as the first", {left, right, above}, -5000, -5000, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(presentation_display(c.displays, c.x, c.y), c.expected);
  }
}

class PresentTest : public ::testing::Test {
 protected:
  fw::InvokeResponse present(const std::string& deck, const std::string& mode, const std::string& channel) {
    return shell_.call("open_present", {{"deck", deck}, {"mode", mode}, {"channel", channel}});
  }
  // The displays leave a gap between x 1920 and 3840. The second has scale 2, so its physical
  // origin 3840 is 1920 in logical points, which makes a mix-up of the two units show in the
  // expected positions.
  void two_displays() {
    shell_.backend().set_monitors({{"first", {0, 0}, {1920, 1080}, 1.0}, {"second", {3840, 0}, {2560, 1440}, 2.0}});
  }
  ShellApp shell_;
};

TEST_F(PresentTest, AudienceGoesFullScreenOnTheOtherDisplay) {
  two_displays();
  // The main window centred on the second display: (3900 + 800 / 2, 100 + 600 / 2).
  ASSERT_THAT(shell_.app().window_by_label("main")->set_position({3900, 100}), IsOk());
  EXPECT_EQ(present("deck-1", "audience", "chan_2"), json("true"));
  auto window = shell_.backend().window("present");
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(window->config.url, "present/?d=deck-1&mode=audience&c=chan_2");
  EXPECT_EQ(window->config.title, "Presentation");
  EXPECT_EQ(window->config.inner_size, (fw::LogicalSize{1200, 760}));
  EXPECT_EQ(window->config.min_inner_size, (fw::LogicalSize{480, 320}));
  // The main window's centre, (4300, 400), is on the second display, so the first is chosen:
  // origin 0 at scale 1, plus 40 on both axes.
  EXPECT_EQ(window->config.position, (fw::LogicalPosition{40, 40}));
  EXPECT_EQ(window->config.init_scripts,
            (Strings{R"(window.__QUARN_WINDOW__ = "present";)", R"(window.__QUARN_SHELL__ = "macos";)"}));
  EXPECT_EQ(window->config.init_scripts[0].size(), 36u);
  EXPECT_TRUE(window->fullscreen);
  EXPECT_TRUE(window->focused);

  // Centred on the first display (the default position): the second, 40 points in at its scale.
  EXPECT_THAT(shell_.app().window_by_label("main")->set_position({0, 0}), IsOk());
  // The window of the first call is still open here. Unlike the vault, it is not merely shown
  // again: the new position below belongs to a replacement.
  EXPECT_EQ(present("deck", "audience", "c"), json("true"));
  // The origin is scaled before the margin is added: 3840 / 2 + 40 = 1960. Adding first would give
  // 1940.
  EXPECT_EQ(shell_.backend().window("present")->config.position, (fw::LogicalPosition{3840 / 2.0 + 40, 40}));

  EXPECT_TRUE(shell_.h().navigate("present", "quarn://localhost/present/next"));
  EXPECT_FALSE(shell_.h().navigate("present", "quarn://localhost/vault/"));
}

TEST_F(PresentTest, PresenterIsAnOrdinaryWindowAndAnswersFalse) {
  two_displays();
  // False is also the answer when the presenter window opens, so the window itself has to be
  // looked up to see that it did.
  EXPECT_EQ(present("d", "presenter", "c"), json("false"));
  auto window = shell_.backend().window("present");
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(window->config.title, "Presenter view");
  EXPECT_EQ(window->config.position, std::nullopt);
  EXPECT_FALSE(window->fullscreen);
}

TEST_F(PresentTest, BadArgumentsAnswerFalseAndLeaveTheOpenWindow) {
  ASSERT_EQ(present("d", "presenter", "c"), json("false"));
  const std::string longest(64, 'a');
  struct Case {
    std::string deck, mode, channel;
    bool opens;
  };
  // Deck and channel take 1 to 64 characters and the mode has to match exactly. Both names end up
  // in the query of the window's address, where an accepted "&" would start another parameter, as
  // in the row with "d&mode=audience".
  const Case cases[] = {
      {std::string(65, 'a'), "presenter", "c", false},
      {"d", "presenter", "", false},
      {"a.b", "presenter", "c", false},
      {"a b", "presenter", "c", false},
      {"d", "Presenter", "c", false},
      {"d", "audience ", "c", false},
      {"d\xc3\xa9", "presenter", "c", false},
      {"d&mode=audience", "presenter", "c", false},
      {longest, "presenter", longest, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.deck + " " + c.mode + " " + c.channel);
    const std::size_t before = shell_.backend().operations().size();
    EXPECT_EQ(present(c.deck, c.mode, c.channel), json("false"));
    // Every row answers false, the valid last one too because it is a presenter, so the log tells
    // them apart: a refused call must not touch the backend at all.
    EXPECT_EQ(operations_since(shell_, before).empty(), !c.opens);
    EXPECT_TRUE(shell_.app().window_by_label("present").has_value());
  }
}

TEST_F(PresentTest, AudienceWithoutASecondDisplayClosesTheOldWindowAndOpensNothing) {
  for (bool list_fails : {false, true}) {
    SCOPED_TRACE(list_fails ? "display list fails" : "one display");
    shell_.backend().set_monitors({{"only", {0, 0}, {1920, 1080}, 1.0}});
    if (list_fails) {
      // Two displays are present in this round, so only the failing list can explain why no
      // audience window opens.
      two_displays();
      shell_.backend().fail("available_monitors", "no displays");
    }
    ASSERT_EQ(present("d", "presenter", "c"), json("false"));
    EXPECT_EQ(present("d", "audience", "c"), json("false"));
    EXPECT_FALSE(shell_.app().window_by_label("present").has_value());
    shell_.backend().clear_failures();
  }
}

TEST_F(PresentTest, UnreadableMainWindowCountsAsCentreZero) {
  two_displays();
  ASSERT_THAT(shell_.app().window_by_label("main")->set_position({3900, 100}), IsOk());
  shell_.backend().fail("outer_position", "unknown", "main");
  EXPECT_EQ(present("d", "audience", "c"), json("true"));
  // A readable position would put the main window on the second display and give (40, 40). Getting
  // 1960 shows that the fallback centre landed on the first.
  EXPECT_EQ(shell_.backend().window("present")->config.position, (fw::LogicalPosition{3840 / 2.0 + 40, 40}));
}

TEST_F(PresentTest, FullScreenFailingStillAnswersTrueCreatingFailingAnswersFalse) {
  two_displays();
  shell_.backend().fail("set_fullscreen", "no", "present");
  // Full screen is optional: the audience window is kept and reported as open without it.
  EXPECT_EQ(present("d", "audience", "c"), json("true"));
  shell_.backend().clear_failures();
  shell_.backend().fail("create_window", "no", "present");
  EXPECT_EQ(present("d", "audience", "c"), json("false"));
  // The window from the previous call is gone too, so the old one is closed before the new one is
  // created and a failed creation leaves none.
  EXPECT_FALSE(shell_.app().window_by_label("present").has_value());
}

TEST_F(PresentTest, CloseDestroysItAndAMissingWindowIsNoError) {
  ASSERT_EQ(present("d", "presenter", "c"), json("false"));
  EXPECT_EQ(shell_.call("close_present"), json("null"));
  EXPECT_FALSE(shell_.app().window_by_label("present").has_value());
  EXPECT_EQ(shell_.call("close_present"), json("null"));
  ASSERT_EQ(present("d", "presenter", "c"), json("false"));
  shell_.backend().fail("destroy_window", "refused", "present");
  // A refused destroy gives the same null as a closed or missing window, so a caller cannot learn
  // from the answer whether the window went.
  EXPECT_EQ(shell_.call("close_present"), json("null"));
}

TEST(AutofillOpen, AfterTheLoopEndedNothingHappens) {
  ShellApp shell;
  ASSERT_THAT(shell.app().exit(0), IsOk());
  shell.h().inject("main", fw::WindowEvent(fw::WindowEvent::Kind::kFocused));  // the harness ends the loop
  // Makes sure the loop has really ended, as the missing vault below would otherwise prove nothing
  // about a late open.
  ASSERT_EQ(shell.h().exit_code(), std::optional<int>(0));
  on_autofill_open(shell.app());
  EXPECT_FALSE(shell.backend().window("vault").has_value());
}

// ---------------------------------------------------------------- through `run`

class RunningWithLauncher : public ::testing::Test {
 protected:
  void SetUp() override {
    auto env = shell_.environment();
    // Has to be set before the environment is moved into start. The fixture keeps its own
    // reference, through which the tests read the opened links.
    env.services.launch_services = launcher_;
    shell_.start(std::move(env));
    // The autofill-open listener is set up after the main window, and a native listener is found when
    // the event is emitted: wait for the set-up to end (it is one job of the main loop, so a job
    // queued behind it runs once it has), or a loaded machine lets an open go by unheard.
    ASSERT_TRUE(shell_.wait_set_up());
    ASSERT_THAT(shell_.app().run_on_main_thread_sync([] {}), IsOk());
  }
  // Runs after a failed SetUp as well, so the shell is stopped in that case too.
  void TearDown() override { EXPECT_EQ(shell_.stop(), 0); }

  std::shared_ptr<launch_services::FakeLaunchServices> launcher_ =
      std::make_shared<launch_services::FakeLaunchServices>();
  RunningShell shell_;
};

TEST_F(RunningWithLauncher, TwoAutofillOpensFromAnotherThreadMakeOneVaultWindow) {
  auto app = shell_.app();
  std::thread([app] {
    for (int i = 0; i < 2; ++i) (void)app.emit(kAutofillOpenEvent, Json{{"ignored", true}});
  }).join();
  // The first open creates the vault and the second finds it and focuses it. One set_focus
  // therefore means that both have been handled, and the count of created windows can be read.
  ASSERT_TRUE(wait_until([&] {
    auto log = shell_.headless().operations();
    return std::count(log.begin(), log.end(), "set_focus:vault") == 1;
  }));
  auto log = shell_.headless().operations();
  EXPECT_EQ(std::count(log.begin(), log.end(), "create_window:vault"), 1);
  // After the framework plug-ins' page scripts.
  const auto scripts = shell_.headless().window("vault")->config.init_scripts;
  EXPECT_NE(std::find(scripts.begin(), scripts.end(), R"(window.__QUARN_WINDOW__ = "vault";)"), scripts.end());
}

TEST_F(RunningWithLauncher, TheMainWindowKeepsToTheFrontEndAndHandsLinksOn) {
  auto main = shell_.headless().config("main");
  ASSERT_TRUE(main.has_value());
  ASSERT_TRUE(main->on_navigation && main->on_new_window && main->on_download);
  // Both start as the opposite of what is expected, so a job that did not run would fail the
  // checks.
  bool app_page = false, outside = true;
  shell_.on_main([&] {
    // The main window accepts a vault page, whereas the vault window refuses pages outside its own
    // folder.
    app_page = main->on_navigation("quarn://localhost/vault/");
    outside = main->on_navigation("https://example.org/");
    main->on_new_window("mailto:ann@example.org");
  });
  EXPECT_TRUE(app_page);
  EXPECT_FALSE(outside);
  ASSERT_TRUE(wait_until([&] { return launcher_->opened().size() == 2; }));
  Strings opened = launcher_->opened();
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, (Strings{"https://example.org/", "mailto:ann@example.org"}));
}

// The shipped grants: the shell's commands from their windows, none from the presentation window, and
// the widget plugin registered yet granted to no window.
TEST_F(RunningWithLauncher, GrantsOfTheShippedManifest) {
  // Null here and false on the next line are answers of commands that ran. A missing grant shows
  // as an error instead, as in the last two checks.
  EXPECT_EQ(shell_.call("main", "linux_installed_by"), json("null"));
  EXPECT_EQ(shell_.call("main", "set_chrome_color", {{"color", "#000000"}}), json("false"));
  // Comes before the query, whose answer depends on the handler registered for mailto.
  launcher_->set_handler("mailto", "com.quarnhaven.app");
  EXPECT_EQ(shell_.call("main", "is_default_mail_app"), json("true"));
  EXPECT_EQ(shell_.call("present", "close_present"), error("Command close_present not allowed by ACL"));
  EXPECT_EQ(shell_.call("main", "plugin:quarn-widget|set"), error("Command plugin:quarn-widget|set not allowed by ACL"));
}

}  // namespace
}  // namespace quarn::shell::testing
