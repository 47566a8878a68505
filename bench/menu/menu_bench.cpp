// A page's menu commands on menus on show, each beside plain GTK doing the same to a menu it built
// itself in a window of its own, in the same process and the same run:
//  - set_text on the middle item of a shown menu of 10,000 entries (a window's menu bar with one
//    submenu of 9,999 items), against gtk_menu_item_set_label on the middle item of a GtkMenu of
//    9,999 items under a GtkMenuBar;
//  - appends to six small shown menus (six submenus of 10 items in the bar, an item appended to each
//    in turn), against gtk_menu_shell_append of a new item to six GtkMenus.
// The page's side goes through the command dispatcher as a page's call does (the web process's hop
// is left out: it is the same for every command). Each figure is the time of the call alone; the
// main loop is run dry between calls on both sides. The sides take turns; figures are medians over
// the turns of each turn's median (set_text) or mean (appends), with their range.
// Usage: menu_bench [turns] (default 5).
#include <gtk/gtk.h>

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

  // A menu bar of one submenu per entry of `sizes`, each of that many items; answers the submenus'
  // resource ids.
  std::vector<std::uint32_t> show_bar(const std::vector<int>& sizes) {
    Json submenus = Json::array();
    for (size_t s = 0; s < sizes.size(); ++s) {
      Json items = Json::array();
      for (int i = 0; i < sizes[s]; ++i) items.push_back({{"text", "Item " + std::to_string(i)}});
      submenus.push_back({{"text", "Menu " + std::to_string(s)}, {"items", std::move(items)}});
    }
    Json menu = call("plugin:menu|new", {{"kind", "Menu"}, {"options", {{"items", std::move(submenus)}}}});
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

struct Figures {
  std::vector<double> ours;
  std::vector<double> plain;
};

void print(const char* what, const Figures& f) {
  using quarn::bench::median;
  using quarn::bench::median_with_range;
  std::printf("%s\n  quarnhaven %s us\n  plain GTK  %s us\n  ratio      %.1fx\n", what,
              median_with_range(f.ours, "%.2f").c_str(), median_with_range(f.plain, "%.2f").c_str(),
              median(f.plain) > 0 ? median(f.ours) / median(f.plain) : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  quarn::bench::ensure_display(argc, argv);
  const int turns = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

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

  std::printf("menu_bench: %d turns (median over turns, range)\n", turns);
  print("set_text on the middle item of a shown 10,000-entry menu (median call):", set_text);
  print("append to one of six shown small menus (mean call; each menu grows by 100 a turn):", appends);
  (void)window->destroy();
  built->app.shutdown();
  return 0;
}
