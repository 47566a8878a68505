// A page's menu commands on menus on show, each beside plain GTK doing the same to a menu it built
// itself in a window of its own, in the same process and the same run:
//  - set_text on the middle item of a shown menu of 10,000 entries (a window's menu bar with one
//    submenu of 9,999 items), against gtk_menu_item_set_label on the middle item of a GtkMenu of
//    9,999 items under a GtkMenuBar;
//  - appends to six small shown menus (six submenus of 10 items in the bar, an item appended to each
//    in turn), against gtk_menu_shell_append of a new item to six GtkMenus;
//  - showing a 10,000-entry menu (one submenu of 9,999 items): as a window's menu bar
//    (set_as_window_menu) against a GtkMenuBar filled and shown in a window, then the first opening
//    of that submenu on each side (ours builds its items then); and as a new tray's menu (tray new
//    with the menu) against an indicator given a GtkMenu of the same items. The plain side builds
//    what ours builds: mnemonic labels, an accelerator group on the submenu and an "activate" handler
//    on every item. The figure runs from the call to the main loop run dry after it.
// The submenus of the first two cases are opened once before they are changed, as a user would
// have opened them.
// The page's side goes through the command dispatcher as a page's call does (the web process's hop
// is left out: it is the same for every command). Each figure is the time of the call alone; the
// main loop is run dry between calls on both sides. The sides take turns; figures are medians over
// the turns of each turn's median (set_text) or mean (appends), with their range.
// Usage: menu_bench [turns] (default 5).
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "quarn/base/json.h"
#include "quarn/fw/builder.h"
#include "quarn/fw/gtk/gtk_backend.h"
#include "quarn/fw/testing/admit_all.h"

namespace {

using Clock = std::chrono::steady_clock;
using quarn::Json;

constexpr int kBigItems = 9999;  // with their submenu, 10,000 entries: the most a menu may hold
constexpr int kSetTextCalls = 200;
constexpr int kSmallMenus = 6;
constexpr int kSmallItems = 10;
constexpr int kAppendsPerTurn = 600;  // six menus grow by 100 items each per turn

double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

void drain() {
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

double mean(const std::vector<double>& values) {
  double sum = 0;
  for (double v : values) sum += v;
  return values.empty() ? 0 : sum / static_cast<double>(values.size());
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "menu_bench: %s\n", what.c_str());
  std::exit(1);
}

// The page's side: commands as the window "main" sends them.
class PageSide {
 public:
  explicit PageSide(quarn::fw::gtk::GtkApp& built) : app_(built.app), backend_(built.backend) {}

  Json call(const std::string& command, Json args) {
    quarn::fw::IpcRequest request;
    request.command = command;
    request.window_label = "main";
    request.invoke_key = app_.invoke_key();
    request.body = std::move(args);
    std::optional<quarn::fw::InvokeResponse> answer;
    app_.dispatch(std::move(request), [&](quarn::fw::InvokeResponse r) { answer = std::move(r); });
    if (!answer) backend_->pump_until([&] { return answer.has_value(); }, std::chrono::seconds(60));
    if (!answer || answer->kind != quarn::fw::InvokeResponse::Kind::kJson) {
      die(command + ": " + (answer ? answer->text : "no answer"));
    }
    return Json::parse(answer->text);
  }

  // The window's menu bar widget, the box's first child above the view.
  GtkWidget* menu_bar() const {
    GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(backend_->web_view("main")));
    GList* children = gtk_container_get_children(GTK_CONTAINER(gtk_bin_get_child(GTK_BIN(toplevel))));
    GtkWidget* bar = nullptr;
    for (GList* l = children; l && !bar; l = l->next) {
      if (GTK_IS_MENU_BAR(l->data)) bar = GTK_WIDGET(l->data);
    }
    g_list_free(children);
    if (!bar) die("no menu bar on show");
    return bar;
  }

  // A menu of one submenu per entry of `sizes`, each of that many items; answers its resource id.
  std::uint32_t make_menu(const std::vector<int>& sizes) {
    Json submenus = Json::array();
    for (size_t s = 0; s < sizes.size(); ++s) {
      Json items = Json::array();
      for (int i = 0; i < sizes[s]; ++i) items.push_back({{"text", "Item " + std::to_string(i)}});
      submenus.push_back({{"text", "Menu " + std::to_string(s)}, {"items", std::move(items)}});
    }
    return call("plugin:menu|new", {{"kind", "Menu"}, {"options", {{"items", std::move(submenus)}}}})[0];
  }

