/*
 * Checks how a process brings its stages up and down, using stages that write a line to a shared
 * log when they start or stop. Each test adds stages, starts the process, stops it or lets it go
 * out of scope, then compares the log with the exact order expected. The last test swaps the log
 * for a real background writer and looks at the file it leaves on disk.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "quarn/autofill/host_manifests.h"
#include "quarn/autofill/launcher.h"
#include "quarn/shell/process.h"
#include "quarn/testing/temp_dir.h"

namespace quarn::shell {
namespace {

namespace fs = std::filesystem;

struct Log {
  std::vector<std::string> lines;
  // The callbacks keep a pointer to this log, so it must outlive the process; each test declares
  // the log first. Without `with_start` the start callback stays null and only the stop is
  // recorded.
  Process::Stage stage(const std::string& name, bool with_start = true, std::vector<std::string> uses = {}) {
    Process::Stage s{name, nullptr, [this, name] { lines.push_back("stop " + name); }, std::move(uses)};
    if (with_start) s.start = [this, name] { lines.push_back("start " + name); };
    return s;
  }
};

TEST(Process, StartsInTheOrderAddedAndStopsEveryUserBeforeWhatItUses) {
  Log log;
  Process process;
  ASSERT_TRUE(process.add(log.stage("dispatcher", false)));
  ASSERT_TRUE(process.add(log.stage("dbus")));
  ASSERT_TRUE(process.add(log.stage("bluetooth", true, {"dispatcher"})));
  // Both callbacks are null: the stage is accepted, and starting and stopping pass over it without
  // a line.
  ASSERT_TRUE(process.add(Process::Stage{"nothing to do", nullptr, nullptr, {}}));
  ASSERT_TRUE(process.add(log.stage("tasks", true, {"dispatcher", "bluetooth"})));
  process.start();
  process.start();
  EXPECT_EQ(log.lines, (std::vector<std::string>{"start dbus", "start bluetooth", "start tasks"}));
  // Too late to join the order.
  EXPECT_FALSE(process.add(log.stage("late")));
  log.lines.clear();
  process.stop();
  process.stop();
  // The second stop adds nothing. "dispatcher" had no start callback, yet its stop still runs,
  // last because two others use it.
  EXPECT_EQ(log.lines, (std::vector<std::string>{"stop tasks", "stop bluetooth", "stop dbus", "stop dispatcher"}));
}

TEST(Process, AStageComesAfterTheStagesItUses) {
  Log log;
  Process process;
  ASSERT_TRUE(process.add(log.stage("dispatcher")));
  // A part using one not added yet could be stopped after it.
  EXPECT_FALSE(process.add(log.stage("tasks", true, {"bluetooth"})));
  EXPECT_FALSE(process.add(log.stage("dispatcher")));
  // A stage's own name does not count as already added, so using itself is refused.
  EXPECT_FALSE(process.add(log.stage("self", true, {"self"})));
  process.start();
  EXPECT_EQ(log.lines, (std::vector<std::string>{"start dispatcher"}));
}

TEST(Process, GoingAwayStopsWhatWasStartedAndNothingElse) {
  Log log;
  {
    // The inner scope ends the process before the log is read, so the "stop tasks" line can only
    // come from its destruction.
    Process process;
    process.add(log.stage("tasks"));
    process.start();
  }
  EXPECT_EQ(log.lines, (std::vector<std::string>{"start tasks", "stop tasks"}));
  log.lines.clear();
  {
    Process never_started;
    never_started.add(log.stage("tasks"));
  }
  EXPECT_TRUE(log.lines.empty());
}

TEST(Process, TheManifestWriterIsJoinedAtTheStop) {
  quarn::testing::TempDir home("quarn-process-home");
  const fs::path folder = home / "Library/Application Support/Mozilla/NativeMessagingHosts";
  fs::create_directories(home / "Library/Application Support/Firefox");
  auto executable = autofill::current_executable_path();
  ASSERT_TRUE(executable.has_value());
  Process process;
  process.start();
  // With no home folder the writer is refused, and that refusal does not block the next call.
  EXPECT_FALSE(process.start_manifest_writer(std::nullopt));
  ASSERT_TRUE(process.start_manifest_writer(home.path()));
  process.stop();
  // Written whole by the time stop returns.
  EXPECT_TRUE(fs::is_regular_file(folder / "com.quarnhaven.vault.json"));
  // Comparing sizes catches a file cut short, which its mere existence would not.
  EXPECT_EQ(fs::file_size(folder / "com.quarnhaven.vault.json"),
            autofill::native_messaging_manifest_text(*executable, autofill::ExtensionList::kAllowedExtensions).size());
}

}  // namespace
}  // namespace quarn::shell
