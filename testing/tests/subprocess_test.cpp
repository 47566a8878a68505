/*
 * Runs real programs through Subprocess and checks what comes back: exit codes, signals, captured
 * output, time-outs, environment, redirection and error texts. Tests that only need the final
 * result go through run or run_ok. Tests that act on a living child call start, then read_line,
 * send_signal or the take calls, and mostly finish with wait. Process lifetimes are checked
 * through /proc, so the suite needs Linux. A Result is checked with IsOk before it is
 * dereferenced, because a failed one holds no value.
 */
#include "quarn/testing/subprocess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include "quarn/base/files.h"
#include "quarn/testing/files.h"
#include "quarn/testing/matchers.h"
#include "quarn/testing/scoped_env.h"
#include "quarn/testing/temp_dir.h"

namespace quarn::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Generous: a time-out here means the helper hung, never that a machine was slow.
constexpr auto kLong = 60s;

// The script goes through /bin/sh -c, so redirection, $$ and & work in it. Tests about exact
// arguments fill argv themselves.
Subprocess::Options sh(std::string script) { return {.argv = {"/bin/sh", "-c", std::move(script)}}; }

// A failed run is recorded as a test failure and the caller carries on with a default Outcome, so
// it never dereferences an error. A non-zero exit or a time-out still counts as ok here; callers
// check those themselves.
Subprocess::Outcome run_ok(Subprocess::Options options) {
  auto outcome = Subprocess::run(std::move(options), kLong);
  EXPECT_THAT(outcome, IsOk());
  return outcome.ok() ? *outcome : Subprocess::Outcome{};
}

