/*
 * Checks menu bar panel data that arrives as JSON and turns it into entries, titles and badge
 * pixels. parse_tray_items hands each element to parse_tray_item, which cleans the label, checks
 * the action, reads the icon and goes back to parse_tray_items for a submenu. Entries that do not
 * pass are left out without failing the rest of the list. Labels are handled as code points
 * between decode and encode, so cutting and trimming do not split a UTF-8 sequence.
 */
#include "quarn/shell/tray.h"

#include <algorithm>
#include <cmath>

namespace quarn::shell {
namespace {

// The labels come from JSON text, which is valid UTF-8.
std::u32string decode(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    // The lead byte tells how many continuation bytes follow: 0xe2 0x80 0xa6 has two, and 0x02,
    // 0x00 and 0x26 combine six bits at a time to 0x2026. The bound in the loop stops at the end
    // of a cut-off sequence.
    int extra = b < 0x80 ? 0 : b < 0xe0 ? 1 : b < 0xf0 ? 2 : 3;
    char32_t c = extra == 0 ? b : extra == 1 ? (b & 0x1f) : extra == 2 ? (b & 0x0f) : (b & 0x07);
    for (int k = 1; k <= extra && i + k < text.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
    out.push_back(c);
    i += static_cast<std::size_t>(extra) + 1;
  }
  return out;
}

std::string encode(const std::u32string& text) {
  std::string out;
  for (char32_t c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xe0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out;
}

bool is_control(char32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) ||
         c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

void trim_end(std::u32string& text) {
  while (!text.empty() && is_white_space(text.back())) text.pop_back();
}

bool has_control(std::string_view text) {
  for (char32_t c : decode(text)) {
    if (is_control(c)) return true;
  }
  return false;
}

const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Sorts an action by its kind: a missing or non-string kind is refused, and one not named here
// comes back as kOther with its other members unchecked.
TrayActionCheck validate_tray_action(const Json& action) {
  const Json* kind = member(action, "kind");
  if (kind == nullptr || !kind->is_string()) return TrayActionCheck::kRefused;
  const std::string& name = kind->get_ref<const std::string&>();
  if (name == "quit") return TrayActionCheck::kQuit;
  if (name == "show") return TrayActionCheck::kShow;
  if (name == "open") {
    const Json* path = member(action, "path");
    if (path == nullptr || !path->is_string()) return TrayActionCheck::kRefused;
    const std::string& p = path->get_ref<const std::string&>();
    // A path has to start with exactly one slash: /mail/1 passes, while //host/x, which a browser
    // reads as a URL on another host, is refused, as are backslashes and control characters.
    if (p.empty() || p[0] != '/' || p.rfind("//", 0) == 0 || p.find('\\') != std::string::npos || has_control(p)) {
      return TrayActionCheck::kRefused;
    }
  }
  return TrayActionCheck::kOther;
}

std::optional<std::string> clean_tray_label(std::string_view label) {
  std::u32string text = decode(label);
  // Control characters become spaces before trimming, so a tab or newline at either end disappears
  // and one in the middle stays as a space.
  for (auto& c : text) {
    if (is_control(c)) c = U' ';
  }
  trim_end(text);
  std::size_t start = 0;
  while (start < text.size() && is_white_space(text[start])) ++start;
  text.erase(0, start);
  // The limit is 60 code points: a label of 61 is cut to 59 plus an ellipsis, and white space left
  // at the cut is dropped first.
  if (text.size() > 60) {
    text.resize(59);
    trim_end(text);
    text.push_back(U'\u2026');
  }
  if (text.empty()) return std::nullopt;
  std::string out;
  for (char c : encode(text)) {
    out += c;
    // Doubling comes after the cut, so the result may exceed 60: A&B becomes A&&B. Working on
    // bytes is sound because no byte of a multi-byte UTF-8 sequence equals an ampersand.
    if (c == '&') out += '&';
  }
  return out;
}

TrayIcon parse_tray_icon(const Json& entry) {
  const Json* icon = member(entry, "icon");
  if (icon == nullptr || !icon->is_object()) return std::monostate{};
  if (const Json* app = member(*icon, "app"); app != nullptr && app->is_string()) {
    static constexpr std::array<std::pair<std::string_view, TrayApp>, 5> kApps{{{"mail", TrayApp::kMail},
                                                                               {"chat", TrayApp::kChat},
                                                                               {"tasks", TrayApp::kTasks},
                                                                               {"reader", TrayApp::kReader},
                                                                               {"video", TrayApp::kVideo}}};
    for (const auto& [name, which] : kApps) {
      if (app->get_ref<const std::string&>() == name) return which;
    }
    // A string that names no known app ends the search, even if a dot or ring is also given.
    return std::monostate{};
  }
  if (const Json* dot = member(*icon, "dot"); dot != nullptr && dot->is_string()) {
    const std::string& text = dot->get_ref<const std::string&>();
    if (text.size() != 7 || text[0] != '#') return std::monostate{};
    std::array<std::uint8_t, 3> rgb{};
    for (std::size_t i = 0; i < 3; ++i) {
      // Digit pairs sit at offsets 1, 3 and 5: #ff8000 gives 15 * 16 + 15 = 255, then 128 and 0.
      int hi = hex_digit(text[1 + 2 * i]);
      int lo = hex_digit(text[2 + 2 * i]);
      if (hi < 0 || lo < 0) return std::monostate{};
      rgb[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return TrayDot{rgb[0], rgb[1], rgb[2]};
  }
  if (const Json* ring = member(*icon, "ring"); ring != nullptr && ring->is_boolean() && ring->get<bool>()) {
    return TrayRing{};
  }
  return std::monostate{};
}

std::optional<TrayEntry> parse_tray_item(const Json& entry, bool submenus_allowed) {
  if (const Json* separator = member(entry, "separator");
      separator != nullptr && separator->is_boolean() && separator->get<bool>()) {
    return TrayEntry{};
  }
  const Json* label = member(entry, "label");
  if (label == nullptr || !label->is_string()) return std::nullopt;
  auto text = clean_tray_label(label->get_ref<const std::string&>());
  if (!text) return std::nullopt;
  TrayEntry out;
  out.label = std::move(*text);
  const Json* action = member(entry, "action");
  const Json* items = member(entry, "items");
  // Neither action nor items makes a plain text line; this returns before the icon is read, so
  // such a line has none.
  if (action == nullptr && items == nullptr) {
    out.kind = TrayEntry::Kind::kLabel;
    return out;
  }
  if (action != nullptr && items != nullptr) return std::nullopt;
  out.icon = parse_tray_icon(entry);
  if (items != nullptr) {
    if (!submenus_allowed) return std::nullopt;
    out.kind = TrayEntry::Kind::kSubmenu;
    // Passing false keeps nesting to one level: a submenu inside this one is dropped, and if no
    // child is kept the submenu goes too.
    out.children = parse_tray_items(*items, false, kTraySubmenuLimit);
    if (out.children.empty()) return std::nullopt;
    return out;
  }
  if (validate_tray_action(*action) == TrayActionCheck::kRefused) return std::nullopt;
  out.kind = TrayEntry::Kind::kAction;
  out.action = *action;
  return out;
}

std::vector<TrayEntry> parse_tray_items(const Json& value, bool submenus_allowed, std::size_t maximum) {
  std::vector<TrayEntry> kept;
  if (!value.is_array()) return kept;
  for (const Json& element : value) {
    // The limit counts kept entries, so refused elements and collapsed separators use no room.
    // Leading and trailing separators do count here, as they are removed only after the loop.
    if (kept.size() >= maximum) break;
    auto entry = parse_tray_item(element, submenus_allowed);
    if (!entry) continue;
    bool separator = entry->kind == TrayEntry::Kind::kSeparator;
    // Runs of separators collapse into one.
    if (separator && !kept.empty() && kept.back().kind == TrayEntry::Kind::kSeparator) continue;
    kept.push_back(std::move(*entry));
  }
  while (!kept.empty() && kept.front().kind == TrayEntry::Kind::kSeparator) kept.erase(kept.begin());
  while (!kept.empty() && kept.back().kind == TrayEntry::Kind::kSeparator) kept.pop_back();
  return kept;
}

std::vector<std::uint8_t> draw_tray_badge(const std::variant<TrayDot, TrayRing>& badge) {
  const bool ring = std::holds_alternative<TrayRing>(badge);
  const TrayDot colour = ring ? TrayDot{0x8e, 0x8e, 0x93} : std::get<TrayDot>(badge);
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(kTrayBadgeSize * kTrayBadgeSize * 4));
  for (int r = 0; r < kTrayBadgeSize; ++r) {
    for (int c = 0; c < kTrayBadgeSize; ++c) {
      // Distance from the pixel's middle to the point (18, 18). The centre and radii are fixed
      // numbers, so they do not follow a change of kTrayBadgeSize.
      double d = std::hypot(c + 0.5 - 18.0, r + 0.5 - 18.0);
      // The edge fades over one pixel: opaque up to a distance of 8.14, half covered at 8.64
      // (alpha 128), clear from 9.14.
      double coverage = std::clamp(8.64 - d + 0.5, 0.0, 1.0);
      // Taking away a disc of radius 5.94 leaves a band that is opaque from 6.44 to 8.14 and clear
      // inside 5.44.
      if (ring) coverage -= std::clamp(5.94 - d + 0.5, 0.0, 1.0);
      double alpha = std::min(std::round(coverage * 255.0), 255.0);
      std::size_t at = static_cast<std::size_t>((r * kTrayBadgeSize + c) * 4);
      pixels[at] = colour.red;
      pixels[at + 1] = colour.green;
      pixels[at + 2] = colour.blue;
      pixels[at + 3] = static_cast<std::uint8_t>(std::max(alpha, 0.0));
    }
  }
  return pixels;
}

// Accepts one to three digits with an optional plus: 7 and 99+ pass unchanged, while 1000, 0, 0+
// and a lone plus give no title.
std::optional<std::string> tray_title(const std::optional<std::string>& title) {
  if (!title) return std::nullopt;
  std::string_view text = *title;
  std::string_view digits = text;
  if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
  if (digits.empty() || digits.size() > 3) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  if (digits == "0") return std::nullopt;
  return std::string(text);
}

}  // namespace quarn::shell
