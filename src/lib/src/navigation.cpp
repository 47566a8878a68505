/*
 * Decides where a page may navigate, which links go to the system, and where downloads are saved.
 * The handler factories capture what they need and pass each event to plain functions, which take
 * their collaborators as arguments. A refused link passes a scheme check before a worker thread
 * opens it, so the calling thread does not wait for the system. A download goes through its
 * handler twice: first to reserve a file in the downloads folder, then to tell the front end how
 * it ended.
 */
#include "quarn/shell/navigation.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "paths.h"
#include "quarn/base/files.h"
#include "quarn/base/json.h"
#include "quarn/base/unique_fd.h"
#include "quarn/base/utf8.h"
#include "quarn/fw/download_staging.h"
#include "quarn/fw/events.h"
#include "quarn/shell/states.h"

namespace quarn::shell {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A URL parser drops leading and trailing C0 controls and spaces, and tabs and newlines anywhere.
std::string cleaned(std::string_view raw) {
  std::string text;
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
  }
  // The parameter is unsigned so that UTF-8 bytes, negative in a signed char, are not trimmed as
  // controls.
  auto trimmed = [](unsigned char c) { return c <= 0x20; };
  std::size_t begin = 0;
  while (begin < text.size() && trimmed(static_cast<unsigned char>(text[begin]))) ++begin;
  std::size_t end = text.size();
  while (end > begin && trimmed(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

bool is_dot(std::string_view segment) { return segment == "." || segment == "%2e" || segment == "%2E"; }
// Either dot may be percent-encoded, in either letter case, so "%2E." climbs a folder just as ".."
// does.
bool is_dot_dot(std::string_view segment) {
  if (segment.size() < 2) return false;
  std::string lower;
  for (char c : segment) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// Resolves "." and ".." segments of an absolute path the way a URL parser does.
std::string remove_dot_segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 1;  // after the leading "/"
  bool trailing_slash = false;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    const bool last = end == path.size();
    if (is_dot_dot(segment)) {
      // At the root there is nothing to pop and the segment is dropped: "/../a" gives "/a".
      if (!out.empty()) out.pop_back();
      // A final dot segment names a folder, so the slash stays: "/a/b/.." gives "/a/". A path that
      // already ends in a slash keeps it through its empty last segment.
      trailing_slash = last;
    } else if (is_dot(segment)) {
      trailing_slash = last;
    } else {
      out.push_back(segment);
      trailing_slash = false;
    }
    start = end + 1;
  }
  std::string result;
  for (auto segment : out) {
    result.push_back('/');
    result.append(segment);
  }
  if (trailing_slash || result.empty()) result.push_back('/');
  return result;
}

// Only the pieces of the name that are valid in a file name are looked at.
std::string proposed_base(const std::filesystem::path& proposed) {
  auto name = detail::last_component(proposed.native());
  // The name goes into a path under the downloads folder, so only one real component is accepted;
  // anything else gets the default name.
  if (!name || !is_valid_utf8(*name) || name->empty() || *name == "." || *name == "..") return kDefaultDownloadName;
  return std::string(*name);
}

// Web and mail links are the only outside URLs handed to the system.
bool leaves_for_the_system(std::string_view url) {
  auto scheme = url_scheme(url);
  return scheme && (*scheme == "http" || *scheme == "https" || *scheme == "mailto");
}

}  // namespace

std::optional<std::string> url_scheme(std::string_view raw) {
  std::string text = cleaned(raw);
  std::size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || !is_alpha(text[0])) return std::nullopt;
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = text[i];
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  }
  return scheme;
}

std::string url_path(std::string_view raw) {
  std::string text = cleaned(raw);
  // Cleaning `text` again changes nothing, so the scheme's length is also its length in `text` and
  // can be cut off by count.
  auto scheme = url_scheme(text);
  std::string_view rest = text;
  if (scheme) rest.remove_prefix(scheme->size() + 1);
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return "/";
    return remove_dot_segments(rest.substr(slash));
  }
  if (rest.starts_with("/")) return remove_dot_segments(rest);
  return std::string(rest);  // an opaque path (about:blank, data:...)
}

bool is_app_url(std::string_view url) {
  auto scheme = url_scheme(url);
  if (!scheme) return false;
  return *scheme == kAppScheme || *scheme == "about" || *scheme == "blob" || *scheme == "data";
}

void open_external(launch_services::LaunchServices* services, std::string_view url) {
  if (!leaves_for_the_system(url) || services == nullptr) return;
  try {
    (void)services->open_url(url);
  } catch (...) {
    // Nobody can act on it: the link just does not open.
  }
}

