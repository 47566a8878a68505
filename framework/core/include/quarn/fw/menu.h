#pragma once
// Menus and the tray icon (the menu bar panel). Menus are plain values; the backend builds the native
// menu when one is set on a tray.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quarn/base/result.h"
#include "quarn/fw/geometry.h"

namespace quarn::fw {

class App;
namespace detail {
struct AppCore;
}

struct MenuItem {
  enum class Kind { kText, kSeparator, kSubmenu, kCheck };
  Kind kind = Kind::kText;
  std::string id;    // reported by menu events; ignored for separators
  std::string text;
  bool enabled = true;
  std::optional<Image> icon;
  std::vector<MenuItem> children;  // Submenu
  bool checked = false;            // Check
  std::optional<std::string> accelerator;

  static MenuItem item(std::string id, std::string text, bool enabled = true) {
    return MenuItem{Kind::kText, std::move(id), std::move(text), enabled, std::nullopt, {}, false, std::nullopt};
  }
  static MenuItem separator() {
    return MenuItem{Kind::kSeparator, {}, {}, true, std::nullopt, {}, false, std::nullopt};
  }
  static MenuItem submenu(std::string text, std::vector<MenuItem> children, bool enabled = true) {
    return MenuItem{Kind::kSubmenu, {}, std::move(text), enabled, std::nullopt, std::move(children), false, std::nullopt};
  }
  bool operator==(const MenuItem&) const = default;
};

// Bounds of every walk of a menu tree. Pages build menus, so a tree deeper or larger than this is
// refused where it is made instead of being walked.
inline constexpr std::size_t kMaxMenuDepth = 32;
inline constexpr std::size_t kMaxMenuEntries = 10000;  // entries of one tree, a shared item once per place

struct Menu {
  std::vector<MenuItem> items;
  bool operator==(const Menu&) const = default;
};

struct TrayConfig {
  std::string id;
  std::optional<Image> icon;
  bool icon_as_template = false;
  std::optional<Menu> menu;
  bool show_menu_on_left_click = true;
  std::optional<std::string> title;
  std::optional<std::string> tooltip;
};

class Tray {
 public:
  Tray(std::shared_ptr<detail::AppCore> core, std::string id);
  const std::string& id() const { return id_; }

  Status set_menu(Menu menu) const;
  Status set_title(std::optional<std::string> title) const;
  Status set_tooltip(std::optional<std::string> tooltip) const;
  Status set_icon(std::optional<Image> icon) const;
  Status set_icon_as_template(bool as_template) const;
  Status set_visible(bool visible) const;
  Status set_show_menu_on_left_click(bool on_left_click) const;

 private:
  std::shared_ptr<detail::AppCore> core_;
  std::string id_;
};

// A menu item was chosen (tray menus and others); runs on the main thread.
using MenuEventHandler = std::function<void(const App& app, const std::string& id)>;

}  // namespace quarn::fw