  // That menu as the window's menu bar; answers the submenus' resource ids.
  std::vector<std::uint32_t> show_bar(const std::vector<int>& sizes) {
    Json menu = Json::array({make_menu(sizes)});
    call("plugin:menu|set_as_window_menu", {{"rid", menu[0]}});
    std::vector<std::uint32_t> out;
    for (const auto& entry : call("plugin:menu|items", {{"rid", menu[0]}})) out.push_back(entry[0]);
    return out;
  }

 private:
  quarn::fw::App app_;
  std::shared_ptr<quarn::fw::gtk::GtkBackend> backend_;
};

// The plain side: a window with a menu bar it fills itself.
struct PlainSide {
  GtkWidget* window = nullptr;
  std::vector<GtkWidget*> menus;

  explicit PlainSide(const std::vector<int>& sizes) {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    GtkWidget* bar = gtk_menu_bar_new();
    for (size_t s = 0; s < sizes.size(); ++s) {
      GtkWidget* menu = gtk_menu_new();
      for (int i = 0; i < sizes[s]; ++i) {
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_menu_item_new_with_mnemonic(("Item " + std::to_string(i)).c_str()));
      }
      GtkWidget* top = gtk_menu_item_new_with_mnemonic(("Menu " + std::to_string(s)).c_str());
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
      gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
      menus.push_back(menu);
    }
    gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);
    gtk_widget_show_all(window);
    for (GtkWidget* menu : menus) gtk_widget_show_all(menu);
    drain();
  }
  ~PlainSide() { gtk_widget_destroy(window); }
  PlainSide(const PlainSide&) = delete;
  PlainSide& operator=(const PlainSide&) = delete;

  GtkWidget* item(size_t menu, int index) const {
    GList* children = gtk_container_get_children(GTK_CONTAINER(menus[menu]));
    auto* widget = GTK_WIDGET(g_list_nth_data(children, static_cast<guint>(index)));
    g_list_free(children);
    return widget;
  }
};

void on_plain_activate(GtkMenuItem*, gpointer) {}

// Opens the bar's submenu at `index` as its item does when clicked, runs the loop dry and closes it;
// answers the time to the open menu, in microseconds.
double open_submenu(GtkWidget* bar, size_t index = 0) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(bar));
  auto* top = GTK_WIDGET(g_list_nth_data(children, static_cast<guint>(index)));
  g_list_free(children);
  GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(top));
  GdkWindow* gdk = gtk_widget_get_window(top);
  GdkEvent* click = gdk_event_new(GDK_BUTTON_RELEASE);
  click->button.window = GDK_WINDOW(g_object_ref(gdk));
  click->button.time = GDK_CURRENT_TIME;
  gdk_event_set_device(click, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(gdk))));
  auto start = Clock::now();
  gtk_menu_popup_at_widget(GTK_MENU(submenu), top, GDK_GRAVITY_SOUTH_WEST, GDK_GRAVITY_NORTH_WEST, click);
  drain();
  const double took = micros_since(start);
  gdk_event_free(click);
  if (!gtk_widget_get_mapped(submenu)) die("the submenu did not open");
  gtk_menu_popdown(GTK_MENU(submenu));
  drain();
  return took;
}

// The plain side's menu of one submenu of `items` items, as ours builds it: mnemonic labels, an
// accelerator group and an "activate" handler on each item.
GtkWidget* plain_submenu(int items, GtkAccelGroup* group) {
  GtkWidget* menu = gtk_menu_new();
  gtk_menu_set_accel_group(GTK_MENU(menu), group);
  for (int i = 0; i < items; ++i) {
    GtkWidget* item = gtk_menu_item_new_with_mnemonic(("Item " + std::to_string(i)).c_str());
    g_signal_connect(item, "activate", G_CALLBACK(on_plain_activate), nullptr);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  return menu;
}

GtkWidget* plain_top(const char* text, GtkWidget* submenu) {
  GtkWidget* top = gtk_menu_item_new_with_mnemonic(text);
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), submenu);
  return top;
}

