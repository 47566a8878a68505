// The framework's own command families as pages call them, on the headless backend: one table per
// family (arguments, answers, errors), and what reached the backend.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <string>
#include <vector>

#include "print.h"
#include "quarn/base/build_settings.h"
#include "quarn/fw/events.h"
#include "quarn/fw/headless/headless.h"
#include "quarn/testing/scoped_env.h"
#include "quarn/testing/matchers.h"

namespace quarn::fw {
namespace {

using quarn::testing::IsOk;

using headless::Headless;
using quarn::testing::ScopedEnv;

// Drives an app with two windows on the headless backend by sending it page commands and comparing
// the answers as exact responses. Most tests build a Fixture, then feed its run method a table of
// cases that share one app, so a case sees the titles, sizes, resource ids and closed windows left
// by the cases before it, and reordering a table changes its meaning. After the calls, the tests
// read the backend's window and tray records, its list of operations and its channel messages, to
// show what was carried out as well as what was answered. Queued work has to be run before
// messages or released channels are read.
struct Case {
  // The window whose page makes the call. The window acted on is this one unless the arguments
  // name another, under "label" for window and webview commands and "window" for menu commands.
  std::string label;
  std::string command;
  Json args;
  InvokeResponse expected;
};

// The argument is JSON text, so a string answer carries its own quotes: ok("\"Mail\"") for a
// title, but err("window nope not found") for an error, which is plain text.
InvokeResponse ok(std::string json) { return InvokeResponse::json(std::move(json)); }
InvokeResponse err(std::string text) { return InvokeResponse::error(std::move(text)); }

// Member order matters. Members are built in declaration order, so the builder and the event list
// exist before h is made from them, and h is destroyed first, while the list its callback writes
// to is still alive. That callback holds `this`, so a Fixture must stay where it was built.
struct Fixture {
  Builder builder;
  std::vector<std::string> app_menu_events;
  Headless h;

  Fixture()
      : h(std::move(Headless::create(builder.access_check(allow_all_for_tests()).on_menu_event(
                        [this](const App&, const std::string& id) { app_menu_events.push_back(id); })))
              .value()) {
    // The expected answers in the tables rest on these numbers: main is 800 by 600 at 10, 20 and
    // keeps a scale factor of 1, so its logical and physical sizes are equal.
    auto main = h.app().window_builder("main", "mail/").title("Mail").inner_size(800, 600).position(10, 20).build();
    // EXPECT and not ASSERT, because a fatal googletest assertion returns from its function and
    // cannot be used in a constructor. A window that fails to build therefore shows up again in
    // the cases that use it.
    EXPECT_THAT(main, IsOk());
    auto vault = h.app().window_builder("vault", "vault/").title("Vault").inner_size(400, 300).build();
    EXPECT_THAT(vault, IsOk());
    // A factor other than 1 keeps logical and physical sizes apart. The vault is made 400 by 300
    // in logical units, and its inner size is answered as 800 by 600 physical pixels.
    h.backend().set_scale_factor("vault", 2.0);
  }

