/*
 * Builds the menu bar panel's menu and runs what its items stand for. tray_publish turns published
 * JSON into menu items and stores their actions in the managed Actions list; a later click comes
 * back as an id such as do:3, which on_tray_menu_event uses as an index into that list.
 * handle_tray_action then carries the action out, for clicks and for tray_do_command alike.
 * create_tray_panel has to run first, since it manages Actions and creates the tray that
 * tray_publish looks up.
 */
#include "quarn/shell/tray_panel.h"

#include "quarn/fw/png.h"
#include "tray_pictures.h"

#include <charconv>

#include "quarn/shell/run.h"
#include "quarn/shell/setup.h"

namespace quarn::shell {
namespace {

std::string product_of(const fw::App& app) {
  return app.info().product_name.empty() ? std::string("quarnhaven") : app.info().product_name;
}

Result<fw::MenuItem> create_on_main(const fw::App& app, fw::MenuItem item) {
  std::optional<Result<fw::MenuItem>> made;
  // The lambda refers to locals of this function, which works because the call waits for the main
  // thread; made stays empty if the lambda did not run.
  auto status = app.run_on_main_thread_sync([&] { made.emplace(app.create_menu_item(std::move(item))); });
  if (!status) return fail(status.error());
  if (!made) return fail("the menu item was not made");
  return std::move(*made);
}

std::optional<fw::Image> icon_image(const TrayIcon& icon) {
  if (const auto* dot = std::get_if<TrayDot>(&icon)) {
    return fw::Image{kTrayBadgeSize, kTrayBadgeSize, draw_tray_badge(*dot)};
  }
  if (std::holds_alternative<TrayRing>(icon)) {
    return fw::Image{kTrayBadgeSize, kTrayBadgeSize, draw_tray_badge(TrayRing{})};
  }
  if (const auto* app = std::get_if<TrayApp>(&icon)) {
    const auto bytes = tray_app_picture(*app);
    // A picture that does not decode gives an item without an icon.
    auto picture = fw::decode_png(Bytes(bytes.begin(), bytes.end()));
    if (picture) return std::move(*picture);
  }
  return std::nullopt;
}

}  // namespace

std::vector<fw::MenuItem> fixed_tray_items(const fw::App& app) {
  const std::string name = product_of(app);
  return {fw::MenuItem::item("open", "Open " + name), fw::MenuItem::item("quit", "Quit " + name)};
}

Result<fw::MenuItem> build_tray_menu(const fw::App& app, const TrayEntry& entry, std::vector<Json>& actions) {
  switch (entry.kind) {
    case TrayEntry::Kind::kSeparator:
      return create_on_main(app, fw::MenuItem::separator());
    case TrayEntry::Kind::kLabel:
      return create_on_main(app, fw::MenuItem::item({}, entry.label, false));
    case TrayEntry::Kind::kAction: {
      // The id carries the index this action is about to get. Submenus share the same vector, so
      // an action followed by a submenu of two gets do:0, then do:1 and do:2.
      auto item = fw::MenuItem::item("do:" + std::to_string(actions.size()), entry.label);
      actions.push_back(entry.action);
      item.icon = icon_image(entry.icon);
      return create_on_main(app, std::move(item));
    }
    case TrayEntry::Kind::kSubmenu: {
      auto submenu = fw::MenuItem::submenu(entry.label, {});
      submenu.icon = icon_image(entry.icon);
      for (const auto& child : entry.children) {
        QUARN_TRY(auto made, build_tray_menu(app, child, actions));
        submenu.children.push_back(std::move(made));
      }
      return create_on_main(app, std::move(submenu));
    }
  }
  return fail("unknown menu entry");
}

void tray_publish(const fw::App& app, const Json& menu, const std::optional<std::string>& title) {
  auto entries = parse_tray_items(menu, true, kTrayTopLevelLimit);
  if (auto tray = app.tray_by_id(kTrayId)) {
    std::vector<Json> actions;
    std::vector<fw::MenuItem> items;
    bool built = true;
    for (const auto& entry : entries) {
      auto item = build_tray_menu(app, entry, actions);
      if (!item) {
        // One failed item abandons the whole update, so the earlier menu and its action list stay
        // as they were.
        built = false;
        break;
      }
      items.push_back(std::move(item).value());
    }
    if (built) {
      // With nothing published, or a value that is not an array, the menu goes back to just the
      // open and quit items.
      if (!entries.empty()) items.push_back(fw::MenuItem::separator());
      for (auto& fixed : fixed_tray_items(app)) items.push_back(std::move(fixed));
      // The actions change only with the menu, so an item never runs another item's action.
      if (tray->set_menu(fw::Menu{std::move(items)}).ok()) {
        if (auto state = app.try_state<Actions>()) {
          std::lock_guard lock(state->mu);
          state->list = std::move(actions);
        }
      }
    }
  }
  // The title is set even when the menu could not be replaced; one that tray_title refuses is
  // passed on as no title.
  if (auto tray = app.tray_by_id(kTrayId)) (void)tray->set_title(tray_title(title));
}

// Checks the action again, since tray_do_command passes its argument straight here. A refused
// action gives false and has no effect.
bool handle_tray_action(const fw::App& app, const Json& action) {
  switch (validate_tray_action(action)) {
    case TrayActionCheck::kRefused:
      return false;
    case TrayActionCheck::kQuit:
      if (auto state = app.try_state<Actions>(); state && state->terminate) state->terminate();
      return true;
    case TrayActionCheck::kShow:
      show_main_window(app);
      return true;
    case TrayActionCheck::kOther:
      show_main_window(app);
      (void)app.emit_to(kMainWindowLabel, kTrayActionEvent, action);
      return true;
  }
  return false;
}

void on_tray_menu_event(const fw::App& app, const std::string& id) {
  if (id == "open") {
    show_main_window(app);
  } else if (id == "quit") {
    if (auto state = app.try_state<Actions>(); state && state->terminate) state->terminate();
  } else if (id.rfind("do:", 0) == 0) {
    auto state = app.try_state<Actions>();
    if (!state) return;
    std::uint64_t n = 0;
    const char* first = id.data() + 3;
    const char* last = id.data() + id.size();
    auto [end, ec] = std::from_chars(first, last, n);
    // The whole rest of the id must be a number that fits 64 bits: do:12 gives 12, while do:,
    // do:1x and do:-1 are ignored.
    if (ec != std::errc() || end != last || first == last) return;
    Json action;
    {
      std::lock_guard lock(state->mu);
      // An index past the end is ignored. The action is copied under the lock, so it runs without
      // holding it and tray_publish may replace the list meanwhile.
      if (n >= state->list.size()) return;
      action = state->list[static_cast<std::size_t>(n)];
    }
    (void)handle_tray_action(app, action);
  }
}

Status create_tray_panel(const fw::App& app, std::function<void()> terminate) {
  // Managed before the tray exists, because publishing and menu events look Actions up.
  app.manage(Actions(std::move(terminate)));
  fw::TrayConfig config;
  config.id = kTrayId;
  config.menu = fw::Menu{fixed_tray_items(app)};
  QUARN_TRY_STATUS(app.create_tray(std::move(config)));
  app.on_menu_event([](const fw::App& a, const std::string& id) { on_tray_menu_event(a, id); });
  return {};
}

Result<std::string> tray_do_command(const fw::Invoke& call) {
  QUARN_TRY(auto action, fw::json_value_arg(call, "action"));
  return std::string(handle_tray_action(call.app(), action) ? "true" : "false");
}

Result<std::string> tray_publish_command(const fw::Invoke& call) {
  QUARN_TRY(auto menu, fw::json_value_arg(call, "menu"));
  QUARN_TRY(auto title, fw::optional_string_arg(call, "title"));
  tray_publish(call.app(), menu, title);
  return std::string("null");
}

Result<std::string> tray_shown_command(const fw::Invoke&) { return std::string("true"); }

}  // namespace quarn::shell
