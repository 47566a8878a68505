/*
 * Checks what window events do to the shell, at three depths. The close tests start a complete
 * shell, inject an event on its main thread and look at the window, the operation log and the exit
 * code. The drag tests build a smaller headless app around the same handler and compare the events
 * it emits and the Dropped paths it stores. File description and payload building are called
 * directly. The last test runs in a child process, because there the handler ends the process
 * itself.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>

#include "quarn/fw/headless/headless.h"
#include "quarn/shell/states.h"
#include "quarn/shell/window_events.h"
#include "shell_harness.h"

namespace quarn::shell::testing {
namespace {

namespace fs = std::filesystem;
using Kind = fw::WindowEvent::Kind;

// Starts from an empty folder, so files of an earlier run cannot affect a test. Two tests must not
// share a name, or one would delete the other's files.
fs::path scratch(const std::string& name) {
  fs::path dir = fs::path(QUARN_BINARY_DIR) / "shell-tests" / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

fs::path write_file(const fs::path& path, const std::string& text) {
  // The stream is a temporary that is closed at the end of this statement, so the text is in the
  // file before the path is returned.
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// Holes only: no disk space is used.
fs::path sparse_file(const fs::path& path, std::uintmax_t size) {
  // resize_file works only on an existing file, so an empty one is created first.
  std::ofstream(path, std::ios::binary).close();
  fs::resize_file(path, size);
  return path;
}

// The operations logged after the first `before` entries. Both iterators must come from the one
// copy held in `log`.
std::vector<std::string> log_since(RunningShell& shell, size_t before) {
  auto log = shell.headless().operations();
  return {log.begin() + static_cast<std::ptrdiff_t>(before), log.end()};
}

// Hands the event to the host on the shell's main thread. Callers check the outcome right
// afterwards, so this relies on on_main returning only when the event has been handled.
void inject(RunningShell& shell, const std::string& label, Kind kind) {
  shell.on_main([&] { shell.headless().host()->window_event(label, fw::WindowEvent(kind)); });
}

// ---------------------------------------------------------------- close policy, through `run`

TEST(WindowEvents, KeepRunningCloseHidesTheMainWindowAndReopenBringsItBack) {
  // A failing hide still keeps the window and drops the dock icon.
  for (bool hide_fails : {false, true}) {
    SCOPED_TRACE(hide_fails ? "hide fails" : "hide works");
    RunningShell shell;
    shell.start();
    ASSERT_TRUE(shell.wait_set_up());
    if (hide_fails) shell.headless().fail("hide", "cannot hide", "main", 1);
    // Taken after set-up, so the operations of starting up are not compared below.
    const size_t before = shell.headless().operations().size();
    inject(shell, "main", Kind::kCloseRequested);

    auto window = shell.headless().window("main");
    ASSERT_TRUE(window.has_value());
    EXPECT_FALSE(window->destroyed);
    // When hiding fails, the window is still on screen, so visibility equals hide_fails.
    EXPECT_EQ(window->visible, hide_fails);
    // The same two operations are expected in both rounds: a failed hide must not stop the policy
    // change that follows it.
    EXPECT_EQ(log_since(shell, before),
              (std::vector<std::string>{"hide:main", "set_activation_policy:accessory"}));
    EXPECT_FALSE(shell.headless().loop_ended());

    shell.on_main([&] { shell.headless().host()->reopen(false); });
    // Fetched again because the earlier value is a snapshot from before the reopen.
    window = shell.headless().window("main");
    EXPECT_TRUE(window->visible);
    EXPECT_TRUE(window->focused);
    EXPECT_EQ(shell.headless().activation_policies().back(), fw::ActivationPolicy::kRegular);
    EXPECT_EQ(shell.stop(), 0);
  }
}

TEST(WindowEvents, WithoutKeepRunningCloseQuitsWithZeroAndDeletesOpenExports) {
  const fs::path dir = scratch("close-quits");
  RunningShell shell;
  shell.start();
  ASSERT_TRUE(shell.wait_started());
  const fs::path file = dir / "quarnhaven-export.zip";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  shell.on_main([&] {
    // With this off, closing the main window means quitting instead of hiding.
    shell.app().state<KeepRunning>().on = false;
    auto& exports = shell.app().state<Exports>();
    OpenExport entry(UniqueFd(fd), file);
    // Bytes left in the buffer make this an export that was interrupted halfway.
    entry.buffer().assign({'P', 'K', 3, 4});
    std::lock_guard lock(exports.mu);
    // The entry now owns the descriptor through UniqueFd, so the test must not close fd itself.
    // The lock covers the table, as in the other places that touch it.
    exports.table.emplace(1, std::move(entry));
  });
  inject(shell, "main", Kind::kCloseRequested);

  // The loop ends by itself, before the harness asks it to.
  ASSERT_TRUE(wait_until([&] { return shell.headless().loop_ended(); }));
  // Checked before stop(), so the code comes from the close and not from the harness ending the
  // shell.
  EXPECT_EQ(shell.headless().quit_code(), 0);
  EXPECT_TRUE(shell.headless().window("main")->destroyed);
  EXPECT_EQ(shell.stop(), 0);
  EXPECT_FALSE(fs::exists(file));
  // Closing did not touch the dock.
  EXPECT_TRUE(shell.headless().activation_policies().empty());
}

TEST(WindowEvents, CloseOfOtherWindows) {
  struct Case {
    std::string label;
    bool stays;  // the close is prevented and the window only hidden
  };
  for (const Case& c : {Case{"vault", true}, Case{"present", false}}) {
    SCOPED_TRACE(c.label);
    RunningShell shell;
    shell.start();
    ASSERT_TRUE(shell.wait_started());
    // ASSERT_TRUE leaves only the lambda when it fails. The has_value check below then stops the
    // test if the window was not built.
    shell.on_main([&] { ASSERT_TRUE(shell.app().window_builder(c.label, c.label + "/").build()); });
    inject(shell, c.label, Kind::kCloseRequested);

    auto window = shell.headless().window(c.label);
    ASSERT_TRUE(window.has_value());
    EXPECT_EQ(window->destroyed, !c.stays);
    if (c.stays) {
      EXPECT_FALSE(window->visible);
      EXPECT_EQ(window->url, c.label + "/");  // same page, reopened as it was
    }
    // Only the main window's close changes the activation policy; hiding "vault" leaves the dock
    // icon alone.
    EXPECT_TRUE(shell.headless().activation_policies().empty());
    EXPECT_TRUE(shell.headless().window("main")->visible);
    EXPECT_FALSE(shell.headless().loop_ended());
    EXPECT_EQ(shell.stop(), 0);
  }
}

TEST(WindowEvents, DestroyingTheMainWindowEndsTheLoopWithZero) {
  RunningShell shell;
  shell.start();
  ASSERT_TRUE(shell.wait_started());
  shell.on_main([&] {
    (void)shell.headless().destroy_window_impl("main");
    // The test reports the destruction itself and sends no close request first, so the loop must
    // end on kDestroyed alone, whatever the close policy says.
    shell.headless().host()->window_event("main", fw::WindowEvent(Kind::kDestroyed));
  });
  ASSERT_TRUE(wait_until([&] { return shell.headless().loop_ended(); }));
  EXPECT_EQ(shell.headless().quit_code(), 0);
  EXPECT_EQ(shell.stop(), 0);
}

// ---------------------------------------------------------------- on a headless app of its own

class DragTest : public ::testing::Test {
 protected:
  // States and handler go into the builder before the app is created from it. "vault" is opened
  // next to "main" so that tests can show that drags are handled for the main window only. The
  // listener records each drag event as it is emitted.
  void SetUp() override {
    // The folder carries the running test's name, which keeps the fixture's tests apart.
    dir_ = scratch(::testing::UnitTest::GetInstance()->current_test_info()->name());
    fw::Builder builder;
    register_shell_states(builder, ShellEnvironment{});
    builder.on_window_event(handle_window_event);
    auto built = fw::headless::Headless::create(builder);
    ASSERT_TRUE(built) << built.error();
    h_.emplace(std::move(built).value());
    ASSERT_FALSE(h_->start().has_value());
    for (const char* label : {"main", "vault"}) {
      ASSERT_TRUE(h_->app().window_builder(label, std::string(label) + "/").build());
    }
    h_->app().listen(kDragEvent, [this](const fw::Event& e) { heard_.push_back(e); });
    small_ = write_file(dir_ / "small.txt", "hello");
  }

  std::vector<std::string> dropped() {
    auto& state = h_->app().state<Dropped>();
    std::lock_guard lock(state.mu);
    return state.paths;
  }
  // Plants known paths, so a test can tell whether the handler replaced them or left them alone.
  void set_dropped(std::vector<std::string> paths) {
    auto& state = h_->app().state<Dropped>();
    std::lock_guard lock(state.mu);
    state.paths = std::move(paths);
  }
  // A function that returns a value cannot use ASSERT, so an empty list is reported and answered
  // with null; back() on it would be undefined.
  Json last_payload() {
    EXPECT_FALSE(heard_.empty());
    if (heard_.empty()) return nullptr;
    return Json::parse(heard_.back().payload);
  }

  fs::path dir_;
  fs::path small_;
  std::optional<fw::headless::Headless> h_;
  std::vector<fw::Event> heard_;
};

TEST_F(DragTest, DropKeepsOnlyAcceptableFilesAndReplacesDropped) {
  const fs::path folder = dir_ / "folder";
  fs::create_directories(folder);
  // 2 GiB is twice the limit. The ull suffix matters, as the product would overflow an int.
  const fs::path big = sparse_file(dir_ / "big.bin", 2ull * 1024 * 1024 * 1024);
  set_dropped({"/stale/path"});
  // With a factor of 2, the physical point 400, 300 becomes 200, 150 in the payload.
  h_->backend().set_scale_factor("main", 2.0);
  h_->drag_drop("main", {folder, big, small_}, {400, 300});

  ASSERT_EQ(heard_.size(), 1u);
  // Keys ascending, sizes as integers, the paths left out.
  EXPECT_EQ(heard_[0].payload, R"({"files":[{"name":"small.txt","size":5}],"kind":"drop","x":200.0,"y":150.0})");
  EXPECT_EQ(heard_[0].target, std::optional<std::string>("main"));
  EXPECT_EQ(heard_[0].source, std::optional<std::string>("main"));
  EXPECT_EQ(dropped(), std::vector<std::string>{small_.native()});
  // Addressed to the main window's page only.
  h_->run_pending();
  auto delivered = h_->backend().events("main");
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].name, kDragEvent);
  EXPECT_TRUE(h_->backend().events("vault").empty());
}

TEST_F(DragTest, DroppingOnlyAFolderEmptiesDropped) {
  set_dropped({small_.native()});
  h_->drag_drop("main", {dir_}, {10, 20});
  EXPECT_EQ(last_payload()["files"], Json::array());
  EXPECT_EQ(last_payload()["kind"], "drop");
  // A drop without acceptable files still replaces the stored paths, so an older drop cannot be
  // mistaken for this one.
  EXPECT_TRUE(dropped().empty());
}

TEST_F(DragTest, EnterOverAndLeaveLeaveDroppedAlone) {
  const std::vector<std::string> before{"/kept/a.txt", "/kept/b.txt"};
  set_dropped(before);
  // Entering lists files through the same filter as dropping, so the folder is missing from the
  // payload, yet nothing is stored.
  h_->drag_enter("main", {small_, dir_}, {40, 60});
  h_->drag_over("main", {41, 61});
  h_->drag_leave("main");

  ASSERT_EQ(heard_.size(), 3u);
  EXPECT_EQ(heard_[0].payload, R"({"files":[{"name":"small.txt","size":5}],"kind":"enter","x":40.0,"y":60.0})");
  EXPECT_EQ(heard_[1].payload, R"({"files":[],"kind":"over","x":41.0,"y":61.0})");
  // Leaving has no position, and the payload carries zeros instead.
  EXPECT_EQ(heard_[2].payload, R"({"files":[],"kind":"leave","x":0.0,"y":0.0})");
  EXPECT_EQ(dropped(), before);
}

TEST_F(DragTest, PositionsInLogicalPoints) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    std::optional<double> scale;  // none: the factor cannot be read
    fw::PhysicalPoint at;
    Json x, y;
  };
  // Each coordinate is judged alone: -inf / 2 stays infinite and becomes null, while 8 / 2 = 4
  // beside it is kept. With a zero factor, 1 / 0 is infinite and 0 / 0 is not a number, so both
  // become null.
  const Case cases[] = {
      {"scale 2", 2.0, {400, 300}, 200.0, 150.0},
      {"scale 1.5", 1.5, {3, 4.5}, 2.0, 3.0},
      {"unreadable factor counts as 1", std::nullopt, {400, 300}, 400.0, 300.0},
      {"not a number", 1.0, {nan, 7}, nullptr, 7.0},
      {"infinite", 2.0, {8, -inf}, 4.0, nullptr},
      {"zero factor", 0.0, {1, 0}, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this, the unreadable factor of one row would carry over into the rows after it.
    h_->backend().clear_failures();
    if (c.scale) {
      h_->backend().set_scale_factor("main", *c.scale);
    } else {
      // No count is given, so the failure holds for all three drags below. The row before set 1.5,
      // and a stale factor would give about 266.7 instead of 400.
      h_->backend().fail("scale_factor", "no monitor", "main");
    }
    h_->drag_enter("main", {small_}, c.at);
    h_->drag_over("main", c.at);
    h_->drag_drop("main", {small_}, c.at);
    ASSERT_GE(heard_.size(), 3u);
    // heard_ grows over all rows, so only the last three events belong to this one. The size check
    // above keeps the subtraction from wrapping around.
    for (size_t i = heard_.size() - 3; i < heard_.size(); ++i) {
      Json payload = Json::parse(heard_[i].payload);
      EXPECT_EQ(payload["x"], c.x) << payload;
      EXPECT_EQ(payload["y"], c.y) << payload;
    }
  }
}

TEST_F(DragTest, DragsOverOtherWindowsAreIgnored) {
  set_dropped({"/kept"});
  h_->drag_enter("vault", {small_}, {1, 1});
  h_->drag_drop("vault", {small_}, {1, 1});
  h_->drag_leave("vault");
  EXPECT_TRUE(heard_.empty());
  EXPECT_EQ(dropped(), std::vector<std::string>{"/kept"});
}

TEST_F(DragTest, OtherMainWindowEventsDoNothing) {
  // None of these may emit a drag event, change the activation policy, hide the window or end the
  // app.
  for (Kind kind : {Kind::kFocused, Kind::kMoved, Kind::kResized, Kind::kScaleFactorChanged, Kind::kThemeChanged}) {
    h_->inject("main", fw::WindowEvent(kind));
  }
  EXPECT_TRUE(heard_.empty());
  EXPECT_TRUE(h_->backend().activation_policies().empty());
  auto window = h_->backend().window("main");
  EXPECT_TRUE(window->visible);
  EXPECT_FALSE(h_->exit_code().has_value());
}

// ---------------------------------------------------------------- describing one file

TEST(DescribeDroppedFile, AcceptsRegularFilesUpToOneGibibyte) {
  const fs::path dir = scratch("describe");
  const fs::path small = write_file(dir / "note.txt", "abc");
  const fs::path empty = write_file(dir / "empty", "");
  // The limit itself is accepted and one byte more is refused.
  const fs::path limit = sparse_file(dir / "limit.bin", kMaxDroppedFileSize);
  const fs::path over = sparse_file(dir / "over.bin", kMaxDroppedFileSize + 1);
  const fs::path utf8 = write_file(dir / "r\xc3\xa9sum\xc3\xa9.pdf", "pdf");
  // The byte 0xff cannot occur in UTF-8, so this name could not be put into a JSON payload as
  // text.
  const fs::path not_utf8 = write_file(dir / "bad\xff.txt", "x");
  fs::create_symlink(small, dir / "link.txt");
  fs::create_symlink(dir, dir / "link-to-dir");
  fs::create_symlink(dir / "missing", dir / "dangling");
  fs::create_directories(dir / "pkg.app");

  struct Case {
    fs::path path;
    std::optional<DroppedFile> want;
  };
  // link.txt has size 3, the length of "abc" in its target, not of the link. /dev/null exists but
  // is no regular file, and a folder stays a folder whatever its extension. A trailing slash,
  // "..", "/" and the empty path name no file.
  const Case cases[] = {
      {small, DroppedFile{small.native(), "note.txt", 3}},
      {empty, DroppedFile{empty.native(), "empty", 0}},
      {limit, DroppedFile{limit.native(), "limit.bin", kMaxDroppedFileSize}},
      {over, std::nullopt},
      {utf8, DroppedFile{utf8.native(), "r\xc3\xa9sum\xc3\xa9.pdf", 3}},
      {not_utf8, std::nullopt},
      // A link is followed for the metadata; the record keeps the link's own path and name.
      {dir / "link.txt", DroppedFile{(dir / "link.txt").native(), "link.txt", 3}},
      {dir / "link-to-dir", std::nullopt},
      {dir / "dangling", std::nullopt},
      {dir / "pkg.app", std::nullopt},
      {dir, std::nullopt},
      {dir / "missing", std::nullopt},
      {small.native() + "/", std::nullopt},
      {dir.native() + "/..", std::nullopt},
      {"/dev/null", std::nullopt},
      {"/", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe_dropped_file(c.path), c.want) << c.path;
  }

  // The list keeps the accepted ones in their order.
  const std::vector<fs::path> paths{over, small, dir, dir / "link.txt"};
  auto files = describe_dropped_files(paths);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].name, "note.txt");
  EXPECT_EQ(files[1].name, "link.txt");
}

TEST(DragEventPayload, FieldsAndNonFiniteCoordinates) {
  // 1 << 40 needs more than 32 bits and must still be written as a whole number. The quotes in the
  // name have to be escaped.
  const std::vector<DroppedFile> files{{"/a/x.txt", "x.txt", 1}, {"/b/\"q\".bin", "\"q\".bin", 1ull << 40}};
  EXPECT_EQ(to_compact_json(drag_event_payload("enter", files, 1.5, -2)),
            R"({"files":[{"name":"x.txt","size":1},{"name":"\"q\".bin","size":1099511627776}],)"
            R"("kind":"enter","x":1.5,"y":-2.0})");
  // JSON has no form for NaN or infinity, so such coordinates are sent as null.
  Json payload = drag_event_payload("over", {}, std::nan(""), std::numeric_limits<double>::infinity());
  EXPECT_TRUE(payload["x"].is_null());
  EXPECT_TRUE(payload["y"].is_null());
}

// ---------------------------------------------------------------- when the loop is already gone

// The loop is gone, so no Exit will close the exports: the handler removes the partial file itself
// before the immediate exit.
TEST(WindowEventsDeathTest, DestroyedAfterTheLoopEndedDeletesOpenExportsAndExitsWithZero) {
  // In this style the child starts the test binary afresh and runs this test from its beginning,
  // instead of going on from a fork of a process that may have threads. The child therefore also
  // recreates the folder and the file below.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path dir = scratch("destroyed-after-loop");
  const fs::path file = write_file(dir / "quarnhaven-export.zip", "PK");
  // Each step that can go wrong has its own exit code, so a failure tells where the child stopped.
  // The app is asked to exit with 7, so a 0 can only come from the handler. _Exit runs no
  // destructors, which means that a child failing early cannot delete the file by cleaning up.
  EXPECT_EXIT(
      {
        fw::Builder builder;
        register_shell_states(builder, ShellEnvironment{});
        builder.on_window_event(handle_window_event);
        auto h = fw::headless::Headless::create(builder);
        if (!h) std::_Exit(3);
        (void)h->start();
        if (!h->app().window_builder("main", "mail/").build()) std::_Exit(4);
        int fd = ::open(file.c_str(), O_WRONLY | O_APPEND);
        if (fd < 0) std::_Exit(8);
        {
          auto& exports = h->app().state<Exports>();
          std::lock_guard lock(exports.mu);
          exports.table.emplace(1, OpenExport(UniqueFd(fd), file));
        }
        (void)h->app().exit(7);
        h->run_pending();
        if (!h->backend().loop_ended()) std::_Exit(5);
        h->backend().host()->window_event("main", fw::WindowEvent(Kind::kDestroyed));
        std::_Exit(6);  // not reached when the handler ends the process
      },
      ::testing::ExitedWithCode(0), "");
  // Checked in the parent, after the child has ended; both use the same path.
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace quarn::shell::testing
