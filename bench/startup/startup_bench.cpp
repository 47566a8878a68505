// Time from process start to the main page's first load, and resident memory, for quarnhaven's own
// start-up (run_application on the GTK backend, as the program runs it) beside the plain WebKitGTK
// baseline. The load can only be seen from inside, so each sample is a child run of this program.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "bench_support.h"
#include "quarn/fw/gtk/gtk_backend.h"
#include "quarn/screenlock/screen_lock.h"
#include "quarn/shell/run.h"

namespace {

const auto kProcessStart = std::chrono::steady_clock::now();
constexpr int kSamples = 5;

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - kProcessStart).count();
  std::printf("first_load_ms %.1f\nrss_kib %ld\n", ms, quarn::bench::rss_kib());
  std::fflush(stdout);
  std::_Exit(0);
}

// One start of the application; ends the process at the main page's first load.
int child() {
  auto env = quarn::shell::default_environment();
  env.services.screen_lock = quarn::screenlock::silent_screen_lock_center();
  env.build_app = [](quarn::fw::Builder& builder, std::shared_ptr<const quarn::manifest::AppContext> context)
      -> quarn::Result<quarn::shell::BuiltApp> {
    auto built = quarn::fw::gtk::build(builder, {std::move(context), true, nullptr});
    if (!built) return std::move(built).take_error();
    // The main window appears in setup, the loop's first event; catch its web view before it loads.
    auto backend = built->backend;
    g_timeout_add(1, [](gpointer data) -> gboolean {
      auto* gtk = static_cast<quarn::fw::gtk::GtkBackend*>(data);
      WebKitWebView* view = gtk->web_view("main");
      if (!view) return G_SOURCE_CONTINUE;
      g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
      return G_SOURCE_REMOVE;
    }, backend.get());
    return quarn::shell::BuiltApp{built->app, backend};
  };
  g_timeout_add_seconds(60, [](gpointer) -> gboolean {
    std::fprintf(stderr, "startup_bench: no load within 60 s\n");
    std::_Exit(1);
  }, nullptr);
  return quarn::shell::run_application(std::move(env));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--child") == 0) return child();
  quarn::bench::ensure_display(argc, argv);

  // The children write their browser host manifests into a scratch home, not the user's.
  auto home = std::filesystem::temp_directory_path() / ("quarn-startup-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);

  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  std::vector<double> ours_ms, ours_rss, base_ms, base_rss;
  for (int i = 0; i < kSamples; ++i) {
    auto base = quarn::bench::run_figures({QUARN_WEBKIT_BASELINE_BIN, "--load-only"});
    auto ours = quarn::bench::run_figures({self, "--child"});
    if (!base.count("first_load_ms") || !ours.count("first_load_ms")) {
      std::fprintf(stderr, "startup_bench: a run failed (baseline %zu figures, quarnhaven %zu)\n", base.size(),
                   ours.size());
      return 1;
    }
    base_ms.push_back(base["first_load_ms"]);
    base_rss.push_back(base["rss_kib"]);
    ours_ms.push_back(ours["first_load_ms"]);
    ours_rss.push_back(ours["rss_kib"]);
  }
  std::filesystem::remove_all(home);

  using quarn::bench::median;
  std::printf("start-up, median of %d runs        quarnhaven   baseline   ratio\n", kSamples);
  std::printf("first load of the main page (ms)  %10.1f %10.1f %7.2f\n", median(ours_ms), median(base_ms),
              median(ours_ms) / median(base_ms));
  std::printf("resident memory at load (KiB)     %10.0f %10.0f %7.2f\n", median(ours_rss), median(base_rss),
              median(ours_rss) / median(base_rss));
  return 0;
}