  // Runs the cases in order (later ones see what earlier ones did).
  void run(const std::vector<Case>& cases) {
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      // A mismatch does not stop the table, so one wrong answer early on can make later cases fail
      // as well. Start with the lowest case number in the output.
      EXPECT_EQ(h.call(c.label, c.command, c.args), c.expected)
          << "case " << i << ": " << c.command << " " << c.args.dump() << " from " << c.label;
    }
  }
  // For calls whose answer is needed as a value, such as the [rid, id] pair of a new menu. An
  // error answer fails the test here, with the command and the error text in the message.
  Json json(const std::string& label, const std::string& command, Json args = Json::object()) {
    auto r = h.call(label, command, std::move(args));
    EXPECT_EQ(r.kind, InvokeResponse::Kind::kJson) << command << ": " << r.text;
    // An error's text is not JSON, so it is swapped for "null" before parsing. The caller then
    // gets a null value and the failure recorded above stays the one to read.
    return Json::parse(r.kind == InvokeResponse::Kind::kJson ? r.text : "null");
  }
  // Looks for one exact entry of the form "operation:target", such as "maximize:main" or
  // "remove_tray:page-tray". It tells that the operation happened at least once, not how often or
  // in what order.
  bool logged(const std::string& entry) const {
    // The local copy gives both iterators below the same container, whatever operations() returns.
    auto ops = h.backend().operations();
    return std::find(ops.begin(), ops.end(), entry) != ops.end();
  }
};

// Followed by the name of the command the page called, or in one case by a description of the menu
// item that cannot be made.
const std::string kUnsupported = "unsupported on this platform: ";

TEST(WindowCommands, AnswersAndErrors) {
  Fixture f;
  // The vault has a scale factor of 2, so its 400 by 300 window answers 800 by 600, and a physical
  // size of 1000 by 600 comes back unchanged. A missing value, a value of the wrong shape and a
  // zero width each have their own error. Closing the vault comes near the end because the sizes
  // above need it, and the two cases after it show that it has left the list and can no longer be
  // named.
  f.run({
      {"main", "plugin:window|title", Json::object(), ok("\"Mail\"")},
      {"main", "plugin:window|title", {{"label", "vault"}}, ok("\"Vault\"")},
      {"main", "plugin:window|title", {{"label", "nope"}}, err("window nope not found")},
      {"main", "plugin:window|title", {{"label", 3}},
       err("invalid args `label` for command `plugin:window|title`: invalid type: integer `3`, expected a string")},
      {"main", "plugin:window|inner_size", Json::object(), ok("{\"height\":600,\"width\":800}")},
      {"vault", "plugin:window|inner_size", Json::object(), ok("{\"height\":600,\"width\":800}")},
      {"vault", "plugin:window|scale_factor", Json::object(), ok("2.0")},
      {"main", "plugin:window|outer_position", Json::object(), ok("{\"x\":10,\"y\":20}")},
      {"main", "plugin:window|inner_position", Json::object(), ok("{\"x\":10,\"y\":20}")},
      {"main", "plugin:window|get_all_windows", Json::object(), ok("[\"main\",\"vault\"]")},
      {"main", "plugin:window|is_maximized", Json::object(), ok("false")},
      {"main", "plugin:window|is_resizable", Json::object(), ok("true")},
      {"main", "plugin:window|is_decorated", Json::object(), ok("true")},
      {"main", "plugin:window|is_visible", Json::object(), ok("true")},
      {"main", "plugin:window|theme", Json::object(), ok("null")},
      // Sizes: logical as given, physical divided by the window's scale factor.
      {"main", "plugin:window|set_size", {{"value", {{"Logical", {{"width", 640}, {"height", 480}}}}}}, ok("null")},
      {"main", "plugin:window|inner_size", Json::object(), ok("{\"height\":480,\"width\":640}")},
      {"vault", "plugin:window|set_size", {{"value", {{"Physical", {{"width", 1000}, {"height", 600}}}}}}, ok("null")},
      {"vault", "plugin:window|inner_size", Json::object(), ok("{\"height\":600,\"width\":1000}")},
      {"main", "plugin:window|set_size", {{"value", {{"Logical", {{"width", 0}, {"height", 480}}}}}},
       err("a window size must be positive")},
      {"main", "plugin:window|set_size", {{"value", {{"width", 10}, {"height", 10}}}},
       err("invalid args `value` for command `plugin:window|set_size`: expected {\"Logical\": {\"width\", "
           "\"height\"}} or {\"Physical\": {...}}")},
      {"main", "plugin:window|set_size", Json::object(),
       err("invalid args `value` for command `plugin:window|set_size`: command plugin:window|set_size missing "
           "required key value")},
      {"main", "plugin:window|set_position", {{"value", {{"Logical", {{"x", 5}, {"y", 6}}}}}}, ok("null")},
      {"main", "plugin:window|outer_position", Json::object(), ok("{\"x\":5,\"y\":6}")},
      {"main", "plugin:window|set_title", {{"value", "Inbox"}}, ok("null")},
      {"main", "plugin:window|title", Json::object(), ok("\"Inbox\"")},
      // Maximize round trip through the toggle the title bar uses.
      {"main", "plugin:window|toggle_maximize", Json::object(), ok("null")},
      {"main", "plugin:window|is_maximized", Json::object(), ok("true")},
      {"main", "plugin:window|internal_toggle_maximize", Json::object(), ok("null")},
      {"main", "plugin:window|is_maximized", Json::object(), ok("false")},
      {"main", "plugin:window|set_fullscreen", {{"value", true}}, ok("null")},
      {"main", "plugin:window|is_fullscreen", Json::object(), ok("true")},
      {"main", "plugin:window|set_fullscreen", {{"value", "yes"}},
       err("invalid args `value` for command `plugin:window|set_fullscreen`: invalid type: string \"yes\", "
           "expected a boolean")},
      {"main", "plugin:window|start_dragging", Json::object(), ok("null")},
      {"main", "plugin:window|set_badge_count", {{"value", 3}}, err(kUnsupported + "plugin:window|set_badge_count")},
      {"main", "plugin:window|activity_name", Json::object(), err(kUnsupported + "plugin:window|activity_name")},
      {"main", "plugin:window|scene_identifier", Json::object(), err(kUnsupported + "plugin:window|scene_identifier")},
      {"main", "plugin:window|no_such", Json::object(), err("command plugin:window|no_such not found")},
      {"main", "plugin:window|current_monitor", Json::object(),
       ok("{\"name\":\"headless-1\",\"position\":{\"x\":0,\"y\":0},\"scaleFactor\":1.0,\"size\":{\"height\":1080,"
          "\"width\":1920},\"workArea\":{\"position\":{\"x\":0,\"y\":0},\"size\":{\"height\":1080,\"width\":1920}}}")},
      {"main", "plugin:window|monitor_from_point", {{"x", 5000}, {"y", 0}}, ok("null")},
      {"main", "plugin:window|monitor_from_point", {{"x", 100}}, err(
          "invalid args `y` for command `plugin:window|monitor_from_point`: command plugin:window|monitor_from_point "
          "missing required key y")},
      {"vault", "plugin:window|close", Json::object(), ok("null")},
      {"main", "plugin:window|get_all_windows", Json::object(), ok("[\"main\"]")},
      {"main", "plugin:window|is_visible", {{"label", "vault"}}, err("window vault not found")},
  });
  // The headless screen is a single monitor, the one the current_monitor case spells out. The
  // point 5000, 0 lies outside its width of 1920, which is why monitor_from_point answered null.
  EXPECT_EQ(f.json("main", "plugin:window|available_monitors").size(), 1u);
  // The pointer is placed by hand, so the answer read next can come from nowhere but the backend.
  f.h.backend().set_cursor_position(PhysicalPosition{7, 9});
  EXPECT_EQ(f.json("main", "plugin:window|cursor_position"), (Json{{"x", 7}, {"y", 9}}));
  // The operations reached the backend under their own names, for the window they named.
  for (const char* entry : {"set_inner_size:main", "set_inner_size:vault", "maximize:main", "unmaximize:main",
                            "start_dragging:main", "set_fullscreen:main", "set_title:main", "destroy_window:vault"}) {
    // Some commands arrive under another name: the first toggle becomes maximize, the second
    // becomes unmaximize because the window is maximized by then, and the vault's close ends as
    // destroy_window.
    EXPECT_TRUE(f.logged(entry)) << entry;
  }
}

TEST(WindowCommands, APageChangesOnlyItsOwnWindowButReadsAny) {
  Fixture f;
  // A third window gives two callers that are both strangers to main. It is also closed at the
  // end, while the vault stays and is expected in the final list.
  ASSERT_THAT(f.h.app().window_builder("present", "present/").title("Present").build(), IsOk());
  const std::string refused = "not allowed to act on window ";
  // Filled first and run in one go further down. There are 21 refusals for each of the two callers
  // and then 13 reads, so in a failure message cases 0 to 20 belong to "present", 21 to 41 to
  // "vault" and 42 to 54 to the reads.
  std::vector<Case> cases;
  // Every command that changes a window, naming another one, from two different callers.
  for (const char* caller : {"present", "vault"}) {
    // The arguments are well formed, so the refusal cannot be mistaken for an argument error.
    // set_badge_count is unsupported on this platform even for a page's own window, yet here it
    // has to answer with the refusal, which fixes the order: the window rule comes before the
    // platform's answer.
    for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
             {"close", Json::object()},
             {"destroy", Json::object()},
             {"hide", Json::object()},
             {"show", Json::object()},
             {"minimize", Json::object()},
             {"unminimize", Json::object()},
             {"set_focus", Json::object()},
             {"maximize", Json::object()},
             {"unmaximize", Json::object()},
             {"toggle_maximize", Json::object()},
             {"internal_toggle_maximize", Json::object()},
             {"start_dragging", Json::object()},
             {"set_title", {{"value", "Spoofed"}}},
             {"set_fullscreen", {{"value", true}}},
             {"set_size", {{"value", {{"Logical", {{"width", 10}, {"height", 10}}}}}}},
             {"set_min_size", {{"value", {{"Logical", {{"width", 10}, {"height", 10}}}}}}},
             {"set_position", {{"value", {{"Logical", {{"x", 1}, {"y", 1}}}}}}},
             {"set_badge_count", {{"value", 1}}},
         }) {
      // The loop's arguments are const, so the label is added to a copy.
      Json named = args;
      named["label"] = "main";
      cases.push_back({caller, "plugin:window|" + command, named, err(refused + "main")});
    }
    // Toggling the developer tools counts as changing a window, though the command belongs to the
    // webview family.
    cases.push_back({caller, "plugin:webview|internal_toggle_devtools", {{"label", "main"}}, err(refused + "main")});
    // The caller makes its own menu, and does so at once while the table is still being filled.
    // With a menu of another page the answer would be an unknown resource id, and the rule about
    // windows would not be reached.
    Json menu = f.json(caller, "plugin:menu|new", {{"kind", "Menu"}, {"options", {{"items", {{{"text", "Hi"}}}}}}});
    // Menu commands name their target under "window". Both setting a window's menu and popping one
    // up over it count as acting on that window.
    cases.push_back(
        {caller, "plugin:menu|set_as_window_menu", {{"rid", menu[0]}, {"window", "main"}}, err(refused + "main")});
    cases.push_back({caller, "plugin:menu|popup", {{"rid", menu[0]}, {"window", "main"}}, err(refused + "main")});
  }
  // Reads may name any window.
  for (const auto& [command, expected] : std::vector<std::pair<std::string, std::string>>{
           {"plugin:window|title", "\"Mail\""},
           {"plugin:window|inner_size", "{\"height\":600,\"width\":800}"},
           {"plugin:window|outer_size", "{\"height\":600,\"width\":800}"},
           {"plugin:window|inner_position", "{\"x\":10,\"y\":20}"},
           {"plugin:window|outer_position", "{\"x\":10,\"y\":20}"},
           {"plugin:window|is_fullscreen", "false"},
           {"plugin:window|is_maximized", "false"},
           {"plugin:window|is_minimized", "false"},
           {"plugin:window|is_visible", "true"},
           {"plugin:window|scale_factor", "1.0"},
           {"plugin:window|theme", "null"},
           {"plugin:webview|webview_size", "{\"height\":600,\"width\":800}"},
           {"plugin:webview|webview_position", "{\"x\":0,\"y\":0}"},
       }) {
    // The caller is "present" and the window named is main, so the values expected are those the
    // Fixture gave main.
    cases.push_back({"present", command, {{"label", "main"}}, ok(expected)});
  }
  f.run(cases);
  // Nothing reached the main window.
  for (const auto& entry : f.h.backend().operations()) {
    // The entry from main's creation is let through. The reads of main have run by now as well, so
    // this also holds them to leaving no entry that ends in ":main".
    EXPECT_FALSE(entry.ends_with(":main") && !entry.starts_with("create_window")) << entry;
  }
  // Neither close nor destroy got through: the app still knows the window.
  ASSERT_TRUE(f.h.app().window_by_label("main").has_value());
  // The checks below read the backend's own record of main, which would show a change even if the
  // page had been told it was refused.
  auto main = f.h.backend().window("main");
  ASSERT_TRUE(main.has_value());
  EXPECT_TRUE(main->visible);
  EXPECT_FALSE(main->fullscreen);
  EXPECT_EQ(main->title, "Mail");
  EXPECT_FALSE(main->menu.has_value());
  EXPECT_TRUE(main->popups.empty());

  // A window may still name itself, and "present" may close itself.
  f.run({
      {"vault", "plugin:window|set_title", {{"label", "vault"}, {"value", "Locked"}}, ok("null")},
      {"vault", "plugin:window|title", Json::object(), ok("\"Locked\"")},
      {"present", "plugin:window|close", {{"label", "present"}}, ok("null")},
      {"main", "plugin:window|get_all_windows", Json::object(), ok("[\"main\",\"vault\"]")},
  });
}

TEST(WindowCommands, BackendFailuresReachThePage) {
  Fixture f;
  // The toggle first asks whether the window is maximized. It is not, so the toggle goes on to
  // maximize, and the failure planted there has to come back as the command's error, word for
  // word.
  f.h.backend().fail("maximize", "the window manager said no", "main");
  EXPECT_EQ(f.h.call("main", "plugin:window|toggle_maximize"), err("the window manager said no"));
  // A failing question is an error too. Answering false instead would tell the page something the
  // backend did not say.
  f.h.backend().fail("is_maximized", "cannot tell", "main");
  EXPECT_EQ(f.h.call("main", "plugin:window|is_maximized"), err("cannot tell"));
}

TEST(WebviewCommands, AnswersAndErrors) {
  Fixture f;
  // With no menu bar the view fills its window: the vault's view has the same 800 by 600 physical
  // pixels as its window, and main's view starts at 0, 0. A name the family does not have is
  // answered as not found, which differs from the answer for a known command that the platform
  // cannot do.
  f.run({
      {"main", "plugin:webview|get_all_webviews", Json::object(),
       ok("[{\"label\":\"main\",\"windowLabel\":\"main\"},{\"label\":\"vault\",\"windowLabel\":\"vault\"}]")},
      {"vault", "plugin:webview|webview_size", Json::object(), ok("{\"height\":600,\"width\":800}")},
      {"main", "plugin:webview|webview_position", Json::object(), ok("{\"x\":0,\"y\":0}")},
      {"main", "plugin:webview|webview_size", {{"label", "gone"}}, err("window gone not found")},
      {"main", "plugin:webview|internal_toggle_devtools", Json::object(), ok("null")},
      {"main", "plugin:webview|set_webview_zoom", {{"value", 2}}, err("command plugin:webview|set_webview_zoom not found")},
  });
  // The command internal_toggle_devtools reaches the backend under the shorter name of its
  // primitive.
  EXPECT_TRUE(f.logged("toggle_devtools:main"));
}

