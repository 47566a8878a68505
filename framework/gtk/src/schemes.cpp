// The two URI schemes of the web context: quarn:// serves the embedded front end, ipc:// carries the
// page's command calls to the app and their answers back.
#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>

#include "backend_state.h"
#include "quarn/base/ascii.h"
#include "quarn/fw/gtk/wire.h"

namespace quarn::fw::gtk {

namespace {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

const char* reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    default:
      return "";
  }
}

// A GBytes that owns `owner` (a Bytes or a std::string) without copying its contents: answers can be
// megabytes, and WebKit reads them from the GBytes later.
template <class Owner>
GBytesPtr owning_bytes(Owner&& owner) {
  auto* held = new std::decay_t<Owner>(std::forward<Owner>(owner));
  return GBytesPtr(g_bytes_new_with_free_func(
      held->data(), held->size(), [](gpointer p) { delete static_cast<std::decay_t<Owner>*>(p); }, held));
}

// Answers one scheme request. Headers go in as given; the response takes the body over.
void finish_request(WebKitURISchemeRequest* request, int status, const std::string& mime, GBytesPtr bytes,
                    const HeaderList& headers) {
  const gsize size = g_bytes_get_size(bytes.get());
  auto stream = adopt_ref(g_memory_input_stream_new_from_bytes(bytes.get()));
  auto response = adopt_ref(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), reason_phrase(status));
  if (!mime.empty()) webkit_uri_scheme_response_set_content_type(response.get(), mime.c_str());
  SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The page's fetch() reads its headers from this list alone, Content-Type included.
  if (!mime.empty()) soup_message_headers_append(soup_headers, "Content-Type", mime.c_str());
  for (const auto& [name, value] : headers) soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), soup_headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void finish_request(WebKitURISchemeRequest* request, int status, const std::string& mime, Bytes body,
                    const HeaderList& headers) {
  finish_request(request, status, mime, owning_bytes(std::move(body)), headers);
}

void finish_request(WebKitURISchemeRequest* request, int status, const std::string& mime, std::string text,
                    const HeaderList& headers) {
  finish_request(request, status, mime, owning_bytes(std::move(text)), headers);
}

void finish_with_error(WebKitURISchemeRequest* request, const char* text) {
  GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, text));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

// WebKit's body stream does not say its size (nor does the request carry a Content-Length). Bodies are
// read into a buffer kept between calls (always on the main thread), whose pages are already touched,
// then copied once into a buffer of their exact size; growing the body's own buffer by appends would
// copy it again on every growth and fault in fresh pages each call.
Bytes read_all(GInputStream* stream) {
  constexpr size_t kFirstRead = 64 * 1024;
  constexpr size_t kKeptScratch = 4 << 20;  // a larger one is given back after the call
  thread_local Bytes scratch;
  if (!stream) return {};
  if (scratch.size() < kFirstRead) scratch.resize(kFirstRead);
  size_t used = 0;
  for (;;) {
    if (used == scratch.size()) scratch.resize(scratch.size() * 2);
    gssize n = g_input_stream_read(stream, scratch.data() + used, scratch.size() - used, nullptr, nullptr);
    if (n <= 0) break;
    used += static_cast<size_t>(n);
  }
  Bytes out(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(used));
  if (scratch.size() > kKeptScratch) Bytes().swap(scratch);
  return out;
}

const HeaderList& cors_headers() {
  static const HeaderList headers{{"Access-Control-Allow-Origin", std::string(kAppOrigin)}};
  return headers;
}

// Our reference to a call's request until the answer. WebKit objects belong to the main thread, and
// the last holder of an answer may be any thread: the reference is always dropped on the main thread.
class PendingCall {
 public:
  PendingCall(WebKitURISchemeRequest* request, std::thread::id main_thread)
      : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))), main_thread_(main_thread) {}
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;
  ~PendingCall() {
    if (std::this_thread::get_id() == main_thread_) {
      g_object_unref(request_);
      return;
    }
    g_idle_add(
        [](gpointer request) -> gboolean {
          g_object_unref(request);
          return G_SOURCE_REMOVE;
        },
        request_);
  }
  WebKitURISchemeRequest* request() const { return request_; }

 private:
  WebKitURISchemeRequest* request_;
  std::thread::id main_thread_;
};

void answer_call(WebKitURISchemeRequest* request, InvokeResponse response) {
  switch (response.kind) {
    case InvokeResponse::Kind::kJson:
      finish_request(request, 200, "application/json", std::move(response.text), cors_headers());
      break;
    case InvokeResponse::Kind::kBytes:
      finish_request(request, 200, "application/octet-stream", std::move(response.bytes), cors_headers());
      break;
    case InvokeResponse::Kind::kError:
      finish_request(request, 400, "text/plain; charset=utf-8", std::move(response.text), cors_headers());
      break;
  }
}

