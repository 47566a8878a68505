// "plugin:tray|...": tray icons that a page makes. A page reaches only its own trays, never the
// application's.
#include <limits>

#include "app_core.h"
#include "commands.h"

namespace quarn::fw::detail {

namespace {

using TrayPtr = std::shared_ptr<TrayResource>;

// Resolves the "rid" argument under the calling window's label, so the lookup is tied to the
// window that sent the call. The result carries the rid along with the shared pointer.
Result<std::pair<std::uint32_t, TrayPtr>> tray_arg(AppCore& core, const Invoke& call) {
  QUARN_TRY(auto rid, u32_arg(call, "rid"));
  QUARN_TRY(auto resource, core.resources.get(call.window_label(), rid));
  // This pointer reaches into the local `resource`, so the return below copies the shared pointer
  // out before that local goes away.
  auto* tray = std::get_if<TrayPtr>(&resource);
  if (!tray) return fail("resource " + std::to_string(rid) + " is not a tray icon");
  return std::make_pair(rid, *tray);
}

// A menu given as [rid, kind]; none for null.
Result<std::optional<std::uint32_t>> menu_ref(AppCore& core, const Invoke& call, const Json& value) {
  // Null is a success with an empty optional, which callers can tell from a malformed reference,
  // which fails.
  if (value.is_null()) return std::optional<std::uint32_t>();
  // The kind is never read: [7, "Menu"] and [7, null] both give rid 7. Whether 7 is a menu is
  // decided by the resource itself further down.
  auto number = value.is_array() && value.size() == 2 ? whole_number(value[0]) : std::nullopt;
  // The bound has to hold before the cast: 4294967296 would otherwise narrow to rid 0 and name
  // another resource.
  if (!number || *number > std::numeric_limits<std::uint32_t>::max()) return fail("a menu is given as [rid, kind]");
  auto rid = static_cast<std::uint32_t>(*number);
  QUARN_TRY(auto resource, core.resources.get(call.window_label(), rid));
  auto* node = std::get_if<std::shared_ptr<MenuNode>>(&resource);
  if (!node || !(*node)->is_menu()) return fail("resource " + std::to_string(rid) + " is not a menu");
  // The tree is checked before the rid is handed back, so neither new_tray nor set_menu records a
  // menu that failed the check.
  QUARN_TRY_STATUS(check_menu_tree(**node));
  return std::optional<std::uint32_t>(rid);
}

// Scans the whole table for an entry that is a tray, has this owner and carries this id; the first
// match in table order wins.
std::optional<std::pair<std::uint32_t, TrayPtr>> find_tray(AppCore& core, const std::string& owner,
                                                           const std::string& id) {
  // The lock covers the scan alone. The returned shared pointer keeps the tray alive afterwards,
  // even if its entry is erased meanwhile.
  std::lock_guard lock(core.resources.mu);
  for (const auto& [rid, entry] : core.resources.entries) {
    auto* tray = std::get_if<TrayPtr>(&entry.value);
    if (tray && entry.owner == owner && (*tray)->id == id) return std::make_pair(rid, *tray);
  }
  return std::nullopt;
}

// A missing key and an explicit null both give an empty optional, while "" stays a present, empty
// text. A number or a list is refused instead of being converted.
Result<std::optional<std::string>> optional_text(const Json& options, const char* key) {
  if (!options.contains(key) || options.at(key).is_null()) return std::optional<std::string>();
  if (!options.at(key).is_string()) return fail(std::string("`") + key + "` must be a text");
  return std::optional<std::string>(options.at(key).get<std::string>());
}

Result<Json> new_tray(AppCore& core, const Invoke& call) {
  Json options = Json::object();
  // The body is tested for bytes first because std::get<Json> throws when the variant holds
  // something else. A call without "options" goes on with an empty object, so each option is
  // optional.
  if (!call.has_bytes_body() && std::get<Json>(call.body()).is_object()) {
    options = std::get<Json>(call.body()).value("options", Json::object());
  }
  if (!options.is_object()) return fail("tray options must be an object");
  auto tray = std::make_shared<TrayResource>();
  if (!call.has_bytes_body() && std::get<Json>(call.body()).contains("handler") &&
      !std::get<Json>(call.body()).at("handler").is_null()) {
    QUARN_TRY(tray->handler, channel_arg(call, "handler"));
  }
  TrayConfig config;
  QUARN_TRY(auto id, optional_text(options, "id"));
  {
    // The counter is shared state, hence the lock. It advances only when the page gave no id: at 5
    // the tray becomes "tray-5" and 6 is left for the next one.
    std::lock_guard lock(core.resources.mu);
    config.id = id ? *id : "tray-" + std::to_string(core.resources.next_menu_id++);
  }
  QUARN_TRY(config.title, optional_text(options, "title"));
  QUARN_TRY(config.tooltip, optional_text(options, "tooltip"));
  if (options.contains("icon") && !options.at("icon").is_null()) {
    QUARN_TRY(config.icon, image_of(core, call, options.at("icon")));
  }
  // A value that is not a boolean is passed over and the default stays, unlike title and tooltip,
  // where a wrong type fails the call.
  if (options.contains("iconAsTemplate") && options.at("iconAsTemplate").is_boolean()) {
    config.icon_as_template = options.at("iconAsTemplate").get<bool>();
  }
  // Two spellings of one option, read in this order, so the second wins: showMenuOnLeftClick true
  // with menuOnLeftClick false ends as false.
  for (const char* key : {"showMenuOnLeftClick", "menuOnLeftClick"}) {
    if (options.contains(key) && options.at(key).is_boolean()) config.show_menu_on_left_click = options.at(key).get<bool>();
  }
  std::optional<std::uint32_t> menu_rid;
  if (options.contains("menu")) {
    QUARN_TRY(menu_rid, menu_ref(core, call, options.at("menu")));
  }
  // Comes after all options are parsed, so a bad icon or menu returns earlier and leaves no tray
  // behind.
  QUARN_TRY(auto made, core.app().create_tray(config));
  // The id is taken from the tray that was made, since find_tray compares against it and page_tray
  // asks the application for it.
  tray->id = made.id();
  tray->menu_rid = menu_rid;
  std::uint32_t rid = core.resources.add(call.window_label(), tray);
  // Runs after menu_rid is set and the tray is in the resource table, because the refresh is given
  // nothing but the core to work from.
  if (menu_rid) refresh_menus(core);
  return Json::array({rid, tray->id});
}

// An unknown id answers null, not an error, so a page can use this to ask whether its tray exists.
Result<Json> get_by_id(const FamilyCall& t) {
  QUARN_TRY(auto id, string_arg(t.call, "id"));
  auto found = find_tray(t.core, t.call.window_label(), id);
  return found ? Json::array({found->first, id}) : Json(nullptr);
}

Result<Json> remove_by_id(const FamilyCall& t) {
  QUARN_TRY(auto id, string_arg(t.call, "id"));
  // find_tray takes the resource lock itself, so it is called before the lock below and not inside
  // it.
  auto found = find_tray(t.core, t.call.window_label(), id);
  if (!found) return fail("tray " + id + " not found");
  {
    // `found` still holds a reference, so erasing the entry does not destroy the tray resource
    // while the lock is held.
    std::lock_guard lock(t.core.resources.mu);
    t.core.resources.entries.erase(found->first);
  }
  QUARN_TRY_STATUS(unsupported_as_command(t.call, "remove_tray", t.core.app().remove_tray(id)));
  return Json(nullptr);
}

// The caller's tray named by the "rid" argument, as the page holds it and as the application knows it.
struct PageTray {
  // Shared with the table's entry: writing menu_rid through it changes what the table holds.
  TrayPtr resource;
  Tray tray;
};

// Goes from rid to the page's resource, and from that resource's id to the application's tray. It
// fails when either side is gone, for example when the application no longer has a tray whose rid
// is still registered.
Result<PageTray> page_tray(const FamilyCall& t) {
  QUARN_TRY(auto found, tray_arg(t.core, t.call));
  const std::string& id = found.second->id;
  auto tray = t.core.app().tray_by_id(id);
  if (!tray) return fail("tray " + id + " not found");
  return PageTray{found.second, *tray};
}

Result<Json> set_text(const FamilyCall& t, bool title) {
  QUARN_TRY(auto target, page_tray(t));
  QUARN_TRY(auto text, optional_string_arg(t.call, title ? "title" : "tooltip"));
  return null_on_success(title ? target.tray.set_title(text) : target.tray.set_tooltip(text));
}

// Reads and checks all arguments before the first change, so a bad picture or flag leaves the tray
// as it was. A null icon passes an empty image on to the tray.
Result<Json> set_icon(const FamilyCall& t, bool with_as_template) {
  QUARN_TRY(auto target, page_tray(t));
  QUARN_TRY(auto icon, json_value_arg(t.call, "icon"));
  std::optional<Image> image;
  if (!icon.is_null()) {
    QUARN_TRY(image, image_of(t.core, t.call, icon));
  }
  if (with_as_template) {
    QUARN_TRY(auto as_template, bool_arg(t.call, "asTemplate"));
    QUARN_TRY_STATUS(target.tray.set_icon_as_template(as_template));
  }
  return null_on_success(target.tray.set_icon(std::move(image)));
}

Result<Json> set_menu(const FamilyCall& t) {
  QUARN_TRY(auto target, page_tray(t));
  QUARN_TRY(auto menu, json_value_arg(t.call, "menu"));
  QUARN_TRY(auto rid, menu_ref(t.core, t.call, menu));
  // Recorded before refresh_menus, which gets only the core and so depends on what the resources
  // hold. Without a menu there is nothing to refresh from, and an empty Menu is set directly.
  target.resource->menu_rid = rid;
  if (!rid) return null_on_success(target.tray.set_menu(Menu{}));
  refresh_menus(t.core);
  return Json(nullptr);
}

constexpr FamilyRow kTrayRows[] = {
    {"new", [](const FamilyCall& t) { return new_tray(t.core, t.call); }},
    {"get_by_id", get_by_id},
    {"remove_by_id", remove_by_id},
    // Tray pictures go to the backend's own private folder; a page does not choose where files go.
    {"set_temp_dir_path", [](const FamilyCall& t) -> Result<Json> { return fail(unsupported_text(t.call.command())); }},
    {"set_title", [](const FamilyCall& t) { return set_text(t, true); }},
    {"set_tooltip", [](const FamilyCall& t) { return set_text(t, false); }},
    {"set_visible",
     [](const FamilyCall& t) -> Result<Json> {
       QUARN_TRY(auto target, page_tray(t));
       QUARN_TRY(auto visible, bool_arg(t.call, "visible"));
       return null_on_success(target.tray.set_visible(visible));
     }},
    {"set_icon", [](const FamilyCall& t) { return set_icon(t, false); }},
    {"set_icon_with_as_template", [](const FamilyCall& t) { return set_icon(t, true); }},
    {"set_icon_as_template",
     [](const FamilyCall& t) -> Result<Json> {
       QUARN_TRY(auto target, page_tray(t));
       QUARN_TRY(auto as_template, bool_arg(t.call, "asTemplate"));
       return null_on_success(target.tray.set_icon_as_template(as_template));
     }},
    {"set_show_menu_on_left_click",
     [](const FamilyCall& t) -> Result<Json> {
       QUARN_TRY(auto target, page_tray(t));
       QUARN_TRY(auto on_left, bool_arg(t.call, "onLeft"));
       return null_on_success(unsupported_as_command(t.call, "tray_set_show_menu_on_left_click",
                                                     target.tray.set_show_menu_on_left_click(on_left)));
     }},
    {"set_menu", set_menu},
};

}  // namespace

const FamilyTable kTrayFamily{kTrayRows};

}  // namespace quarn::fw::detail
