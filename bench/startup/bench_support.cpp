/*
 * Sets up what a benchmark runs in and turns child output into named figures. Getting a display
 * may replace the whole process, so it belongs before any other work. A missing display or bus
 * ends the program, while a failed child run only yields an empty map for the caller to check.
 */
#include "bench_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

namespace quarn::bench {

void ensure_display(int argc, char** argv) {
  // Set before the exec below, so the restarted program inherits it.
  if (::geteuid() == 0) ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
  const char* display = std::getenv("DISPLAY");
  if (display && *display) return;
  std::vector<char*> args = {const_cast<char*>("xvfb-run"), const_cast<char*>("-a"), const_cast<char*>("-s"),
                             const_cast<char*>("-screen 0 1280x1024x24")};
  // argv[0] is included, so xvfb-run starts this program again with its arguments; that pass finds
  // DISPLAY set and returns early.
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  ::execvp("xvfb-run", args.data());
  std::perror("xvfb-run");
  std::exit(1);
}

std::map<std::string, double> run_figures(const std::vector<std::string>& argv) {
  // Its errors go to ours; an hour is no limit a sound run comes near.
  auto outcome = quarn::testing::Subprocess::run({.argv = argv, .err = quarn::testing::Subprocess::Output::kInherit},
                                                 std::chrono::hours(1));
  std::map<std::string, double> figures;
  if (!outcome.ok()) {
    std::fprintf(stderr, "%s\n", outcome.error().c_str());
    return figures;
  }
  // Drops even figures printed before a failing exit.
  if (!outcome->succeeded()) return figures;
  std::istringstream lines(outcome->out);
  std::string name;
  double value;
  while (lines >> name >> value) figures[name] = value;
  return figures;
}

long rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    // "VmRSS:   5120 kB" gives 5120: stol skips the blanks and stops at the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

quarn::testing::PrivateBus start_private_bus() {
  auto bus = quarn::testing::PrivateBus::start();
  if (!bus.ok()) {
    std::fprintf(stderr, "the private session bus did not start: %s\n", bus.error().c_str());
    std::exit(1);
  }
  return std::move(*bus);
}

void enter_private_home(const std::filesystem::path& home, const std::string& bus) {
  // The duplicates on 1 and 2 lack close-on-exec, so they survive the exec that closes this
  // descriptor.
  const int log = ::open((home / "program.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log >= 0) {
    ::dup2(log, 1);
    ::dup2(log, 2);
  }
  ::setenv("HOME", home.c_str(), 1);
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR",
                           "QUARN_BUNDLE_PATH"}) {
    ::unsetenv(name);
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
}

}  // namespace quarn::bench
