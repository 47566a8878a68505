/*
 * Translates between the text that passes to and from a page and the values the backend works
 * with, without calling GTK. Inward, addresses become asset paths and responses, and a page's call
 * becomes a command name with a body of raw bytes or JSON; malformed input there gives an error.
 * Outward, values are written into scripts as string literals, so quotes in them cannot end the
 * literal early. The functions keep no state between calls.
 */
#include "quarn/fw/gtk/wire.h"

#include <algorithm>
#include <charconv>

#include "quarn/base/ascii.h"
#include "quarn/base/json.h"
#include "quarn/base/utf8.h"
#include "quarn/fw/js/bridge_script.h"

namespace quarn::fw::gtk {

namespace {

// Gives 0 to 15, or -1 for anything but a hex digit; `percent_decode` tests for the negative
// value. For example `b` is 1 past `a`, so 11.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Strict percent-decoding: a '%' must be followed by two hex digits.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the text: `%4` fails, as index 2 is past its end, while `%41`
    // passes.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hex_value(text[i + 1]);
    int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The high digit counts sixteen times: `%2F` is 2 * 16 + 15 = 47, a slash. The result may be
    // any byte, zero included, so callers check for what they cannot take.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// Text as a JSON string literal, which is also a valid JavaScript string literal.
std::string js_string(std::string_view text) { return to_compact_json(Json(utf8_lossy(text))); }

}  // namespace

// Text that contains `://` or starts with one of the three listed schemes is returned unchanged.
// The rest is a path in the app: with leading slashes removed, `/a.html` and `a.html` give the
// same address, and empty text gives the app's root.
std::string resolve_window_url(std::string_view url) {
  if (url.find("://") != std::string_view::npos || url.starts_with("about:") || url.starts_with("data:") ||
      url.starts_with("blob:")) {
    return std::string(url);
  }
  while (url.starts_with('/')) url.remove_prefix(1);
  return std::string(kAppOrigin) + "/" + std::string(url);
}

// Drops the query and fragment, makes the path start with a slash and completes a directory with
// its index page: `docs/?v=2` becomes `/docs/index.html`, and empty text `/index.html`.
std::string asset_path_for(std::string_view request_path) {
  auto cut = request_path.find_first_of("?#");
  if (cut != std::string_view::npos) request_path = request_path.substr(0, cut);
  std::string path(request_path);
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  if (path.back() == '/') path += "index.html";
  return path;
}

std::string mime_for_path(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain"},
      {".xml", "application/xml"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".wav", "audio/wav"},
      {".pdf", "application/pdf"},
  };
  auto slash = path.rfind('/');
  // Only the last segment is searched, so a dot in a directory name is no extension:
  // `/v1.2/readme` gets the general binary type. The last dot counts, and case does not:
  // `app.min.JS` is looked up as `.js`.
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext = ascii_lower(name.substr(dot));
  for (auto [known, type] : kTypes) {
    if (ext == known) return std::string(type);
  }
  return "application/octet-stream";
}

AssetResponse serve_asset(const AssetProvider& assets, std::string_view request_path) {
  AssetResponse out;
  std::string path = asset_path_for(request_path);
  std::optional<Bytes> body = assets.file(path);
  if (!body) {
    out.status = 404;
    // `path` follows the page really sent, so the type and policy below are those of the 404 page.
    // The status stays 404 even when that page exists.
    path = "/404.html";
    body = assets.file(path);
    if (!body) {
      out.mime = "text/plain";
      static constexpr std::string_view kNotFound = "not found";
      out.body.assign(kNotFound.begin(), kNotFound.end());
      return out;
    }
  }
  out.mime = mime_for_path(path);
  out.body = std::move(*body);
  // The policy is asked for by path, and only for HTML.
  if (out.mime == "text/html") out.csp = assets.page_policy(path);
  return out;
}

// The query is cut before decoding, so an encoded question mark stays in the name: `/a%3Fb?x`
// gives `a?b`. Emptiness, zero bytes and UTF-8 are checked after decoding, on the name that is
// returned.
Result<std::string> command_from_ipc_path(std::string_view path) {
  auto cut = path.find_first_of("?#");
  if (cut != std::string_view::npos) path = path.substr(0, cut);
  while (path.starts_with('/')) path.remove_prefix(1);
  auto decoded = percent_decode(path);
  if (!decoded) return fail("invalid command path");
  if (decoded->empty()) return fail("missing command name");
  if (decoded->find('\0') != std::string::npos || !is_valid_utf8(*decoded)) return fail("invalid command path");
  return std::move(*decoded);
}

// Both must hold: the Origin header equals the app's origin, and the top document lies under it. A
// missing header counts as not local. The slash in the prefix keeps out a longer host name that
// merely begins with the same text.
bool is_local_call(const std::optional<std::string>& origin_header, std::string_view top_document_uri) {
  if (!origin_header || *origin_header != kAppOrigin) return false;
  std::string prefix = std::string(kAppOrigin) + "/";
  return top_document_uri.starts_with(prefix);
}