TEST(WebviewCommands, TheViewsSizeAndPlaceLeaveOutTheMenuBar) {
  Fixture f;
  for (const char* label : {"main", "vault"}) {
    // One entry is enough for the window to have a bar. The new menu is answered as a pair, and
    // its first element is the resource id.
    Json menu = f.json(label, "plugin:menu|new", {{"kind", "Menu"}, {"options", {{"items", {{{"text", "File"}}}}}}});
    // No window is named, so the menu goes to the window of the calling page.
    ASSERT_EQ(f.h.call(label, "plugin:menu|set_as_window_menu", {{"rid", menu[0]}}), ok("null"));
  }
  // The bar's height is in logical units, so main loses it once and the vault, at a scale factor
  // of 2, loses it twice. As an int, std::to_string writes it in plain digits that can be placed
  // in the JSON text.
  const int bar = static_cast<int>(headless::kMenuBarHeight);
  f.run({
      {"main", "plugin:window|inner_size", Json::object(), ok("{\"height\":600,\"width\":800}")},
      {"main", "plugin:webview|webview_size", Json::object(),
       ok("{\"height\":" + std::to_string(600 - bar) + ",\"width\":800}")},
      // Physical pixels: the vault's scale factor is 2.
      {"vault", "plugin:window|inner_size", Json::object(), ok("{\"height\":600,\"width\":800}")},
      {"main", "plugin:webview|webview_size", {{"label", "vault"}},
       ok("{\"height\":" + std::to_string(600 - 2 * bar) + ",\"width\":800}")},
      // The view sits below the bar.
      {"main", "plugin:webview|webview_position", Json::object(), ok("{\"x\":0,\"y\":" + std::to_string(bar) + "}")},
      {"main", "plugin:webview|webview_position", {{"label", "vault"}},
       ok("{\"x\":0,\"y\":" + std::to_string(2 * bar) + "}")},
  });
  // The failure is planted after the good answers were checked and is tied to main, and it shows
  // that the view's size is asked of the backend again instead of being remembered.
  f.h.backend().fail("webview_size", "the view is gone", "main");
  EXPECT_EQ(f.h.call("main", "plugin:webview|webview_size"), err("the view is gone"));
}

// A backend that lacks a primitive answers with the primitive's name; the page hears the command it
// called, as for every other command this platform cannot do.
TEST(WindowCommands, UnsupportedPrimitivesNameTheCommand) {
  struct Unsupported {
    // The backend's name for the primitive, which often differs from the command's name. For
    // toggle_maximize and internal_toggle_maximize the table breaks a different step of the
    // toggle: the change in one, the question before it in the other.
    std::string operation;
    std::string command;
  };
  for (const auto& c : std::vector<Unsupported>{
           {"toggle_devtools", "plugin:webview|internal_toggle_devtools"},
           {"webview_size", "plugin:webview|webview_size"},
           {"webview_position", "plugin:webview|webview_position"},
           {"maximize", "plugin:window|toggle_maximize"},
           {"start_dragging", "plugin:window|start_dragging"},
           {"is_resizable", "plugin:window|is_resizable"},
           {"is_maximized", "plugin:window|internal_toggle_maximize"},
           {"theme", "plugin:window|theme"},
           {"inner_position", "plugin:window|inner_position"},
       }) {
    // A new app for each row, so that a failure planted for one primitive cannot answer for the
    // next.
    Fixture f;
    // The planted text names the primitive, for example toggle_devtools, while the page must read
    // plugin:webview|internal_toggle_devtools. An answer passed on as it came would fail here.
    f.h.backend().fail(c.operation, unsupported_text(c.operation));
    EXPECT_EQ(f.h.call("main", c.command), err(kUnsupported + c.command)) << c.operation;
  }
  // The same for the menu and tray primitives, which need a resource of the page first.
  Fixture f;
  // Both resources are made before the failures are planted, since the commands below need a valid
  // id to get as far as the backend.
  Json menu = f.json("main", "plugin:menu|new", {{"kind", "Menu"}});
  Json tray = f.json("main", "plugin:tray|new", {{"options", {{"id", "t"}}}});
  f.h.backend().fail("popup_menu", unsupported_text("popup_menu"));
  f.h.backend().fail("tray_set_show_menu_on_left_click", unsupported_text("tray_set_show_menu_on_left_click"));
  f.h.backend().fail("remove_tray", unsupported_text("remove_tray"));
  // The tray is addressed by resource id for one command and by its own id "t" for the other. The
  // removal comes last, after the case that still needs the tray.
  f.run({
      {"main", "plugin:menu|popup", {{"rid", menu[0]}}, err(kUnsupported + "plugin:menu|popup")},
      {"main", "plugin:tray|set_show_menu_on_left_click", {{"rid", tray[0]}, {"onLeft", false}},
       err(kUnsupported + "plugin:tray|set_show_menu_on_left_click")},
      {"main", "plugin:tray|remove_by_id", {{"id", "t"}}, err(kUnsupported + "plugin:tray|remove_by_id")},
  });
}

TEST(AppCommands, AnswersAndListeners) {
  Fixture f;
  // The version and identifier are compared with what the app itself holds, so changing them does
  // not break the table. The name is written out.
  const AppInfo& info = f.h.app().info();
  // A listener is known by its event, its channel and its window together. The vault therefore
  // gets the same "no listener 4" as a page asking twice, and main can still remove its own
  // afterwards. A handler must be a channel object: a bare 4 is refused as an argument.
  f.run({
      {"main", "plugin:app|version", Json::object(), ok("\"" + info.version + "\"")},
      {"main", "plugin:app|name", Json::object(), ok("\"quarnhaven\"")},
      {"main", "plugin:app|identifier", Json::object(), ok("\"" + info.identifier + "\"")},
      {"main", "plugin:app|framework_version", Json::object(), ok("\"" + std::string(quarn::build::kVersion) + "\"")},
      {"main", "plugin:app|bundle_type", Json::object(), ok("null")},
      {"main", "plugin:app|supports_multiple_windows", Json::object(), ok("true")},
      {"main", "plugin:app|register_listener", {{"event", "back-button"}, {"handler", {{"__channel__", 4}}}}, ok("null")},
      // Another page cannot drop it; its own page can, once.
      {"vault", "plugin:app|remove_listener", {{"event", "back-button"}, {"channelId", 4}},
       err("no listener 4 for event back-button")},
      {"main", "plugin:app|remove_listener", {{"event", "back-button"}, {"channelId", 4}}, ok("null")},
      {"main", "plugin:app|remove_listener", {{"event", "back-button"}, {"channelId", 4}},
       err("no listener 4 for event back-button")},
      {"main", "plugin:app|register_listener", {{"event", "back-button"}, {"handler", 4}},
       err("invalid args `handler` for command `plugin:app|register_listener`: invalid type: integer `4`, expected a "
           "page channel {\"__channel__\": id}")},
  });
}

TEST(AppCommands, AWindowHoldsABoundedNumberOfAppListeners) {
  Fixture f;
  // Calls differ in window and channel number only, so the channel number tells one listener from
  // another.
  auto listen = [&](const std::string& label, std::uint32_t channel) {
    return f.h.call(label, "plugin:app|register_listener",
                    {{"event", "back-button"}, {"handler", {{"__channel__", channel}}}});
  };
  // Stops at the first refusal, because the checks below mean nothing unless the window is exactly
  // full.
  for (std::uint32_t i = 1; i <= kMaxPageListenersPerWindow; ++i) ASSERT_EQ(listen("main", i), ok("null")) << i;
  // One past the bound: 10001, as the error text puts the bound at 10000. That number is written
  // out in the expected texts, so a change to the constant has to be made there too.
  const std::uint32_t next = kMaxPageListenersPerWindow + 1;
  EXPECT_EQ(listen("main", next), err("too many event listeners in this window (10000)"));
  // Another window has a bound of its own.
  EXPECT_EQ(listen("vault", 1), ok("null"));
  // A removed listener makes room for one more, and only one.
  EXPECT_EQ(f.h.call("main", "plugin:app|remove_listener", {{"event", "back-button"}, {"channelId", 7}}), ok("null"));
  // Channel 7 left one free place. The same channel that was refused a moment ago now takes it, so
  // a refusal leaves nothing behind that would block a second try.
  EXPECT_EQ(listen("main", next), ok("null"));
  // The window is full again, so the next channel, 10002, is turned away.
  EXPECT_EQ(listen("main", next + 1), err("too many event listeners in this window (10000)"));
}

// A reload ends the old page's app listeners: the new page has the whole bound again, the old
// page's entries cannot be taken for the new page's channels of the same ids, and the new page is
// not told that those ids were released.
TEST(AppCommands, AReloadFreesThePagesAppListeners) {
  Fixture f;
  auto listen = [&](const std::string& label, std::uint32_t channel) {
    return f.h.call(label, "plugin:app|register_listener",
                    {{"event", "back-button"}, {"handler", {{"__channel__", channel}}}});
  };
  auto remove = [&](const std::string& label, std::uint32_t channel) {
    return f.h.call(label, "plugin:app|remove_listener", {{"event", "back-button"}, {"channelId", channel}});
  };
  // Releases are collected in the order they happened, over the whole life of the window and not
  // per page, so the expected lists below grow from one check to the next.
  auto released = [&](const std::string& label) {
    // Releases may still be waiting in the queue, and reading the record first could miss them.
    f.h.run_pending();
    // window() hands back a copy of the record, so the list is returned by value before that copy
    // is gone.
    return f.h.backend().window(label)->released_channels;
  };
  const auto full = err("too many event listeners in this window (10000)");
  for (std::uint32_t i = 1; i <= kMaxPageListenersPerWindow; ++i) ASSERT_EQ(listen("main", i), ok("null")) << i;
  // The refused channel is 10001. Its number turns up as the first entry in the released list.
  ASSERT_EQ(listen("main", kMaxPageListenersPerWindow + 1), full);
  // Set before main's reload, and removed after it, to show that the reload touches one window's
  // listeners and not those of the other.
  ASSERT_EQ(listen("vault", 3), ok("null"));
  // Refused, or removed while its page is shown, a listener's channel is released in that page.
  ASSERT_EQ(remove("main", 7), ok("null"));
  // First the refused channel 10001, then the removed channel 7. The 9999 listeners still held
  // have released nothing.
  ASSERT_EQ(released("main"), (std::vector<std::uint32_t>{10001, 7}));

  f.h.reload("main");
  // The old page's 9999 listeners ended with the reload, but the list has not grown. Releasing
  // their ids now would hit channels of the new page that happen to have the same numbers.
  EXPECT_EQ(released("main"), (std::vector<std::uint32_t>{10001, 7}));
  EXPECT_EQ(listen("main", 1), ok("null"));
  // Only the new page's channel 1 is there: removing it once empties the page.
  EXPECT_EQ(remove("main", 1), ok("null"));
  // Had the old page's entry for channel 1 survived, this second removal would have found it and
  // succeeded.
  EXPECT_EQ(remove("main", 1), err("no listener 1 for event back-button"));
  // The new page has not registered channel 2, but the old page had, so this looks for a leftover
  // directly.
  EXPECT_EQ(remove("main", 2), err("no listener 2 for event back-button"));
  // Fills the new page from 1 to the bound. A single entry kept from the old page would make the
  // last of these calls fail.
  for (std::uint32_t i = 1; i <= kMaxPageListenersPerWindow; ++i) ASSERT_EQ(listen("main", i), ok("null")) << i;
  EXPECT_EQ(listen("main", kMaxPageListenersPerWindow + 1), full);
  // Another window's listeners stay.
  EXPECT_EQ(remove("vault", 3), ok("null"));
  // 10001 and 7 come from the first page. On the second page, 1 was released when its listener was
  // removed and 10001 when it was refused at the bound. The two removals that found no listener
  // add nothing, and the vault's removal belongs to another window.
  const std::vector<std::uint32_t> by_then{10001, 7, 1, 10001};
  EXPECT_EQ(released("main"), by_then);

  // A navigation ends them the same way.
  ASSERT_TRUE(f.h.navigate("main", "quarn://localhost/mail/other"));
  // Before the navigation this very channel was refused because the page was full. On the new page
  // it is the first listener, so it is accepted.
  EXPECT_EQ(listen("main", kMaxPageListenersPerWindow + 1), ok("null"));
  // Accepting a listener releases nothing, and the 10000 that ended with the old page are not
  // reported to the new one, so the list stays as it was.
  EXPECT_EQ(released("main"), by_then);
}