// Without services the result is an empty function, which callers test before calling. The app is
// held weakly so that a handler stored in it does not keep it alive. The URL is copied into the
// task because the view may be gone by the time a worker runs.
ExternalOpener background_opener(const fw::App& app, std::shared_ptr<launch_services::LaunchServices> services) {
  if (!services) return {};
  return [weak = fw::WeakApp(app), services = std::move(services)](std::string_view url) {
    if (!leaves_for_the_system(url)) return;
    auto live = weak.lock();
    if (!live) return;
    // A pool that no longer takes work drops the link, as a failure to open it would.
    (void)live->spawn_blocking([services, target = std::string(url)] { open_external(services.get(), target); });
  };
}

bool filter_navigation(const ExternalOpener& open, const AllowFunction& allow, std::string_view url) {
  const bool allowed = allow(url);
  // A refused URL with one of the app's own schemes is simply blocked and not passed to the
  // opener.
  if (!allowed && !is_app_url(url) && open) open(url);
  return allowed;
}

void handle_new_window(const ExternalOpener& open, std::string_view url) {
  if (open) open(url);
}

fw::NavigationHandler navigation_handler(const fw::App& app, std::shared_ptr<launch_services::LaunchServices> services,
                                         AllowFunction allow) {
  return [open = background_opener(app, std::move(services)), allow = std::move(allow)](const std::string& url) {
    return filter_navigation(open, allow, url);
  };
}

fw::NewWindowHandler new_window_handler(const fw::App& app, std::shared_ptr<launch_services::LaunchServices> services) {
  return [open = background_opener(app, std::move(services))](const std::string& url) { handle_new_window(open, url); };
}

// Finds a free name and creates the file in one step, so two downloads of the same name cannot
// both get it. The file stays behind, empty, as the reservation. If "a.tar.gz" is taken, the next
// tries are "a.tar (1).gz" and "a.tar (2).gz".
Result<std::filesystem::path> create_download_file(const std::filesystem::path& folder,
                                                   const std::filesystem::path& proposed) {
  const std::string base = proposed_base(proposed);
  std::string stem = base;
  std::string extension;
  // A leading dot does not begin an extension: ".profile" is numbered as ".profile (1)".
  if (std::size_t dot = base.rfind('.'); dot != std::string::npos && dot != 0) {
    stem = base.substr(0, dot);
    extension = base.substr(dot);
  }
  // Errors arrive as text, so "already exists" is recognised by comparing with the same system
  // message. A different error ends the loop, which would otherwise try numbers forever in a
  // folder that cannot be written.
  static const std::string taken = os_error_text(EEXIST);
  for (std::uint64_t n = 0;; ++n) {
    const std::filesystem::path candidate =
        folder / (n == 0 ? base : stem + " (" + std::to_string(n) + ")" + extension);
    // O_EXCL never opens what stands at the name (a FIFO, a link): the name is passed over.
    auto created = open_own_file(candidate, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (created) return candidate;
    if (created.error() != taken) return std::move(created).take_error();
  }
}

// Builds a two-element JSON array such as [true,"a.pdf"]. The name is empty when there is no saved
// path or its last component is not valid UTF-8.
std::string download_payload(bool success, const std::optional<std::filesystem::path>& saved) {
  std::string name;
  if (saved) {
    auto last = detail::last_component(saved->native());
    if (last && is_valid_utf8(*last)) name = std::string(*last);
  }
  return std::string("[") + (success ? "true" : "false") + "," + to_compact_json(Json(name)) + "]";
}

bool handle_download(const fw::App& app, const std::optional<std::filesystem::path>& downloads,
                     fw::DownloadEvent& event) {
  if (event.kind == fw::DownloadEvent::Kind::kFinished) {
    (void)app.emit_text(kDownloadEvent, download_payload(event.success, event.destination));
    return true;
  }
  if (!downloads) return false;
  // The proposed destination supplies only a name; its folder is replaced by the downloads folder.
  auto created = create_download_file(*downloads, event.destination.value_or(std::filesystem::path()));
  if (!created) return false;
  event.destination = std::move(*created);
  return true;
}

std::optional<std::filesystem::path> downloads_folder(const Paths& paths) {
  if (!paths.home) return std::nullopt;
  return *paths.home / "Downloads";
}

void remove_download_leftovers(const Paths& paths) {
  if (auto downloads = downloads_folder(paths)) (void)fw::remove_abandoned_downloads(*downloads);
}

fw::DownloadHandler download_handler(const fw::App& app) {
  fw::WeakApp weak(app);
  // The folder is worked out once, when the handler is made, and reused for each download.
  return [weak, downloads = downloads_folder(app.state<Paths>())](fw::DownloadEvent& event) {
    auto live = weak.lock();
    if (!live) return false;
    return handle_download(*live, downloads, event);
  };
}

std::shared_ptr<launch_services::LaunchServices> launch_services_of(const fw::App& app) {
  auto launcher = app.try_state<SystemLauncher>();
  return launcher ? launcher->services : nullptr;
}

}  // namespace quarn::shell