// A file that is missing gives an empty string, not an error, so a caller can poll for a file the
// child has yet to create.
std::string read_file_if_any(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The process state letter from /proc, or 0 when the process is gone.
char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  // The command name sits in parentheses and may itself hold spaces or ")", so only the last ")"
  // is a sure anchor. In "42 (a) b) S 1" the state is two characters after it: S.
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

// A killed process is gone (or a zombie of whoever adopted it) once the kernel has run its exit;
// the bound only keeps a fault from hanging the suite.
bool ends_soon(pid_t pid) {
  // At 10 ms a round, this gives up after about ten seconds.
  for (int i = 0; i < 1000; ++i) {
    const char state = process_state(pid);
    if (state == 0 || state == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(SubprocessTest, ReportsHowTheChildEnded) {
  struct Case {
    const char* script;
    int exit_code;
    int signal;
  };
  // $$ is the shell's own pid, so the signal ends the very process being waited for. A signalled
  // child must show exit code -1, which no real exit (0 to 255) can produce.
  for (const Case& c : {Case{"exit 0", 0, 0}, Case{"exit 1", 1, 0}, Case{"exit 7", 7, 0}, Case{"exit 255", 255, 0},
                        Case{"kill -TERM $$", -1, SIGTERM}, Case{"kill -KILL $$", -1, SIGKILL}}) {
    // All rows share the same assertions, so the script is what tells a failing row apart.
    SCOPED_TRACE(c.script);
    const auto outcome = run_ok(sh(c.script));
    EXPECT_EQ(outcome.exit_code, c.exit_code);
    EXPECT_EQ(outcome.signal, c.signal);
    EXPECT_FALSE(outcome.timed_out);
    // This covers the signal rows too: their code is -1, so succeeded() must be false.
    EXPECT_EQ(outcome.succeeded(), c.exit_code == 0);
  }
}

TEST(SubprocessTest, SeparatesOutputAndErrorAndDescribesFailure) {
  const auto outcome = run_ok(sh("echo to-out; echo to-err >&2; exit 3"));
  EXPECT_EQ(outcome.out, "to-out\n");
  EXPECT_EQ(outcome.err, "to-err\n");
  EXPECT_EQ(outcome.describe(), "exit code 3; standard error: to-err\n");
}

TEST(SubprocessTest, SucceededMatcherExplainsFailures) {
  EXPECT_THAT(Subprocess::run(sh("exit 0"), kLong), Succeeded());
  EXPECT_THAT(Subprocess::run(sh("echo bad >&2; exit 2"), kLong), ::testing::Not(Succeeded()));
  // Here the Result itself is an error, unlike the line before, where the program ran and exited
  // with 2. The matcher has to reject both.
  EXPECT_THAT(Subprocess::run({.argv = {"quarn-no-such-program"}}, kLong), ::testing::Not(Succeeded()));
  EXPECT_EQ(::testing::DescribeMatcher<Result<Subprocess::Outcome>>(Succeeded()), "ran to a clean exit");
  ::testing::StringMatchResultListener why;
  EXPECT_FALSE(::testing::ExplainMatchResult(Succeeded(), Subprocess::run(sh("echo bad >&2; exit 2"), kLong), &why));
  // This text and the one for the missing program differ, so a failing test shows whether the
  // program ended badly or never started.
  EXPECT_EQ(why.str(), "it ended with exit code 2; standard error: bad\n");
  ::testing::StringMatchResultListener missing;
  EXPECT_FALSE(::testing::ExplainMatchResult(Succeeded(), Subprocess::run({.argv = {"quarn-no-such-program"}}, kLong),
                                             &missing));
  EXPECT_EQ(missing.str(), "it did not start: cannot start quarn-no-such-program: no such program");
}

TEST(SubprocessTest, PassesArgumentsWithoutAShell) {
  // Quotes, spaces and $ reach the program as they are.
  const auto outcome = run_ok({.argv = {"/usr/bin/printf", "%s|%s|", "a b", "'$HOME;\"x\""}});
  // Each "%s|" takes one argument, so the bars show where each one ended. A shell would have
  // expanded $HOME and eaten the quotes.
  EXPECT_EQ(outcome.out, "a b|'$HOME;\"x\"|");
}

TEST(SubprocessTest, StandardInputRoundTripsBytes) {
  // The explicit length keeps the zero bytes: without it the string would stop after "zero", at 13
  // bytes. The literal has 19 characters, so 20 also takes in its terminating zero, and the input
  // ends with a zero byte too.
  std::string input("line one\nzero\0byte\n", 20);
  const auto outcome = run_ok({.argv = {"cat"}, .stdin_text = input});
  EXPECT_EQ(outcome.out, input);
  EXPECT_EQ(outcome.exit_code, 0);
}

TEST(SubprocessTest, WithoutStdinTextTheChildReadsEndOfFile) {
  // wc prints its count only at end of file, so an input left open would hang here until the
  // time-out.
  const auto outcome = run_ok({.argv = {"wc", "-c"}});
  EXPECT_EQ(outcome.out, "0\n");
}

TEST(SubprocessTest, LargeInputAndOutputOnBothPipesDoNotDeadlock) {
  // Far beyond a pipe's buffer in every direction at once: writing all input before reading, or
  // reading one output to its end before the other, would hang until the time-out.
  std::string input(8 << 20, 'i');
  // A letter at every 4099th byte makes a lost or swapped chunk visible; at k = 4099 it is 'a' +
  // 17, an 'r'. The odd step never falls into line with the 65536-byte chunks.
  for (std::size_t k = 0; k < input.size(); k += 4099) input[k] = static_cast<char>('a' + k % 26);
  // The child takes in all 8 MiB first, then makes 128 rounds of 64 KiB to each output. That is
  // why standard error must end up exactly as long as the input.
  const auto outcome = run_ok(
      {.argv = {"/usr/bin/python3", "-c",
                "import sys\n"
                "data = sys.stdin.buffer.read()\n"
                "for k in range(0, len(data), 65536):\n"
                "    sys.stderr.buffer.write(b'e' * 65536)\n"
                "    sys.stdout.buffer.write(data[k:k + 65536])\n"},
       .stdin_text = input});
  EXPECT_FALSE(outcome.timed_out);
  // The description can carry the captured error text, here 8 MiB, so only its start is printed.
  EXPECT_EQ(outcome.exit_code, 0) << outcome.describe().substr(0, 500);
  EXPECT_EQ(outcome.out.size(), input.size());
  // EXPECT_EQ would print both 8 MiB strings on a mismatch.
  EXPECT_TRUE(outcome.out == input);
  EXPECT_EQ(outcome.err.size(), input.size());
}

TEST(SubprocessTest, ShortInputReachesAChildNobodyWaitsOn) {
  // A daemon reading a password before it serves: nothing pumps its pipes until it has answered.
  TempDir dir;
  // The long sleep keeps the child alive after it has written, so its exit cannot be what makes
  // the text appear. The child is declared after the folder and so is destroyed first, before the
  // folder is removed.
  auto child = Subprocess::start({.argv = {"/bin/sh", "-c", "read secret; echo \"$secret\" > got; sleep 300"},
                                  .stdin_text = "hunter2\n",
                                  .cwd = dir.path()});
  ASSERT_THAT(child, IsOk());
  // The shell creates the file before it fills it, so the loop waits for the whole text and not
  // just for the file. It gives up after about a minute.
  for (int i = 0; i < 6000 && read_file_if_any(dir / "got") != "hunter2\n"; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(read_file_if_any(dir / "got"), "hunter2\n");
}

TEST(SubprocessTest, AChildThatIgnoresItsInputDoesNotTakeTheTestDown) {
  // Its input pipe closes unread; writing to it must not raise SIGPIPE here.
  const auto outcome = run_ok({.argv = {"true"}, .stdin_text = std::string(4 << 20, 'x')});
  EXPECT_TRUE(outcome.succeeded()) << outcome.describe();
}

TEST(SubprocessTest, TimeOutKillsTheWholeGroup) {
  // The shell starts a background sleep, prints its pid and waits for it. The sleep is a
  // grandchild, so killing only the direct child would leave it running.
  auto child = Subprocess::start(sh("sleep 300 & echo $!; wait"));
  ASSERT_THAT(child, IsOk());
  auto grandchild = child->read_line(kLong);
  ASSERT_THAT(grandchild, IsOk());
  const pid_t sleeper = std::stoi(*grandchild);
  // Without this check, the last expectation could pass for a process that had never been there.
  ASSERT_NE(process_state(sleeper), 0);

  auto outcome = child->wait(200ms);
  ASSERT_THAT(outcome, IsOk());
  EXPECT_TRUE(outcome->timed_out);
  // This is the signal of the direct child, the shell, which wait has reaped.
  EXPECT_EQ(outcome->signal, SIGKILL);
  EXPECT_FALSE(outcome->succeeded());
  EXPECT_EQ(outcome->describe(), "timed out and was killed");
  EXPECT_FALSE(child->running());
  // The grandchild is not ours to reap, so its end is polled for and a zombie counts as ended.
  EXPECT_TRUE(ends_soon(sleeper)) << "the grandchild outlived the time-out";
}

TEST(SubprocessTest, DestructorKillsAndReapsARunningChild) {
  pid_t pid = -1;
  {
    // The child lives only in this block; its pid is copied out so that it can be looked up after
    // the destructor has run.
    auto child = Subprocess::start({.argv = {"sleep", "300"}});
    ASSERT_THAT(child, IsOk());
    pid = child->pid();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(child->running());
    EXPECT_NE(process_state(pid), 0);
  }
  // Reaped by the destructor: no zombie left, nothing for us to wait for.
  EXPECT_EQ(process_state(pid), 0);
  // A child of ours that was still running would give 0, and an unreaped one its pid. Only -1 with
  // ECHILD shows that it has been waited for.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(SubprocessTest, MovedFromLeavesTheChildToTheNewOwner) {
  auto child = Subprocess::start(sh("echo moved"));
  ASSERT_THAT(child, IsOk());
  // The Result still holds a Subprocess, now moved from, which must stay usable for the questions
  // below.
  Subprocess owner = std::move(*child);
  EXPECT_FALSE(child->running());
  // A moved-from object reports an error at once, instead of waiting for a child it no longer
  // owns.
  EXPECT_THAT(child->wait(kLong), IsError(StartsWith("no child")));
  auto outcome = owner.wait(kLong);
  ASSERT_THAT(outcome, IsOk());
  EXPECT_EQ(outcome->out, "moved\n");
}

TEST(SubprocessTest, SignalReachesTheChild) {
  auto child = Subprocess::start({.argv = {"sleep", "300"}});
  ASSERT_THAT(child, IsOk());
  child->send_signal(SIGTERM);
  auto outcome = child->wait(kLong);
  ASSERT_THAT(outcome, IsOk());
  // A signal sent by the caller must not be mistaken for the kill that follows a time-out.
  EXPECT_FALSE(outcome->timed_out);
  EXPECT_EQ(outcome->signal, SIGTERM);
  EXPECT_THAT(outcome->describe(), StartsWith("ended by signal 15"));
}

TEST(SubprocessTest, WaitingTwiceIsAnError) {
  auto child = Subprocess::start({.argv = {"true"}});
  ASSERT_THAT(child, IsOk());
  // The first wait reaps the child and uses up its status, so the second has nothing to report but
  // an error naming the program.
  ASSERT_THAT(child->wait(kLong), IsOk());
  EXPECT_THAT(child->wait(kLong), IsError(std::string("true was already waited for")));
}

TEST(SubprocessTest, AChildReapedElsewhereIsAnErrorNotASuccess) {
  struct sigaction ignore {}, saved {};
  // With SIGCHLD ignored, the kernel discards the status of an ended child, so the wait finds
  // nothing. The setting holds for the whole process, so the old one is put back before the result
  // is checked.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &saved), 0);
  auto outcome = Subprocess::run(sh("exit 3"), kLong);
  ::sigaction(SIGCHLD, &saved, nullptr);
  // The script's exit code 3 is lost. Falling back to 0 would turn a failure into a success.
  EXPECT_THAT(outcome, IsError(HasSubstr("/bin/sh was reaped elsewhere")));
}

TEST(SubprocessTest, ProgramsThatCannotRunAreClearErrors) {
  TempDir dir;
  write_file(dir / "not-executable", "#!/bin/sh\n");
  EXPECT_THAT(Subprocess::start({.argv = {"quarn-no-such-program"}}),
              IsError(std::string("cannot start quarn-no-such-program: no such program")));
  // The file exists but has no execute permission, and that is reported like a missing program.
  EXPECT_THAT(Subprocess::start({.argv = {(dir / "not-executable").string()}}),
              IsError(HasSubstr("no such program")));
  // The program exists and only the working folder is missing, yet the message still names the
  // program.
  EXPECT_THAT(Subprocess::start({.argv = {"/bin/sh", "-c", "true"}, .cwd = dir / "missing"}),
              IsError(StartsWith("cannot start /bin/sh: ")));
  // Default options have an empty argv, so there is no name to put in the message.
  EXPECT_THAT(Subprocess::start({}), IsError(std::string("no program to run")));
}

TEST(SubprocessTest, AvailableFindsWhatStartWouldRun) {
  TempDir dir;
  write_file(dir / "not-executable", "#!/bin/sh\n");
  EXPECT_TRUE(Subprocess::available("sh"));
  EXPECT_TRUE(Subprocess::available("/bin/sh"));
  EXPECT_FALSE(Subprocess::available("quarn-no-such-program"));
  EXPECT_FALSE(Subprocess::available((dir / "not-executable").string()));
  // A folder usually has execute bits too, so the permission alone must not make it count as a
  // program.
  EXPECT_FALSE(Subprocess::available(dir.path().string()));
}

TEST(SubprocessTest, EnvironmentIsInheritedWithOverridesOrGivenExactly) {
  // These change the test's own environment, which the child inherits, and are undone when the
  // test ends.
  ScopedEnv kept("QUARN_SUBPROCESS_KEPT", "kept");
  ScopedEnv removed("QUARN_SUBPROCESS_REMOVED", "there");
  // ${NAME-unset} prints "unset" only when the variable does not exist; an empty one would print
  // nothing. That way the test can tell that nullopt removes a variable and does not just empty
  // it.
  const auto inherited = run_ok(
      {.argv = {"/bin/sh", "-c",
                "echo \"${QUARN_SUBPROCESS_KEPT-unset} ${QUARN_SUBPROCESS_REMOVED-unset} ${QUARN_SUBPROCESS_ADDED-unset}\""},
       .env = {{"QUARN_SUBPROCESS_REMOVED", std::nullopt}, {"QUARN_SUBPROCESS_ADDED", "added"}}});
  EXPECT_EQ(inherited.out, "kept unset added\n");

  const auto exact =
      run_ok({.argv = {"/usr/bin/env"}, .env = {{"ONLY", "this"}, {"AND", "that"}}, .inherit_env = false});
  // The variables appear in name order, not in the order given, and nothing from the test's own
  // environment is among them.
  EXPECT_EQ(exact.out, "AND=that\nONLY=this\n");
}

TEST(SubprocessTest, RunsInTheGivenFolderAndDiscardsWhenAsked) {
  TempDir dir;
  const auto outcome = run_ok({.argv = {"/bin/sh", "-c", "pwd; echo noise >&2"}, .err = Subprocess::Output::kDiscard,
                               .cwd = dir.path()});
  // The temporary folder may be reached through a link, while the child's pwd gives the real path,
  // so the expected path is resolved first.
  EXPECT_EQ(outcome.out, std::filesystem::canonical(dir.path()).string() + "\n");
  EXPECT_EQ(outcome.err, "");
}

TEST(SubprocessTest, ReadLineGivesLinesAsTheyComeAndLeavesTheRest) {
  // The last read takes its line from stdin_text, so input has to reach the child as well as
  // output coming back.
  auto child = Subprocess::start({.argv = {"/bin/sh", "-c", "echo first; echo second; echo tail; read line; echo \"$line\""},
                                  .stdin_text = "fed\n"});
  ASSERT_THAT(child, IsOk());
  // The line comes back without its newline. value_or turns an error into a plain mismatch instead
  // of a bad dereference.
  EXPECT_EQ(child->read_line(kLong).value_or("<error>"), "first");
  EXPECT_EQ(child->read_line(kLong).value_or("<error>"), "second");
  auto outcome = child->wait(kLong);
  ASSERT_THAT(outcome, IsOk());
  // wait returns only what read_line has not handed out, including text that may already have been
  // read ahead from the pipe.
  EXPECT_EQ(outcome->out, "tail\nfed\n");
}

TEST(SubprocessTest, ReadLineFailsClearly) {
  auto partial = Subprocess::start(sh("printf 'no newline'; echo why >&2"));
  ASSERT_THAT(partial, IsOk());
  // An unfinished last line is an error and is not passed off as a line. The message adds the
  // child's error text, which often says why it stopped.
  EXPECT_THAT(partial->read_line(kLong), IsError(std::string("/bin/sh ended its output before a whole line; "
                                                              "standard error: why\n")));

  auto silent = Subprocess::start({.argv = {"sleep", "300"}});
  ASSERT_THAT(silent, IsOk());
  // This short limit is meant to run out. The child still sleeps afterwards and is killed by its
  // destructor.
  EXPECT_THAT(silent->read_line(50ms), IsError(std::string("sleep wrote no line within 50 ms")));

  auto uncaptured = Subprocess::start({.argv = {"true"}, .out = Subprocess::Output::kDiscard});
  ASSERT_THAT(uncaptured, IsOk());
  EXPECT_THAT(uncaptured->read_line(kLong), IsError(HasSubstr("is not captured")));
}

// What a taken pipe gives until `want` is in it or the writer closed it; the bound only keeps a
// fault from hanging the suite.
std::string read_until(const UniqueFd& fd, const std::string& want = {}) {
  std::string got;
  char buffer[4096];
  // With an empty `want` the loop goes on until the writer closes the pipe.
  while (want.empty() || got.find(want) == std::string::npos) {
    pollfd p{fd.get(), POLLIN, 0};
    // The minute starts again with each chunk, so it limits silence and not the total time.
    if (::poll(&p, 1, 60000) <= 0) break;
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // End of file and a read error both stop here, and the caller gets what has arrived so far.
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

TEST(SubprocessTest, TakenPipesCarryStreamsAsTheyGo) {
  // The shell answers one line and then cat copies the rest until its input ends, so both
  // line-wise and end-of-file behaviour can be seen.
  auto child = Subprocess::start({.argv = {"/bin/sh", "-c", "read line; echo \"got $line\"; echo err-$line >&2; cat"},
                                  .pipe_stdin = true,
                                  .out = Subprocess::Output::kPipe,
                                  .err = Subprocess::Output::kPipe});
  ASSERT_THAT(child, IsOk());
  // The descriptors now belong to the test, which decides when each one closes.
  UniqueFd in = child->take_stdin();
  UniqueFd out = child->take_stdout();
  UniqueFd err = child->take_stderr();
  ASSERT_TRUE(in && out && err);
  EXPECT_FALSE(child->take_stdin()) << "a pipe end is handed over once";

  // The newline is needed: the shell's read waits for a whole line before it answers.
  ASSERT_THAT(write_all_fd(in.get(), "a\n"), IsOk());
  // The answer comes while our end is still open: the child reads as we write.
  EXPECT_EQ(read_until(out, "\n"), "got a\n");
  ASSERT_THAT(write_all_fd(in.get(), "tail"), IsOk());
  // cat ends only when the write end is closed. Without this, the next read would wait for an end
  // of file until its poll ran out.
  in.reset();
  EXPECT_EQ(read_until(out), "tail");
  // These six bytes fit in the pipe's buffer, so the child is not held up while its error stream
  // goes unread.
  EXPECT_EQ(read_until(err), "err-a\n");

  auto outcome = child->wait(kLong);
  EXPECT_THAT(outcome, Succeeded());
  ASSERT_THAT(outcome, IsOk());
  // Streams the test took over are not captured as well.
  EXPECT_EQ(outcome->out, "");
  EXPECT_EQ(outcome->err, "");
}

TEST(SubprocessTest, ClosingATakenReadEndIsWhatTheChildSees) {
  // yes writes for ever, so before the time-out only a broken pipe can end it.
  auto child = Subprocess::start({.argv = {"yes"}, .out = Subprocess::Output::kPipe});
  ASSERT_THAT(child, IsOk());
  UniqueFd out = child->take_stdout();
  ASSERT_TRUE(out);
  // A read may bring many lines or stop in the middle of one, so only the first four bytes are
  // compared.
  EXPECT_EQ(read_until(out, "y\ny\n").substr(0, 4), "y\ny\n");
  out.reset();
  // No copy of the read end stays with us, so the writer gets a broken pipe instead of a full one.
  auto outcome = child->wait(kLong);
  ASSERT_THAT(outcome, IsOk());
  EXPECT_FALSE(outcome->timed_out);
  // This also shows that the child runs with SIGPIPE at its default action. An ignored signal
  // stays ignored across exec, and yes would then exit with an error code instead.
  EXPECT_EQ(outcome->signal, SIGPIPE);
}

TEST(SubprocessTest, NothingToTakeWithoutAPipe) {
  auto child = Subprocess::start({.argv = {"true"}, .stdin_text = "x"});
  ASSERT_THAT(child, IsOk());
  // stdin_text is fed by Subprocess itself, so that pipe's write end is not handed out.
  EXPECT_FALSE(child->take_stdin());
  EXPECT_FALSE(child->take_stdout());
  EXPECT_FALSE(child->take_stderr());
  EXPECT_THAT(child->wait(kLong), Succeeded());
}

TEST(SubprocessTest, OutputToAFileIsMadeAfreshAndSharedByBothStreams) {
  TempDir dir;
  const auto log = dir / "child.log";
  // The old text is longer than the new (19 bytes against 14), so a file that was not emptied
  // would show a leftover tail.
  write_file(log, "an older run's log\n");
  const auto outcome = run_ok({.argv = {"/bin/sh", "-c", "echo one; echo two >&2; echo three"},
                               .out = Subprocess::Output::kFile,
                               .err = Subprocess::Output::kFile,
                               .output_file = log});
  EXPECT_TRUE(outcome.succeeded()) << outcome.describe();
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "");
  // The order holds only if both streams share one file position. Two separate positions would
  // both start at 0, and "two" would overwrite "one".
  EXPECT_EQ(read_file(log), "one\ntwo\nthree\n");

  // One stream to the file, the other still captured.
  const auto split = run_ok({.argv = {"/bin/sh", "-c", "echo kept; echo filed >&2"},
                             .err = Subprocess::Output::kFile,
                             .output_file = log});
  EXPECT_EQ(split.out, "kept\n");
  // The second run empties the file again, so nothing of the first log remains.
  EXPECT_EQ(read_file(log), "filed\n");

  EXPECT_THAT(Subprocess::start({.argv = {"true"}, .out = Subprocess::Output::kFile}),
              IsError(std::string("cannot start true: no output file given")));
  // Missing parent folders are not created; the failed open is reported with the path.
  EXPECT_THAT(Subprocess::start({.argv = {"true"}, .out = Subprocess::Output::kFile, .output_file = dir / "no/such/log"}),
              IsError(StartsWith("cannot open " + (dir / "no/such/log").string() + ": ")));
}

TEST(SubprocessTest, AChildWithNoPipesIsSeenEndingAndTimingOut) {
  // No output is piped here, so the child's end has to be noticed without an end of file on a
  // pipe.
  const Subprocess::Options quiet{.argv = {"/bin/sh", "-c", "exit 4"},
                                  .out = Subprocess::Output::kDiscard,
                                  .err = Subprocess::Output::kInherit};
  EXPECT_EQ(run_ok(quiet).exit_code, 4);

  auto sleeper = Subprocess::start({.argv = {"sleep", "300"}, .out = Subprocess::Output::kDiscard,
                                    .err = Subprocess::Output::kDiscard});
  ASSERT_THAT(sleeper, IsOk());
  // The limit must hold as well when there is no output to wait on.
  auto outcome = sleeper->wait(100ms);
  ASSERT_THAT(outcome, IsOk());
  EXPECT_TRUE(outcome->timed_out);
  EXPECT_EQ(outcome->signal, SIGKILL);
}

}  // namespace
}  // namespace quarn::testing