Result<InvokeBody> parse_ipc_body(std::string_view content_type, Bytes body) {
  // Parameters and blanks are dropped and case is ignored. Without a semicolon `find` gives
  // `npos`, and the whole text is kept.
  std::string type = ascii_lower(content_type.substr(0, content_type.find(';')));
  type.erase(std::remove_if(type.begin(), type.end(), [](char c) { return c == ' ' || c == '\t'; }), type.end());
  if (type == "application/octet-stream") return InvokeBody(std::move(body));
  // A call without a body gets an empty object instead of a parse error. Raw bytes have returned
  // already, so an empty binary body stays binary.
  if (body.empty()) return InvokeBody(Json::object());
  auto parsed = parse_json(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!parsed) return fail("invalid request body: " + parsed.error());
  return InvokeBody(std::move(*parsed));
}

std::vector<std::filesystem::path> paths_from_uri_list(std::string_view uri_list) {
  std::vector<std::filesystem::path> out;
  while (!uri_list.empty()) {
    // Without a further newline `find` gives `npos`, and the rest is the last line; the clipped
    // removal below then empties the list and ends the loop.
    size_t end = std::min(uri_list.find('\n'), uri_list.size());
    std::string_view line = uri_list.substr(0, end);
    uri_list.remove_prefix(std::min(end + 1, uri_list.size()));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (!line.starts_with("file://")) continue;
    std::string_view rest = line.substr(7);
    // file:///path or file://localhost/path; another host is not a local file.
    if (rest.starts_with("localhost/")) rest.remove_prefix(9);
    // Cutting 9 characters of `localhost/` left its slash, so both accepted forms start with one
    // here. A line that does not fit is skipped, and the others still count.
    if (!rest.starts_with('/')) continue;
    auto decoded = percent_decode(rest);
    if (!decoded || decoded->find('\0') != std::string::npos) continue;
    out.emplace_back(*decoded);
  }
  return out;
}

std::string bridge_script(std::string_view invoke_key) {
  std::string script(js::kBridgeScript);
  const std::string key = js_string(invoke_key);
  // The search resumes behind the inserted key, so a key that contained the placeholder would not
  // be replaced again without end.
  for (auto at = script.find(js::kInvokeKeyPlaceholder); at != std::string::npos;
       at = script.find(js::kInvokeKeyPlaceholder, at + key.size())) {
    script.replace(at, js::kInvokeKeyPlaceholder.size(), key);
  }
  return script;
}

std::string event_script(std::string_view event, std::string_view payload_json,
                         const std::vector<std::uint64_t>& handlers) {
  // Built in one buffer: with thousands of handlers the id list is most of the script.
  constexpr std::string_view kHead = "window.__QUARN_INTERNALS__&&window.__QUARN_INTERNALS__.deliverEvent(";
  const std::string name = js_string(event);
  // The payload is JSON already and is encoded once more as a string, which `JSON.parse` undoes in
  // the page.
  const std::string payload = js_string(payload_json);
  size_t size = kHead.size() + name.size() + payload.size() + std::string_view(",JSON.parse(),[]);").size();
  for (std::uint64_t id : handlers) {
    size += 2;  // its first digit and a comma
    // One more for each further digit: 345 adds two, 4 characters with the comma. The first id has
    // no comma, so the total is at most one too many.
    for (std::uint64_t rest = id; rest >= 10; rest /= 10) ++size;
  }
  std::string script;
  script.reserve(size);
  script += kHead;
  script += name;
  script += ",JSON.parse(";
  script += payload;
  script += "),[";
  // The largest 64-bit id has 20 digits, so `to_chars` cannot run out of room. It writes no
  // terminator; the returned pointer marks the end.
  char digits[20];
  for (size_t i = 0; i < handlers.size(); ++i) {
    if (i) script += ',';
    script.append(digits, std::to_chars(digits, digits + sizeof digits, handlers[i]).ptr);
  }
  script += "]);";
  return script;
}

// The `&&` guard makes this a no-op in a page without the internals object. The JSON text is
// encoded twice, as in `event_script`.
std::string channel_script(std::uint32_t channel_id, std::string_view json_text) {
  return "window.__QUARN_INTERNALS__&&window.__QUARN_INTERNALS__.deliverChannel(" + std::to_string(channel_id) +
         ",JSON.parse(" + js_string(json_text) + "));";
}

std::string channel_release_script(std::uint32_t channel_id) {
  return "window.__QUARN_INTERNALS__&&window.__QUARN_INTERNALS__.releaseChannel(" + std::to_string(channel_id) +
         ");";
}

}  // namespace quarn::fw::gtk
