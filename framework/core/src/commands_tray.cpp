// "plugin:tray|...": tray icons that a page makes. A page reaches only its own trays, never the
// application's.
#include <limits>

#include "app_core.h"
#include "commands.h"

namespace quarn::fw::detail {

namespace {

using TrayPtr = std::shared_ptr<TrayResource>;

Result<std::pair<std::uint32_t, TrayPtr>> tray_arg(AppCore& core, const Invoke& call) {
  QUARN_TRY(auto rid, u32_arg(call, "rid"));
  QUARN_TRY(auto resource, core.resources.get(call.window_label(), rid));
  auto* tray = std::get_if<TrayPtr>(&resource);
  if (!tray) return fail("resource " + std::to_string(rid) + " is not a tray icon");
  return std::make_pair(rid, *tray);
}

// A menu given as [rid, kind]; none for null.
Result<std::optional<std::uint32_t>> menu_ref(AppCore& core, const Invoke& call, const Json& value) {
  if (value.is_null()) return std::optional<std::uint32_t>();
  auto number = value.is_array() && value.size() == 2 ? whole_number(value[0]) : std::nullopt;
  if (!number || *number > std::numeric_limits<std::uint32_t>::max()) return fail("a menu is given as [rid, kind]");
  auto rid = static_cast<std::uint32_t>(*number);
  QUARN_TRY(auto resource, core.resources.get(call.window_label(), rid));
  auto* node = std::get_if<std::shared_ptr<MenuNode>>(&resource);
  if (!node || !(*node)->is_menu()) return fail("resource " + std::to_string(rid) + " is not a menu");
  QUARN_TRY_STATUS(check_menu_tree(**node));
  return std::optional<std::uint32_t>(rid);
}

std::optional<std::pair<std::uint32_t, TrayPtr>> find_tray(AppCore& core, const std::string& owner,
                                                           const std::string& id) {
  std::lock_guard lock(core.resources.mu);
  for (const auto& [rid, entry] : core.resources.entries) {
    auto* tray = std::get_if<TrayPtr>(&entry.value);
    if (tray && entry.owner == owner && (*tray)->id == id) return std::make_pair(rid, *tray);
  }
  return std::nullopt;
}

Result<std::optional<std::string>> optional_text(const Json& options, const char* key) {
  if (!options.contains(key) || options.at(key).is_null()) return std::optional<std::string>();
  if (!options.at(key).is_string()) return fail(std::string("`") + key + "` must be a text");
  return std::optional<std::string>(options.at(key).get<std::string>());
}

Result<Json> new_tray(AppCore& core, const Invoke& call) {
  Json options = Json::object();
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
    std::lock_guard lock(core.resources.mu);
    config.id = id ? *id : "tray-" + std::to_string(core.resources.next_menu_id++);
  }
  QUARN_TRY(config.title, optional_text(options, "title"));
  QUARN_TRY(config.tooltip, optional_text(options, "tooltip"));
  if (options.contains("icon") && !options.at("icon").is_null()) {
    QUARN_TRY(config.icon, image_of(core, call, options.at("icon")));
  }
  if (options.contains("iconAsTemplate") && options.at("iconAsTemplate").is_boolean()) {
    config.icon_as_template = options.at("iconAsTemplate").get<bool>();
  }
  for (const char* key : {"showMenuOnLeftClick", "menuOnLeftClick"}) {
    if (options.contains(key) && options.at(key).is_boolean()) config.show_menu_on_left_click = options.at(key).get<bool>();
  }
  std::optional<std::uint32_t> menu_rid;
  if (options.contains("menu")) {
    QUARN_TRY(menu_rid, menu_ref(core, call, options.at("menu")));
  }
  QUARN_TRY(auto made, core.app().create_tray(config));
  tray->id = made.id();
  tray->menu_rid = menu_rid;
  std::uint32_t rid = core.resources.add(call.window_label(), tray);
  if (menu_rid) refresh_menus(core);
  return Json::array({rid, tray->id});
}

}  // namespace