TEST(PathCommands, BaseFoldersOnXdgAndPathTexts) {
  Fixture f;
  const std::string id = f.h.app().info().identifier;
  // Set after the app was built, and the answers follow it all the same: when no folders were
  // handed to the builder, the environment is read when the command is called.
  ScopedEnv home("HOME", "/home/ann");
  ScopedEnv data("XDG_DATA_HOME", "/xdg/data");
  // A relative path in this variable does not count, so the config folder falls back to
  // /home/ann/.config.
  ScopedEnv config("XDG_CONFIG_HOME", "relative/is/ignored");
  // Unset, so that a value on the machine that runs the tests cannot leak into the expected
  // ~/.cache.
  ScopedEnv cache("XDG_CACHE_HOME", std::nullopt);
  // The runtime folder has no default under home. Without the variable, directory 22 is an error
  // that names what is missing.
  ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  // The user's folders come from the desktop's naming, never from variables of these names.
  ScopedEnv music("XDG_MUSIC_DIR", "/env/music");
  // The decoy that shows: no videos folder is named to the backend, so the answer must be
  // /home/ann/Videos. /env/videos would mean that this variable had been read.
  ScopedEnv videos("XDG_VIDEOS_DIR", "/env/videos");
  // Music and pictures are named to the backend and come back as given. Videos, desktop, downloads
  // and documents are left out and take their default names under home.
  f.h.backend().set_user_folder(UserFolder::kMusic, "/srv/music");
  f.h.backend().set_user_folder(UserFolder::kPictures, "/srv/photos");
  // This folder does not follow XDG_DATA_HOME. Directory 17 does, and gives
  // /xdg/data/<identifier>/logs in the same table.
  const std::string app_data = "/home/ann/Library/Application Support/com.quarnhaven.app";
  auto dir = [](int d) { return Json{{"directory", d}}; };
  // A directory of -1 fails while the arguments are read, 99 only when it is looked up. join
  // passes over the empty part and treats "/d" as one more part, giving a/c/d. resolve starts
  // afresh at an absolute part: "x" is dropped at "/a", then b and ../c/ give /a/c. normalize
  // keeps a closing slash, resolve does not. The root has neither a parent folder nor a base name,
  // and both are errors instead of empty answers.
  f.run({
      // AppData and AppLocalData are the shell's own data folder.
      {"main", "plugin:path|resolve_directory", dir(14), ok("\"" + app_data + "\"")},
      {"main", "plugin:path|resolve_directory", dir(15), ok("\"" + app_data + "\"")},
      {"main", "plugin:path|resolve_directory", {{"directory", 14}, {"path", "a/../b"}}, ok("\"" + app_data + "/b\"")},
      {"main", "plugin:path|resolve_directory", dir(1), ok("\"/srv/music\"")},
      {"main", "plugin:path|resolve_directory", dir(8), ok("\"/srv/photos\"")},
      // A folder the desktop leaves unnamed takes its default name under home.
      {"main", "plugin:path|resolve_directory", dir(10), ok("\"/home/ann/Videos\"")},
      {"main", "plugin:path|resolve_directory", dir(18), ok("\"/home/ann/Desktop\"")},
      {"main", "plugin:path|resolve_directory", dir(17), ok("\"/xdg/data/" + id + "/logs\"")},
      {"main", "plugin:path|resolve_directory", dir(13), ok("\"/home/ann/.config/" + id + "\"")},
      {"main", "plugin:path|resolve_directory", dir(16), ok("\"/home/ann/.cache/" + id + "\"")},
      {"main", "plugin:path|resolve_directory", dir(2), ok("\"/home/ann/.cache\"")},
      {"main", "plugin:path|resolve_directory", dir(21), ok("\"/home/ann\"")},
      {"main", "plugin:path|resolve_directory", dir(7), ok("\"/home/ann/Downloads\"")},
      {"main", "plugin:path|resolve_directory", dir(6), ok("\"/home/ann/Documents\"")},
      {"main", "plugin:path|resolve_directory", dir(22), err("unknown path: XDG_RUNTIME_DIR is not set")},
      {"main", "plugin:path|resolve_directory", dir(99), err("unknown base directory 99")},
      {"main", "plugin:path|resolve_directory", dir(-1),
       err("invalid args `directory` for command `plugin:path|resolve_directory`: invalid value: integer `-1`, "
           "expected u32")},
      {"main", "plugin:path|join", {{"paths", {"a", "b/../c", "", "/d"}}}, ok("\"a/c/d\"")},
      {"main", "plugin:path|join", {{"paths", Json::array()}}, ok("\".\"")},
      {"main", "plugin:path|resolve", {{"paths", {"x", "/a", "b", "../c/"}}}, ok("\"/a/c\"")},
      {"main", "plugin:path|normalize", {{"path", "/a/./b/../c/"}}, ok("\"/a/c/\"")},
      {"main", "plugin:path|normalize", {{"path", ""}}, ok("\".\"")},
      {"main", "plugin:path|dirname", {{"path", "/a/b/"}}, ok("\"/a\"")},
      {"main", "plugin:path|dirname", {{"path", "/"}}, err("the path / has no parent folder")},
      {"main", "plugin:path|extname", {{"path", "x.tar.gz"}}, ok("\"gz\"")},
      {"main", "plugin:path|extname", {{"path", "README"}}, err("the path README has no extension")},
      {"main", "plugin:path|basename", {{"path", "/a/b.txt"}}, ok("\"b.txt\"")},
      {"main", "plugin:path|basename", {{"path", "/a/b.txt"}, {"ext", ".txt"}}, ok("\"b\"")},
      {"main", "plugin:path|basename", {{"path", "/"}}, err("the path / has no base name")},
      {"main", "plugin:path|is_absolute", {{"path", "/x"}}, ok("true")},
      {"main", "plugin:path|is_absolute", {{"path", "x"}}, ok("false")},
      {"main", "plugin:path|is_absolute", Json::object(),
       err("invalid args `path` for command `plugin:path|is_absolute`: command plugin:path|is_absolute missing "
           "required key path")},
  });
}

TEST(PathCommands, AnExplicitXdgFolderNeedsNoHome) {
  Fixture f;
  ScopedEnv home("HOME", "");
  ScopedEnv data("XDG_DATA_HOME", "/xdg/data");
  // Directory 4 is the plain data folder, so the variable's value is the whole answer, with no
  // identifier added.
  EXPECT_EQ(f.h.call("main", "plugin:path|resolve_directory", {{"directory", 4}}), ok("\"/xdg/data\""));
  // The same directory 6 gave /home/ann/Documents in the test above, where the desktop had not
  // named it. A named folder replaces the default completely.
  f.h.backend().set_user_folder(UserFolder::kDocuments, "/srv/docs");
  EXPECT_EQ(f.h.call("main", "plugin:path|resolve_directory", {{"directory", 6}}), ok("\"/srv/docs\""));
}

// Folders handed down to the builder win over the environment; without a home, the folders under it
// are unknown.
TEST(PathCommands, FoldersHandedDownWinOverTheEnvironment) {
  // This is the value that must lose. A lookup that went to the environment would answer /home/ann
  // where the table expects /home/bob or an error.
  ScopedEnv home("HOME", "/home/ann");
  ScopedEnv cache("XDG_CACHE_HOME", std::nullopt);
  struct Case {
    // No value stands for an empty set of folders being handed down, which is not the same as
    // handing down nothing.
    std::optional<std::string> handed_home;
    int directory;
    InvokeResponse expected;
  };
  const std::string bob_data = "/home/bob/Library/Application Support/com.quarnhaven.app";
  // The first five rows show one handed-down home reaching the home folder itself, the app's data
  // folders, the cache and a user folder the desktop has not named. The last three ask for folders
  // that depend on a home and get the same error.
  const Case cases[] = {
      {"/home/bob", 21, ok("\"/home/bob\"")},
      {"/home/bob", 14, ok("\"" + bob_data + "\"")},
      {"/home/bob", 15, ok("\"" + bob_data + "\"")},
      {"/home/bob", 2, ok("\"/home/bob/.cache\"")},
      {"/home/bob", 10, ok("\"/home/bob/Videos\"")},
      {std::nullopt, 21, err("unknown path: no home folder")},
      {std::nullopt, 14, err("unknown path: no home folder")},
      {std::nullopt, 2, err("unknown path: no home folder")},
  };
  for (const Case& c : cases) {
    // Built by hand, because Fixture creates its app without handing any folders to the builder.
    Builder b;
    b.access_check(allow_all_for_tests());
    // An empty Paths is still a decision: HOME is set to /home/ann, yet the answer is "no home
    // folder". Without this call the environment would be used, as in the tests above.
    b.paths(c.handed_home ? Paths::under_home(*c.handed_home) : Paths{});
    auto h = Headless::create(b);
    ASSERT_THAT(h, IsOk());
    ASSERT_THAT(h->app().window_builder("main", "mail/").build(), IsOk());
    EXPECT_EQ(h->call("main", "plugin:path|resolve_directory", {{"directory", c.directory}}), c.expected)
        << c.handed_home.value_or("(no home)") << " " << c.directory;
  }
}

