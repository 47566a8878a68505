// The baseline the start-up and IPC benchmarks compare with: the least a GTK 3 + WebKitGTK 4.1
// program pays to show a page from a custom scheme and to answer fetch() calls on a second custom
// scheme, with none of the framework in between. Prints "name value" lines:
//   first_load_ms         process start to the page's first load-finished
//   json_calls_per_s      sequential small JSON round trips per second, timed in the page
//   raw_1mib_calls_per_s  sequential 1 MiB raw-bytes round trips per second
//   json_ui_cpu_us, json_web_cpu_us
//                         CPU time per small JSON call of this process and of the ones it started
//   rss_kib               resident memory of this process (web processes not counted)
//   tree_pss_kib, tree_cpu_ms, tree_processes (with --load-only)
//                         PSS and CPU time of this process and the ones it started, at the first load
// With --wire the page and the echo speak the application's call wire, with the least work it takes: each
// call carries the wire's three headers; the echo reads the method and the headers (to check the key and
// to answer in the call's content type) and answers with status 200 and the type as a header; the page
// picks JSON or bytes by that type. The floor the wire itself sets for the application's page calls.
// With --load-only it stops after the first load (start-up cost alone). With --load-only FOLDER PAGE
// WIDTH HEIGHT it shows PAGE (a path in FOLDER, whose files page://localhost/ serves) in a window of that
// inner size instead of its own page. With --show FOLDER PAGE WIDTH HEIGHT it shows that page and does
// nothing more: the start-up benchmark watches it from outside (load_probe.cpp), as it watches the
// application.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "process_tree.h"

namespace {

const auto kProcessStart = std::chrono::steady_clock::now();
constexpr guint kTimeoutSeconds = 120;

// Same work as ipc_bench's page: 1000 untimed and 4000 timed small JSON calls, then 5 untimed and 100
// timed calls of 1 MiB, one at a time.
constexpr std::string_view kPage = R"(<!doctype html><html><body><script>
(async () => {
  // With --wire each call carries the wire's three headers with values of the same shape (a 20-character
  // key and two counters), and the answer's type says whether it is JSON.
  const wire = location.hash === '#wire';
  let id = 1;
  const headers = (type) => wire
    ? {'Content-Type': type, 'Quarn-Invoke-Key': 'k2Xq9Lw4Zr7Tn1Vb8Ys3', 'Quarn-Callback': String(id++),
       'Quarn-Error': String(id++)}
    : {'Content-Type': type};
  const call = (body, type) =>
    fetch('echo://localhost/', {method: 'POST', headers: headers(type), body});
  const mark = async () => (await fetch('echo://localhost/cpu', {method: 'POST'})).arrayBuffer();
  const jsonCall = async (i) => {
    const response = await call(JSON.stringify({i}), 'application/json');
    if (!wire) return response.json();
    if (!response.ok) throw await response.text();
    if (!(response.headers.get('Content-Type') || '').startsWith('application/json')) throw 'not JSON';
    return response.json();
  };
  // Untimed calls first: a page that has been open a while has its code compiled and its caches warm.
  for (let i = 0; i < 1000; i++) await jsonCall(i);
  const n = 4000;
  await mark();
  let start = performance.now();
  for (let i = 0; i < n; i++) await jsonCall(i);
  const json = n / ((performance.now() - start) / 1000);
  await mark();
  const big = new Uint8Array(1 << 20);
  for (let i = 0; i < 5; i++) await (await call(big, 'application/octet-stream')).arrayBuffer();
  const m = 100;
  start = performance.now();
  for (let i = 0; i < m; i++) {
    const back = await (await call(big, 'application/octet-stream')).arrayBuffer();
    if (back.byteLength !== big.length) throw 'short answer';
  }
  const raw = m / ((performance.now() - start) / 1000);
  document.title = 'done ' + json.toFixed(0) + ' ' + raw.toFixed(1);
})().catch((e) => { document.title = 'failed ' + e; });
</script></body></html>)";

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

bool load_only = false;
int exit_code = 1;

bool wire = false;
constexpr const char* kWireKey = "k2Xq9Lw4Zr7Tn1Vb8Ys3";

void finish_with_bytes(WebKitURISchemeRequest* request, GBytes* bytes, const char* mime, int status = 0) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  if (status != 0) {
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), status == 200 ? "OK" : "Bad Request");
  }
  webkit_uri_scheme_response_set_content_type(response, mime);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // fetch() reads an answer's headers from this list alone, so the wire's answers name their type here.
  if (status != 0) soup_message_headers_append(headers, "Content-Type", mime);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", "page://localhost");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

const char* pages_folder = nullptr;

const char* content_type(std::string_view path) {
  if (path.ends_with(".css")) return "text/css";
  if (path.ends_with(".js")) return "text/javascript";
  if (path.ends_with(".png")) return "image/png";
  if (path.ends_with(".svg")) return "image/svg+xml";
  return "text/html";
}

