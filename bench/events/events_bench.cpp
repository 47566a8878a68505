// Events from the native side to a page's listeners through the real GTK/WebKitGTK backend, beside a
// plain WebKitGTK program that keeps its listeners in the page and delivers each event with one
// evaluated script (what a careful user of the raw library would write).
//
// Two cases, each with N listeners in one page (default 10,000):
//   same   every listener hears the event, and `emits` events (default 100) go out: N x emits calls
//   other  N-1 listeners on other events and one on the event, so that the emits reach one listener
// Each side's child prints "name value" lines; the sides take turns and the figures are medians:
//   listen_ms        registering the listeners, timed in the page (ours: one command each)
//   emit_ms          the first emit to the page's report that it heard them all, timed natively
//   emit_ui_cpu_ms   the UI process's CPU time over the same span
// Usage: events_bench [turns] [listeners] [emits]   (defaults 5, 10000, 100)
//        events_bench --child ours|raw same|other LISTENERS EMITS
#include <gtk/gtk.h>
#include <sys/resource.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench_support.h"
#include "script_page.h"
#include "quarn/fw/gtk/gtk_backend.h"
#include "quarn/fw/testing/admit_all.h"
#include "quarn/manifest/app_context.h"

namespace {

constexpr guint kTimeoutSeconds = 300;

double cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// The span from the first emit to the page's report, wall clock and this process's CPU.
struct Span {
  std::chrono::steady_clock::time_point wall;
  double cpu = 0;
  void start() {
    wall = std::chrono::steady_clock::now();
    cpu = cpu_ms();
  }
  void print_end(double listen_ms) const {
    const double wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall).count();
    std::printf("listen_ms %.3f\nemit_ms %.3f\nemit_ui_cpu_ms %.3f\n", listen_ms, wall_ms, cpu_ms() - cpu);
    std::fflush(nullptr);
  }
};

void arm_timeout(const char* side) {
  g_timeout_add_seconds(kTimeoutSeconds, [](gpointer name) -> gboolean {
    std::fprintf(stderr, "events_bench (%s): no result within %u s\n", static_cast<const char*>(name), kTimeoutSeconds);
    std::_Exit(1);
  }, const_cast<char*>(side));
}

// The page's work, shared by both sides: `listen(name, fn)` returns a promise, `report(kind, ms)` tells
// the native side. Every listener counts what it hears; the last expected call reports "done".
const std::string kPageWork = R"(
  const p = new URLSearchParams(location.search || location.hash.slice(1));
  const n = Number(p.get('n')), emits = Number(p.get('emits')), same = p.get('mode') === 'same';
  let heard = 0;
  const expected = same ? n * emits : emits;
  const onEvent = () => { if (++heard === expected) report('done', 0); };
  const started = performance.now();
  const pending = [];
  for (let i = 0; i < n; i++) pending.push(listen(same || i === 0 ? 'tick' : 'other-' + i, onEvent));
  await Promise.all(pending);
  report('ready', performance.now() - started);
)";

// ---------------------------------------------------------------- ours

const std::string kOursScript = R"(
(async () => {
  const q = window.__QUARN__;
  const listen = (name, fn) => q.event.listen(name, fn);
  const report = (kind, ms) => q.invoke(kind, {ms});
)" + kPageWork + R"(
})().catch((e) => window.__QUARN__.invoke('failed', { error: String(e) }));
)";

int child_ours(const std::string& query, int emits) {
  auto context = quarn::manifest::build_app_context(std::make_unique<quarn::bench::ScriptPage>(kOursScript));
  if (!context) return 1;
  auto shared = std::make_shared<const quarn::manifest::AppContext>(std::move(*context));
  quarn::fw::Builder builder;
  builder.access_check(quarn::fw::allow_all_for_tests());
  auto span = std::make_shared<Span>();
  auto listen_ms = std::make_shared<double>(0);
  auto app_slot = std::make_shared<std::optional<quarn::fw::App>>();
  builder.invoke_handler([=](const quarn::fw::Invoke& call) {
    const auto& body = std::get<quarn::Json>(call.body());
    if (call.command() == "ready") {
      *listen_ms = body.value("ms", 0.0);
      (void)call.responder().resolve(quarn::Json());
      span->start();
      for (int i = 0; i < emits; ++i) (void)(*app_slot)->emit("tick", quarn::Json{{"i", i}});
      return true;
    }
    if (call.command() == "done") {
      span->print_end(*listen_ms);
      std::_Exit(0);
    }
    if (call.command() == "failed") {
      std::fprintf(stderr, "events_bench (ours): %s\n", body.dump().c_str());
      std::_Exit(1);
    }
    return false;
  });
  builder.setup([=](const quarn::fw::App& app) -> quarn::Status {
    *app_slot = app;
    auto window = app.window_builder("main", "mail/?" + query).inner_size(800, 600).build();
    if (!window) return std::move(window).take_error();
    return {};
  });
  auto built =
      quarn::fw::gtk::build(builder, {std::make_shared<quarn::manifest::ContextAssets>(shared), true, nullptr});
  if (!built) {
    std::fprintf(stderr, "events_bench: %s\n", built.error().c_str());
    return 1;
  }
  arm_timeout("ours");
  built->app.run();
  return 1;
}

