#pragma once
// The framework's own command families ("plugin:window|...", "plugin:menu|...", ...), served by the
// core beside "plugin:event|...", and the table of resources (images, menus, trays) that pages hold
// by resource id. Every handler runs on the main thread, inside App::dispatch.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quarn/base/json.h"
#include "quarn/base/result.h"
#include "quarn/fw/backend.h"
#include "quarn/fw/channel.h"
#include "quarn/fw/command_table.h"
#include "quarn/fw/geometry.h"
#include "quarn/fw/invoke.h"
#include "quarn/fw/menu.h"
#include "quarn/fw/window.h"

namespace quarn::fw::detail {

struct AppCore;

// A menu, submenu or item made by a page. Items are shared: one item may sit in several menus.
struct MenuNode {
  std::string kind;  // "Menu", "Submenu", "MenuItem", "Check", "Icon", "Predefined"
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  bool separator = false;  // a predefined separator
  std::optional<std::string> accelerator;
  std::optional<Image> icon;
  struct Child {
    std::uint32_t rid = 0;
    std::shared_ptr<MenuNode> node;
  };
  std::vector<Child> children;  // Menu, Submenu
  Channel handler;              // hears the item's id when it is chosen
  bool is_menu() const { return kind == "Menu" || kind == "Submenu"; }
};

struct TrayResource {
  std::string id;
  Channel handler;
  std::optional<std::uint32_t> menu_rid;
};

using ResourceValue = std::variant<Image, std::shared_ptr<MenuNode>, std::shared_ptr<TrayResource>>;

// Resources belong to the window whose page made them: another page cannot reach or close them, and
// they go when their window goes.
struct ResourceTable {
  std::mutex mu;
  std::uint32_t next_rid = 1;
  std::uint64_t next_menu_id = 1;
  struct Entry {
    std::string owner;
    ResourceValue value;
  };
  std::map<std::uint32_t, Entry> entries;
  // Menus on show: the application menu, window menus (by label), tray menus go through TrayResource.
  std::optional<std::uint32_t> app_menu;
  std::map<std::string, std::uint32_t> window_menus;
  // Listeners of the app family, by event name, and how many each window holds (bounded like its
  // event listeners).
  std::multimap<std::string, Channel> app_listeners;
  std::map<std::string, std::size_t> app_listener_counts;

  std::uint32_t add(const std::string& owner, ResourceValue value);
  // The caller's resource; "unknown resource id {rid}" otherwise.
  Result<ResourceValue> get(const std::string& owner, std::uint32_t rid);
  // The caller's image; an error for anything else.
  Result<Image> image(const std::string& owner, std::uint32_t rid);
  void drop_owner(const std::string& owner);
  // Forgets the app listeners of `owner`'s page (it reloaded or went) and frees their slots.
  void drop_app_listeners(const std::string& owner);
  void clear();

 private:
  // With `mu` held; the listeners' channels go to `dropped`, to be released once it is let go.
  void drop_app_listeners_locked(const std::string& owner, std::vector<Channel>& dropped);
};

// The backend's id of a page's menu item: the page's own ids never reach the application's menu
// handlers, and two pages may use the same id.
inline constexpr std::string_view kPageMenuPrefix = "page-menu:";

// Who a family command reaches: the application, any window to read it, or only the calling window
// to change it (one page must not close, hide or resize another).
enum class Reach { kApp, kReadWindow, kChangeWindow };

// A family command with its target found: for a window's command, `window` is the window named by
// the "label" argument (the caller by default), already checked against the row's reach.
struct FamilyCall {
  AppCore& core;
  const Invoke& call;
  std::optional<Window> window;
};

// One row of a core family. The dispatcher finds the target the row's reach asks for, runs the row
// and answers the page with its result; every row runs on the main thread, inside App::dispatch.
struct FamilyRow {
  std::string_view name;
  Result<Json> (*run)(const FamilyCall& target);
  Reach reach = Reach::kApp;
};
using FamilyTable = CommandTable<FamilyRow>;

extern const FamilyTable kWindowFamily;
extern const FamilyTable kWebviewFamily;
extern const FamilyTable kAppFamily;
extern const FamilyTable kPathFamily;
extern const FamilyTable kImageFamily;
extern const FamilyTable kResourcesFamily;
extern const FamilyTable kMenuFamily;
extern const FamilyTable kTrayFamily;

// Finds the row's target, runs it and answers. False when the table has no such command.
bool run_family_command(AppCore& core, const FamilyTable& table, const Invoke& call, std::string_view name);

// The families the core serves itself; no plugin may take these names.
bool is_core_family(std::string_view name);
// Routes "plugin:<family>|<name>"; false when the family is not one of the core's or has no such
// command.
bool dispatch_core_family(AppCore& core, const Invoke& call, std::string_view family, std::string_view name);

// A page's menu item was chosen: flips a check item, tells the item's handler. False when `id` is not
// a page's item.
bool page_menu_event(AppCore& core, const std::string& id);
// Pushes every menu on show again after a change.
void refresh_menus(AppCore& core);
// Pushes again the menus on show that hold `changed` (every one when null); the others stay as
// they are.
void refresh_menus(AppCore& core, const MenuNode* changed);
// Whether a page's menu stays within the bounds of a menu walk (depth and entries).
Status check_menu_tree(const MenuNode& menu);

// ---- helpers shared by the families
void answer(const Invoke& call, const Result<Json>& value);
// The "label" argument, or the calling window.
Result<std::string> target_label(const Invoke& call);

// A command whose success has no value answers null.
inline Result<Json> null_on_success(const Status& status) {
  if (!status) return fail(status.error());
  return Json(nullptr);
}
// A page may read any window but change only its own: "not allowed to act on window {label}".
Status may_change_window(const Invoke& call, const std::string& label);
// A backend's default answer for a primitive it lacks names the primitive; the page hears the
// command it called instead. Other errors pass unchanged.
template <class T>
Result<T> unsupported_as_command(const Invoke& call, std::string_view operation, Result<T> value) {
  if (!value && value.error() == unsupported_text(operation)) return fail(unsupported_text(call.command()));
  return value;
}
Json size_json(PhysicalSize size);
Json position_json(PhysicalPosition position);
Json monitor_json(const std::optional<Monitor>& monitor);
// A whole number >= 0 (JSON built in C++ may hold it signed; parsed text holds it unsigned).
std::optional<std::uint64_t> whole_number(const Json& value);
// A list of byte values (0..255), as pages send Uint8Array contents.
Result<Bytes> bytes_of(const Json& value);
// An image argument: a resource id, encoded bytes, or {rgba, width, height}. A path is refused (the
// grants deny loading images from paths).
Result<Image> image_of(AppCore& core, const Invoke& call, const Json& value);
// PNG bytes to RGBA pixels.
Result<Image> decode_png(const Bytes& bytes);
Status check_image_size(const Image& image);

}  // namespace quarn::fw::detail