bool dispatch_tray_family(AppCore& core, const Invoke& call, std::string_view name) {
  App app = core.app();
  if (name == "new") {
    answer(call, new_tray(core, call));
  } else if (name == "get_by_id" || name == "remove_by_id") {
    answer(call, [&]() -> Result<Json> {
      QUARN_TRY(auto id, string_arg(call, "id"));
      auto found = find_tray(core, call.window_label(), id);
      if (name == "get_by_id") return found ? Json::array({found->first, id}) : Json(nullptr);
      if (!found) return fail("tray " + id + " not found");
      {
        std::lock_guard lock(core.resources.mu);
        core.resources.entries.erase(found->first);
      }
      {
        std::lock_guard lock(core.trays_mu);
        core.trays.erase(id);
      }
      QUARN_TRY_STATUS(unsupported_as_command(call, "remove_tray", core.backend->remove_tray_impl(id)));
      return Json(nullptr);
    }());
  } else if (name == "set_temp_dir_path") {
    // Tray pictures go to the backend's own private folder; a page does not choose where files go.
    answer(call, fail(unsupported_text(call.command())));
  } else {
    auto found = tray_arg(core, call);
    if (!found) return answer(call, std::move(found).take_error()), true;
    const std::string& id = found->second->id;
    auto tray = app.tray_by_id(id);
    if (!tray) return answer(call, fail("tray " + id + " not found")), true;
    auto done = [&](const Status& s) { answer(call, s ? Result<Json>(Json(nullptr)) : Result<Json>(fail(s.error()))); };
    if (name == "set_title" || name == "set_tooltip") {
      auto text = optional_string_arg(call, name == "set_title" ? "title" : "tooltip");
      if (!text) return answer(call, std::move(text).take_error()), true;
      done(name == "set_title" ? tray->set_title(*text) : tray->set_tooltip(*text));
    } else if (name == "set_visible") {
      auto visible = bool_arg(call, "visible");
      if (!visible) return answer(call, std::move(visible).take_error()), true;
      done(tray->set_visible(*visible));
    } else if (name == "set_icon" || name == "set_icon_with_as_template") {
      auto icon = json_value_arg(call, "icon");
      if (!icon) return answer(call, std::move(icon).take_error()), true;
      std::optional<Image> image;
      if (!icon->is_null()) {
        auto decoded = image_of(core, call, *icon);
        if (!decoded) return answer(call, std::move(decoded).take_error()), true;
        image = std::move(*decoded);
      }
      if (name == "set_icon_with_as_template") {
        auto as_template = bool_arg(call, "asTemplate");
        if (!as_template) return answer(call, std::move(as_template).take_error()), true;
        if (Status s = tray->set_icon_as_template(*as_template); !s) return done(s), true;
      }
      done(tray->set_icon(std::move(image)));
    } else if (name == "set_icon_as_template") {
      auto as_template = bool_arg(call, "asTemplate");
      if (!as_template) return answer(call, std::move(as_template).take_error()), true;
      done(tray->set_icon_as_template(*as_template));
    } else if (name == "set_show_menu_on_left_click") {
      auto on_left = bool_arg(call, "onLeft");
      if (!on_left) return answer(call, std::move(on_left).take_error()), true;
      done(unsupported_as_command(call, "tray_set_show_menu_on_left_click",
                                  core.backend->tray_set_show_menu_on_left_click_impl(id, *on_left)));
    } else if (name == "set_menu") {
      auto menu = json_value_arg(call, "menu");
      if (!menu) return answer(call, std::move(menu).take_error()), true;
      auto rid = menu_ref(core, call, *menu);
      if (!rid) return answer(call, std::move(rid).take_error()), true;
      found->second->menu_rid = *rid;
      if (*rid) {
        refresh_menus(core);
        done(Status{});
      } else {
        done(tray->set_menu(Menu{}));
      }
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace quarn::fw::detail
