// The menu description the main window's page publishes for the menu bar panel: its entries, labels,
// actions, icons and title are page input. What the parser keeps must be a menu the panel can build:
// within the limits, submenus one level deep and never empty, no separator at an end or next to
// another, labels clean UTF-8, a title of 1 to 3 digits and an optional "+".
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/base/json.h"
#include "quarn/base/utf8.h"
#include "quarn/shell/tray.h"

namespace {

using quarn::shell::TrayEntry;

void check_label(const std::string& label) {
  if (label.empty() || !quarn::is_valid_utf8(label)) std::abort();
  for (unsigned char c : label) {
    if (c < 0x20 || c == 0x7f) std::abort();
  }
  if (label.front() == ' ' || label.back() == ' ') std::abort();
}

void check_entries(const std::vector<TrayEntry>& entries, std::size_t maximum, bool submenus_allowed) {
  if (entries.size() > maximum) std::abort();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const TrayEntry& e = entries[i];
    if (e.kind == TrayEntry::Kind::kSeparator) {
      if (i == 0 || i + 1 == entries.size() || entries[i - 1].kind == TrayEntry::Kind::kSeparator) std::abort();
      continue;
    }
    check_label(e.label);
    if (e.kind == TrayEntry::Kind::kAction &&
        quarn::shell::validate_tray_action(e.action) == quarn::shell::TrayActionCheck::kRefused) {
      std::abort();
    }
    if (e.kind == TrayEntry::Kind::kSubmenu) {
      if (!submenus_allowed || e.children.empty()) std::abort();
      check_entries(e.children, quarn::shell::kTraySubmenuLimit, false);
    } else if (!e.children.empty()) {
      std::abort();
    }
  }
}

}  // namespace

// Input: a JSON menu description ({"items": [...], "title": ...}) or an array of items; bytes that
// are not JSON go to the label cleaner and the title check as they are.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = quarn::parse_json(text);
  if (!parsed.ok()) {
    if (quarn::is_valid_utf8(text)) {
      if (auto label = quarn::shell::clean_tray_label(text)) check_label(*label);
    }
    (void)quarn::shell::tray_title(std::string(text));
    return 0;
  }
  const quarn::Json& value = *parsed;
  const quarn::Json* items = &value;
  if (value.is_object() && value.contains("items")) items = &value["items"];
  check_entries(quarn::shell::parse_tray_items(*items, true, quarn::shell::kTrayTopLevelLimit),
                quarn::shell::kTrayTopLevelLimit, true);
  if (value.is_object() && value.contains("title") && value["title"].is_string()) {
    auto title = quarn::shell::tray_title(value["title"].get<std::string>());
    if (title) {
      std::string_view t = *title;
      if (!t.empty() && t.back() == '+') t.remove_suffix(1);
      if (t.empty() || t.size() > 3 || t == "0") std::abort();
      for (char c : t) {
        if (c < '0' || c > '9') std::abort();
      }
    }
  }
  if (value.is_object() && value.contains("icon")) {
    auto icon = quarn::shell::parse_tray_icon(value);
    if (const auto* dot = std::get_if<quarn::shell::TrayDot>(&icon)) {
      if (quarn::shell::draw_tray_badge(*dot).size() != 36u * 36u * 4u) std::abort();
    }
  }
  return 0;
}
