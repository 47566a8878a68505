// SIGTERM and SIGINT take the normal exit: the watcher on its own, then the shell on the headless
// backend with an export open.
#include "quarn/shell/termination.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "quarn/shell/states.h"
#include "quarn/testing/temp_dir.h"
#include "quarn/testing/matchers.h"
#include "shell_harness.h"

namespace quarn::shell::testing {
namespace {

using quarn::testing::IsOk;

namespace fs = std::filesystem;

struct Counts {
  std::atomic<int> exits{0};
  std::atomic<int> forced{0};
  std::atomic<int> forced_code{0};
};

TerminationWatcher::Options options_for(Counts& counts, std::chrono::milliseconds grace) {
  return {[&counts] { ++counts.exits; }, grace, [&counts](int code) {
            counts.forced_code = code;
            ++counts.forced;
          }};
}

TEST(TerminationWatcher, EachSignalAsksForTheExitOnceThenTheGraceRunsOut) {
  struct Case {
    int signo;
    int forced_code;
  };
  for (const Case c : {Case{SIGTERM, 143}, Case{SIGINT, 130}}) {
    Counts counts;
    auto watcher = TerminationWatcher::start(options_for(counts, std::chrono::milliseconds(200)));
    ASSERT_THAT(watcher, IsOk());
    ASSERT_EQ(::raise(c.signo), 0);
    ASSERT_TRUE(wait_until([&] { return counts.exits == 1; })) << c.signo;
    // A second signal while the exit is under way asks nothing more.
    ASSERT_EQ(::raise(c.signo), 0);
    ASSERT_TRUE(wait_until([&] { return counts.forced == 1; })) << c.signo;
    EXPECT_EQ(counts.forced_code, c.forced_code);
    EXPECT_EQ(counts.exits, 1);
  }
}

TEST(TerminationWatcher, AStoppedWatcherForcesNothingAndPutsTheOldHandlersBack) {
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &before), 0);
  Counts counts;
  {
    auto watcher = TerminationWatcher::start(options_for(counts, std::chrono::milliseconds(100)));
    ASSERT_THAT(watcher, IsOk());
    EXPECT_FALSE(TerminationWatcher::start(options_for(counts, std::chrono::milliseconds(100))).ok());
    ASSERT_EQ(::raise(SIGTERM), 0);
    ASSERT_TRUE(wait_until([&] { return counts.exits == 1; }));
  }  // the exit finished within the grace: the watcher goes
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(counts.forced, 0);
  struct sigaction after {};
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
  auto again = TerminationWatcher::start(options_for(counts, std::chrono::milliseconds(100)));
  EXPECT_THAT(again, IsOk());
}

TEST(Termination, SigtermEndsTheShellWithCodeZeroAndClosesExports) {
  quarn::testing::TempDir dir("quarn-termination");
  RunningShell shell;
  ShellEnvironment env = shell.environment();
  env.exit_on_termination_signals = true;
  shell.start(std::move(env));
  ASSERT_TRUE(shell.wait_started());

  const fs::path file = dir / "quarnhaven-export.zip";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  {
    auto& exports = shell.app().state<Exports>();
    OpenExport entry(UniqueFd(fd), file);
    entry.buffer().assign({'P', 'K', 3, 4});
    std::lock_guard lock(exports.mu);
    exports.table.emplace(1, std::move(entry));
  }
  ASSERT_TRUE(fs::exists(file));

  ASSERT_EQ(::raise(SIGTERM), 0);
  // The loop ends by itself: stop() below only joins.
  ASSERT_TRUE(wait_until([&] { return !fs::exists(file); }));
  EXPECT_EQ(shell.stop(), 0);
  // The shell's run is over; its watcher has given SIGTERM back to the old handler.
  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

}  // namespace
}  // namespace quarn::shell::testing
