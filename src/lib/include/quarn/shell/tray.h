#pragma once
// The menu bar panel's menu description, as the main window's page publishes it: the checks of its
// entries and actions, label cleaning, and the badge pictures of coloured dots and the ring.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quarn/base/json.h"

namespace quarn::shell {

inline constexpr std::size_t kTrayTopLevelLimit = 40;
inline constexpr std::size_t kTraySubmenuLimit = 30;
inline constexpr int kTrayBadgeSize = 36;

enum class TrayApp { kMail, kChat, kTasks, kReader, kVideo };
struct TrayDot {
  std::uint8_t red = 0, green = 0, blue = 0;
  bool operator==(const TrayDot&) const = default;
};
struct TrayRing {
  bool operator==(const TrayRing&) const = default;
};
// None (monostate), an app picture, a coloured dot or the ring.
using TrayIcon = std::variant<std::monostate, TrayApp, TrayDot, TrayRing>;

struct TrayEntry {
  enum class Kind { kSeparator, kLabel, kAction, kSubmenu };
  Kind kind = Kind::kSeparator;
  std::string label;
  Json action;  // kAction: the action object, whole
  TrayIcon icon;
  std::vector<TrayEntry> children;  // kSubmenu: never submenus themselves
  bool operator==(const TrayEntry&) const = default;
};

enum class TrayActionCheck { kRefused, kQuit, kShow, kOther };
TrayActionCheck validate_tray_action(const Json& action);

// Control characters become spaces, white space is trimmed, more than 60 characters (Unicode scalar
// values) become the first 59 (trimmed at their end) and "…", "&" is doubled. Empty: none.
std::optional<std::string> clean_tray_label(std::string_view label);

TrayIcon parse_tray_icon(const Json& entry);
std::optional<TrayEntry> parse_tray_item(const Json& entry, bool submenus_allowed);
std::vector<TrayEntry> parse_tray_items(const Json& value, bool submenus_allowed, std::size_t maximum);

// 36 x 36 RGBA rows, top to bottom: a disc of radius 8.64 in the dot's colour, or the grey ring
// between 5.94 and 8.64, each with a one-pixel soft edge.
std::vector<std::uint8_t> draw_tray_badge(const std::variant<TrayDot, TrayRing>& badge);

// The text beside the icon: 1 to 3 ASCII digits, optionally then one "+", but not "0" or "0+".
// Anything else clears it (none).
std::optional<std::string> tray_title(const std::optional<std::string>& title);

}  // namespace quarn::shell