// Packs raw pixels into a PNG and returns it as a JSON list of byte values, the form
// plugin:image|from_bytes takes. The pixel data needs 4 bytes for each pixel, so width * height *
// 4 in all: 8 bytes for the 2 by 1 image used below.
Json png_bytes(std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& rgba) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With a null buffer libpng writes nothing and reports in size how much room the file needs. The
  // row stride of 0 means rows lie one after another without padding.
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr));
  std::vector<std::uint8_t> out(size);
  // The second call writes into a buffer of that size and sets size to the number of bytes it
  // really used.
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr));
  // Cuts the buffer to what was written, so no stray bytes follow the end of the file.
  out.resize(size);
  return Json(out);
}

TEST(ImageCommands, ImagesAreResourcesOfTheirPage) {
  Fixture f;
  // Two pixels of four bytes each. The second is half transparent, so a PNG round trip that lost
  // or multiplied in the alpha would change the numbers.
  std::vector<std::uint8_t> pixels = {255, 0, 0, 255, 0, 255, 0, 128};
  // Ids are expected as 1 and 2, so a case that makes an image must not be put before these. The
  // refusals are told apart one by one: 3 bytes are too few for one pixel, 4 bytes with a 256 have
  // the right length but a bad value, and a side of 100000 is refused for its size though the
  // empty data would not fit either. A page that asks for another page's image hears the same text
  // as for an id that does not exist.
  f.run({
      {"main", "plugin:image|new", {{"rgba", pixels}, {"width", 2}, {"height", 1}}, ok("1")},
      {"main", "plugin:image|size", {{"rid", 1}}, ok("{\"height\":1,\"width\":2}")},
      {"main", "plugin:image|rgba", {{"rid", 1}}, ok("[255,0,0,255,0,255,0,128]")},
      {"main", "plugin:image|from_bytes", {{"bytes", png_bytes(2, 1, pixels)}}, ok("2")},
      {"main", "plugin:image|rgba", {{"rid", 2}}, ok("[255,0,0,255,0,255,0,128]")},
      // Another page cannot see them.
      {"vault", "plugin:image|size", {{"rid", 1}}, err("unknown resource id 1")},
      {"vault", "plugin:resources|close", {{"rid", 1}}, err("unknown resource id 1")},
      {"main", "plugin:image|new", {{"rgba", {1, 2, 3}}, {"width", 1}, {"height", 1}},
       err("the pixel data does not match the image size")},
      {"main", "plugin:image|new", {{"rgba", {1, 2, 3, 256}}, {"width", 1}, {"height", 1}},
       err("byte value out of range: 256")},
      {"main", "plugin:image|new", {{"rgba", Json::array()}, {"width", 100000}, {"height", 100000}},
       err("an image's width and height must be whole numbers up to 8192")},
      {"main", "plugin:image|from_bytes", {{"bytes", {1, 2, 3}}}, err("the image is not a PNG file")},
      {"main", "plugin:image|from_bytes", {{"bytes", "AAAA"}}, err("expected a list of byte values")},
      {"main", "plugin:image|from_path", {{"path", "/etc/passwd"}}, err("images from a path are not allowed")},
      {"main", "plugin:image|size", {{"rid", 99}}, err("unknown resource id 99")},
      {"main", "plugin:resources|close", {{"rid", 1}}, ok("null")},
      {"main", "plugin:image|size", {{"rid", 1}}, err("unknown resource id 1")},
      {"main", "plugin:resources|close", {{"rid", 1}}, err("unknown resource id 1")},
      {"main", "plugin:resources|close", Json::object(),
       err("invalid args `rid` for command `plugin:resources|close`: command plugin:resources|close missing required "
           "key rid")},
  });
  // A window's resources go with it.
  ASSERT_THAT(f.h.app().window_by_label("main")->destroy(), IsOk());
  // The new window takes the old label, which is the case where a lookup by label alone could hand
  // it the old page's resources.
  auto again = f.h.app().window_builder("main", "mail/").build();
  ASSERT_THAT(again, IsOk());
  // Image 2 is the one to ask for: image 1 was closed inside the table, while image 2 was still
  // open when its window was destroyed.
  EXPECT_EQ(f.h.call("main", "plugin:image|size", {{"rid", 2}}), err("unknown resource id 2"));
}

TEST(MenuCommands, ContextMenuChoicesReachOnlyThePage) {
  Fixture f;
  // The kind follows from the options given: plain text makes an ordinary item, "item" makes a
  // predefined one and "checked" makes a check item, even when its value is false.
  Json items = Json::array({
      {{"id", "copy"}, {"text", "Copy"}, {"handler", {{"__channel__", 7}}}},
      {{"item", "Separator"}},
      {{"id", "wrap"}, {"text", "Wrap lines"}, {"checked", false}, {"handler", {{"__channel__", 8}}}},
  });
  // The answer is a pair of the menu's resource id and its own id.
  Json made = f.json("main", "plugin:menu|new", {{"kind", "Menu"}, {"options", {{"items", items}}}});
  ASSERT_TRUE(made.is_array() && made.size() == 2);
  std::uint32_t menu = made[0];
  // Each entry is a triple of resource id, item id and kind, in menu order. The separator was
  // given no id, so later checks read its id from this list.
  Json listed = f.json("main", "plugin:menu|items", {{"rid", menu}, {"kind", "Menu"}});
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0][1], "copy");
  EXPECT_EQ(listed[1][2], "Predefined");
  EXPECT_EQ(listed[2][2], "Check");
  std::uint32_t copy = listed[0][0];
  std::uint32_t wrap = listed[2][0];

  // The position is logical and main's factor is 1. The backend's record below must show the same
  // point.
  EXPECT_EQ(f.h.call("main", "plugin:menu|popup",
                     {{"rid", menu}, {"kind", "Menu"}, {"at", {{"Logical", {{"x", 10}, {"y", 20}}}}}}),
            ok("null"));
  // A copy of the popups as they were handed over. The ids in it are the ones a click is reported
  // with.
  auto shown = f.h.backend().window("main")->popups;
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].second, (LogicalPosition{10, 20}));
  ASSERT_EQ(shown[0].first.items.size(), 3u);
  EXPECT_EQ(shown[0].first.items[0].text, "Copy");
  EXPECT_EQ(shown[0].first.items[1].kind, MenuItem::Kind::kSeparator);
  EXPECT_EQ(shown[0].first.items[2].kind, MenuItem::Kind::kCheck);

  // The user chooses "Copy", then "Wrap lines": each item's channel hears its id; a check item flips;
  // the application's own menu handlers hear nothing of the page's items.
  f.h.click_menu_item(shown[0].first.items[0].id);
  // Clicking goes by the backend's id, while the page must hear its own: the message for this item
  // is "wrap", sent on channel 8.
  f.h.click_menu_item(shown[0].first.items[2].id);
  // The messages are delivered from the queue, so the list would be short if it were read before
  // this.
  f.h.run_pending();
  auto messages = f.h.backend().channel_messages("main");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].channel, 7u);
  EXPECT_EQ(messages[0].json, "\"copy\"");
  EXPECT_EQ(messages[1].channel, 8u);
  EXPECT_EQ(messages[1].json, "\"wrap\"");
  EXPECT_TRUE(f.app_menu_events.empty());
  // It started unchecked and was clicked once. The flip is kept in the page's item, without the
  // page having to set it.
  EXPECT_EQ(f.h.call("main", "plugin:menu|is_checked", {{"rid", wrap}, {"kind", "Check"}}), ok("true"));
  // This id belongs to no page item, so it goes to the application's handler. It also proves that
  // the handler works, which gives the empty list above its meaning.
  f.h.click_menu_item("shell-item");
  EXPECT_EQ(f.app_menu_events, std::vector<std::string>{"shell-item"});

  // The menu starts with three entries. Inserting at 9 is an error and adds nothing, the append
  // makes four, and removing position 1 takes out the separator, whose resource id follows that of
  // "copy". Removing at 10 answers null instead of an error, unlike the insert. The kind sent
  // along has to match the resource, and commands meant for another kind or another page are
  // refused.
  f.run({
      {"main", "plugin:menu|text", {{"rid", copy}, {"kind", "MenuItem"}}, ok("\"Copy\"")},
      {"main", "plugin:menu|set_text", {{"rid", copy}, {"kind", "MenuItem"}, {"text", "Copy all"}}, ok("null")},
      {"main", "plugin:menu|text", {{"rid", copy}, {"kind", "MenuItem"}}, ok("\"Copy all\"")},
      {"main", "plugin:menu|set_enabled", {{"rid", copy}, {"kind", "MenuItem"}, {"enabled", false}}, ok("null")},
      {"main", "plugin:menu|is_enabled", {{"rid", copy}, {"kind", "MenuItem"}}, ok("false")},
      {"main", "plugin:menu|set_checked", {{"rid", copy}, {"kind", "MenuItem"}, {"checked", true}},
       err("resource " + std::to_string(copy) + " is not a check item")},
      {"main", "plugin:menu|text", {{"rid", copy}, {"kind", "Check"}},
       err("resource " + std::to_string(copy) + " is not a Check")},
      {"main", "plugin:menu|get", {{"rid", menu}, {"kind", "Menu"}, {"id", "wrap"}},
       ok("[" + std::to_string(wrap) + ",\"wrap\",\"Check\"]")},
      {"main", "plugin:menu|get", {{"rid", menu}, {"kind", "Menu"}, {"id", "none"}}, ok("null")},
      {"main", "plugin:menu|insert", {{"rid", menu}, {"kind", "Menu"}, {"items", {{{"text", "Late"}}}}, {"position", 9}},
       err("position 9 is past the menu's end")},
      {"main", "plugin:menu|append", {{"rid", menu}, {"kind", "Menu"}, {"items", {{{"id", "last"}, {"text", "Last"}}}}},
       ok("null")},
      {"main", "plugin:menu|remove_at", {{"rid", menu}, {"kind", "Menu"}, {"position", 1}},
       ok("[" + std::to_string(copy + 1) + ",\"" + listed[1][1].get<std::string>() + "\",\"Predefined\"]")},
      {"main", "plugin:menu|remove_at", {{"rid", menu}, {"kind", "Menu"}, {"position", 10}}, ok("null")},
      {"main", "plugin:menu|new", {{"kind", "Predefined"}, {"options", {{"item", "Copy"}}}},
       err(kUnsupported + "predefined menu item \"Copy\"")},
      {"main", "plugin:menu|new", {{"kind", "Gadget"}}, err("unknown menu item kind `Gadget`")},
      {"main", "plugin:menu|create_default", Json::object(), err(kUnsupported + "plugin:menu|create_default")},
      {"main", "plugin:menu|set_as_help_menu_for_nsapp", {{"rid", menu}},
       err(kUnsupported + "plugin:menu|set_as_help_menu_for_nsapp")},
      {"vault", "plugin:menu|popup", {{"rid", menu}, {"kind", "Menu"}}, err("unknown resource id " + std::to_string(menu))},
      {"main", "plugin:menu|popup", {{"rid", menu}, {"kind", "Menu"}, {"window", "gone"}}, err("window gone not found")},
  });
  // Three at the start, one appended, one removed. The refused insert has left nothing.
  EXPECT_EQ(f.json("main", "plugin:menu|items", {{"rid", menu}, {"kind", "Menu"}}).size(), 3u);
}

