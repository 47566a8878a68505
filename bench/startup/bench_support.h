#pragma once
// Shared by the WebKit benchmarks: a display, child runs and their "name value" lines.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "quarn/bench/stats.h"
#include "quarn/testing/private_bus.h"

namespace quarn::bench {

// Under Xvfb when there is no display (re-executes this program); sets the web process sandbox
// switch that WebKitGTK needs when running as root.
void ensure_display(int argc, char** argv);

// Runs a program, returns its "name value" lines from standard output; empty when it failed.
std::map<std::string, double> run_figures(const std::vector<std::string>& argv);

long rss_kib();

// A session bus of our own (on a socket path, so it reaches a child in its own network namespace),
// ended when the value goes. Exits the benchmark when the bus does not start.
quarn::testing::PrivateBus start_private_bus();

// In a forked child about to run the program: its output goes to `home`/program.log, and it gets
// `home` as its HOME, none of the XDG folders or the bundle path of ours, and `bus` as its session bus.
void enter_private_home(const std::filesystem::path& home, const std::string& bus);

}  // namespace quarn::bench
