#pragma once
// Shared by the WebKit benchmarks: a display, child runs and their "name value" lines.
#include <map>
#include <string>
#include <vector>

#include "quarn/bench/stats.h"

namespace quarn::bench {

// Under Xvfb when there is no display (re-executes this program); sets the web process sandbox
// switch that WebKitGTK needs when running as root.
void ensure_display(int argc, char** argv);

// Runs a program, returns its "name value" lines from standard output; empty when it failed.
std::map<std::string, double> run_figures(const std::vector<std::string>& argv);

long rss_kib();

}  // namespace quarn::bench