// A disabled item never acts, whatever reports the choice: its channel hears nothing and a check
// item keeps its state, until the page enables it again.
TEST(MenuCommands, ADisabledItemNeverActs) {
  Fixture f;
  // The two items are disabled in different ways, "send" by its options and "wrap" by a command
  // after the menu is on show, so both paths are covered.
  Json items = Json::array({
      {{"id", "send"}, {"text", "Send"}, {"enabled", false}, {"handler", {{"__channel__", 7}}}},
      {{"id", "wrap"}, {"text", "Wrap"}, {"checked", false}, {"handler", {{"__channel__", 8}}}},
  });
  Json menu = f.json("main", "plugin:menu|new", {{"kind", "Menu"}, {"options", {{"items", items}}}});
  ASSERT_EQ(f.h.call("main", "plugin:menu|set_as_window_menu", {{"rid", menu[0]}}), ok("null"));
  Json listed = f.json("main", "plugin:menu|items", {{"rid", menu[0]}});
  const std::uint32_t send = listed[0][0];
  const std::uint32_t wrap = listed[1][0];
  ASSERT_EQ(f.h.call("main", "plugin:menu|set_enabled", {{"rid", wrap}, {"enabled", false}}), ok("null"));
  // The ids the backend was given to report.
  std::vector<std::string> ids;
  {
    // The record is a copy. It is held in a named variable because the loop below walks the items
    // inside it.
    const auto window = f.h.backend().window("main");
    ASSERT_TRUE(window && window->menu);
    for (const auto& item : window->menu->items) ids.push_back(item.id);
  }
  ASSERT_EQ(ids.size(), 2u);

  // The clicks are reported although both items are disabled, as a backend might do. Dropping them
  // is the framework's part and must not be left to the menu's drawing.
  for (const auto& id : ids) f.h.click_menu_item(id);
  f.h.run_pending();
  EXPECT_TRUE(f.h.backend().channel_messages("main").empty());
  // A click that only lost its message but still flipped the box would be caught here.
  EXPECT_EQ(f.h.call("main", "plugin:menu|is_checked", {{"rid", wrap}}), ok("false"));
  EXPECT_TRUE(f.app_menu_events.empty()) << "a page's item is never the application's";

  for (std::uint32_t rid : {send, wrap}) {
    ASSERT_EQ(f.h.call("main", "plugin:menu|set_enabled", {{"rid", rid}, {"enabled", true}}), ok("null"));
  }
  for (const auto& id : ids) f.h.click_menu_item(id);
  f.h.run_pending();
  auto messages = f.h.backend().channel_messages("main");
  // Exactly two: the earlier clicks were dropped for good and not held back until the items were
  // enabled.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].json, "\"send\"");
  EXPECT_EQ(messages[1].json, "\"wrap\"");
  // One counted click from an unchecked start. If the earlier one had flipped it as well, the two
  // would cancel out and this would be false.
  EXPECT_EQ(f.h.call("main", "plugin:menu|is_checked", {{"rid", wrap}}), ok("true"));
}

TEST(MenuCommands, WindowMenuFollowsChangesToItsItems) {
  Fixture f;
  Json made = f.json("main", "plugin:menu|new",
                     {{"kind", "Menu"}, {"options", {{"items", {{{"id", "zoom"}, {"text", "Zoom"}}}}}}});
  std::uint32_t menu = made[0];
  // Null because there was no menu before. When a menu is replaced, further down, the answer names
  // the old one.
  EXPECT_EQ(f.h.call("main", "plugin:menu|set_as_window_menu", {{"rid", menu}}), ok("null"));
  ASSERT_TRUE(f.h.backend().window("main")->menu.has_value());
  std::uint32_t zoom = f.json("main", "plugin:menu|items", {{"rid", menu}, {"kind", "Menu"}})[0][0];
  EXPECT_EQ(f.h.call("main", "plugin:menu|set_text", {{"rid", zoom}, {"text", "Zoom in"}}), ok("null"));
  // The page changed its item and did not set the menu again, so the change has to be pushed to
  // the backend's copy by the framework.
  EXPECT_EQ(f.h.backend().window("main")->menu->items.at(0).text, "Zoom in");
  // Setting another answers the one it replaced.
  Json other = f.json("main", "plugin:menu|new", {{"kind", "Menu"}});
  // The pair holds the resource id and the id of the replaced menu, the same two values that its
  // creation answered, so the page can find and reuse it.
  EXPECT_EQ(f.h.call("main", "plugin:menu|set_as_window_menu", {{"rid", other[0]}}),
            ok("[" + std::to_string(menu) + ",\"" + made[1].get<std::string>() + "\"]"));
  // The new menu has no entries, which shows that the window's menu was replaced and not added to.
  EXPECT_TRUE(f.h.backend().window("main")->menu->items.empty());
}

// A change is pushed to the menus on show that hold it, and to no other: a page's menu that is not
// shown, or is shown elsewhere, costs the others nothing.
TEST(MenuCommands, AChangeReachesOnlyTheMenusOnShowThatHoldIt) {
  Fixture f;
  // Makes a menu with a "File" submenu that holds "Open", puts it on the page's own window and
  // returns its resource id.
  auto shown_menu = [&](const std::string& label) {
    Json made = f.json(label, "plugin:menu|new",
                       {{"kind", "Menu"}, {"options", {{"items", {{{"text", "File"}, {"items", {{{"text", "Open"}}}}}}}}}});
    EXPECT_EQ(f.h.call(label, "plugin:menu|set_as_window_menu", {{"rid", made[0]}}), ok("null"));
    return made[0].get<std::uint32_t>();
  };
  const std::uint32_t main_menu = shown_menu("main");
  // Its id is not needed. The vault's menu is there to show that changes in main do not touch it.
  shown_menu("vault");
  Json hidden = f.json("main", "plugin:menu|new", {{"kind", "Menu"}, {"options", {{"items", {{{"text", "Hidden"}}}}}}});
  // Item ids are not part of the answer to a new menu, so they are looked up by listing it, one
  // level at a time: menu, then "File", then "Open".
  const std::uint32_t hidden_item = f.json("main", "plugin:menu|items", {{"rid", hidden[0]}})[0][0];
  const std::uint32_t main_file = f.json("main", "plugin:menu|items", {{"rid", main_menu}})[0][0];
  const std::uint32_t main_open = f.json("main", "plugin:menu|items", {{"rid", main_file}})[0][0];

  // Counts how often a window's menu was sent to the backend. Setting the menu already left an
  // entry, so the rows below compare the count before and after a change, not the total.
  auto pushes = [&](const std::string& label) {
    auto ops = f.h.backend().operations();
    return std::count(ops.begin(), ops.end(), "set_window_menu:" + label);
  };
  struct Change {
    const char* what;
    std::string command;
    Json args;
    // The number of extra pushes the one change may cause. 1 also rules out a second push for the
    // same change, and 0 rules out a needless one.
    std::ptrdiff_t main_pushes;
    std::ptrdiff_t vault_pushes;
  };
  // The order matters for the final checks: the row that changes the text and the one that
  // disables act on "Open", and the append then adds "Close" after it.
  const Change changes[] = {
      {"text of a menu not on show", "plugin:menu|set_text", {{"rid", hidden_item}, {"text", "Still hidden"}}, 0, 0},
      {"append to a menu not on show", "plugin:menu|append", {{"rid", hidden[0]}, {"items", {{{"text", "More"}}}}}, 0, 0},
      {"text deep in main's menu", "plugin:menu|set_text", {{"rid", main_open}, {"text", "Open…"}}, 1, 0},
      {"enabled deep in main's menu", "plugin:menu|set_enabled", {{"rid", main_open}, {"enabled", false}}, 1, 0},
      {"append to main's submenu", "plugin:menu|append", {{"rid", main_file}, {"items", {{{"text", "Close"}}}}}, 1, 0},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    const auto main_before = pushes("main");
    const auto vault_before = pushes("vault");
    EXPECT_EQ(f.h.call("main", c.command, c.args), ok("null"));
    EXPECT_EQ(pushes("main") - main_before, c.main_pushes);
    EXPECT_EQ(pushes("vault") - vault_before, c.vault_pushes);
  }
  // window() hands back a copy: keep it while its items are read.
  const auto main_window = f.h.backend().window("main");
  ASSERT_TRUE(main_window && main_window->menu);
  const MenuItem& file = main_window->menu->items.at(0);
  // "Open" and the appended "Close". The vault's "File" is checked below to have kept its single
  // entry, though both menus were built from the same options.
  ASSERT_EQ(file.children.size(), 2u);
  EXPECT_EQ(file.children[0].text, "Open…");
  EXPECT_FALSE(file.children[0].enabled);
  EXPECT_EQ(file.children[1].text, "Close");
  EXPECT_EQ(f.h.backend().window("vault")->menu->items.at(0).children.size(), 1u);
}

