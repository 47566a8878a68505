/*
 * Tests the states a shell app manages, above all open exports with their buffers and files. The
 * export tests use real files in a scratch folder under the build directory, so writing and
 * deleting can be checked on disk. Registration is checked from two sides: each type is looked up
 * on a built app, and then the commands are called on an app that has only the registered states.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>

#include "quarn/autofill/server.h"
#include "quarn/base/paths.h"
#include "quarn/shell/commands.h"
#include "quarn/shell/run.h"
#include "quarn/shell/states.h"
#include "quarn/testing/matchers.h"
#include "quarn/testing/scoped_env.h"
#include "quarn/testing/temp_dir.h"
#include "shell_app.h"

namespace quarn::shell {
namespace {

using quarn::testing::IsOk;

namespace fs = std::filesystem;

// Emptied before use, so leftovers of an earlier run cannot change a result. Two tests must not
// share a name, or one would delete the other's files.
fs::path scratch(const std::string& name) {
  fs::path dir = fs::path(QUARN_BINARY_DIR) / "shell-tests" / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(OpenExport, FlushWritesTheBufferAndKeepsWhatFailed) {
  const fs::path dir = scratch("flush");
  const fs::path file = dir / "out.zip";
  OpenExport entry(UniqueFd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)), file);
  ASSERT_GE(entry.fd(), 0);
  EXPECT_GE(entry.buffer().capacity(), kExportBufferSize);
  entry.buffer().assign({'a', 'b', 'c'});
  ASSERT_THAT(entry.flush(), IsOk());
  EXPECT_TRUE(entry.buffer().empty());
  EXPECT_EQ(read(file), "abc");

  // A file open for reading only refuses the write: the bytes stay buffered and the error says why.
  OpenExport read_only(UniqueFd(::open(file.c_str(), O_RDONLY)), file);
  read_only.buffer().assign({'x'});
  auto status = read_only.flush();
  ASSERT_THAT(status, ::testing::Not(IsOk()));
  // Writing to a descriptor opened only for reading fails with EBADF, which is errno 9.
  EXPECT_EQ(status.error(), "Bad file descriptor (os error 9)");
  EXPECT_EQ(read_only.buffer().size(), 1u);
}

// Of the three exports, the first loses its file and the second its descriptor before the call,
// while the third stays whole. All must leave the table and the disk.
TEST(CloseAllExports, EmptiesTheTableAndDeletesEveryFile) {
  const fs::path dir = scratch("close-all");
  Exports exports;
  std::vector<fs::path> files;
  for (std::uint32_t id : {1u, 2u, 3u}) {
    fs::path file = dir / ("export-" + std::to_string(id) + ".zip");
    files.push_back(file);
    OpenExport entry(UniqueFd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)), file);
    entry.buffer().assign(100, static_cast<std::uint8_t>(id));
    // The entry is moved, so from here the table owns the descriptor and the buffered bytes.
    exports.table.emplace(id, std::move(entry));
  }
  // A file already gone, or closed under the export, does not stop the others.
  fs::remove(files[0]);
  ::close(exports.table.at(2).fd());

  close_all_exports(exports);
  EXPECT_TRUE(exports.table.empty());
  for (const auto& file : files) EXPECT_FALSE(fs::exists(file)) << file;

  close_all_exports(exports);  // an empty table is fine
  EXPECT_TRUE(exports.table.empty());
}

TEST(States, MoveIntoRegistrationKeepsTheirValues) {
  KeepRunning keep(KeepRunning(true));
  EXPECT_TRUE(keep.on.load());
  Exports exports;
  exports.last_id = 7;
  // An atomic can be neither copied nor moved, so the move of Exports has to carry last_id over as
  // a plain value: 7 must arrive as 7.
  Exports moved(std::move(exports));
  EXPECT_EQ(moved.last_id.load(), 7u);
}

TEST(RegisterShellStates, ManagesEveryStateWithTheEnvironmentsValues) {
  ShellEnvironment env;
  env.services.launch_services = std::make_shared<launch_services::FakeLaunchServices>();
  env.paths = Paths::under_home("/tmp/states-home");
  fw::Builder builder;
  register_shell_states(builder, env);
  auto built = fw::headless::Headless::create(builder);
  ASSERT_THAT(built, quarn::testing::IsOk());
  const fw::App& app = built->app();
  // Fatal where the pointer is followed next; a state that is only checked for presence uses
  // EXPECT, so one missing type does not hide another.
  ASSERT_NE(app.try_state<KeepRunning>(), nullptr);
  EXPECT_TRUE(app.try_state<KeepRunning>()->on.load());
  EXPECT_NE(app.try_state<Dropped>(), nullptr);
  EXPECT_NE(app.try_state<Exports>(), nullptr);
  EXPECT_NE(app.try_state<autofill::Autofill>(), nullptr);
  ASSERT_NE(app.try_state<SystemLauncher>(), nullptr);
  // Compares pointers: the state must share the environment's own object, not hold an equal one.
  EXPECT_EQ(app.try_state<SystemLauncher>()->services, env.services.launch_services);
  ASSERT_NE(app.try_state<Paths>(), nullptr);
  EXPECT_EQ(app.try_state<Paths>()->home, env.paths.home);
  EXPECT_EQ(app.try_state<Paths>()->app_data, env.paths.app_data);
}

// A state a command reads that the shared list lacks aborts the process: every row of the table is
// called on an app whose states come from register_shell_states alone, with arguments that take
// the bodies that read a state past their checks.
TEST(RegisterShellStates, EveryCommandOfTheTableFindsTheStatesItReads) {
  quarn::testing::TempDir home;
  // Set before the shell is built, so paths derived from the home lead to the temporary folder.
  // Destruction runs in reverse, so the shell is gone before the variables are restored.
  quarn::testing::ScopedEnv home_env("HOME", home.path().string());
  quarn::testing::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  testing::ShellApp shell;
  struct Case {
    std::string_view command;
    Json args;
    fw::InvokeResponse expected;
  };
  // The errors are expected answers: nothing was dropped and no export is open, so index 0 and id
  // 9 are looked up and not found.
  const Case reaching_state[] = {
      {"set_keep_running", {{"on", false}}, testing::json("null")},
      {"dropped_file", {{"index", 0}}, testing::error("no such dropped file")},
      {"export_close", {{"id", 9}, {"ok", true}}, testing::error("no such export")},
      {"autofill_reply", {{"id", 1}, {"response", Json::object()}}, testing::json("false")},
      {"opens_at_login", Json::object(), testing::json("false")},
      {"set_open_at_login", {{"on", false}}, testing::json("null")},
      {"is_default_mail_app", Json::object(), testing::json("false")},
  };
  for (const auto& c : reaching_state) {
    SCOPED_TRACE(std::string(c.command));
    EXPECT_EQ(shell.call(std::string(c.command), c.args), c.expected);
  }
  // The first row above turned this off, so reading false shows that the command changed the app's
  // own state.
  EXPECT_FALSE(shell.app().state<KeepRunning>().on.load());

  // Called without arguments, so a complaint about them is accepted; only a missing answer or an
  // unknown command fails.
  for (const auto& row : app_commands().rows()) {
    SCOPED_TRACE(std::string(row.name));
    auto answer = shell.call(std::string(row.name));
    EXPECT_EQ(answer.text.find("no answer"), std::string::npos) << answer.text;
    EXPECT_EQ(answer.text.find("not found"), std::string::npos) << answer.text;
  }
}

}  // namespace
}  // namespace quarn::shell