// Stands in for the panel: owns the watcher's name, so that indicators register on the bus and export
// their menus as they do on a desktop.
class Watcher {
 public:
  Watcher() {
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        std::getenv("DBUS_SESSION_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection_) die(std::string("watcher connection: ") + error->message);
    node_ = g_dbus_node_info_new_for_xml(R"(<node><interface name="org.kde.StatusNotifierWatcher">
      <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
      <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
      <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
      <property name="ProtocolVersion" type="i" access="read"/>
    </interface></node>)",
                                         nullptr);
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
            GDBusMethodInvocation* invocation, gpointer) { g_dbus_method_invocation_return_value(invocation, nullptr); },
        +[](GDBusConnection*, const char*, const char*, const char*, const char* name, GError**, gpointer) -> GVariant* {
          if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
          if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
          return g_variant_new_strv(nullptr, 0);
        },
        nullptr,
        {}};
    g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", node_->interfaces[0], &vtable, nullptr,
                                      nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, &error);
    if (!reply) die(std::string("watcher name: ") + error->message);
    g_variant_unref(reply);
  }
  ~Watcher() {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    g_dbus_node_info_unref(node_);
  }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

 private:
  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
};

struct Figures {
  std::vector<double> ours;
  std::vector<double> plain;
};

void print(const char* what, const Figures& f, const char* unit = "us") {
  using quarn::bench::median;
  using quarn::bench::median_with_range;
  std::printf("%s\n  quarnhaven %s %s\n  plain GTK  %s %s\n  ratio      %.2fx\n", what,
              median_with_range(f.ours, "%.2f").c_str(), unit, median_with_range(f.plain, "%.2f").c_str(), unit,
              median(f.plain) > 0 ? median(f.ours) / median(f.plain) : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  quarn::bench::ensure_display(argc, argv);
  const int turns = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  // The trays' indicators register on a session bus of their own, with a stand-in panel.
  auto bus = quarn::bench::start_private_bus();
  ::setenv(quarn::testing::PrivateBus::kAddressVariable, bus.address().c_str(), 1);
  Watcher watcher;

  quarn::fw::Builder builder;
  builder.access_check(quarn::fw::allow_all_for_tests());
  quarn::fw::gtk::GtkBackendOptions options;
  options.ephemeral = true;
  auto built = quarn::fw::gtk::build(builder, std::move(options));
  if (!built) die(built.error());
  auto window = built->app.window_builder("main", "mail/").inner_size(800, 600).build();
  if (!window) die(window.error());
  built->backend->pump_until([] { return false; }, std::chrono::milliseconds(500));
  PageSide page(*built);

  // set_text on the middle of 10,000 entries.
  Figures set_text;
  {
    auto submenus = page.show_bar({kBigItems});
    // Opened once, as a user would have before anything changes in it: a menu bar's submenu gets
    // its widgets when it first opens.
    (void)open_submenu(page.menu_bar());
    Json items = page.call("plugin:menu|items", {{"rid", submenus[0]}});
    const std::uint32_t middle = items.at(kBigItems / 2)[0];
    PlainSide plain({kBigItems});
    GtkWidget* plain_middle = plain.item(0, kBigItems / 2);
    drain();
    for (int turn = 0; turn < turns; ++turn) {
      std::vector<double> ours;
      std::vector<double> theirs;
      for (int i = 0; i < kSetTextCalls; ++i) {
        const std::string text = "Renamed " + std::to_string(turn) + "." + std::to_string(i);
        auto start = Clock::now();
        page.call("plugin:menu|set_text", {{"rid", middle}, {"text", text}});
        ours.push_back(micros_since(start));
        drain();
        start = Clock::now();
        gtk_menu_item_set_label(GTK_MENU_ITEM(plain_middle), text.c_str());
        theirs.push_back(micros_since(start));
        drain();
      }
      set_text.ours.push_back(quarn::bench::median(ours));
      set_text.plain.push_back(quarn::bench::median(theirs));
    }
  }

  // Appends, each to the next of six small menus.
  Figures appends;
  {
    auto submenus = page.show_bar(std::vector<int>(kSmallMenus, kSmallItems));
    for (size_t m = 0; m < kSmallMenus; ++m) (void)open_submenu(page.menu_bar(), m);
    PlainSide plain(std::vector<int>(kSmallMenus, kSmallItems));
    for (int turn = 0; turn < turns; ++turn) {
      std::vector<double> ours;
      std::vector<double> theirs;
      for (int i = 0; i < kAppendsPerTurn; ++i) {
        const size_t menu = static_cast<size_t>(i % kSmallMenus);
        const std::string text = "Added " + std::to_string(turn) + "." + std::to_string(i);
        auto start = Clock::now();
        page.call("plugin:menu|append", {{"rid", submenus[menu]}, {"items", Json::array({Json{{"text", text}}})}});
        ours.push_back(micros_since(start));
        drain();
        start = Clock::now();
        GtkWidget* item = gtk_menu_item_new_with_mnemonic(text.c_str());
        gtk_menu_shell_append(GTK_MENU_SHELL(plain.menus[menu]), item);
        gtk_widget_show(item);
        theirs.push_back(micros_since(start));
        drain();
      }
      appends.ours.push_back(mean(ours));
      appends.plain.push_back(mean(theirs));
    }
  }

  // Showing a 10,000-entry menu: as a new tray's menu, then as the window's menu bar.
  Figures show_tray;
  Figures show_bar;
  Figures open_bar;
  {
    const std::uint32_t big = page.make_menu({kBigItems});
    GtkWidget* plain_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(plain_window), 800, 600);
    GtkWidget* plain_box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(plain_window), plain_box);
    gtk_widget_show_all(plain_window);
    drain();
    for (int turn = 0; turn < turns; ++turn) {
      std::vector<double> ours_tray;
      std::vector<double> plain_tray;
      std::vector<double> ours_bar;
      std::vector<double> plain_bar;
      std::vector<double> ours_open;
      std::vector<double> plain_open;
      {
        const std::string id = "big-" + std::to_string(turn);
        auto start = Clock::now();
        page.call("plugin:tray|new", {{"options", {{"id", id}, {"menu", Json::array({big, "Menu"})}}}});
        drain();
        ours_tray.push_back(micros_since(start));
        page.call("plugin:tray|remove_by_id", {{"id", id}});
        drain();

        start = Clock::now();
        AppIndicator* indicator = app_indicator_new(("plain-" + id).c_str(), "application-x-executable",
                                                    APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        GtkAccelGroup* group = gtk_accel_group_new();
        GtkWidget* menu = gtk_menu_new();
        gtk_menu_set_accel_group(GTK_MENU(menu), group);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), plain_top("Menu 0", plain_submenu(kBigItems, group)));
        gtk_widget_show_all(menu);
        app_indicator_set_menu(indicator, GTK_MENU(menu));
        app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
        drain();
        plain_tray.push_back(micros_since(start));
        app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
        gtk_widget_destroy(menu);
        g_object_unref(indicator);
        g_object_unref(group);
        drain();

        (void)window->set_menu(std::nullopt);
        drain();
        start = Clock::now();
        page.call("plugin:menu|set_as_window_menu", {{"rid", big}});
        drain();
        ours_bar.push_back(micros_since(start));
        ours_open.push_back(open_submenu(page.menu_bar()));

        start = Clock::now();
        GtkAccelGroup* bar_group = gtk_accel_group_new();
        gtk_window_add_accel_group(GTK_WINDOW(plain_window), bar_group);
        GtkWidget* bar = gtk_menu_bar_new();
        gtk_menu_shell_append(GTK_MENU_SHELL(bar), plain_top("Menu 0", plain_submenu(kBigItems, bar_group)));
        gtk_box_pack_start(GTK_BOX(plain_box), bar, FALSE, FALSE, 0);
        gtk_widget_show_all(bar);
        drain();
        plain_bar.push_back(micros_since(start));
        plain_open.push_back(open_submenu(bar));
        gtk_widget_destroy(bar);
        gtk_window_remove_accel_group(GTK_WINDOW(plain_window), bar_group);
        g_object_unref(bar_group);
        drain();
      }
      show_tray.ours.push_back(ours_tray[0] / 1000);
      show_tray.plain.push_back(plain_tray[0] / 1000);
      show_bar.ours.push_back(ours_bar[0] / 1000);
      show_bar.plain.push_back(plain_bar[0] / 1000);
      open_bar.ours.push_back(ours_open[0] / 1000);
      open_bar.plain.push_back(plain_open[0] / 1000);
    }
    gtk_widget_destroy(plain_window);
  }

  std::printf("menu_bench: %d turns (median over turns, range)\n", turns);
  print("set_text on the middle item of a shown 10,000-entry menu (median call):", set_text);
  print("append to one of six shown small menus (mean call; each menu grows by 100 a turn):", appends);
  print("show a 10,000-entry menu as a new tray's menu (to the loop run dry):", show_tray, "ms");
  print("show a 10,000-entry menu as the window's menu bar (to the loop run dry):", show_bar, "ms");
  print("then open its 9,999-item submenu for the first time (to the loop run dry):", open_bar, "ms");
  (void)window->destroy();
  built->app.shutdown();
  return 0;
}