// ---------------------------------------------------------------- raw WebKitGTK

// Listeners kept in the page by event name; the native side evaluates one deliver() call per event.
const std::string kRawPage = R"(<!doctype html><html><body><script>
(async () => {
  const table = new Map();
  let nextId = 1;
  const listen = async (name, fn) => {
    let set = table.get(name);
    if (!set) table.set(name, set = new Map());
    const id = nextId++;
    set.set(id, fn);
    return id;
  };
  window.deliver = (event, payload) => {
    const set = table.get(event);
    if (!set) return;
    for (const [id, fn] of set) {
      try { fn({ event, id, payload }); } catch (e) { console.error(e); }
    }
  };
  let reports = 0;
  const report = (kind, ms) => { document.title = kind + ' ' + ms + ' ' + (reports++); };
)" + kPageWork + R"(
})().catch((e) => { document.title = 'failed ' + e; });
</script></body></html>)";

struct RawState {
  int emits = 0;
  Span span;
  double listen_ms = 0;
};

void on_raw_title(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto* state = static_cast<RawState*>(data);
  const char* title = webkit_web_view_get_title(view);
  if (!title) return;
  double ms = 0;
  if (std::sscanf(title, "ready %lf", &ms) == 1) {
    state->listen_ms = ms;
    state->span.start();
    for (int i = 0; i < state->emits; ++i) {
      const std::string script = "deliver(\"tick\",JSON.parse(\"{\\\"i\\\":" + std::to_string(i) + "}\"));";
      webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    }
  } else if (std::strncmp(title, "done", 4) == 0) {
    state->span.print_end(state->listen_ms);
    std::_Exit(0);
  } else if (std::strncmp(title, "failed", 6) == 0) {
    std::fprintf(stderr, "events_bench (raw): %s\n", title);
    std::_Exit(1);
  }
}

int child_raw(const std::string& query, int emits) {
  gtk_init(nullptr, nullptr);
  static RawState state;
  state.emits = emits;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "notify::title", G_CALLBACK(on_raw_title), &state);
  // The parameters travel in the fragment: a page loaded from a string has no query of its own.
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kRawPage.c_str(), ("about:blank#" + query).c_str());
  gtk_widget_show_all(window);
  arm_timeout("raw");
  gtk_main();
  return 1;
}

// ---------------------------------------------------------------- the runs

constexpr const char* kFigures[] = {"listen_ms", "emit_ms", "emit_ui_cpu_ms"};

struct Side {
  std::string side;
  std::string mode;
  std::map<std::string, std::vector<double>> figures;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "--child") == 0) {
    const std::string mode = argv[3];
    const int listeners = std::max(1, std::atoi(argv[4]));
    const int emits = std::max(1, std::atoi(argv[5]));
    const std::string query = "n=" + std::to_string(listeners) + "&emits=" + std::to_string(emits) + "&mode=" + mode;
    if (std::strcmp(argv[2], "ours") == 0) return child_ours(query, emits);
    return child_raw(query, emits);
  }
  quarn::bench::ensure_display(argc, argv);
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  const int turns = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string listeners = argc > 2 ? argv[2] : "10000";
  const std::string emits = argc > 3 ? argv[3] : "100";
  std::vector<Side> sides = {{"ours", "same", {}}, {"raw", "same", {}}, {"ours", "other", {}}, {"raw", "other", {}}};
  for (int t = 0; t < turns; ++t) {
    for (size_t k = 0; k < sides.size(); ++k) {
      // A different run goes first in each turn.
      Side& s = sides[(static_cast<size_t>(t) + k) % sides.size()];
      auto figures = quarn::bench::run_figures({self, "--child", s.side, s.mode, listeners, emits});
      for (const char* name : kFigures) {
        if (!figures.count(name)) {
          std::fprintf(stderr, "events_bench: a run of %s %s gave no %s\n", s.side.c_str(), s.mode.c_str(), name);
          return 1;
        }
        s.figures[name].push_back(figures[name]);
      }
    }
  }
  using quarn::bench::median_with_range;
  std::printf("%s emits to a page with %s listeners, %d turns (median, range)\n", emits.c_str(), listeners.c_str(),
              turns);
  for (size_t pair = 0; pair < sides.size(); pair += 2) {
    const Side& ours = sides[pair];
    const Side& raw = sides[pair + 1];
    std::printf("%s\n", ours.mode == "same" ? "every listener on the emitted event"
                                            : "one listener on the emitted event, the rest on other events");
    for (const char* name : kFigures) {
      std::vector<double> ratio;
      for (size_t i = 0; i < ours.figures.at(name).size(); ++i) {
        ratio.push_back(ours.figures.at(name)[i] / std::max(raw.figures.at(name)[i], 1e-3));
      }
      std::printf("  %-15s quarnhaven %-30s raw WebKitGTK %-30s ratio %s\n", name,
                  median_with_range(ours.figures.at(name), "%.1f").c_str(),
                  median_with_range(raw.figures.at(name), "%.1f").c_str(), median_with_range(ratio, "%.2f").c_str());
    }
  }
  return 0;
}
