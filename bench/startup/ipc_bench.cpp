// Command round trips per second from a page through the framework's bridge (sequential tiny JSON
// calls, then 1 MiB raw-bytes calls, each after untimed warm-up calls), beside the plain WebKitGTK
// baseline doing the same with fetch, and the CPU time each side's processes spend per JSON call.
// A second baseline speaks the application's call wire with the least work it takes (the three headers,
// the key and type read from them, typed answers), a floor no native work of ours can get under. The
// programs take turns; a single run swings by 2x on a shared machine, so each ratio is the median of the
// turns' ratios with its range.
// Usage: ipc_bench [turns] (default 7).
//        ipc_bench --instructions [runs] (default 3): the UI process's instructions per small JSON call
//        under callgrind for each side instead, a count the machine's state hardly moves.
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench_support.h"
#include "script_page.h"
#include "process_tree.h"
#include "quarn/fw/testing/admit_all.h"
#include "quarn/fw/gtk/gtk_backend.h"
#include "quarn/manifest/app_context.h"

namespace {

constexpr int kSamples = 7;

const std::string kScript = R"(
(async () => {
  const q = window.__QUARN__;
  // Untimed calls first: a page that has been open a while has its code compiled and its caches warm.
  for (let i = 0; i < 1000; i++) await q.invoke('echo', { i });
  const n = 4000;
  await q.invoke('cpu', {});
  let t = performance.now();
  for (let i = 0; i < n; i++) await q.invoke('echo', { i });
  const json = n / ((performance.now() - t) / 1000);
  await q.invoke('cpu', {});
  const big = new Uint8Array(1 << 20);
  for (let i = 0; i < 5; i++) await q.invoke('echo', big);
  const m = 100;
  t = performance.now();
  for (let i = 0; i < m; i++) {
    const back = await q.invoke('echo', big);
    if (back.length !== big.length) throw 'short answer';
  }
  const raw = m / ((performance.now() - t) / 1000);
  await q.invoke('done', { json, raw });
})().catch((e) => window.__QUARN__.invoke('failed', { error: String(e) }));
)";

int child() {
  auto context = quarn::manifest::build_app_context(std::make_unique<quarn::bench::ScriptPage>(kScript));
  if (!context) return 1;
  auto shared = std::make_shared<const quarn::manifest::AppContext>(std::move(*context));
  quarn::fw::Builder builder;
  builder.access_check(quarn::fw::allow_all_for_tests());
  // CPU samples the page asks for around its JSON calls.
  auto cpu_marks = std::make_shared<std::vector<quarn::bench::CpuSplit>>();
  builder.invoke_handler([cpu_marks](const quarn::fw::Invoke& call) {
    if (call.command() == "cpu") {
      quarn::bench::mark_json_calls(*cpu_marks);
      return call.responder().resolve(quarn::Json()), true;
    }
    if (call.command() == "echo") {
      if (call.has_bytes_body()) return call.responder().resolve_bytes(call.take_bytes()), true;
      return call.responder().resolve(std::get<quarn::Json>(call.body())), true;
    }
    if (call.command() == "done" || call.command() == "failed") {
      const auto& body = std::get<quarn::Json>(call.body());
      if (call.command() == "done") {
        std::printf("json_calls_per_s %.0f\nraw_1mib_calls_per_s %.1f\n", body.value("json", 0.0),
                    body.value("raw", 0.0));
        quarn::bench::print_json_cpu_figures(*cpu_marks);
      } else {
        std::fprintf(stderr, "ipc_bench: %s\n", body.dump().c_str());
      }
      std::fflush(nullptr);
      std::_Exit(call.command() == "done" ? 0 : 1);
    }
    return false;
  });
  builder.setup([](const quarn::fw::App& app) -> quarn::Status {
    auto window = app.window_builder("main", "mail/").inner_size(800, 600).build();
    if (!window) return std::move(window).take_error();
    return {};
  });
  auto built =
      quarn::fw::gtk::build(builder, {std::make_shared<quarn::manifest::ContextAssets>(shared), true, nullptr});
  if (!built) {
    std::fprintf(stderr, "ipc_bench: %s\n", built.error().c_str());
    return 1;
  }
  g_timeout_add_seconds(quarn::bench::timeout_seconds(120), [](gpointer) -> gboolean {
    std::fprintf(stderr, "ipc_bench: no result within %u s\n", quarn::bench::timeout_seconds(120));
    std::_Exit(1);
  }, nullptr);
  built->app.run();
  return 1;
}

}  // namespace

// One program's figures over the turns.
struct Side {
  std::vector<std::string> argv;
  std::map<std::string, std::vector<double>> figures;
};

constexpr const char* kFigureNames[] = {"json_calls_per_s", "raw_1mib_calls_per_s", "json_ui_cpu_us",
                                        "json_web_cpu_us"};

// The three sides: the plain baseline, the same speaking the application's call wire, and us.
std::vector<Side> all_sides(const std::string& self) {
  return {{{QUARN_WEBKIT_BASELINE_BIN}, {}}, {{QUARN_WEBKIT_BASELINE_BIN, "--wire"}, {}}, {{self, "--child"}, {}}};
}

