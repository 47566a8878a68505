#pragma once
// The parts of the GTK backend that need no display: how the app and ipc schemes map requests to
// files and calls, and the scripts that carry events and channel messages into a page.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/base/base64url.h"
#include "quarn/base/result.h"
#include "quarn/fw/assets.h"
#include "quarn/fw/invoke.h"

namespace quarn::fw::gtk {

inline constexpr std::string_view kAppScheme = "quarn";
inline constexpr std::string_view kAppOrigin = "quarn://localhost";
inline constexpr std::string_view kIpcScheme = "ipc";

// A window's URL: absolute URLs stay as they are; anything else is a page of the embedded front end
// ("mail/" -> "quarn://localhost/mail/").
std::string resolve_window_url(std::string_view url);

// The table path for a request path of the app scheme: the query is dropped, a path ending in "/"
// names its "index.html". No percent-decoding: the table's paths match exactly.
std::string asset_path_for(std::string_view request_path);

// Content type by file extension; "application/octet-stream" for the unknown.
std::string mime_for_path(std::string_view path);

struct AssetResponse {
  int status = 200;
  std::string mime;
  Bytes body;
  std::optional<std::string> csp;  // for HTML pages: the policy with the page's hashes and a fresh nonce
};

// Serves one request path: the exact file, else "/404.html" with status 404, else a plain 404.
AssetResponse serve_asset(const AssetProvider& assets, std::string_view request_path);

// The command key of an ipc request path ("/plugin%3Aapp%7Cversion" -> "plugin:app|version").
// Fails on a bad escape, an empty name, a NUL or invalid UTF-8.
Result<std::string> command_from_ipc_path(std::string_view path);

// A call is local when it comes from a document of the app origin (the Origin header, which the page
// cannot set) and the web view's top document is on the app origin too.
bool is_local_call(const std::optional<std::string>& origin_header, std::string_view top_document_uri);

// The request body: raw bytes for application/octet-stream, otherwise JSON (an empty body is {}).
Result<InvokeBody> parse_ipc_body(std::string_view content_type, Bytes body);

// Local paths of a text/uri-list (file: URIs only; comments and other schemes are skipped).
std::vector<std::filesystem::path> paths_from_uri_list(std::string_view uri_list);

// The page bridge with this run's invoke key in place.
std::string bridge_script(std::string_view invoke_key);
// Scripts that hand an event, a channel message or a channel release to the page's bridge. Payloads
// travel as JSON string literals and are parsed in the page, so a bad payload cannot become code.
std::string event_script(std::string_view event, std::string_view payload_json,
                         const std::vector<std::uint64_t>& handlers);
std::string channel_script(std::uint32_t channel_id, std::string_view json_text);
std::string channel_release_script(std::uint32_t channel_id);

}  // namespace quarn::fw::gtk
