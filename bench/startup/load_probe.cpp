// Preloaded into a program the start-up benchmark starts (LD_PRELOAD): it sees every page load the
// program asks WebKitGTK for, and at the first finished load of a page whose address contains
// QUARN_PROBE_MATCH it writes "name value" lines to the file QUARN_PROBE_OUT and ends the process at
// once: the monotonic clock's reading, the process's resident memory, and PSS and CPU time of the whole
// process tree at that moment. The same probe watches both programs, so neither is timed from inside.
#include <dlfcn.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "process_tree.h"

namespace {

long rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  const char* uri = webkit_web_view_get_uri(view);
  const char* match = std::getenv("QUARN_PROBE_MATCH");
  if (uri == nullptr || (match != nullptr && std::strstr(uri, match) == nullptr)) return;
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  const char* out = std::getenv("QUARN_PROBE_OUT");
  if (out == nullptr) std::_Exit(3);
  FILE* f = std::fopen(out, "w");
  if (f == nullptr) std::_Exit(3);
  const auto t = quarn::bench::tree_figures();
  std::fprintf(f, "loaded_at_ns %lld\nrss_kib %ld\ntree_pss_kib %ld\ntree_cpu_ms %.0f\ntree_processes %d\n",
               static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()),
               rss_kib(), t.pss_kib, t.cpu_ms, t.processes);
  std::fclose(f);
  std::_Exit(0);
}

using LoadUri = void (*)(WebKitWebView*, const gchar*);

}  // namespace

// Interposed: the programs load their pages through this call.
extern "C" __attribute__((visibility("default"))) void webkit_web_view_load_uri(WebKitWebView* view,
                                                                                 const gchar* uri) {
  static const auto real = reinterpret_cast<LoadUri>(dlsym(RTLD_NEXT, "webkit_web_view_load_uri"));
  if (g_object_get_data(G_OBJECT(view), "quarn-load-probe") == nullptr) {
    g_object_set_data(G_OBJECT(view), "quarn-load-probe", GINT_TO_POINTER(1));
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  }
  real(view, uri);
}
