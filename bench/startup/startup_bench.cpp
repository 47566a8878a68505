// Start-up of the program as it ships beside a plain WebKitGTK program showing the same page: time from
// process start to the main page's first load, resident memory of the UI process, and PSS and CPU time of
// the whole process tree (UI, web and network processes) at that moment. Both are started as they are:
// the real `quarnhaven` binary (its persistent web context, its single-instance claim, its services) and
// webkit_baseline --show with the application's main page files in a window of the same size. The same
// preloaded probe (load_probe.cpp) watches both and ends each at that first load, so neither is timed
// from inside. Every run gets the same private HOME (kept across runs, as a user's is), a private session
// bus and a network namespace of the benchmark's own where the system allows one (the single-instance claim is an
// abstract socket, which another running instance would otherwise answer). One untimed run of each goes
// first; then the two take turns, each starting every other pair. Usage: startup_bench [samples] (default 5).
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "quarn/shell/setup.h"

namespace fs = std::filesystem;

namespace {

constexpr int kSamples = 5;
constexpr int kChildTimeoutSeconds = 60;
// The main window's inner size, as the shell's setup makes it.
constexpr int kMainWidth = 1280;
constexpr int kMainHeight = 820;

// Runs one program with the probe preloaded; answers its figures, with first_load_ms measured from just
// before the fork. Empty when the program failed or did not load within the time limit.
std::map<std::string, double> run_probed(const std::vector<std::string>& argv, const fs::path& home,
                                         const std::string& bus) {
  const fs::path out = home / "probe.out";
  fs::remove(out);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    ::setpgid(0, 0);
    quarn::bench::enter_private_home(home, bus);
    ::setenv("LD_PRELOAD", QUARN_LOAD_PROBE, 1);
    ::setenv("QUARN_PROBE_OUT", out.c_str(), 1);
    ::setenv("QUARN_PROBE_MATCH", quarn::shell::kMainWindowPage, 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    std::_Exit(127);
  }
  ::setpgid(pid, pid);
  int status = 0;
  const auto deadline = start + std::chrono::seconds(kChildTimeoutSeconds);
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      std::fprintf(stderr, "startup_bench: %s showed no load within %d s\n", argv[0].c_str(), kChildTimeoutSeconds);
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The web and network processes notice their UI process is gone; make sure nothing lingers into the
  // next run's figures.
  ::kill(-pid, SIGKILL);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::map<std::string, double> figures;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "startup_bench: %s failed (see %s)\n", argv[0].c_str(), (home / "program.log").c_str());
    return figures;
  }
  std::ifstream in(out);
  std::string name;
  double value;
  while (in >> name >> value) figures[name] = value;
  if (figures.count("loaded_at_ns")) {
    const double start_ns = static_cast<double>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count());
    figures["first_load_ms"] = (figures["loaded_at_ns"] - start_ns) / 1e6;
  }
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  quarn::bench::ensure_display(argc, argv);
  const int samples = argc > 1 ? std::max(1, std::atoi(argv[1])) : kSamples;

  const fs::path home = fs::temp_directory_path() / ("quarn-startup-bench-" + std::to_string(::getpid()));
  fs::create_directories(home);
  int exit_code = 0;
  {
    const auto bus = quarn::bench::start_private_bus();
    // The runs share one namespace of their own: they never overlap.
    if (::unshare(CLONE_NEWNET) != 0) {
      std::fprintf(stderr, "startup_bench: no network namespace of its own here; a running instance of the "
                           "program elsewhere would take its starts\n");
    }
    const std::vector<std::string> baseline = {QUARN_WEBKIT_BASELINE_BIN, "--show", QUARN_FRONTEND_DIR,
                                               quarn::shell::kMainWindowPage, std::to_string(kMainWidth),
                                               std::to_string(kMainHeight)};
    const std::vector<std::string> program = {QUARN_PROGRAM_BIN};
    const char* const kNames[] = {"first_load_ms", "rss_kib", "tree_pss_kib", "tree_cpu_ms", "tree_processes"};
    std::map<std::string, std::vector<double>> ours, base;
    // Untimed: the first start makes the data folders and caches.
    run_probed(program, home, bus.address());
    run_probed(baseline, home, bus.address());
    for (int i = 0; i < samples && exit_code == 0; ++i) {
      std::map<std::string, double> b, o;
      if (i % 2 == 0) {
        b = run_probed(baseline, home, bus.address());
        o = run_probed(program, home, bus.address());
      } else {
        o = run_probed(program, home, bus.address());
        b = run_probed(baseline, home, bus.address());
      }
      for (const char* name : kNames) {
        if (!b.count(name) || !o.count(name)) {
          std::fprintf(stderr, "startup_bench: a run failed (baseline %zu figures, quarnhaven %zu)\n", b.size(),
                       o.size());
          exit_code = 1;
          break;
        }
        base[name].push_back(b[name]);
        ours[name].push_back(o[name]);
      }
    }
    if (exit_code == 0) {
      using quarn::bench::median;
      std::printf("start-up, median of %d runs               quarnhaven   baseline   ratio\n", samples);
      const char* const kLabels[] = {"first load of the main page (ms)      ", "UI process resident memory (KiB)      ",
                                     "whole tree PSS at load (KiB)          ", "whole tree CPU to load (ms)           ",
                                     "processes in the tree at load         "};
      for (std::size_t i = 0; i < std::size(kNames); ++i) {
        const double o = median(ours[kNames[i]]);
        const double b = median(base[kNames[i]]);
        std::printf("%s %10.1f %10.1f %7.2f\n", kLabels[i], o, b, b > 0 ? o / b : 0.0);
      }
    }
  }
  fs::remove_all(home);
  return exit_code;
}
