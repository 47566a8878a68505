#pragma once
// Memory and CPU of this process and everything it started (the web and network processes), read from
// /proc at one moment: proportional set size, so pages shared between them count once in total. Also
// the marks the IPC benchmark's pages set around their timed calls (CPU samples, callgrind counts).
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quarn::bench {

struct TreeFigures {
  long pss_kib = 0;
  double cpu_ms = 0;
  int processes = 0;
};

// Children started by any thread of the process.
inline std::vector<long> child_pids(long pid) {
  std::vector<long> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream children(task.path() / "children");
    long child;
    while (children >> child) out.push_back(child);
  }
  return out;
}

inline long pss_kib_of(long pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Pss:", 0) == 0) return std::stol(line.substr(4));
  }
  return 0;
}

// User and system time so far.
inline double cpu_ms_of(long pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields after the name start at the state (field 3); utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Every process below `pid`, at any depth.
inline std::vector<long> descendants(long pid) {
  std::vector<long> out;
  std::vector<long> pending = child_pids(pid);
  while (!pending.empty()) {
    const long next = pending.back();
    pending.pop_back();
    out.push_back(next);
    for (long child : child_pids(next)) pending.push_back(child);
  }
  return out;
}

inline TreeFigures tree_figures() {
  TreeFigures total;
  std::vector<long> pids = descendants(static_cast<long>(::getpid()));
  pids.push_back(static_cast<long>(::getpid()));
  for (long pid : pids) {
    total.pss_kib += pss_kib_of(pid);
    total.cpu_ms += cpu_ms_of(pid);
    ++total.processes;
  }
  return total;
}

// CPU time so far of this process alone and of the processes it started (the web process for the most
// part), to split a stretch of work between the two sides of the page bridge.
struct CpuSplit {
  double self_ms = 0;
  double others_ms = 0;
};

inline CpuSplit cpu_split() {
  CpuSplit split;
  for (long pid : descendants(static_cast<long>(::getpid()))) split.others_ms += cpu_ms_of(pid);
  split.self_ms = cpu_ms_of(static_cast<long>(::getpid()));
  return split;
}

// The timed small JSON calls of the IPC benchmark's two pages (each page's `n`).
constexpr double kTimedJsonCalls = 4000;

// The page's marks just before and just after its timed JSON calls: CPU samples, and under callgrind
// (ipc_bench --instructions) the instructions this process runs between the two, all threads, as the
// first dump. Instrumentation runs only between the marks, so start-up and warm-up go at valgrind's
// uninstrumented speed. Outside valgrind the client requests cost a few instructions.
inline void mark_json_calls(std::vector<CpuSplit>& marks) {
  if (marks.empty()) {
    marks.push_back(cpu_split());
    CALLGRIND_ZERO_STATS;
    CALLGRIND_START_INSTRUMENTATION;
  } else if (marks.size() == 1) {
    CALLGRIND_DUMP_STATS_AT("timed JSON calls");
    CALLGRIND_STOP_INSTRUMENTATION;
    marks.push_back(cpu_split());
  }
}

// A run under valgrind is tens of times slower: its give-up timer waits ten times as long.
inline unsigned timeout_seconds(unsigned normal) { return RUNNING_ON_VALGRIND ? normal * 10 : normal; }

// The "name value" lines of CPU time per timed JSON call, from the samples taken before and after them.
inline void print_json_cpu_figures(const std::vector<CpuSplit>& marks) {
  if (marks.size() != 2) return;
  std::printf("json_ui_cpu_us %.1f\njson_web_cpu_us %.1f\n",
              (marks[1].self_ms - marks[0].self_ms) * 1000.0 / kTimedJsonCalls,
              (marks[1].others_ms - marks[0].others_ms) * 1000.0 / kTimedJsonCalls);
}

// The "name value" lines the start-up benchmark reads.
inline void print_tree_figures() {
  const TreeFigures t = tree_figures();
  std::printf("tree_pss_kib %ld\ntree_cpu_ms %.0f\ntree_processes %d\n", t.pss_kib, t.cpu_ms, t.processes);
}

}  // namespace quarn::bench
