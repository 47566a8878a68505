/*
 * Checks what the shell sets up as it starts, from the start script and launch arguments to deep
 * links, screen locks and the report about an unusable app data folder. Plain functions are driven
 * by tables of cases; the rest run a shell on the headless backend, where a test acts and then
 * reads the delivered events or the window's visibility. What reaches the loop from another thread
 * is polled for with wait_until. The app data cases build real folders under a temporary home and
 * hold the returned text, the printed text and the log record to one expected sentence.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "shell_harness.h"
#include "quarn/logging/memory_log.h"
#include "quarn/testing/files.h"
#include "quarn/testing/matchers.h"
#include "quarn/testing/temp_dir.h"

namespace quarn::shell::testing {
namespace {

using quarn::testing::IsOk;

// Keeps the backend's order and drops events of other names, so a test can count one kind even
// when the same window received others.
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

// A whole argument has to equal --background, in any position, even the first. A value after it,
// other letter case or a leading space does not count.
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
  // Fatal, because own[0] on an empty list would be undefined behaviour.
  ASSERT_FALSE(own.empty());
  EXPECT_NE(own[0].find("shell_tests"), std::string::npos) << own[0];
  EXPECT_FALSE(launched_in_background());
}

// The scheme must start with a letter. mailto: may have nothing after it, while https needs a
// host. Spaces around the text are ignored but not one inside the host, and a port must be digits
// up to 65535, so both 99999 and 8x fail.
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
  // A fatal failure here makes the test body be skipped, so no test runs against a shell that has
  // not started.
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

// The payload must be a JSON array of strings that are all absolute URLs: "nope" beside a good
// mailto:x keeps the window hidden. The empty array has no entry to fail and shows it.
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
    // Hidden anew for each payload, or a window shown by one case would decide the result of the
    // next.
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

// The first event is awaited before the second lock is sent, so the counts of one and then two tie
// each event to its own lock.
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
  // Kept from before stop(), to compare with what the cell still holds once the first loop has
  // ended.
  auto first_app = first.app();
  EXPECT_EQ(first.stop(), 0);

  RunningShell second;
  auto env = second.environment();
  auto center = std::make_shared<screenlock::FakeScreenLockCenter>();
  env.services.screen_lock = center;
  // The second shell uses a cell that belongs to the first, so first must outlive it; locals are
  // destroyed in reverse order, which gives that.
  env.screen_lock_cell = &first.cell();
  second.start(std::move(env));
  ASSERT_TRUE(second.wait_started());
  // The cell was already filled by the first start, so the second start adds no observer to its
  // own center.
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

namespace fs = std::filesystem;

// What was written to a temporary stream standing in for standard error.
std::string written_to(std::FILE* stream) {
  // The stream was last written to, and C requires a flush or a positioning call before it may be
  // read.
  std::fflush(stream);
  std::rewind(stream);
  std::string text;
  // An int, so that EOF stays distinct from a byte of value 255.
  for (int c; (c = std::fgetc(stream)) != EOF;) text.push_back(static_cast<char>(c));
  return text;
}

// The app data folder in a folder of the test's own; the folder a link there may reach is "moved".
struct AppDataPlace {
  // Must stay above paths, whose initializer reads it: members are initialized in the order they
  // are declared.
  quarn::testing::TempDir home;
  Paths paths = Paths::under_home(home.path());
  fs::path app_data() const { return *paths.app_data; }
  fs::path moved() const { return home.path() / "moved"; }
};

// One layout of the folder. The reason is a function because it names a path that exists only once
// the place has been made.
struct ReportCase {
  const char* what;
  std::function<void(const AppDataPlace&)> make;
  std::function<std::string(const AppDataPlace&)> why;  // none: usable
};

// The link's parent must exist first, while the app data path itself must still be free for the
// link to take.
void make_link_to_moved(const AppDataPlace& p) {
  fs::create_directories(p.moved());
  fs::create_directories(p.app_data().parent_path());
  fs::create_directory_symlink(p.moved(), p.app_data());
}

// Names the link's path in both ownership cases, even where only the folder behind it belongs to
// someone else.
std::string not_ours(const AppDataPlace& p) { return "folder " + p.app_data().string() + " not owned by this user"; }

// Each case has its own place, sink and stream, so a report cannot be counted for another case.
void expect_reports(const std::vector<ReportCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AppDataPlace place;
    c.make(place);
    auto sink = std::make_shared<logging::MemoryLogSink>();
    std::FILE* err = std::tmpfile();
    // A fatal check leaves only this helper: the remaining cases are dropped, but the calling test
    // goes on.
    ASSERT_NE(err, nullptr);
    auto said = report_unusable_app_data(place.paths, logging::Logger(sink, "com.quarnhaven.app", "start"), err);
    // Read before fclose, which deletes a temporary file.
    const std::string printed = written_to(err);
    std::fclose(err);
    const auto records = sink->records();
    if (!c.why) {
      EXPECT_FALSE(said.has_value()) << *said;
      EXPECT_EQ(printed, "");
      EXPECT_TRUE(records.empty());
      continue;
    }
    const std::string expected =
        "the app data folder " + place.app_data().string() + " cannot be used: " + c.why(place);
    // An empty optional never equals a string, so this also fails when nothing was returned.
    EXPECT_EQ(said, expected);
    EXPECT_EQ(printed, expected + "\n");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, expected);
    EXPECT_EQ(records[0].level, logging::Level::kError);
  }
}

// A start with a usable app data folder, or none yet, says nothing; one that cannot be used says so
// once on standard error and once in the log, naming the folder and why.
TEST(Setup, AnUnusableAppDataFolderIsReportedOnce) {
  expect_reports({
      {"missing", [](const AppDataPlace&) {}, nullptr},
      {"a folder of ours", [](const AppDataPlace& p) { fs::create_directories(p.app_data()); }, nullptr},
      {"our link to our folder", make_link_to_moved, nullptr},
      {"a file in its place", [](const AppDataPlace& p) { quarn::testing::write_file(p.app_data(), "x"); },
       [](const AppDataPlace& p) { return p.app_data().string() + " is not a folder"; }},
  });
  // Without a home there is nothing to look at, and nothing is said.
  auto sink = std::make_shared<logging::MemoryLogSink>();
  // The stream is null here, so this call relies on nothing being printed for empty paths.
  EXPECT_FALSE(report_unusable_app_data(Paths{}, logging::Logger(sink, "s", "start"), nullptr));
  EXPECT_TRUE(sink->records().empty());
}

// Either owner is enough to refuse the folder: lchown changes the link alone and chown the folder
// it leads to, so each case alters just one of them.
TEST(Setup, AnAppDataLinkOfAnotherUserOrToTheirFolderIsReported) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a link or a folder to another user (uid 65534)";
  expect_reports({
      {"a link another user made",
       [](const AppDataPlace& p) {
         make_link_to_moved(p);
         ASSERT_EQ(::lchown(p.app_data().c_str(), 65534, 65534), 0);
       },
       not_ours},
      {"our link to another user's folder",
       [](const AppDataPlace& p) {
         make_link_to_moved(p);
         ASSERT_EQ(::chown(p.moved().c_str(), 65534, 65534), 0);
       },
       not_ours},
  });
}

// The running program's start reports it to the log it was handed, and goes on.
TEST(Setup, TheStartReportsAnAppDataFolderOfAnotherUsersLink) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a link to another user (uid 65534)";
  AppDataPlace place;
  make_link_to_moved(place);
  ASSERT_EQ(::lchown(place.app_data().c_str(), 65534, 65534), 0);
  auto sink = std::make_shared<logging::MemoryLogSink>();
  RunningShell shell;
  auto env = shell.environment();
  env.paths = place.paths;
  env.services.logging = sink;
  shell.start(std::move(env));
  ASSERT_TRUE(shell.wait_set_up());
  const auto records = sink->records();
  // The sink serves the shell's logging, so a count of one also requires that nothing else was
  // logged during set-up.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].category, "start");
  EXPECT_EQ(records[0].message, "the app data folder " + place.app_data().string() + " cannot be used: " +
                                    not_ours(place));
  // The start must not have written through the refused link.
  EXPECT_TRUE(fs::is_empty(place.moved()));
  EXPECT_EQ(shell.stop(), 0);
}

}  // namespace
}  // namespace quarn::shell::testing
