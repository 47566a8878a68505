#pragma once
// The menu bar panel on the application: the tray icon "main", the menus the main window's page
// publishes on it, and the choices made in them.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quarn/base/json.h"
#include "quarn/base/result.h"
#include "quarn/fw/app.h"
#include "quarn/fw/invoke.h"
#include "quarn/shell/tray.h"

namespace quarn::shell {

inline constexpr const char* kTrayId = "main";
inline constexpr const char* kTrayActionEvent = "quarn-tray-action";

// The action objects of the published menu: entry n belongs to the item "do:n". `terminate` is the
// real quit (the push module's, so that the pages' quit hold applies).
struct Actions {
  explicit Actions(std::function<void()> quit) : terminate(std::move(quit)) {}
  Actions(Actions&& other) noexcept : terminate(std::move(other.terminate)), list(std::move(other.list)) {}
  std::function<void()> terminate;
  std::mutex mu;
  std::vector<Json> list;
};

// "Open <name>" and "Quit <name>".
std::vector<fw::MenuItem> fixed_tray_items(const fw::App& app);

// One menu item for an entry, appending the action objects of its action items to `actions`.
Result<fw::MenuItem> build_tray_menu(const fw::App& app, const TrayEntry& entry, std::vector<Json>& actions);

// Replaces the menu and `Actions` together: a menu that cannot be built or set leaves both as they
// were. Then sets or clears the title.
void tray_publish(const fw::App& app, const Json& menu, const std::optional<std::string>& title);

bool handle_tray_action(const fw::App& app, const Json& action);
void on_tray_menu_event(const fw::App& app, const std::string& id);

// At setup: `Actions` with `terminate`, the tray icon with the default menu, the menu handler.
Status create_tray_panel(const fw::App& app, std::function<void()> terminate);

Result<std::string> tray_do_command(const fw::Invoke& call);
Result<std::string> tray_publish_command(const fw::Invoke& call);
Result<std::string> tray_shown_command(const fw::Invoke& call);

}  // namespace quarn::shell