// Instructions the UI process runs per timed JSON call, counted by callgrind (all its threads, user
// space only); 0 when the run failed. Unlike a rate, the count hardly moves with the machine's state.
double ui_instructions_per_call(const std::string& valgrind, const std::vector<std::string>& argv) {
  char folder[] = "/tmp/ipc_bench.XXXXXX";
  if (::mkdtemp(folder) == nullptr) return 0;
  const std::string out = std::string(folder) + "/callgrind.out";
  std::vector<std::string> run = {valgrind, "-q", "--tool=callgrind", "--instr-atstart=no",
                                  "--callgrind-out-file=" + out};
  run.insert(run.end(), argv.begin(), argv.end());
  double per_call = 0;
  if (!quarn::bench::run_figures(run).empty()) {
    // The first dump holds the timed calls alone; its "summary:" line is their total.
    std::ifstream dump(out + ".1");
    std::string line;
    while (std::getline(dump, line)) {
      if (line.rfind("summary:", 0) == 0) {
        per_call = std::strtod(line.c_str() + 8, nullptr) / quarn::bench::kTimedJsonCalls;
        break;
      }
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return per_call;
}

// ipc_bench --instructions [runs]: each side's UI-process instructions per small JSON call, median of
// the runs with its range, and our count over each baseline's.
int count_instructions(const std::string& self, int runs) {
  gchar* found = g_find_program_in_path("valgrind");
  if (found == nullptr) {
    std::fprintf(stderr, "ipc_bench: --instructions needs valgrind on the PATH\n");
    return 1;
  }
  const std::string valgrind = found;
  g_free(found);
  std::vector<Side> sides = all_sides(self);
  for (int i = 0; i < runs; ++i) {
    for (Side& side : sides) {
      const double count = ui_instructions_per_call(valgrind, side.argv);
      if (count <= 0) {
        std::fprintf(stderr, "ipc_bench: a callgrind run of %s gave no count\n", side.argv.back().c_str());
        return 1;
      }
      side.figures["instructions"].push_back(count);
    }
  }
  using quarn::bench::median;
  std::printf("UI-process instructions per JSON call, %d runs (median, range)\n", runs);
  const char* names[] = {"baseline", "baseline+wire", "quarnhaven"};
  for (size_t k = 0; k < sides.size(); ++k) {
    std::printf("%-16s %s\n", names[k], quarn::bench::median_with_range(sides[k].figures["instructions"], "%.0f").c_str());
  }
  const double ours = median(sides[2].figures["instructions"]);
  std::printf("quarnhaven over baseline %.2f, over baseline+wire %.2f\n",
              ours / median(sides[0].figures["instructions"]), ours / median(sides[1].figures["instructions"]));
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--child") == 0) return child();
  quarn::bench::ensure_display(argc, argv);
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  if (argc > 1 && std::strcmp(argv[1], "--instructions") == 0) {
    return count_instructions(self, argc > 2 ? std::max(1, std::atoi(argv[2])) : 3);
  }
  const int samples = argc > 1 ? std::max(1, std::atoi(argv[1])) : kSamples;
  std::vector<Side> sides = all_sides(self);
  for (int i = 0; i < samples; ++i) {
    // A different side goes first in each turn, so none always runs just after the same other's exit.
    for (size_t k = 0; k < sides.size(); ++k) {
      Side& side = sides[(static_cast<size_t>(i) + k) % sides.size()];
      auto figures = quarn::bench::run_figures(side.argv);
      for (const char* name : kFigureNames) {
        if (!figures.count(name)) {
          std::fprintf(stderr, "ipc_bench: a run of %s gave no %s\n", side.argv.back().c_str(), name);
          return 1;
        }
        side.figures[name].push_back(figures[name]);
      }
    }
  }
  const Side& base = sides[0];
  const Side& wire = sides[1];
  const Side& ours = sides[2];
  using quarn::bench::median;
  auto column = [&](const char* label, const char* name, const char* format) {
    std::printf("%-36s", label);
    for (const Side* side : {&ours, &base, &wire}) std::printf(format, median(side->figures.at(name)));
    std::printf("\n");
  };
  // Our figure over the other side's, turn by turn: median and range.
  auto ratio = [&](const Side& other, const char* name) {
    std::vector<double> r;
    const auto& a = ours.figures.at(name);
    const auto& b = other.figures.at(name);
    for (size_t i = 0; i < a.size(); ++i) r.push_back(a[i] / b[i]);
    return quarn::bench::median_with_range(r, "%.2f");
  };
  auto ratios = [&](const char* label, const char* name) {
    std::printf("%-36s  %-22s  %s\n", label, ratio(base, name).c_str(), ratio(wire, name).c_str());
  };
  std::printf("page round trips, %d turns each      quarnhaven    baseline  baseline+wire\n", samples);
  column("JSON calls per second", "json_calls_per_s", "%12.0f");
  column("1 MiB raw-bytes calls per second", "raw_1mib_calls_per_s", "%12.1f");
  // Which processes a difference lies in (CPU time varies with the machine too).
  column("CPU per JSON call, UI process, us", "json_ui_cpu_us", "%12.1f");
  column("CPU per JSON call, web processes, us", "json_web_cpu_us", "%12.1f");
  std::printf("%-36s  %-22s  %s\n", "quarnhaven over (median, range)", "baseline", "baseline+wire");
  ratios("JSON calls", "json_calls_per_s");
  ratios("1 MiB raw-bytes calls", "raw_1mib_calls_per_s");
  return 0;
}
