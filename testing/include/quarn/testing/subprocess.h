#pragma once
// A child program for tests: argv (never a shell), an environment, optional standard input, captured
// output, a time-out. The child leads its own process group, so a kill reaches what it started too; a
// started child that is still running when its Subprocess goes is killed and reaped, so a failed
// assertion leaves neither a stray daemon nor a zombie.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quarn/base/result.h"
#include "quarn/base/unique_fd.h"

namespace quarn::testing {

class Subprocess {
 public:
  // Variables to set (a value) or remove (nullopt).
  using Env = std::map<std::string, std::optional<std::string>>;

  enum class Output {
    kCapture,  // read into the outcome (or by read_line)
    kDiscard,  // /dev/null: for long-running daemons whose output nobody reads
    kInherit,  // the test's own stream
    kPipe,     // a pipe whose read end take_stdout()/take_stderr() hand over, for a caller that reads it as it goes
    kFile,     // Options::output_file, made afresh; both streams share it when both ask (a chatty child's log)
  };

  struct Options {
    std::vector<std::string> argv{};  // argv[0] without a slash is looked up on PATH
    Env env{};
    bool inherit_env = true;  // false: the child sees only `env`
    // Written as the pipe takes it: at start, then during wait() and read_line(). nullopt: /dev/null.
    std::optional<std::string> stdin_text{};
    // A pipe whose write end take_stdin() hands over, for a caller that writes as it goes (stdin_text
    // is then unused).
    bool pipe_stdin = false;
    Output out = Output::kCapture;
    Output err = Output::kCapture;
    std::filesystem::path output_file{};  // for Output::kFile
    std::filesystem::path cwd{};  // empty: ours
    // The kernel kills the child when the thread that started it ends, so a crashed test leaves no
    // daemon behind. Turn off for a child started on a thread that ends before the child should.
    bool die_with_parent = true;
  };

  struct Outcome {
    int exit_code = -1;  // -1 when ended by a signal
    int signal = 0;      // the signal that ended it, 0 when it exited
    bool timed_out = false;  // killed (SIGKILL) because it ran past the time-out
    std::string out;
    std::string err;

    bool succeeded() const { return !timed_out && signal == 0 && exit_code == 0; }
    // How it ended and its standard error, for an assertion's message.
    std::string describe() const;
  };

  // Starts the child; an error when it cannot run (no such program, not executable, bad folder).
  static Result<Subprocess> start(Options options);
  // True when start() would find `program` (on PATH, or at its path) as an executable file.
  static bool available(const std::string& program);
  // Starts, waits, and gives the outcome.
  static Result<Outcome> run(Options options, std::chrono::milliseconds timeout);

  Subprocess(Subprocess&& other) noexcept;
  Subprocess& operator=(Subprocess&& other) noexcept;
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;
  ~Subprocess();

  pid_t pid() const { return pid_; }
  // True until the child has been waited for.
  bool running() const { return pid_ > 0 && !reaped_; }

  // Feeds standard input and reads both outputs until the child ends; past the time-out its group
  // is killed and the outcome says timed_out. An error when it was already waited for, or when its
  // status was taken by someone else.
  Result<Outcome> wait(std::chrono::milliseconds timeout);

  // The next line of a captured standard output, without its newline, while the child runs (e.g. an
  // address a daemon prints). What follows the line stays for wait()'s outcome.
  Result<std::string> read_line(std::chrono::milliseconds timeout);

  // Sends `signal` to the child's process group; nothing once it was waited for.
  void send_signal(int signal);

  // The caller's end of a pipe asked for with pipe_stdin or Output::kPipe, blocking; empty when there
  // is none or it was already taken. We keep no copy, so closing it is what the child sees.
  UniqueFd take_stdin() { return std::move(caller_in_); }
  UniqueFd take_stdout() { return std::move(caller_out_); }
  UniqueFd take_stderr() { return std::move(caller_err_); }

 private:
  Subprocess() = default;
  // One round of I/O: waits up to `slice` for the pipes, writes standard input, reads what came.
  // `watch_exit` also wakes when the child ends, which only a caller about to reap it wants.
  void pump(std::chrono::milliseconds slice, bool watch_exit = false);
  void drain();
  // Writes what the input pipe takes now; closes it once all is written or the child stopped reading.
  void feed_stdin();
  bool try_reap();
  void kill_and_reap();

  std::string name_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  bool lost_ = false;  // reaped by someone else
  int status_ = 0;
  UniqueFd in_;
  UniqueFd out_;
  UniqueFd err_;
  UniqueFd pidfd_;  // readable once the child ended; empty where the kernel has none
  UniqueFd caller_in_;
  UniqueFd caller_out_;
  UniqueFd caller_err_;
  std::string stdin_text_;
  std::size_t stdin_written_ = 0;
  std::string out_text_;
  std::string err_text_;
  bool out_captured_ = false;
};

}  // namespace quarn::testing
