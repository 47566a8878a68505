// Command round trips per second from a page through the framework's bridge (sequential tiny JSON
// calls, then 1 MiB raw-bytes calls), beside the plain WebKitGTK baseline doing the same with fetch.
// The two take turns; a single run swings by 2x on a shared machine, so the ratio is given as the
// median of the turns' ratios with its range. Usage: ipc_bench [samples] (default 7).
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "bench_support.h"
#include "quarn/embedder/html_scripts.h"
#include "quarn/fw/testing/admit_all.h"
#include "quarn/fw/gtk/gtk_backend.h"
#include "quarn/manifest/app_context.h"

namespace {

constexpr int kSamples = 7;

const std::string kScript = R"(
(async () => {
  const q = window.__QUARN__;
  const n = 2000;
  let t = performance.now();
  for (let i = 0; i < n; i++) await q.invoke('echo', { i });
  const json = n / ((performance.now() - t) / 1000);
  const big = new Uint8Array(1 << 20);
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
  builder.invoke_handler([](const quarn::fw::Invoke& call) {
    if (call.command() == "echo") {
      if (call.has_bytes_body()) return call.responder().resolve_bytes(call.take_bytes()), true;
      return call.responder().resolve(std::get<quarn::Json>(call.body())), true;
    }
    if (call.command() == "done" || call.command() == "failed") {
      const auto& body = std::get<quarn::Json>(call.body());
      if (call.command() == "done") {
        std::printf("json_calls_per_s %.0f\nraw_1mib_calls_per_s %.1f\n", body.value("json", 0.0),
                    body.value("raw", 0.0));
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

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--child") == 0) return child();
  quarn::bench::ensure_display(argc, argv);
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  const int samples = argc > 1 ? std::max(1, std::atoi(argv[1])) : kSamples;
  std::vector<double> ours_json, ours_raw, base_json, base_raw, json_ratio, raw_ratio;
  for (int i = 0; i < samples; ++i) {
    // Each side goes first in every other turn, so neither always runs just after the other's exit.
    std::map<std::string, double> base, ours;
    if (i % 2 == 0) {
      base = quarn::bench::run_figures({QUARN_WEBKIT_BASELINE_BIN});
      ours = quarn::bench::run_figures({self, "--child"});
    } else {
      ours = quarn::bench::run_figures({self, "--child"});
      base = quarn::bench::run_figures({QUARN_WEBKIT_BASELINE_BIN});
    }
    if (!base.count("json_calls_per_s") || !ours.count("json_calls_per_s")) {
      std::fprintf(stderr, "ipc_bench: a run failed (baseline %zu figures, quarnhaven %zu)\n", base.size(),
                   ours.size());
      return 1;
    }
    base_json.push_back(base["json_calls_per_s"]);
    base_raw.push_back(base["raw_1mib_calls_per_s"]);
    ours_json.push_back(ours["json_calls_per_s"]);
    ours_raw.push_back(ours["raw_1mib_calls_per_s"]);
    json_ratio.push_back(ours_json.back() / base_json.back());
    raw_ratio.push_back(ours_raw.back() / base_raw.back());
  }
  using quarn::bench::median;
  auto range = [](const std::vector<double>& v) {
    return std::make_pair(*std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
  };
  std::printf("page round trips, %d turns each   quarnhaven   baseline   ratio (median of turns, range)\n", samples);
  auto [json_low, json_high] = range(json_ratio);
  std::printf("JSON calls per second            %10.0f %10.0f   %.2f (%.2f to %.2f)\n", median(ours_json),
              median(base_json), median(json_ratio), json_low, json_high);
  auto [raw_low, raw_high] = range(raw_ratio);
  std::printf("1 MiB raw-bytes calls per second %10.1f %10.1f   %.2f (%.2f to %.2f)\n", median(ours_raw),
              median(base_raw), median(raw_ratio), raw_low, raw_high);
  return 0;
}
