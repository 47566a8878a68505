// Time from process start to the main page's first load, resident memory of the UI process, and PSS and
// CPU time of the whole process tree (UI, web and network processes) at that moment, for quarnhaven's
// own start-up (run_application on the GTK backend, as the program runs it) beside the plain WebKitGTK
// baseline showing the same page (the application's main page files) in a window of the same size. The
// load can only be seen from inside, so each sample is a child run of this program; the two programs
// take turns. Usage: startup_bench [samples] (default 5).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "bench_support.h"
#include "process_tree.h"
#include "quarn/fw/gtk/gtk_backend.h"
#include "quarn/screenlock/screen_lock.h"
#include "quarn/shell/run.h"
#include "quarn/shell/setup.h"

namespace {

const auto kProcessStart = std::chrono::steady_clock::now();
constexpr int kSamples = 5;
// The main window's inner size, as the shell's setup makes it.
constexpr int kMainWidth = 1280;
constexpr int kMainHeight = 820;

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - kProcessStart).count();
  std::printf("first_load_ms %.1f\nrss_kib %ld\n", ms, quarn::bench::rss_kib());
  quarn::bench::print_tree_figures();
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
  const int samples = argc > 1 ? std::max(1, std::atoi(argv[1])) : kSamples;
  const char* const kNames[] = {"first_load_ms", "rss_kib", "tree_pss_kib", "tree_cpu_ms"};
  std::map<std::string, std::vector<double>> ours, base;
  for (int i = 0; i < samples; ++i) {
    auto b = quarn::bench::run_figures({QUARN_WEBKIT_BASELINE_BIN, "--load-only", QUARN_FRONTEND_DIR,
                                        quarn::shell::kMainWindowPage, std::to_string(kMainWidth),
                                        std::to_string(kMainHeight)});
    auto o = quarn::bench::run_figures({self, "--child"});
    for (const char* name : kNames) {
      if (!b.count(name) || !o.count(name)) {
        std::fprintf(stderr, "startup_bench: a run failed (baseline %zu figures, quarnhaven %zu)\n", b.size(),
                     o.size());
        return 1;
      }
      base[name].push_back(b[name]);
      ours[name].push_back(o[name]);
    }
  }
  std::filesystem::remove_all(home);

  using quarn::bench::median;
  std::printf("start-up, median of %d runs               quarnhaven   baseline   ratio\n", samples);
  const char* const kLabels[] = {"first load of the main page (ms)      ", "UI process resident memory (KiB)      ",
                                 "whole tree PSS at load (KiB)          ", "whole tree CPU to load (ms)           "};
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    const double o = median(ours[kNames[i]]);
    const double b = median(base[kNames[i]]);
    std::printf("%s %10.1f %10.1f %7.2f\n", kLabels[i], o, b, b > 0 ? o / b : 0.0);
  }
  return 0;
}