// Turns the [rid, id] pair of a new menu into the [rid, kind] pair by which menu options refer to
// something that already exists.
Json ref(const Json& made, const char* kind) { return Json::array({made[0], kind}); }

TEST(MenuCommands, AMenuNeverHoldsItselfAtAnyDepth) {
  Fixture f;
  // The id doubles as the text, so the backend's items can be recognized by text at the end.
  auto make = [&](const char* kind, const char* id) {
    return f.json("main", "plugin:menu|new", {{"kind", kind}, {"options", {{"id", id}, {"text", id}}}});
  };
  Json a = make("Menu", "a");
  Json b = make("Submenu", "b");
  Json c = make("Submenu", "c");
  Json s1 = make("Submenu", "s1");
  Json s2 = make("Submenu", "s2");
  // Builds the arguments of an append. The insert case below takes the same object and adds a
  // position.
  auto into = [](const Json& menu, const char* kind, Json items) {
    return Json{{"rid", menu[0]}, {"kind", kind}, {"items", std::move(items)}};
  };
  const InvokeResponse itself = err("a menu cannot hold itself");
  // Once s1 holds s2, putting s1 into s2 would close a loop, and the two searches after it would
  // not come to an end if any of that had been kept. In a > b > c, the check has to look through
  // the whole tree, since c may take neither its parent b nor the top menu a. A refused call keeps
  // none of its items, so c is still empty after "fine" came along with b. Adding c directly to a,
  // while b holds it too, is allowed.
  f.run({
      // Two submenus appended into each other.
      {"main", "plugin:menu|append", into(s1, "Submenu", {ref(s2, "Submenu")}), ok("null")},
      {"main", "plugin:menu|append", into(s2, "Submenu", {ref(s1, "Submenu")}), itself},
      {"main", "plugin:menu|get", {{"rid", s1[0]}, {"id", "nothing"}}, ok("null")},
      {"main", "plugin:menu|get", {{"rid", s2[0]}, {"id", "nothing"}}, ok("null")},
      // a > b > c, then every way of putting a menu back inside its own tree.
      {"main", "plugin:menu|append", into(a, "Menu", {ref(b, "Submenu")}), ok("null")},
      {"main", "plugin:menu|append", into(b, "Submenu", {ref(c, "Submenu")}), ok("null")},
      {"main", "plugin:menu|append", into(c, "Submenu", {ref(a, "Menu")}), itself},
      {"main", "plugin:menu|append", into(c, "Submenu", {ref(b, "Submenu")}), itself},
      {"main", "plugin:menu|append", into(b, "Submenu", {ref(a, "Menu")}), itself},
      {"main", "plugin:menu|append", into(a, "Menu", {ref(a, "Menu")}), itself},
      {"main", "plugin:menu|prepend", into(c, "Submenu", {ref(a, "Menu")}), itself},
      {"main", "plugin:menu|insert", [&] { Json j = into(c, "Submenu", {ref(a, "Menu")}); j["position"] = 0; return j; }(),
       itself},
      // A new submenu that wraps `a`, given by its options.
      {"main", "plugin:menu|append", into(c, "Submenu", {{{"items", {ref(a, "Menu")}}}}), itself},
      // One good item beside a bad one: nothing of the call is kept.
      {"main", "plugin:menu|append", into(c, "Submenu", {{{"text", "fine"}}, ref(b, "Submenu")}), itself},
      {"main", "plugin:menu|items", {{"rid", c[0]}}, ok("[]")},
      // The same item in two places is no cycle.
      {"main", "plugin:menu|append", into(a, "Menu", {ref(c, "Submenu")}), ok("null")},
      {"main", "plugin:menu|get", {{"rid", a[0]}, {"id", "c"}}, ok("[" + c[0].dump() + ",\"c\",\"Submenu\"]")},
      {"main", "plugin:menu|popup", {{"rid", a[0]}}, ok("null")},
  });
  auto shown = f.h.backend().window("main")->popups;
  ASSERT_EQ(shown.size(), 1u);
  // b and then c. The menu c appears twice in what is drawn, once here and once inside b, and
  // comes out empty in both places because the refused appends left nothing.
  ASSERT_EQ(shown[0].first.items.size(), 2u);
  EXPECT_EQ(shown[0].first.items[0].text, "b");
  ASSERT_EQ(shown[0].first.items[0].children.size(), 1u);
  EXPECT_EQ(shown[0].first.items[0].children[0].text, "c");
  EXPECT_TRUE(shown[0].first.items[0].children[0].children.empty());
}

TEST(MenuCommands, EveryWalkOfAPageMenuIsBounded) {
  Fixture f;
  // Built from the constant, so the bound can be changed without touching the expected text.
  const InvokeResponse too_deep = err("a menu may be nested at most " + std::to_string(kMaxMenuDepth) + " levels deep");
  auto submenu = [&] { return f.json("main", "plugin:menu|new", {{"kind", "Submenu"}}); };
  auto append = [&](const Json& menu, Json items) {
    return f.h.call("main", "plugin:menu|append", {{"rid", menu[0]}, {"items", std::move(items)}});
  };

  // A menu on show: the append that would nest it one level too deep is refused, the rest stays.
  Json shown = f.json("main", "plugin:menu|new", {{"kind", "Menu"}});
  // Being on show matters: from here on a change to this menu is walked and sent to the backend,
  // so an append that goes too deep is refused at once.
  ASSERT_EQ(f.h.call("main", "plugin:menu|set_as_window_menu", {{"rid", shown[0]}}), ok("null"));
  Json last = shown;
  // Each round hangs a new submenu into the last one. The submenu of round n lies at level n, and
  // the last round reaches the bound exactly, which must still be accepted.
  for (std::size_t depth = 1; depth <= kMaxMenuDepth; ++depth) {
    Json next = submenu();
    ASSERT_EQ(append(last, {ref(next, "Submenu")}), ok("null")) << depth;
    last = next;
  }
  EXPECT_EQ(append(last, {ref(submenu(), "Submenu")}), too_deep);
  // A plain item takes up a level as much as a submenu does, so it is refused one past the bound
  // too.
  EXPECT_EQ(append(last, {{{"text", "leaf"}}}), too_deep);
  // The deepest submenu is still empty, so neither refused append left an item behind.
  EXPECT_EQ(f.h.call("main", "plugin:menu|items", {{"rid", last[0]}}), ok("[]"));
  auto record = f.h.backend().window("main");
  ASSERT_TRUE(record.has_value() && record->menu.has_value());
  std::size_t levels = 0;
  // Follows the first child down and counts the lists that hold something. The pointer goes into
  // `record`, which has to live as long as the loop.
  for (const auto* items = &record->menu->items; !items->empty(); items = &items->at(0).children) ++levels;
  EXPECT_EQ(levels, kMaxMenuDepth);

  // A tree grown too deep while off show is refused wherever it would be walked.
  Json deep = f.json("main", "plugin:menu|new", {{"kind", "Menu"}});
  last = deep;
  // Goes four levels past the bound. Off show, these appends are all accepted, so the commands
  // that walk the tree have to do the refusing.
  for (std::size_t depth = 1; depth <= kMaxMenuDepth + 4; ++depth) {
    Json next = submenu();
    ASSERT_EQ(append(last, {ref(next, "Submenu")}), ok("null")) << depth;
    last = next;
  }
  // Searching, popping up, setting as a window's or the app's menu and hanging on a tray all walk
  // the tree, and all give the same error. No tray and no popup may remain, which is checked
  // below.
  f.run({
      {"main", "plugin:menu|get", {{"rid", deep[0]}, {"id", "nothing"}}, too_deep},
      {"main", "plugin:menu|popup", {{"rid", deep[0]}}, too_deep},
      {"main", "plugin:menu|set_as_window_menu", {{"rid", deep[0]}}, too_deep},
      {"main", "plugin:menu|set_as_app_menu", {{"rid", deep[0]}}, too_deep},
      {"main", "plugin:tray|new", {{"options", {{"id", "deep"}, {"menu", ref(deep, "Menu")}}}}, too_deep},
      // Nested options are bounded the same way.
      {"main", "plugin:menu|new",
       {{"kind", "Menu"}, {"options", [] {
          Json options = {{"text", "leaf"}};
          // The loop wraps the leaf kMaxMenuDepth + 2 times. The outermost wrap is the menu
          // itself, which puts the leaf at level kMaxMenuDepth + 2, two past the bound.
          for (std::size_t i = 0; i <= kMaxMenuDepth + 1; ++i) options = Json{{"items", Json::array({options})}};
          return options;
        }()}},
       too_deep},
  });
  EXPECT_TRUE(f.h.backend().window("main")->popups.empty());
  EXPECT_FALSE(f.h.backend().tray("deep").has_value());

  // One item shared by every level: each level doubles the entries a walk passes, so the tree is
  // refused once a walk would pass more than the bound, long before its depth matters.
  Json leaf = f.json("main", "plugin:menu|new", {{"kind", "MenuItem"}, {"options", {{"text", "x"}}}});
  Json below = leaf;
  const char* kind = "MenuItem";
  // The entries a walk of `below` would pass, not counting `below` itself. For the leaf that is
  // none.
  std::size_t entries = 0;
  for (int level = 1; level <= 20; ++level) {
    Json level_menu = submenu();
    auto answer = append(level_menu, {ref(below, kind), ref(below, kind)});
    // Two references, each counting itself and all it holds: 2, then 2 * (1 + 2) = 6, then 14,
    // then 30. There are few real items, but the walk doubles with each level.
    entries = 2 * (1 + entries);
    if (entries > kMaxMenuEntries) {
      EXPECT_EQ(answer, err("a menu may hold at most " + std::to_string(kMaxMenuEntries) + " items")) << level;
      // The first refusal ends the test. The level that was refused is not used for a next one.
      break;
    }
    ASSERT_EQ(answer, ok("null")) << level;
    below = level_menu;
    kind = "Submenu";
  }
  // Makes sure the bound was reached within the 20 levels. They can get to 2097150 entries, so
  // with a bound of that or more the loop would end without having tried a refusal.
  EXPECT_GT(entries, kMaxMenuEntries);
}

