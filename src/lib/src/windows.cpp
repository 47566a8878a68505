/*
 * Opens, raises and closes the vault and presentation windows. Both openers start a builder under
 * a fixed label, add a script that gives the page that label, then add the shell script and the
 * link handlers with a path rule of their own, and build last. No window handle is kept here: the
 * label finds an earlier window, which the vault raises and the presentation replaces. Audience
 * mode also looks for a display other than the main window's.
 */
#include "quarn/shell/windows.h"

#include "quarn/base/json.h"
#include "quarn/shell/setup.h"

namespace quarn::shell {
namespace {

constexpr std::size_t kMaxPresentIdLength = 64;

bool path_within(std::string_view url, std::string_view root) {
  if (!is_app_url(url)) return false;
  std::string path = url_path(url);
  // The slash test keeps a mere prefix out: for "/vault", both "/vault" and "/vault/x" pass but
  // "/vaulted" does not. The size test comes first so that the index stays inside the path.
  return path == root || (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/');
}

// Takes 1 to 64 ASCII letters, digits, '-' or '_'. Characters such as '&' or '=' would change the
// query string that open_present joins from these ids.
bool valid_present_id(std::string_view text) {
  if (text.empty() || text.size() > kMaxPresentIdLength) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The centre of the main window in physical pixels; (0, 0) when it cannot be read.
std::pair<std::int64_t, std::int64_t> main_window_centre(const fw::App& app) {
  auto main = app.window_by_label(kMainWindowLabel);
  if (!main) return {0, 0};
  auto position = main->outer_position();
  auto size = main->outer_size();
  if (!position || !size) return {0, 0};
  return {std::int64_t{position->x} + std::int64_t{size->width / 2},
          std::int64_t{position->y} + std::int64_t{size->height / 2}};
}

bool holds(const fw::Monitor& display, std::int64_t x, std::int64_t y) {
  const std::int64_t left = display.position.x;
  const std::int64_t top = display.position.y;
  // The right and bottom edges are left out, so side-by-side displays never both claim a point: at
  // left 0 and width 1920, x = 1919 is inside and 1920 belongs to the neighbour.
  return left <= x && x < left + std::int64_t{display.size.width} && top <= y && y < top + std::int64_t{display.size.height};
}

}  // namespace

std::string window_start_script(std::string_view label) {
  // JSON encoding quotes and escapes the label, so it is a valid string literal in the script.
  return "window.__QUARN_WINDOW__ = " + to_compact_json(Json(std::string(label))) + ";";
}

fw::WindowBuilder window_builder(const fw::App& app, std::string label, std::string url) {
  return app.window_builder(std::move(label), std::move(url));
}

fw::WindowBuilder& add_init_script(fw::WindowBuilder& builder, std::string script) {
  return builder.initialization_script(std::move(script));
}

fw::WindowBuilder& add_shell_script(const fw::App& app, fw::WindowBuilder& builder, AllowFunction allow) {
  auto services = launch_services_of(app);
  builder.initialization_script(shell_start_script());
  // The services are copied here and moved only into the last handler; swapping the two forms
  // would hand one handler an empty value.
  builder.on_navigation(navigation_handler(app, services, std::move(allow)));
  return builder.on_new_window(new_window_handler(app, std::move(services)));
}

bool vault_navigation_allowed(std::string_view url) { return path_within(url, "/vault"); }
bool present_navigation_allowed(std::string_view url) { return path_within(url, "/present"); }

bool open_vault(const fw::App& app) {
  // An existing window is kept with its page as it is, and counts as opened even if showing or
  // focusing it fails.
  if (auto vault = app.window_by_label(kVaultWindowLabel)) {
    (void)vault->show();
    (void)vault->unminimize();
    (void)vault->set_focus();
    return true;
  }
  auto builder = window_builder(app, kVaultWindowLabel, "vault/");
  builder.title("Quarn Vault").inner_size(1040, 700).min_inner_size(760, 520);
  add_init_script(builder, window_start_script(kVaultWindowLabel));
  builder.traffic_light_position(12, 20);
  add_shell_script(app, builder, vault_navigation_allowed);
  return builder.build().ok();
}

// May be called off the main thread: the work is posted with its own copy of the app, and the
// caller never learns whether the window opened.
void on_autofill_open(const fw::App& app) {
  (void)app.run_on_main_thread([app] { (void)open_vault(app); });
}

std::optional<std::size_t> presentation_display(std::span<const fw::Monitor> displays, std::int64_t centre_x,
                                                std::int64_t centre_y) {
  if (displays.size() < 2) return std::nullopt;
  std::size_t current = 0;
  for (std::size_t i = 0; i < displays.size(); ++i) {
    if (holds(displays[i], centre_x, centre_y)) {
      current = i;
      break;
    }
  }
  // Picks the first display that is not the current one: 0 gives 1, while 1 or 2 gives 0. A centre
  // that no display holds counts as display 0.
  return current == 0 ? 1 : 0;
}

bool open_present(const fw::App& app, std::string_view deck, std::string_view mode, std::string_view channel) {
  const bool audience = mode == "audience";
  if (!valid_present_id(deck) || !valid_present_id(channel) || (!audience && mode != "presenter")) return false;
  // The checks leave nothing to escape.
  std::string url = "present/?d=" + std::string(deck) + "&mode=" + std::string(mode) + "&c=" + std::string(channel);

  // Comes after the argument checks, so a refused id or mode leaves the earlier window open.
  if (auto old = app.window_by_label(kPresentWindowLabel)) (void)old->destroy();

  std::optional<fw::Monitor> target;
  if (audience) {
    auto [cx, cy] = main_window_centre(app);
    auto displays = app.available_monitors();
    // A failed query becomes an empty list, which yields no index and ends the call just as a
    // single display does.
    std::vector<fw::Monitor> list = displays ? std::move(displays).value() : std::vector<fw::Monitor>();
    auto index = presentation_display(list, cx, cy);
    if (!index) return false;
    target = list[*index];
  }

  auto builder = window_builder(app, kPresentWindowLabel, std::move(url));
  builder.title(audience ? "Presentation" : "Presenter view").inner_size(1200, 760).min_inner_size(480, 320);
  add_init_script(builder, window_start_script(kPresentWindowLabel));
  if (target) {
    const double scale = target->scale_factor > 0 ? target->scale_factor : 1.0;
    // Display positions are physical pixels, so they are divided by the scale: x = 3840 at scale 2
    // gives 1920 + 40 = 1960.
    builder.position(target->position.x / scale + 40, target->position.y / scale + 40);
  }
  add_shell_script(app, builder, present_navigation_allowed);
  auto window = builder.build();
  if (!window) return false;
  if (!target) return false;
  (void)window->set_fullscreen(true);
  (void)window->set_focus();
  return true;
}

void close_present(const fw::App& app) {
  if (auto window = app.window_by_label(kPresentWindowLabel)) (void)window->destroy();
}

}  // namespace quarn::shell