// Where a command's answer goes. A handler may keep its responder and answer from any thread, even
// after the backend is gone: the sink holds the anchor, never the backend, and an answer that comes
// after teardown (or, from another thread, after the loop has ended) is dropped.
ResponseSink answer_sink(std::shared_ptr<BackendAnchor> anchor, std::shared_ptr<PendingCall> pending) {
  return [anchor = std::move(anchor), pending = std::move(pending)](InvokeResponse response) {
    if (anchor->on_main_thread()) {
      if (anchor->impl) answer_call(pending->request(), std::move(response));
      return;
    }
    std::weak_ptr<BackendAnchor> weak = anchor;
    anchor->post([weak, pending, response = std::move(response)]() mutable {
      auto live = weak.lock();
      if (live && live->impl) answer_call(pending->request(), std::move(response));
    });
  };
}

void on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
  try {
    static_cast<GtkBackend::Impl*>(data)->serve_app(request);
  } catch (...) {
    finish_with_error(request, "could not serve the page");
  }
}

void on_ipc_scheme(WebKitURISchemeRequest* request, gpointer data) {
  try {
    static_cast<GtkBackend::Impl*>(data)->serve_ipc(request);
  } catch (...) {
    finish_with_error(request, "could not take the call");
  }
}

}  // namespace

void register_schemes(WebKitWebContext* context, GtkBackend::Impl& impl) {
  // The context lives exactly as long as the impl, so the raw pointer never outlives it.
  webkit_web_context_register_uri_scheme(context, std::string(kAppScheme).c_str(), on_app_scheme, &impl, nullptr);
  webkit_web_context_register_uri_scheme(context, std::string(kIpcScheme).c_str(), on_ipc_scheme, &impl, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (std::string_view scheme : {kAppScheme, kIpcScheme}) {
    std::string name(scheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
  }
}

void GtkBackend::Impl::serve_app(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (!options.assets) {
    finish_request(request, 404, "text/plain", text_bytes("not found"), {});
    return;
  }
  AssetResponse asset = serve_asset(*options.assets, path ? path : "/");
  HeaderList headers;
  if (asset.csp) headers.emplace_back("Content-Security-Policy", *asset.csp);
  finish_request(request, asset.status, asset.mime, std::move(asset.body), headers);
}

void GtkBackend::Impl::serve_ipc(WebKitURISchemeRequest* request) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  SoupMessageHeaders* request_headers = webkit_uri_scheme_request_get_http_headers(request);
  std::string method_name = method ? method : "GET";

  if (method_name == "OPTIONS") {
    auto headers = cors_headers();
    headers.emplace_back("Access-Control-Allow-Methods", "POST, OPTIONS");
    const char* asked = request_headers
                            ? soup_message_headers_get_one(request_headers, "Access-Control-Request-Headers")
                            : nullptr;
    if (asked) headers.emplace_back("Access-Control-Allow-Headers", asked);
    headers.emplace_back("Access-Control-Max-Age", "600");
    finish_request(request, 204, "text/plain", Bytes(), headers);
    return;
  }
  if (method_name != "POST") {
    finish_request(request, 405, "text/plain; charset=utf-8", text_bytes("method not allowed"), cors_headers());
    return;
  }

  // The calling window comes from the web view that made the request, never from the page.
  WindowState* window = find_view(webkit_uri_scheme_request_get_web_view(request));
  if (!window || !host) {
    finish_request(request, 400, "text/plain; charset=utf-8", text_bytes("unknown window"), cors_headers());
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto command = command_from_ipc_path(path ? path : "");
  if (!command) {
    finish_request(request, 400, "text/plain; charset=utf-8", text_bytes(command.error()), cors_headers());
    return;
  }

  IpcRequest call;
  call.command = std::move(*command);
  call.window_label = window->label;
  std::string content_type;
  std::optional<std::string> origin;
  if (request_headers) {
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, request_headers);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&iter, &name, &value)) {
      // Lower-cased here, once: the names are matched in that form and the call keeps this map as it is.
      std::string lower = ascii_lower(name);
      if (lower == "quarn-invoke-key") {
        call.invoke_key = value;
        continue;  // the key never reaches a handler
      }
      if (lower == "content-type") content_type = value;
      if (lower == "origin") origin = value;
      call.headers[std::move(lower)] = value;
    }
  }
  const char* top = webkit_web_view_get_uri(window->view);
  call.local = is_local_call(origin, top ? top : "");

  auto body_stream = adopt_ref(webkit_uri_scheme_request_get_http_body(request));
  auto parsed = parse_ipc_body(content_type, read_all(body_stream.get()));
  if (!parsed) {
    finish_request(request, 400, "text/plain; charset=utf-8", text_bytes(parsed.error()), cors_headers());
    return;
  }
  call.body = std::move(*parsed);

  auto app = this->app.lock();
  if (!app) {
    answer_call(request, InvokeResponse::error("the application is not ready"));
    return;
  }
  auto pending = std::make_shared<PendingCall>(request, anchor->main_thread);
  try {
    app->dispatch(std::move(call), answer_sink(anchor, std::move(pending)));
  } catch (...) {
    // dispatch answers every call itself; this only keeps an exception out of WebKit.
  }
}

}  // namespace quarn::fw::gtk