TEST(MenuCommands, TheApplicationsOwnMenusAreBoundedToo) {
  Fixture f;
  // Makes a menu whose leaf lies at the given level. The leaf is level 1 by itself, so it is
  // wrapped depth - 1 times.
  auto nested = [](std::size_t depth) {
    MenuItem item = MenuItem::item("leaf", "Leaf");
    for (std::size_t i = 1; i < depth; ++i) item = MenuItem::submenu("level", {item});
    return Menu{{item}};
  };
  TrayConfig fits;
  fits.id = "fits";
  // Right at the bound, which must pass. The next tray goes one level further and must not.
  fits.menu = nested(kMaxMenuDepth);
  EXPECT_THAT(f.h.app().create_tray(fits), IsOk());
  TrayConfig deep;
  deep.id = "deep";
  deep.menu = nested(kMaxMenuDepth + 1);
  auto refused = f.h.app().create_tray(deep);
  ASSERT_THAT(refused, ::testing::Not(IsOk()));
  EXPECT_EQ(refused.error(), "a menu may be nested at most " + std::to_string(kMaxMenuDepth) + " levels deep");
  // The refusal comes before the tray is made, so the backend has no half-made tray of that id.
  EXPECT_FALSE(f.h.backend().tray("deep").has_value());
  auto tray = f.h.app().tray_by_id("fits");
  ASSERT_TRUE(tray.has_value());
  // Changing the menu later is held to the same depth as creating the tray, otherwise an accepted
  // tray would be a way round the bound.
  EXPECT_THAT(tray->set_menu(nested(kMaxMenuDepth + 1)), ::testing::Not(IsOk()));
  // A single item is measured with itself as level 1, so the same two depths fall on the same
  // sides of the bound as for a whole menu.
  EXPECT_THAT(f.h.app().create_menu_item(nested(kMaxMenuDepth + 1).items[0]), ::testing::Not(IsOk()));
  EXPECT_THAT(f.h.app().create_menu_item(nested(kMaxMenuDepth).items[0]), IsOk());
}

TEST(TrayCommands, PageTraysWithTheirMenus) {
  Fixture f;
  Json menu = f.json("main", "plugin:menu|new", {{"kind", "Menu"}, {"options", {{"items", {{{"id", "open"}, {"text", "Open"}}}}}}});
  // The menu is passed as a [rid, kind] pair. The framework has to turn it into real entries for
  // the backend, which the record below shows.
  Json made = f.json("main", "plugin:tray|new",
                     {{"options", {{"id", "page-tray"}, {"tooltip", "Hello"}, {"menu", {menu[0], "Menu"}}}},
                      {"handler", {{"__channel__", 3}}}});
  // The answer pairs the new resource id with the id the page chose. The expected value takes its
  // first element from the answer, so what is checked is the pair's shape and the id.
  ASSERT_EQ(made, (Json::array({made[0], "page-tray"})));
  std::uint32_t tray = made[0];
  // A copy taken at this moment. Later changes to the tray do not show in it, which is why it is
  // fetched again after the table.
  auto record = f.h.backend().tray("page-tray");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->tooltip, "Hello");
  ASSERT_EQ(record->menu.items.size(), 1u);
  EXPECT_EQ(record->menu.items[0].text, "Open");

  // Looking up a tray of another page answers null, while using its resource id is an error. A
  // second tray with the same id is refused as long as the first exists. Removing it by id also
  // ends its resource id, so the last set_title fails, and that is why the removal stands after
  // the cases that need the tray.
  f.run({
      {"main", "plugin:tray|set_title", {{"rid", tray}, {"title", "3 new"}}, ok("null")},
      {"main", "plugin:tray|set_visible", {{"rid", tray}, {"visible", false}}, ok("null")},
      {"main", "plugin:tray|set_show_menu_on_left_click", {{"rid", tray}, {"onLeft", false}}, ok("null")},
      {"main", "plugin:tray|set_icon", {{"rid", tray}, {"icon", "/etc/icon.png"}}, err("images from a path are not allowed")},
      {"main", "plugin:tray|set_icon", {{"rid", tray}, {"icon", {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}}}},
       ok("null")},
      {"main", "plugin:tray|set_temp_dir_path", {{"rid", tray}, {"path", "/tmp/x"}},
       err(kUnsupported + "plugin:tray|set_temp_dir_path")},
      {"main", "plugin:tray|get_by_id", {{"id", "page-tray"}}, ok("[" + std::to_string(tray) + ",\"page-tray\"]")},
      {"vault", "plugin:tray|get_by_id", {{"id", "page-tray"}}, ok("null")},
      {"vault", "plugin:tray|set_title", {{"rid", tray}, {"title", "x"}}, err("unknown resource id " + std::to_string(tray))},
      {"main", "plugin:tray|new", {{"options", {{"id", "page-tray"}}}}, err("a tray with id `page-tray` already exists")},
      {"main", "plugin:tray|remove_by_id", {{"id", "page-tray"}}, ok("null")},
      {"main", "plugin:tray|remove_by_id", {{"id", "page-tray"}}, err("tray page-tray not found")},
      {"main", "plugin:tray|set_title", {{"rid", tray}, {"title", "x"}}, err("unknown resource id " + std::to_string(tray))},
  });
  record = f.h.backend().tray("page-tray");
  EXPECT_FALSE(record.has_value());
  for (const char* entry : {"tray_set_title:page-tray", "tray_set_visible:page-tray", "tray_set_icon:page-tray",
                            "tray_set_show_menu_on_left_click:page-tray", "remove_tray:page-tray"}) {
    // The refused icon path does not count here: the set_icon entry comes from the pixel icon that
    // was accepted.
    EXPECT_TRUE(f.logged(entry)) << entry;
  }
  // The application's own tray is out of a page's reach.
  TrayConfig own;
  // Made by the application and not by a page. The page gets the same "not found" as for a tray
  // that does not exist.
  own.id = "main-tray";
  ASSERT_THAT(f.h.app().create_tray(own), IsOk());
  EXPECT_EQ(f.h.call("main", "plugin:tray|remove_by_id", {{"id", "main-tray"}}), err("tray main-tray not found"));
}

// The window operations the families use check the window before the backend hears of it.
TEST(WindowOperations, AGoneWindowNeverReachesTheBackend) {
  Fixture f;
  // A handle to the window that outlives it. The application can hold on to one like this, so its
  // calls must cope with a window that is gone.
  auto main = f.h.app().window_by_label("main");
  ASSERT_TRUE(main.has_value());
  ASSERT_THAT(main->destroy(), IsOk());
  // Lets any work queued by the destroy finish, so that it cannot add to the operations after they
  // are counted.
  f.h.run_pending();
  size_t before = f.h.backend().operations().size();
  const std::string gone = "window main not found";
  // The calls below cover questions, actions, view geometry and menus. Each must fail with the
  // same text, found by the app and not by the backend.
  EXPECT_EQ(main->query(WindowQuery::kMaximized).error(), gone);
  EXPECT_EQ(main->perform(WindowAction::kMaximize).error(), gone);
  EXPECT_EQ(main->inner_position().error(), gone);
  EXPECT_EQ(main->theme().error(), gone);
  EXPECT_EQ(main->webview_size().error(), gone);
  EXPECT_EQ(main->webview_position().error(), gone);
  EXPECT_EQ(main->popup_menu(Menu{}, std::nullopt).error(), gone);
  EXPECT_EQ(main->set_menu(Menu{}).error(), gone);
  // An unchanged count shows that none of the calls was passed on, which the error texts alone
  // could not prove.
  EXPECT_EQ(f.h.backend().operations().size(), before);
}

// A family finds a command by name before it looks for the window the command names.
TEST(FrameworkFamilies, AnUnknownNameIsNotFoundWhateverItsArguments) {
  Fixture f;
  for (const char* command : {"plugin:window|no_such", "plugin:tray|no_such", "plugin:menu|no_such"}) {
    // Both arguments are bad as well: no window is called "gone", and "x" is no resource id. An
    // error about either would mean that the arguments were looked at before the name.
    EXPECT_EQ(f.h.call("main", command, {{"label", "gone"}, {"rid", "x"}}), err(command_not_found_text(command)));
  }
}

TEST(FrameworkFamilies, NoPluginMayTakeTheirNames) {
  for (const char* name : {"window", "menu", "path"}) {
    Builder b;
    b.plugin(Plugin{name, nullptr, nullptr});
    // Built straight on a backend, without the Headless wrapper, since the result of the build is
    // all that is checked. The clash must come out here and not when a page first calls a command.
    auto built = b.build(std::make_shared<headless::HeadlessBackend>());
    EXPECT_THAT(built, ::testing::Not(IsOk())) << name;
  }
}

}  // namespace
}  // namespace quarn::fw
