#include "quarn/shell/setup.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "quarn/base/files.h"
#include "quarn/base/json.h"
#include "quarn/base/no_destructor.h"
#include "quarn/fw/events.h"
#include "quarn/fw/plugins/updater.h"
#include "quarn/push/push_module.h"
#include "quarn/shell/autofill.h"
#include "quarn/shell/navigation.h"
#include "quarn/shell/tray_panel.h"
#include "quarn/shell/windows.h"

namespace quarn::shell {

std::string shell_start_script() {
  return "window.__QUARN_SHELL__ = " + to_compact_json(Json(kShellPlatform)) + ";";
}

bool ScreenLockCell::try_set(const fw::App& app) {
  std::lock_guard lock(mu_);
  if (app_) return false;
  app_ = app;
  return true;
}

std::optional<fw::App> ScreenLockCell::get() const {
  std::lock_guard lock(mu_);
  return app_;
}

ScreenLockCell& process_screen_lock_cell() {
  // Outlives static destructors: the observer may run on a system thread until the very end.
  static NoDestructor<ScreenLockCell> cell;
  return *cell;
}

std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    out.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool launched_in_background(std::span<const std::string> arguments) {
  return std::any_of(arguments.begin(), arguments.end(), [](const std::string& a) { return a == "--background"; });
}

bool launched_in_background() {
  auto arguments = process_arguments();
  return launched_in_background(arguments);
}

void on_screen_locked(const ScreenLockCell& cell) {
  auto app = cell.get();
  if (!app) return;
  (void)fw::emit_json_event(*app, kOsLockedEvent, Json(nullptr));
}

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Characters a host may not hold (the URL standard's forbidden host code points).
bool forbidden_in_host(unsigned char c) {
  static constexpr std::string_view kForbidden = " #/:<>?@[\\]^|%";
  return c < 0x20 || c == 0x7f || kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

bool is_absolute_url(std::string_view raw) {
  // The parser trims C0 controls and spaces at both ends and drops tabs and newlines anywhere.
  std::string text;
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
  }
  auto trimmed = [](unsigned char c) { return c <= 0x20; };
  while (!text.empty() && trimmed(static_cast<unsigned char>(text.front()))) text.erase(text.begin());
  while (!text.empty() && trimmed(static_cast<unsigned char>(text.back()))) text.pop_back();

  size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || !is_alpha(text[0])) return false;
  std::string scheme;
  for (size_t i = 0; i < colon; ++i) {
    char c = text[i];
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
    scheme.push_back(static_cast<char>(c | 0x20));
  }
  if (scheme != "http" && scheme != "https" && scheme != "ws" && scheme != "wss" && scheme != "ftp") return true;

  // Schemes with a host: slashes (either kind), then a host up to the next "/", "\", "?" or "#".
  std::string_view rest = std::string_view(text).substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  size_t end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, end);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    std::string_view after = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!after.empty() && after.front() != ':') return false;
    authority = after.empty() ? std::string_view() : after;
    for (char c : host) {
      if (!(is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.')) return false;
    }
  } else {
    size_t port = host.rfind(':');
    if (port != std::string_view::npos) {
      authority = host.substr(port);
      host = host.substr(0, port);
    } else {
      authority = {};
    }
    if (host.empty()) return false;
    for (unsigned char c : host) {
      if (forbidden_in_host(c)) return false;
    }
  }
  // A port, when given, is decimal and fits 16 bits.
  if (!authority.empty()) {
    std::string_view digits = authority.substr(1);
    if (digits.size() > 5) return false;
    unsigned value = 0;
    for (char c : digits) {
      if (!is_digit(c)) return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return false;
  }
  return true;
}

void on_deep_link(const fw::App& app, std::string_view payload) {
  auto parsed = parse_json(payload);
  if (!parsed || !parsed->is_array()) return;
  for (const auto& element : *parsed) {
    if (!element.is_string() || !is_absolute_url(element.get_ref<const std::string&>())) return;
  }
  show_main_window(app);
}

// The main window comes first (titled with the product name, hidden for a background start, without
// a dock icon until it exists so that none flashes; every app URL loads in it, outside links go to the
// user's applications, downloads to the Downloads folder), then the listeners and services around
// it: deep links, the one screen-lock observer of the process, the menu bar panel with its default
// menu (its quit is the push module's, so the pages' quit hold applies), the browser host manifests on
// a thread of their own, the listener that opens the vault window for the browser extension and then
// the autofill socket with its accept thread.
std::optional<std::string> report_unusable_app_data(const Paths& paths, const logging::Logger& log,
                                                    std::FILE* err) {
  if (!paths.app_data) return std::nullopt;
  auto opened = open_own_dir(*paths.app_data, {}, OwnDir::kIfExists);
  if (opened) return std::nullopt;
  std::string text = "the app data folder " + paths.app_data->string() + " cannot be used: " + opened.error();
  if (err != nullptr) {
    std::fprintf(err, "%s\n", text.c_str());
    std::fflush(err);
  }
  log.error(text);
  return text;
}

Status setup(const fw::App& app, const ShellEnvironment& env) {
  {
    const std::string& identifier = app.info().identifier;
    logging::Logger log(env.services.logging, identifier.empty() ? "com.quarnhaven.app" : identifier, "start");
    (void)report_unusable_app_data(env.paths, log);
  }
  // What downloads of a killed run left, removed before this run's first download can begin.
  remove_download_leftovers(env.paths);
  if (env.paths.app_data) {
    (void)fw::plugins::remove_abandoned_update_temporaries(*env.paths.app_data / fw::plugins::kUpdatesFolderName);
  }
  std::string product = app.info().product_name.empty() ? kDefaultProductName : app.info().product_name;
  const bool background = launched_in_background(env.arguments ? env.arguments() : process_arguments());

  auto main_window = app.window_builder(kMainWindowLabel, kMainWindowPage);
  main_window.title(product)
      .inner_size(1280, 820)
      .min_inner_size(880, 560)
      .traffic_light_position(12, 20)
      .visible(!background)
      .initialization_script(shell_start_script())
      .on_navigation(navigation_handler(app, launch_services_of(app), is_app_url))
      .on_new_window(new_window_handler(app, launch_services_of(app)))
      .on_download(download_handler(app));
  if (background) set_dock_presence(app, false);
  QUARN_TRY_STATUS(main_window.build());

  app.listen(kDeepLinkEvent, [app](const fw::Event& event) { on_deep_link(app, event.payload); });

  ScreenLockCell* cell = env.screen_lock_cell ? env.screen_lock_cell : &process_screen_lock_cell();
  if (cell->try_set(app) && env.services.screen_lock) {
    env.services.screen_lock->add_observer([cell] { on_screen_locked(*cell); });
  }

  QUARN_TRY_STATUS(create_tray_panel(app, [] { quarn_push_terminate(); }));

  if (env.start_manifest_writer) env.start_manifest_writer();
  // The listener comes before the server: an "unlock" on its first connection must open the window.
  app.listen(kAutofillOpenEvent, [app](const fw::Event&) { on_autofill_open(app); });
  // Without the socket the shell still runs; the host relay then finds no application.
  (void)start_autofill_server(app, env);
  return {};
}

}  // namespace quarn::shell
