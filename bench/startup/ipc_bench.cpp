// Command round trips per second from a page through the framework's bridge (sequential tiny JSON
// calls, then 1 MiB raw-bytes calls, each after untimed warm-up calls), beside the plain WebKitGTK
// baseline doing the same with fetch, and the CPU time each side's processes spend per JSON call.
// A second baseline speaks the application's call wire with the least work it takes (the three headers,
// the key and type read from them, typed answers), a floor no native work of ours can get under. The
// programs take turns; a single run swings by 2x on a shared machine, so each ratio is the median of the
// turns' ratios with its range.
// Usage: ipc_bench [turns] (default 7).
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench_support.h"
#include "process_tree.h"
#include "quarn/embedder/html_scripts.h"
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

class BenchPage : public quarn::manifest::FrontEndAssets {
 public:
  BenchPage()
      : page_("<!doctype html><html><body><script>" + kScript + "</script></body></html>"),
        hash_(quarn::embedder::csp_hash(kScript)) {}
  std::optional<quarn::Bytes> file(std::string_view path) const override {
    if (path != "/mail/index.html") return std::nullopt;
    return quarn::Bytes(page_.begin(), page_.end());
  }
  std::vector<std::string> paths() const override { return {"/mail/index.html"}; }
  std::span<const std::string_view> global_script_hashes() const override { return {}; }
  std::span<const std::string_view> page_script_hashes(std::string_view path) const override {
    if (path != "/mail/index.html") return {};
    return std::span<const std::string_view>(&hash_view_, 1);
  }

 private:
  std::string page_;
  std::string hash_;
  std::string_view hash_view_{hash_};
};

int child() {
  auto context = quarn::manifest::build_app_context(std::make_unique<BenchPage>());
  if (!context) return 1;
  auto shared = std::make_shared<const quarn::manifest::AppContext>(std::move(*context));
  quarn::fw::Builder builder;
  builder.access_check(quarn::fw::allow_all_for_tests());
  // CPU samples the page asks for around its JSON calls.
  auto cpu_marks = std::make_shared<std::vector<quarn::bench::CpuSplit>>();
  builder.invoke_handler([cpu_marks](const quarn::fw::Invoke& call) {
    if (call.command() == "cpu") {
      cpu_marks->push_back(quarn::bench::cpu_split());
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
  auto built = quarn::fw::gtk::build(builder, {shared, true, nullptr});
  if (!built) {
    std::fprintf(stderr, "ipc_bench: %s\n", built.error().c_str());
    return 1;
  }
  g_timeout_add_seconds(120, [](gpointer) -> gboolean {
    std::fprintf(stderr, "ipc_bench: no result within 120 s\n");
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

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--child") == 0) return child();
  quarn::bench::ensure_display(argc, argv);
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  const int samples = argc > 1 ? std::max(1, std::atoi(argv[1])) : kSamples;
  // The plain baseline, the same speaking the application's call wire, and us.
  std::vector<Side> sides = {{{QUARN_WEBKIT_BASELINE_BIN}, {}},
                             {{QUARN_WEBKIT_BASELINE_BIN, "--wire"}, {}},
                             {{self, "--child"}, {}}};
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
    const auto [low, high] = std::minmax_element(r.begin(), r.end());
    char cell[64];
    std::snprintf(cell, sizeof cell, "%.2f (%.2f to %.2f)", median(r), *low, *high);
    return std::string(cell);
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
