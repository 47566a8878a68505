/*
 * Table tests for the tray's parsing, checking and drawing functions, which need no running shell.
 * Labels, actions, icons and titles are first checked one value at a time. The menu tests then
 * feed whole JSON lists through the parser, where these rules meet the ones for separators,
 * submenus and size limits, and compare complete entry trees. Input that breaks a rule is dropped
 * or gives an empty result, never an error. The badge test pins the drawn pixels to fixed numbers.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarn/shell/tray.h"

namespace quarn::shell::testing {
namespace {

TEST(TrayLabel, Cleaning) {
  // Sixty scalar values is the longest label kept whole. One more and it is cut to 59 plus an
  // ellipsis, which makes 60 again.
  const std::string sixty(60, 'x');
  // 59 letters in 118 bytes: adding one letter reaches the limit exactly, adding two passes it.
  const std::string fifty_nine_e = [] {
    std::string s;
    for (int i = 0; i < 59; ++i) s += "\xc3\xa9";  // é: two bytes, one scalar value
    return s;
  }();
  struct Case {
    std::string label;
    std::optional<std::string> cleaned;
  };
  // The order of the steps shows in the last two rows. 58 x and "  tail" are cut to 59 values, the
  // last a space, which is trimmed before the ellipsis goes on. 61 "&" are cut to 59 and only then
  // doubled, giving 118. The literal "\x7f" "c" is split because "c" would otherwise be read as
  // another hex digit.
  const Case cases[] = {
      {"Inbox", "Inbox"},
      {"  Inbox\t", "Inbox"},
      {"a\nb\x7f" "c", "a b c"},
      {"\xc2\x85 x \xe3\x80\x80", "x"},  // NEL and the ideographic space are white space
      {"\xc2\xa0\xe2\x80\x83", std::nullopt},
      {"", std::nullopt},
      {"\n\t", std::nullopt},
      {"R&D", "R&&D"},
      {sixty, sixty},
      {sixty + "y", std::string(59, 'x') + "\xe2\x80\xa6"},
      // Counted by scalar values, not bytes: 60 two-byte letters stay whole.
      {fifty_nine_e + "\xc3\xa9", fifty_nine_e + "\xc3\xa9"},
      {fifty_nine_e + "ab", fifty_nine_e + "\xe2\x80\xa6"},
      // The cut is trimmed before the ellipsis; "&" is doubled after the cut.
      {std::string(58, 'x') + "  tail", std::string(58, 'x') + "\xe2\x80\xa6"},
      {std::string(58, '&') + "&&&", std::string(118, '&') + "\xe2\x80\xa6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(clean_tray_label(c.label), c.cleaned);
  }
}

TEST(TrayAction, Checks) {
  struct Case {
    Json action;
    TrayActionCheck check;
  };
  // An open action needs a string path that starts with exactly one slash and holds no backslash
  // or control character. "\xc2\x9b" is U+009B, a control character outside ASCII. Unknown extra
  // keys such as "to" do not matter, but a missing or non-string kind, or a value that is no
  // object, is refused.
  const Case cases[] = {
      {{{"kind", "quit"}}, TrayActionCheck::kQuit},
      {{{"kind", "show"}}, TrayActionCheck::kShow},
      {{{"kind", "compose"}, {"to", 1}}, TrayActionCheck::kOther},
      {{{"kind", "open"}, {"path", "/mail/inbox"}}, TrayActionCheck::kOther},
      {{{"kind", "open"}}, TrayActionCheck::kRefused},
      {{{"kind", "open"}, {"path", ""}}, TrayActionCheck::kRefused},
      {{{"kind", "open"}, {"path", "mail"}}, TrayActionCheck::kRefused},
      {{{"kind", "open"}, {"path", "//evil.example/x"}}, TrayActionCheck::kRefused},
      {{{"kind", "open"}, {"path", "/a\\b"}}, TrayActionCheck::kRefused},
      {{{"kind", "open"}, {"path", "/a\nb"}}, TrayActionCheck::kRefused},
      {{{"kind", "open"}, {"path", "/a\xc2\x9b" "b"}}, TrayActionCheck::kRefused},
      {{{"kind", "open"}, {"path", 5}}, TrayActionCheck::kRefused},
      {{{"kind", 1}}, TrayActionCheck::kRefused},
      {Json::object(), TrayActionCheck::kRefused},
      {"quit", TrayActionCheck::kRefused},
      {nullptr, TrayActionCheck::kRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action.dump());
    EXPECT_EQ(validate_tray_action(c.action), c.check);
  }
}

TEST(TrayIcon, Parsing) {
  struct Case {
    Json icon;
    TrayIcon parsed;
  };
  // A dot needs "#" and exactly six hex digits in either case: "#FF8000" gives 255, 128, 0.
  // "ff8000a" has the right length but no "#". App names are case-sensitive, and a ring needs the
  // boolean true, so 1 does not count.
  const Case cases[] = {
      {{{"app", "mail"}}, TrayApp::kMail},
      {{{"app", "video"}}, TrayApp::kVideo},
      {{{"app", "Mail"}}, std::monostate{}},
      {{{"app", "calendar"}, {"ring", true}}, std::monostate{}},  // "app" decides even when unknown
      {{{"dot", "#FF8000"}}, TrayDot{255, 128, 0}},
      {{{"dot", "#0a0B0c"}}, TrayDot{10, 11, 12}},
      {{{"dot", "#fff"}}, std::monostate{}},
      {{{"dot", "ff8000a"}}, std::monostate{}},
      {{{"dot", "#gg0000"}}, std::monostate{}},
      {{{"ring", true}}, TrayRing{}},
      {{{"ring", false}}, std::monostate{}},
      {{{"ring", 1}}, std::monostate{}},
      {"mail", std::monostate{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.icon.dump());
    // The parser takes the whole menu entry and looks up "icon" itself, hence the wrapping object.
    EXPECT_EQ(parse_tray_icon(Json{{"icon", c.icon}}), c.parsed);
  }
}

TrayEntry action(std::string label, Json object, TrayIcon icon = std::monostate{}) {
  TrayEntry e;
  e.kind = TrayEntry::Kind::kAction;
  e.label = std::move(label);
  e.action = std::move(object);
  e.icon = icon;
  return e;
}
TrayEntry label(std::string text) {
  TrayEntry e;
  e.kind = TrayEntry::Kind::kLabel;
  e.label = std::move(text);
  return e;
}
// A default-constructed entry is already a separator.
TrayEntry separator() { return TrayEntry{}; }

TEST(TrayItems, EntriesSeparatorsAndSkips) {
  const Json show{{"kind", "show"}};
  // Fourteen entries shrink to five. Separators at the edges go and two in a row become one. An
  // entry with both an action and items is skipped, as is a submenu left with no children. A true
  // "separator" wins over a label, while a false one leaves an ordinary entry.
  Json menu = Json::array({
      Json{{"separator", true}, {"label", "ignored"}},
      Json{{"label", "Unread: 3"}, {"icon", {{"ring", true}}}},  // a label drops its icon
      Json{{"separator", true}},
      Json{{"separator", true}},
      Json{{"label", "Show"}, {"action", show}, {"icon", {{"dot", "#010203"}}}},
      Json{{"label", 5}, {"action", show}},
      Json{{"label", "  "}, {"action", show}},
      Json{{"label", "Both"}, {"action", show}, {"items", Json::array({Json{{"label", "x"}, {"action", show}}})}},
      Json{{"label", "Bad"}, {"action", {{"kind", "open"}, {"path", "rel"}}}},
      Json{{"label", "Empty"}, {"items", Json::array({Json{{"label", ""}}})}},
      Json{{"label", "More"},
           {"icon", {{"app", "chat"}}},
           {"items", Json::array({Json{{"separator", true}}, Json{{"label", "Inner"}, {"items", Json::array({Json{{"label", "deep"}}})}},
                                  Json{{"label", "A"}, {"action", show}}, Json{{"separator", true}}})}},
      Json{{"separator", false}, {"label", "Plain"}},
      "not an object",
      Json{{"separator", true}},
  });
  TrayEntry more;
  more.kind = TrayEntry::Kind::kSubmenu;
  more.label = "More";
  more.icon = TrayApp::kChat;
  more.children = {action("A", show)};  // a submenu in a submenu is skipped, edge separators go
  const std::vector<TrayEntry> expected{label("Unread: 3"), separator(),
                                        action("Show", show, TrayDot{1, 2, 3}), more, label("Plain")};
  EXPECT_EQ(parse_tray_items(menu, true, kTrayTopLevelLimit), expected);
  // Where submenus are not allowed, the submenu entry goes.
  EXPECT_EQ(parse_tray_items(menu, false, kTrayTopLevelLimit),
            (std::vector<TrayEntry>{label("Unread: 3"), separator(), action("Show", show, TrayDot{1, 2, 3}), label("Plain")}));
  for (const Json& not_a_list : {Json(nullptr), Json::object(), Json("menu"), Json(3)}) {
    EXPECT_TRUE(parse_tray_items(not_a_list, true, kTrayTopLevelLimit).empty());
  }
}

// The top level keeps 40 entries and a submenu 30. If the skipped first entry counted, the last
// ones kept would be "item 38" and "item 28".
TEST(TrayItems, LimitsCountKeptEntries) {
  Json many = Json::array();
  many.push_back(Json{{"label", 1}});  // skipped, not counted
  for (int i = 0; i < 45; ++i) many.push_back(Json{{"label", "item " + std::to_string(i)}});
  auto top = parse_tray_items(many, true, kTrayTopLevelLimit);
  ASSERT_EQ(top.size(), 40u);
  EXPECT_EQ(top.back().label, "item 39");
  auto sub = parse_tray_item(Json{{"label", "S"}, {"items", many}}, true);
  ASSERT_TRUE(sub.has_value());
  ASSERT_EQ(sub->children.size(), 30u);
  EXPECT_EQ(sub->children.back().label, "item 29");
}

TEST(TrayBadge, GoldenPixels) {
  // Four bytes per pixel, row by row, alpha last: column 18, row 18 is at (18 * 36 + 18) * 4 + 3 =
  // 2667.
  auto alpha = [](const std::vector<std::uint8_t>& px, int c, int r) { return px[static_cast<std::size_t>((r * 36 + c) * 4 + 3)]; };
  auto dot = draw_tray_badge(TrayDot{0x12, 0x34, 0x56});
  auto ring = draw_tray_badge(TrayRing{});
  ASSERT_EQ(dot.size(), 36u * 36u * 4u);
  ASSERT_EQ(ring.size(), 36u * 36u * 4u);
  struct Case {
    int c, r, dot, ring;
  };
  // Columns are x, y, the dot's alpha and the ring's. Both shapes share the outer edge, hence 159
  // for each at 26,18; the ring's inner edge gives 21 at 23,18. The middle of the picture lies at
  // 17.5, so 12,12 is about 7.8 away and inside, while 24,24 is about 9.2 away and outside.
  const Case cases[] = {{18, 18, 255, 0}, {17, 17, 255, 0}, {26, 18, 159, 159}, {27, 18, 0, 0}, {23, 18, 255, 21},
                        {24, 18, 255, 255}, {12, 12, 255, 255}, {24, 24, 0, 0}, {0, 0, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.c) + "," + std::to_string(c.r));
    EXPECT_EQ(alpha(dot, c.c, c.r), c.dot);
    EXPECT_EQ(alpha(ring, c.c, c.r), c.ring);
  }
  // The sums catch a change in a pixel that the table above does not name.
  long dot_sum = 0, ring_sum = 0;
  for (int i = 0; i < 36 * 36; ++i) {
    dot_sum += dot[static_cast<std::size_t>(i * 4 + 3)];
    ring_sum += ring[static_cast<std::size_t>(i * 4 + 3)];
    // Clear pixels must carry the colour too. ASSERT stops at the first wrong pixel instead of
    // reporting up to 1296.
    ASSERT_EQ(dot[static_cast<std::size_t>(i * 4)], 0x12);
    ASSERT_EQ(dot[static_cast<std::size_t>(i * 4 + 2)], 0x56);
    ASSERT_EQ(ring[static_cast<std::size_t>(i * 4)], 0x8e);
    ASSERT_EQ(ring[static_cast<std::size_t>(i * 4 + 2)], 0x93);
  }
  EXPECT_EQ(dot_sum, 59752);
  EXPECT_EQ(ring_sum, 31540);
}

TEST(TrayTitle, Values) {
  struct Case {
    std::optional<std::string> title;
    std::optional<std::string> shown;
  };
  // One to three ASCII digits with at most one "+" at the end are shown. "0" and "0+" show
  // nothing, yet "00" passes. "\xd9\xa1" is an Arabic-Indic digit, which does not count as a digit
  // here.
  const Case cases[] = {{"3", "3"},       {"12+", "12+"},     {"999", "999"},   {"00", "00"},
                        {"0", std::nullopt}, {"0+", std::nullopt}, {"1000", std::nullopt}, {"+", std::nullopt},
                        {"", std::nullopt}, {"1++", std::nullopt}, {"+1", std::nullopt}, {" 1", std::nullopt},
                        {"\xd9\xa1", std::nullopt}, {std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title.value_or("<none>"));
    EXPECT_EQ(tray_title(c.title), c.shown);
  }
}

}  // namespace
}  // namespace quarn::shell::testing
