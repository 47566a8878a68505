/*
 * Drives the tray panel by command: "tray_publish" carries a JSON menu and a title, and the tests
 * read the result back from the shell's backend. A published menu has two halves that must match,
 * the items on the tray and the Actions list, because an item's id "do:N" is an index into that
 * list. Quitting raises a counter in the fixture, while open and compose actions arrive as tray
 * events of the main window. The fixture creates the tray before each of its tests; the last test
 * leaves it out on purpose.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "quarn/shell/setup.h"
#include "quarn/shell/tray_panel.h"
#include "quarn/testing/matchers.h"
#include "shell_app.h"

namespace quarn::shell::testing {
namespace {

using quarn::testing::IsOk;

class TrayPanel : public ::testing::Test {
 protected:
  void SetUp() override {
    // The quit callback only counts, so a test can quit several times and go on.
    ASSERT_THAT(create_tray_panel(shell_.app(), [this] { ++quits_; }), IsOk());
  }
  // Reads the tray anew on each call, so a menu fetched before a publish does not change with it.
  // The tray must exist, which SetUp ensures.
  fw::Menu menu() { return shell_.backend().tray(kTrayId)->menu; }
  // Flattens the menu to one string per row: "-" for a separator, otherwise "id=text", with two
  // spaces before a submenu's child. A plain label has an empty id and shows as "=3 unread".
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& item : menu().items) {
      out.push_back(item.kind == fw::MenuItem::Kind::kSeparator ? "-" : item.id + "=" + item.text);
      for (const auto& child : item.children) out.push_back("  " + child.id + "=" + child.text);
    }
    return out;
  }
  // Filters by event name, since the main window may receive other events too. The payloads stay
  // in the order they were sent.
  std::vector<std::string> tray_actions() {
    std::vector<std::string> out;
    for (const auto& e : shell_.backend().events(kMainWindowLabel)) {
      if (e.name == kTrayActionEvent) out.push_back(e.payload);
    }
    return out;
  }
  // Returns a copy made while the lock is still held, so the caller can inspect it without
  // locking.
  std::vector<Json> actions() {
    auto& state = shell_.app().state<Actions>();
    std::lock_guard lock(state.mu);
    return state.list;
  }

  ShellApp shell_;
  std::atomic<int> quits_{0};
};

// Four actions survive, numbered in reading order through the submenu: quit is 0, Inbox 1, Chat 2
// and Show 3. "Bad" is dropped because its path has no leading slash, and it uses up no number.
const Json kMenu = Json::array({
    Json{{"label", "3 unread"}},
    Json{{"label", "Quit now"}, {"action", {{"kind", "quit"}}}},
    Json{{"separator", true}},
    Json{{"label", "Folders"},
         {"icon", {{"ring", true}}},
         {"items", Json::array({Json{{"label", "Inbox"}, {"action", {{"kind", "open"}, {"path", "/mail/inbox"}}}},
                                Json{{"label", "Bad"}, {"action", {{"kind", "open"}, {"path", "x"}}}},
                                Json{{"label", "Chat"}, {"icon", {{"dot", "#00ff00"}}}, {"action", {{"kind", "chat"}}}}})}},
    Json{{"label", "Show"}, {"action", {{"kind", "show"}}}},
});

TEST_F(TrayPanel, DefaultMenuAndPublishedMenuWithIds) {
  EXPECT_EQ(ids(), (std::vector<std::string>{"open=Open quarnhaven", "quit=Quit quarnhaven"}));
  EXPECT_EQ(shell_.call("tray_publish", {{"menu", kMenu}, {"title", "12+"}}), json("null"));
  // The second "-" is not in kMenu: the panel puts it between the published items and the fixed
  // ones.
  EXPECT_EQ(ids(), (std::vector<std::string>{"=3 unread", "do:0=Quit now", "-", "=Folders", "  do:1=Inbox",
                                             "  do:2=Chat", "do:3=Show", "-", "open=Open quarnhaven",
                                             "quit=Quit quarnhaven"}));
  // A label without an action cannot be chosen.
  EXPECT_FALSE(menu().items[0].enabled);
  ASSERT_TRUE(menu().items[3].icon.has_value());
  EXPECT_EQ(menu().items[3].icon->rgba, draw_tray_badge(TrayRing{}));
  EXPECT_EQ(actions().size(), 4u);
  EXPECT_EQ(shell_.backend().tray(kTrayId)->title, std::optional<std::string>("12+"));
  // A menu that is not a list leaves the fixed items; a bad title clears the text.
  EXPECT_EQ(shell_.call("tray_publish", {{"menu", "no"}, {"title", "1000"}}), json("null"));
  // With no published items in front of them, the fixed items get no separator.
  EXPECT_EQ(ids(), (std::vector<std::string>{"open=Open quarnhaven", "quit=Quit quarnhaven"}));
  EXPECT_TRUE(actions().empty());
  EXPECT_EQ(shell_.backend().tray(kTrayId)->title, std::nullopt);
}

// Every app picture is a 36 x 36 PNG that decodes, and an item naming an app shows it; an unknown
// app name gives a plain item.
TEST_F(TrayPanel, AppPicturesBecomeItemIcons) {
  const char* apps[] = {"mail", "chat", "tasks", "reader", "video"};
  Json menu_json = Json::array();
  for (const char* app : apps) {
    menu_json.push_back(Json{{"label", app}, {"icon", {{"app", app}}}, {"action", {{"kind", "show"}}}});
  }
  menu_json.push_back(Json{{"label", "other"}, {"icon", {{"app", "fax"}}}, {"action", {{"kind", "show"}}}});
  EXPECT_EQ(shell_.call("tray_publish", {{"menu", menu_json}}), json("null"));
  std::vector<std::vector<std::uint8_t>> seen;
  for (std::size_t i = 0; i < std::size(apps); ++i) {
    SCOPED_TRACE(apps[i]);
    // Has to be a copy: the menu returned here is a temporary that is gone after this statement.
    const auto icon = menu().items[i].icon;
    ASSERT_TRUE(icon.has_value()) << ::testing::PrintToString(ids());
    EXPECT_EQ(icon->width, kTrayBadgeSize);
    EXPECT_EQ(icon->height, kTrayBadgeSize);
    ASSERT_EQ(icon->rgba.size(), std::size_t{kTrayBadgeSize} * kTrayBadgeSize * 4);
    // Opaque in the middle, clear in the corner, and unlike the other apps' pictures.
    EXPECT_EQ(icon->rgba[(18 * kTrayBadgeSize + 18) * 4 + 3], 255);
    EXPECT_EQ(icon->rgba[3], 0);
    for (const auto& other : seen) EXPECT_NE(other, icon->rgba);
    seen.push_back(icon->rgba);
  }
  EXPECT_FALSE(menu().items[std::size(apps)].icon.has_value());
}

TEST_F(TrayPanel, MenuChoices) {
  ASSERT_EQ(shell_.call("tray_publish", {{"menu", kMenu}}), json("null"));
  shell_.h().click_menu_item("do:1");
  EXPECT_EQ(tray_actions(), std::vector<std::string>{R"({"kind":"open","path":"/mail/inbox"})"});
  // With four actions the valid ids end at "do:3", so "do:4" is one past the list. The others have
  // no number, a malformed one or no "do:" prefix, and each must be ignored without an event or a
  // quit.
  for (const char* ignored : {"do:4", "do:", "do:x", "do:-1", "do:1 ", "other"}) shell_.h().click_menu_item(ignored);
  EXPECT_EQ(tray_actions().size(), 1u);
  EXPECT_EQ(quits_.load(), 0);
  // A published quit action and the fixed "quit" item reach the same callback; neither is sent to
  // the page.
  shell_.h().click_menu_item("do:0");
  EXPECT_EQ(quits_.load(), 1);
  shell_.h().click_menu_item("quit");
  EXPECT_EQ(quits_.load(), 2);
  // tray_do runs an action the page hands over; a refused one does nothing.
  EXPECT_EQ(shell_.call("tray_do", {{"action", {{"kind", "open"}, {"path", "//x"}}}}), json("false"));
  EXPECT_EQ(shell_.call("tray_do", {{"action", nullptr}}), json("false"));
  EXPECT_EQ(shell_.call("tray_do", {{"action", {{"kind", "quit"}}}}), json("true"));
  EXPECT_EQ(quits_.load(), 3);
  EXPECT_EQ(shell_.call("tray_do", {{"action", {{"kind", "compose"}}}}), json("true"));
  EXPECT_EQ(tray_actions().back(), R"({"kind":"compose"})");
  EXPECT_EQ(shell_.call("tray_shown"), json("true"));
}

// A publish that cannot build or set its menu keeps the old menu and the old actions together, so
// every item still runs its own action.
TEST_F(TrayPanel, PublishIsAllOrNothing) {
  ASSERT_EQ(shell_.call("tray_publish", {{"menu", kMenu}}), json("null"));
  const auto before = ids();
  const Json other = Json::array({Json{{"label", "Leave"}, {"action", {{"kind", "quit"}}}},
                                  Json{{"label", "Compose"}, {"action", {{"kind", "compose"}}}}});
  for (const char* op : {"create_menu_item", "tray_set_menu"}) {
    SCOPED_TRACE(op);
    // The failure is armed for one call only, so it is used up by the next publish and the final
    // one below succeeds.
    shell_.backend().fail(op, "refused", std::nullopt, 1);
    // The command answers null even when the publish failed, so the failure shows only in the
    // unchanged menu and actions.
    EXPECT_EQ(shell_.call("tray_publish", {{"menu", other}}), json("null"));
    EXPECT_EQ(ids(), before);
    EXPECT_EQ(actions().size(), 4u);
    // "do:1" is still the inbox, never the new menu's "Compose".
    shell_.h().click_menu_item("do:1");
    EXPECT_EQ(tray_actions().back(), R"({"kind":"open","path":"/mail/inbox"})");
  }
  // The same id now means the second action of the new list, which shows that items and actions
  // were swapped together.
  EXPECT_EQ(shell_.call("tray_publish", {{"menu", other}}), json("null"));
  shell_.h().click_menu_item("do:1");
  EXPECT_EQ(tray_actions().back(), R"({"kind":"compose"})");
}

// Publishing must not create a tray by itself, and the command still answers null.
TEST(TrayPanelWithoutTray, PublishChangesNothing) {
  ShellApp shell;
  EXPECT_EQ(shell.call("tray_publish", {{"menu", kMenu}, {"title", "3"}}), json("null"));
  EXPECT_FALSE(shell.backend().tray(kTrayId).has_value());
  // Without the state a chosen action has no list to come from.
  shell.h().click_menu_item("do:0");
}

}  // namespace
}  // namespace quarn::shell::testing