void serve_page(WebKitURISchemeRequest* request, gpointer) {
  if (pages_folder == nullptr) {
    GBytes* bytes = g_bytes_new_static(kPage.data(), kPage.size());
    finish_with_bytes(request, bytes, "text/html");
    g_bytes_unref(bytes);
    return;
  }
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path.back() == '/') path += "index.html";
  gchar* data = nullptr;
  gsize size = 0;
  if (path.find("..") != std::string::npos ||
      !g_file_get_contents((std::string(pages_folder) + path).c_str(), &data, &size, nullptr)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GBytes* bytes = g_bytes_new_take(data, size);
  finish_with_bytes(request, bytes, content_type(path));
  g_bytes_unref(bytes);
}

// CPU samples the page asks for around its JSON calls (echo://localhost/cpu).
std::vector<quarn::bench::CpuSplit> cpu_marks;

// Sends the request body back as it came.
void serve_echo(WebKitURISchemeRequest* request, gpointer) {
  if (std::string_view(webkit_uri_scheme_request_get_path(request)) == "/cpu") {
    quarn::bench::mark_json_calls(cpu_marks);
    GBytes* empty = g_bytes_new_static("", 0);
    finish_with_bytes(request, empty, "application/octet-stream");
    g_bytes_unref(empty);
    return;
  }
  std::string mime = "application/octet-stream";
  int status = 0;
  if (wire) {
    status = 200;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* key = headers ? soup_message_headers_get_one(headers, "Quarn-Invoke-Key") : nullptr;
    const char* type = headers ? soup_message_headers_get_one(headers, "Content-Type") : nullptr;
    if (method == nullptr || std::strcmp(method, "POST") != 0 || key == nullptr || std::strcmp(key, kWireKey) != 0) {
      static constexpr std::string_view kRefusal = "invalid key";
      GBytes* text = g_bytes_new_static(kRefusal.data(), kRefusal.size());
      finish_with_bytes(request, text, "text/plain; charset=utf-8", 400);
      g_bytes_unref(text);
      return;
    }
    if (type != nullptr && std::strcmp(type, "application/json") == 0) {
      mime = type;
    }
  }
  GByteArray* body = g_byte_array_new();
  if (GInputStream* stream = webkit_uri_scheme_request_get_http_body(request)) {
    guint8 buf[65536];
    gssize n;
    while ((n = g_input_stream_read(stream, buf, sizeof buf, nullptr, nullptr)) > 0) {
      g_byte_array_append(body, buf, static_cast<guint>(n));
    }
    g_object_unref(stream);
  }
  GBytes* bytes = g_byte_array_free_to_bytes(body);
  finish_with_bytes(request, bytes, mime.c_str(), status);
  g_bytes_unref(bytes);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - kProcessStart).count();
  std::printf("first_load_ms %.1f\n", ms);
  if (load_only) {
    std::printf("rss_kib %ld\n", rss_kib());
    quarn::bench::print_tree_figures();
    exit_code = 0;
    gtk_main_quit();
  }
  std::fflush(stdout);
}

void on_title(WebKitWebView* view, GParamSpec*, gpointer) {
  const char* title = webkit_web_view_get_title(view);
  if (!title) return;
  double json = 0;
  double raw = 0;
  if (std::sscanf(title, "done %lf %lf", &json, &raw) == 2) {
    std::printf("json_calls_per_s %.0f\nraw_1mib_calls_per_s %.1f\nrss_kib %ld\n", json, raw, rss_kib());
    quarn::bench::print_json_cpu_figures(cpu_marks);
    exit_code = 0;
    gtk_main_quit();
  } else if (std::strncmp(title, "failed", 6) == 0) {
    std::fprintf(stderr, "webkit_baseline: %s\n", title);
    gtk_main_quit();
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool show = argc > 1 && std::strcmp(argv[1], "--show") == 0;
  load_only = argc > 1 && std::strcmp(argv[1], "--load-only") == 0;
  wire = argc > 1 && std::strcmp(argv[1], "--wire") == 0;
  std::string page_url = wire ? "page://localhost/#wire" : "page://localhost/";
  int width = 800;
  int height = 600;
  if ((load_only || show) && argc > 5) {
    pages_folder = argv[2];
    page_url += argv[3];
    width = std::atoi(argv[4]);
    height = std::atoi(argv[5]);
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "webkit_baseline: cannot open a display\n");
    return 1;
  }
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(context, "page", serve_page, nullptr, nullptr);
  webkit_web_context_register_uri_scheme(context, "echo", serve_echo, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (const char* scheme : {"page", "echo"}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  if (!show) {
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    g_signal_connect(view, "notify::title", G_CALLBACK(on_title), nullptr);
  }
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), page_url.c_str());
  gtk_widget_show_all(window);
  g_timeout_add_seconds(quarn::bench::timeout_seconds(kTimeoutSeconds), [](gpointer) -> gboolean {
    std::fprintf(stderr, "webkit_baseline: no result within %u s\n", quarn::bench::timeout_seconds(kTimeoutSeconds));
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
  gtk_main();
  gtk_widget_destroy(window);
  g_object_unref(context);
  std::fflush(stdout);
  return exit_code;
}
