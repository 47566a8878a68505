/*
 * Checks tray and menu requests and passes them to the backend on the main thread. Icons and menus
 * are checked on the calling thread, so malformed ones fail before the main thread is involved.
 * The ids in use are kept in the core's trays set under trays_mu. A Tray is a handle made of the
 * core and an id, and its setters look the id up on each call, so a handle left over after removal
 * fails.
 */
#include "app_core.h"
#include "quarn/fw/app.h"
#include "quarn/fw/menu.h"

namespace quarn::fw {

namespace {

// `depth` is the item's level in its menu (1 for the menu's own items); deeper trees are refused
// before any backend walks them.
Status check_item(const MenuItem& item, std::size_t depth = 1) {
  // Testing the depth before visiting children also bounds this function's own recursion.
  if (depth > kMaxMenuDepth) return fail("a menu may be nested at most " + std::to_string(kMaxMenuDepth) + " levels deep");
  if (item.icon) {
    const Image& icon = *item.icon;
    // Four bytes per pixel, so a 16 by 16 icon needs exactly 1024. The cast comes first so that
    // the whole product is computed as size_t.
    if (icon.rgba.size() != static_cast<size_t>(icon.width) * icon.height * 4) {
      return fail("icon pixel data does not match its size");
    }
  }
  // Children of an item of another kind are not looked at.
  if (item.kind == MenuItem::Kind::kSubmenu) {
    for (const auto& child : item.children) {
      if (Status s = check_item(child, depth + 1); !s) return s;
    }
  }
  return {};
}

}  // namespace

Tray::Tray(std::shared_ptr<detail::AppCore> core, std::string id) : core_(std::move(core)), id_(std::move(id)) {}

namespace {

template <class F>
Status tray_status(const std::shared_ptr<detail::AppCore>& core, const std::string& id, F fn) {
  // The lambda borrows id and fn by reference, so it has to finish before this function returns.
  return core->on_main_status([&]() -> Status {
    {
      // The lock covers the lookup alone, so the backend is called without trays_mu held.
      std::lock_guard lock(core->trays_mu);
      if (!core->trays.count(id)) return fail("tray " + id + " not found");
    }
    return fn(*core->backend);
  });
}

}  // namespace

Status Tray::set_menu(Menu menu) const {
  // One bad item refuses the whole menu before the backend is asked to change anything.
  for (const auto& item : menu.items) {
    if (Status s = check_item(item); !s) return s;
  }
  return tray_status(core_, id_, [&](Backend& b) { return b.tray_set_menu_impl(id_, menu); });
}
Status Tray::set_title(std::optional<std::string> title) const {
  return tray_status(core_, id_, [&](Backend& b) { return b.tray_set_title_impl(id_, title); });
}
Status Tray::set_tooltip(std::optional<std::string> tooltip) const {
  return tray_status(core_, id_, [&](Backend& b) { return b.tray_set_tooltip_impl(id_, tooltip); });
}
Status Tray::set_icon(std::optional<Image> icon) const {
  // An absent icon skips the size check and is passed on as absent.
  if (icon && icon->rgba.size() != static_cast<size_t>(icon->width) * icon->height * 4) {
    return fail("icon pixel data does not match its size");
  }
  return tray_status(core_, id_, [&](Backend& b) { return b.tray_set_icon_impl(id_, icon); });
}
Status Tray::set_icon_as_template(bool as_template) const {
  return tray_status(core_, id_, [&](Backend& b) { return b.tray_set_icon_as_template_impl(id_, as_template); });
}
Status Tray::set_visible(bool visible) const {
  return tray_status(core_, id_, [&](Backend& b) { return b.tray_set_visible_impl(id_, visible); });
}

Status Tray::set_show_menu_on_left_click(bool on_left_click) const {
  return tray_status(core_, id_, [&](Backend& b) { return b.tray_set_show_menu_on_left_click_impl(id_, on_left_click); });
}

Result<Tray> App::create_tray(TrayConfig config) const {
  if (config.id.empty()) return fail("a tray id must not be empty");
  if (config.icon && config.icon->rgba.size() != static_cast<size_t>(config.icon->width) * config.icon->height * 4) {
    return fail("icon pixel data does not match its size");
  }
  if (config.menu) {
    for (const auto& item : config.menu->items) {
      QUARN_TRY_STATUS(check_item(item));
    }
  }
  auto core = core_;
  return core->on_main<Tray>([core, &config]() -> Result<Tray> {
    {
      std::lock_guard lock(core->trays_mu);
      if (core->trays.count(config.id)) return fail("a tray with id `" + config.id + "` already exists");
    }
    // The id is recorded only after the backend succeeds, so a failed creation leaves it free for
    // another attempt.
    QUARN_TRY_STATUS(core->backend->create_tray_impl(config));
    std::lock_guard lock(core->trays_mu);
    core->trays.insert(config.id);
    return Tray(core, config.id);
  });
}

Status App::remove_tray(std::string_view id) const {
  auto core = core_;
  std::string key(id);
  return core->on_main_status([&]() -> Status {
    {
      std::lock_guard lock(core->trays_mu);
      // Erasing an unknown id does nothing, and the backend is asked either way; its status is the
      // answer. The id goes first, so it is no longer listed even if the backend then fails.
      core->trays.erase(key);
    }
    return core->backend->remove_tray_impl(key);
  });
}

std::optional<Tray> App::tray_by_id(std::string_view id) const {
  // The answer holds for this moment only. The tray may be removed right after, and the handle's
  // setters then report it as not found.
  std::lock_guard lock(core_->trays_mu);
  if (!core_->trays.count(std::string(id))) return std::nullopt;
  return Tray(core_, std::string(id));
}

Result<MenuItem> App::create_menu_item(MenuItem item) const {
  // A failed check returns before the main thread is asked, and the caller gets the item back only
  // once the backend has accepted it.
  QUARN_TRY_STATUS(check_item(item));
  auto core = core_;
  QUARN_TRY_STATUS(core->on_main_status([&] { return core->backend->create_menu_item_impl(item); }));
  return item;
}

}  // namespace quarn::fw
