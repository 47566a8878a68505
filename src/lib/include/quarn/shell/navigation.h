#pragma once
// What the web views of the shell's windows may load: the embedded front end stays inside them, web
// and mail links go to the user's own applications, other outside URLs go nowhere. Downloads of the
// main window land in the Downloads folder under a free name and are reported to the pages.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quarn/base/paths.h"
#include "quarn/fw/app.h"
#include "quarn/launch_services/launch_services.h"

namespace quarn::shell {

// The scheme under which the framework serves the embedded front end (quarn://localhost/...).
inline constexpr std::string_view kAppScheme = "quarn";
inline constexpr const char* kDownloadEvent = "quarn-download";
inline constexpr const char* kDefaultDownloadName = "download";

// A window's navigation rule: true lets its web view load the URL.
using AllowFunction = std::function<bool(std::string_view url)>;

// The scheme of an absolute URL, lower-cased as a URL parser gives it; none when the text does not
// start with a scheme and ":".
std::optional<std::string> url_scheme(std::string_view url);

// The path of a URL as a parser gives it: after the scheme and, for "//" URLs, the authority; up to
// "?" or "#"; with "." and ".." segments resolved for hierarchical URLs ("/vault/../mail/" is
// "/mail/"). Empty when the URL has no path.
std::string url_path(std::string_view url);

// The application's own scheme, "about", "blob" or "data". Nothing else of the URL is looked at.
bool is_app_url(std::string_view url);

// Hands an http, https or mailto URL to the user's applications and waits for the system to take it;
// any other scheme, a missing facility and the system's failure do nothing. Not on the main thread:
// the system may take long (a FIFO planted at one of the files it reads holds it indefinitely).
void open_external(launch_services::LaunchServices* services, std::string_view url);

// Where the handlers send a refused outside URL; empty: nowhere.
using ExternalOpener = std::function<void(std::string_view url)>;

// open_external with `services` on `app`'s blocking pool, so the main thread, which runs the handlers,
// never waits for the system. Only http, https and mailto URLs are sent there; nothing happens once
// the application or its pool has gone. It holds the application weakly.
ExternalOpener background_opener(const fw::App& app, std::shared_ptr<launch_services::LaunchServices> services);

// The navigation handler: asks `allow`; a refused URL that is not an app URL goes to `open`.
bool filter_navigation(const ExternalOpener& open, const AllowFunction& allow, std::string_view url);

// The new-window handler: no window is ever opened; the URL goes to `open` whatever it is.
void handle_new_window(const ExternalOpener& open, std::string_view url);

// The handlers as a window of `app` takes them, opening outside URLs through background_opener.
fw::NavigationHandler navigation_handler(const fw::App& app, std::shared_ptr<launch_services::LaunchServices> services,
                                         AllowFunction allow);
fw::NewWindowHandler new_window_handler(const fw::App& app, std::shared_ptr<launch_services::LaunchServices> services);

// Creates the empty file a download proposed as `proposed` is saved into, in `folder`, and answers
// its path: its last component ("download" when it has none, is not UTF-8, or is "." or ".."), else
// "stem (n)ext" for the first n from 1 at which the file can be created. Created exclusively and
// without following a link (mode 0666 less the mask), so a name taken by anything, a link that points
// nowhere included, is passed over and no link ever leads the download elsewhere. Errors: the
// system's text when a file cannot be created for another reason (a missing or read-only folder).
Result<std::filesystem::path> create_download_file(const std::filesystem::path& folder,
                                                   const std::filesystem::path& proposed);

// "[true,\"name\"]": the success flag and the saved file's name ("" without a usable name).
std::string download_payload(bool success, const std::optional<std::filesystem::path>& saved);

// The download handler of the main window. Requested: the destination becomes the file created in
// `downloads` (no folder, or no file could be created: the download is refused). Finished: "quarn-download" to every window and
// listener; answers true.
bool handle_download(const fw::App& app, const std::optional<std::filesystem::path>& downloads,
                     fw::DownloadEvent& event);

// The user's Downloads folder: "Downloads" in the home folder; none without a home folder.
std::optional<std::filesystem::path> downloads_folder(const Paths& paths);

// At start, before any download: removes from the Downloads folder what downloads of a killed run
// left (their private folders and the empty files made for them; see fw::remove_abandoned_downloads).
void remove_download_leftovers(const Paths& paths);

// handle_download over the Downloads folder of the application's Paths, holding the application
// weakly (the window's handler must not keep it alive).
fw::DownloadHandler download_handler(const fw::App& app);

// The launch-services facility registered with the application (null when there is none).
std::shared_ptr<launch_services::LaunchServices> launch_services_of(const fw::App& app);

}  // namespace quarn::shell
