// Launch requests through the relay loop, and the system launcher starting real programs.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "quarn/autofill/host_relay.h"
#include "quarn/autofill/launcher.h"
#include "quarn/testing/files.h"
#include "test_process.h"

namespace quarn::autofill::testing {
namespace {

namespace fs = std::filesystem;

class CountingLauncher final : public Launcher {
 public:
  explicit CountingLauncher(bool result) : result_(result) {}
  bool launch() override {
    ++calls;
    // The answer is fixed, so a test can tell a failed launch from one that was never asked for by
    // looking at calls.
    return result_;
  }
  int calls = 0;

 private:
  bool result_;
};

// Runs the relay loop over the given input and returns everything it wrote.
std::string run_with_input(const std::string& input, const fs::path& socket_path, Launcher& launcher,
                           int* exit_code) {
  TempDir dir;
  const auto in_path = dir.path() / "in";
  quarn::testing::write_file(in_path, input);
  // Input is a regular file, so the relay meets the end of input right after the last frame and
  // returns by itself.
  int in = ::open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
  FILE* out = std::tmpfile();
  *exit_code = run_relay(in, fileno(out), socket_path, launcher);
  ::close(in);
  std::string all;
  char buf[4096];
  // The relay wrote through the descriptor, which shares its offset with this stream. Without the
  // rewind, reading would start after the last byte written and find nothing.
  std::rewind(out);
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) all.append(buf, n);
  std::fclose(out);
  return all;
}

TEST(LaunchRequests, AreAnsweredByTheHostAndNeverForwarded) {
  TempDir home;
  // The app listens on the very path the relay is given, so a forwarded request would show up as a
  // pending connection.
  SocketServer app(socket_path_in(home.path()));
  for (bool ok : {true, false}) {
    SCOPED_TRACE(ok);
    CountingLauncher launcher(ok);
    int code = -1;
    auto out = run_with_input(frame(R"({"type":"launch","id":3})") + frame(R"({"type":"launch"})") +
                                  frame(R"({"id":[1],"type":"launch","extra":{}})"),
                              socket_path_in(home.path()), launcher, &code);
    const std::string okay = ok ? "true" : "false";
    // Each reply carries its own request's id, null where there was none, and extra members of the
    // request are dropped.
    EXPECT_EQ(out, frame(R"({"id":3,"ok":)" + okay + R"(,"type":"launched"})") +
                       frame(R"({"id":null,"ok":)" + okay + R"(,"type":"launched"})") +
                       frame(R"({"id":[1],"ok":)" + okay + R"(,"type":"launched"})"));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(launcher.calls, 3);
    EXPECT_FALSE(app.has_pending());
  }
}

TEST(LaunchRequests, OnlyTheExactStringLaunchLaunches) {
  TempDir home;  // no app listening
  CountingLauncher launcher(true);
  int code = -1;
  // Another letter case, an array holding the word, a bare array and a bare string are all
  // ordinary messages. They go towards the app, and with nobody listening each gets the error
  // reply; the last two have no id to copy, hence null.
  auto out = run_with_input(frame(R"({"type":"Launch","id":1})") + frame(R"({"type":["launch"],"id":2})") +
                                frame(R"(["launch"])") + frame(R"("launch")"),
                            socket_path_in(home.path()), launcher, &code);
  EXPECT_EQ(launcher.calls, 0);
  EXPECT_EQ(out, frame(R"({"error":"app-not-running","id":1,"type":"error"})") +
                     frame(R"({"error":"app-not-running","id":2,"type":"error"})") +
                     frame(R"({"error":"app-not-running","id":null,"type":"error"})") +
                     frame(R"({"error":"app-not-running","id":null,"type":"error"})"));
  EXPECT_EQ(code, 0);
}

// A stand-in program that records its arguments and where its standard streams point.
fs::path write_recorder(const fs::path& dir, const std::string& name, int exit_status, const char* noise = "") {
  const auto script = dir / name;
  const auto record = dir / (name + ".record");
  // The noise goes to the script's own standard output before the record is made. It stands
  // between single quotes in the script, so it must not contain one.
  const std::string echo = *noise ? std::string("echo '") + noise + "'\n" : std::string();
  // The record's first line is the argument count and the arguments, so "-b x" gives "2:-b x"; the
  // targets of descriptors 0, 1 and 2 follow. Inside $(...) standard output is a pipe, but $$ is
  // still the main shell's pid, so its own streams are read. The record is renamed into place when
  // complete, so whoever sees it sees all of it.
  quarn::testing::write_file(
      script, "#!/bin/sh\n" + echo +
                  "s0=$(readlink /proc/$$/fd/0); s1=$(readlink /proc/$$/fd/1); s2=$(readlink /proc/$$/fd/2)\n" +
                  "printf '%s\\n' \"$#:$*\" \"$s0\" \"$s1\" \"$s2\" > '" + record.string() + ".tmp' && mv '" +
                  record.string() + ".tmp' '" + record.string() + "'\n" + "exit " + std::to_string(exit_status) +
                  "\n");
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

std::optional<std::string> wait_for_file(const fs::path& path) {
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    // Existence is enough to go by, because the scripts rename their finished files into place. A
    // file that does not appear within kWait gives nullopt, which compares unequal to any expected
    // text.
    if (fs::exists(path)) return quarn::testing::read_file(path);
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

std::string fd_target(int fd) { return fs::read_symlink("/proc/self/fd/" + std::to_string(fd)).string(); }

TEST(SystemLauncher, StartsTheExecutableWithoutArgumentsOnTheNullDevice) {
  TempDir dir;
  SystemLauncherOptions options;
  options.try_open_command = false;
  options.executable = write_recorder(dir.path(), "app", 0);
  SystemLauncher launcher(options);
  EXPECT_TRUE(launcher.launch());
  // "0:" is a count of zero followed by no arguments; the three lines after it are input, output
  // and error.
  EXPECT_EQ(wait_for_file(dir.path() / "app.record"), "0:\n/dev/null\n/dev/null\n/dev/null\n");
}

TEST(SystemLauncher, FailsWhenTheExecutableCannotBeStarted) {
  TempDir dir;
  SystemLauncherOptions options;
  options.try_open_command = false;
  options.executable = dir.path() / "missing";
  // Nothing exists at that path, so the failure to execute it has to come back from the started
  // process and turn into false.
  EXPECT_FALSE(SystemLauncher(options).launch());
}

TEST(SystemLauncher, OpenCommandNeverWritesIntoTheBrowsersChannel) {
  signal(SIGPIPE, SIG_IGN);
  TempDir dir;
  SystemLauncherOptions options;
  options.try_open_command = true;
  options.open_command = write_recorder(dir.path(), "open", 0, "noise on stdout").string();
  options.bundle_id = "com.quarnhaven.app";
  options.executable = write_recorder(dir.path(), "app", 0);
  SystemLauncher launcher(options);

  // Our standard output becomes a file of its own for the launch, standing in for the browser's channel.
  const auto channel_path = dir.path() / "channel";
  int channel = ::open(channel_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(channel, 0);
  // Text still buffered for stdout would otherwise be flushed into the channel file and spoil the
  // size check.
  std::fflush(stdout);
  int saved_stdout = ::dup(STDOUT_FILENO);
  ::dup2(channel, STDOUT_FILENO);
  // No assertion stands between the two dup2 calls: its message would land in the channel, and an
  // early return would leave stdout redirected.
  const bool launched = launcher.launch();
  ::dup2(saved_stdout, STDOUT_FILENO);
  ::close(saved_stdout);
  ::close(channel);

  EXPECT_TRUE(launched);
  // The script did print its noise, so an empty file means that its output was sent elsewhere.
  EXPECT_EQ(fs::file_size(channel_path), 0u);
  // Waited for, so the record is already there.
  ASSERT_TRUE(fs::exists(dir.path() / "open.record"));
  // Two arguments, the null device as input, and both output and error on our standard error,
  // which is where the noise went.
  EXPECT_EQ(wait_for_file(dir.path() / "open.record"),
            "2:-b com.quarnhaven.app\n/dev/null\n" + fd_target(2) + "\n" + fd_target(2) + "\n");
  // An open command that exits with 0 settles the launch; the executable is not started as well.
  EXPECT_FALSE(fs::exists(dir.path() / "app.record"));
}

TEST(SystemLauncher, FallsBackToTheExecutableWhenOpenFails) {
  TempDir dir;
  for (const char* open : {"failing", "missing"}) {
    SCOPED_TRACE(open);
    // The record of the first round would satisfy the second one without any program having run.
    fs::remove(dir.path() / "app.record");
    SystemLauncherOptions options;
    options.try_open_command = true;
    // One command runs and exits with 1, the other cannot be executed at all; both must lead to
    // the executable.
    options.open_command = std::string(open) == "failing" ? write_recorder(dir.path(), "open", 1).string()
                                                          : (dir.path() / "no-such-open").string();
    options.executable = write_recorder(dir.path(), "app", 0);
    EXPECT_TRUE(SystemLauncher(options).launch());
    EXPECT_EQ(wait_for_file(dir.path() / "app.record"), "0:\n/dev/null\n/dev/null\n/dev/null\n");
  }
}

// Fields of /proc/<pid>/stat after the command name: state, parent, process group, session.
struct ProcStat {
  char state = '?';
  pid_t parent = 0;
  pid_t session = 0;
};
std::optional<ProcStat> proc_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself hold spaces or parentheses, so the last
  // one marks its end. From "12 (a) b) S 1 12 12" the rest is " S 1 12 12": state S, parent 1,
  // group 12, session 12.
  auto close = text.rfind(')');
  // A process that is gone has no stat file, so the text is empty and the answer is nullopt.
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  ProcStat st;
  // Read only to step over the process group, which stands between parent and session.
  pid_t group = 0;
  if (!(rest >> st.state >> st.parent >> group >> st.session)) return std::nullopt;
  return st;
}

TEST(SystemLauncher, TheStartedProgramIsNeverLeftAsOurZombie) {
  TempDir dir;
  const auto pid_file = dir.path() / "app.pid";
  const auto release = dir.path() / "release";
  const auto script = dir.path() / "app";
  // Writes its pid, then waits (at most five seconds) for the test to let it end.
  quarn::testing::write_file(script, "#!/bin/sh\necho $$ > '" + pid_file.string() + ".tmp' && mv '" +
                                         pid_file.string() + ".tmp' '" + pid_file.string() + "'\n" +
                                         "i=0; while [ ! -e '" + release.string() +
                                         "' ] && [ $i -lt 500 ]; do sleep 0.01; i=$((i+1)); done\n");
  fs::permissions(script, fs::perms::owner_all);
  SystemLauncherOptions options;
  options.try_open_command = false;
  options.executable = script;
  ASSERT_TRUE(SystemLauncher(options).launch());

  auto pid_text = wait_for_file(pid_file);
  ASSERT_TRUE(pid_text);
  // The script writes $$, its own pid, and the launcher executes it directly, so this is the
  // started program itself.
  const pid_t app = static_cast<pid_t>(std::stol(*pid_text));
  // While it runs it is no child of ours and leads a session of its own.
  auto running = proc_stat(app);
  ASSERT_TRUE(running);
  EXPECT_NE(running->parent, ::getpid());
  // A session has the pid of its leader as its id, so equality means that the program leads one.
  EXPECT_EQ(running->session, app);

  quarn::testing::write_file(release, "x");
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    auto st = proc_stat(app);
    // Once ended, the program may stay a zombie until its new parent collects it, so both a
    // missing entry and state Z count as ended.
    if (!st || st->state == 'Z') break;
    std::this_thread::sleep_for(5ms);
  }
  // Neither the program nor the process that started it is left for us to collect.
  int status = 0;
  // Cleared so that the check below cannot pass on a value left by an earlier call.
  errno = 0;
  // A child still running would give 0 and a zombie of ours its pid; -1 with ECHILD means that it
  // is not our child.
  EXPECT_EQ(::waitpid(app, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  errno = 0;
  // Asks for any child at all, so a go-between process that the launcher forgot to collect would
  // show up here.
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(SystemLauncher, KnowsTheRunningExecutable) {
  auto exe = current_executable_path();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(exe->is_absolute());
  // Compares the files, not the spelling of the paths, so a path through a link would pass too.
  EXPECT_TRUE(fs::equivalent(*exe, "/proc/self/exe"));
}

}  // namespace
}  // namespace quarn::autofill::testing
