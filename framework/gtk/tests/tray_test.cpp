// The tray on a private session bus, with a stand-in for the panel's watcher: what the indicator
// registers and the menu it exports are what a panel would show.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "../src/backend_state.h"
#include "quarn/fw/gtk/gtk_backend.h"
#include "quarn/testing/matchers.h"
#include "quarn/testing/private_bus.h"
#include "quarn/testing/temp_dir.h"

namespace quarn::fw::gtk {
namespace {

using namespace std::chrono_literals;

// A dbus-daemon of our own, started before anything in the process asks for the session bus.
class PrivateBus : public ::testing::Environment {
 public:
  // GoogleTest runs this once before the first test. That order matters because g_get_tmp_dir
  // keeps the first answer it gives, and GIO reads the bus address when a connection is first
  // asked for, so a variable set later would go unheard.
  void SetUp() override {
    tmp_.emplace("quarn-tray");
    // The tray's icon folders land here, apart from any other program's.
    ::setenv("TMPDIR", tmp_->path().c_str(), 1);
    auto bus = quarn::testing::PrivateBus::start();
    ASSERT_THAT(bus, quarn::testing::IsOk());
    // The assertion above leaves the function on failure, so the result is dereferenced only when
    // a bus did start.
    bus_.emplace(std::move(*bus));
    ::setenv(quarn::testing::PrivateBus::kAddressVariable, bus_->address().c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
  }
  // The reverse of SetUp: the bus goes first, while the directory that TMPDIR names still exists.
  void TearDown() override {
    bus_.reset();
    tmp_.reset();
  }

 private:
  // Both are optional because they are made in SetUp rather than with the object, and they stay
  // empty if SetUp stops early.
  std::optional<quarn::testing::TempDir> tmp_;
  std::optional<quarn::testing::PrivateBus> bus_;
};
// The initializer runs before main, which is early enough for RUN_ALL_TESTS to see the
// environment. GoogleTest takes ownership of the pointer, so nothing here deletes it.
const auto* const kBus = ::testing::AddGlobalTestEnvironment(new PrivateBus);

// GIO checks incoming calls against this description and answers a wrong method or argument type
// with an error by itself. The handlers below therefore see only the names and signatures listed
// here.
constexpr const char* kWatcherXml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
</interface></node>)";

// The bus fills in the sender with the caller's unique name, and the path is the string argument
// as it was sent. The tests address their later calls with the pair.
struct Registration {
  std::string sender;
  std::string path;
};

// Stands in for the panel: owns the watcher's name on a connection of its own and keeps what
// registers.
class Watcher {
 public:
  // A constructor cannot use ASSERT macros, which return a value-less return, so each failure is
  // recorded with ADD_FAILURE and leaves the object half built; the destructor copes with that.
  // The callbacks run only while the main context is iterated, so a registration is noticed only
  // once a test pumps the loop.
  Watcher() {
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        std::getenv("DBUS_SESSION_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection_) {
      ADD_FAILURE() << "watcher connection: " << error->message;
      g_error_free(error);
      return;
    }
    // The parsed description is kept in a member because the registration below takes its
    // interface from it.
    node_ = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    // There is no setter because every property in the XML is read-only.
    static const GDBusInterfaceVTable vtable = {&Watcher::call, &Watcher::property, nullptr, {}};
    // The object is exported before the name is requested, so whoever sees the name appear finds
    // the object already there. The callbacks get this pointer as their data, so a Watcher must
    // stay at one address while it is registered.
    registration_ = g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", node_->interfaces[0],
                                                      &vtable, this, nullptr, nullptr);
    // The call blocks until the bus has answered. As the watcher is a member of the fixture, this
    // happens before the fixture's SetUp creates the backend.
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        -1, nullptr, &error);
    if (!reply) {
      ADD_FAILURE() << "watcher name: " << error->message;
      g_error_free(error);
      return;
    }
    // Only the arrival of a reply counts here; its content is not read.
    g_variant_unref(reply);
  }
  // Unregistering comes before closing, because the exported object still refers to this Watcher.
  // Each piece is tested on its own, as the constructor may have stopped after any of them.
  ~Watcher() {
    if (connection_) {
      // GIO gives out ids above zero, so zero means that the object was never registered.
      if (registration_) g_dbus_connection_unregister_object(connection_, registration_);
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    if (node_) g_dbus_node_info_unref(node_);
  }

  GDBusConnection* connection() const { return connection_; }
  // A reference to the live list: it can grow, and move its elements, whenever the loop runs. Copy
  // an entry before pumping again.
  const std::vector<Registration>& registrations() const { return registrations_; }

 private:
  static void call(GDBusConnection*, const char* sender, const char*, const char*, const char* method,
                   GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Watcher*>(data);
    // Only items are recorded. A host that registers gets its answer below but leaves no trace.
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const char* path = nullptr;
      // "&s" borrows the string from the parameters, which do not outlive the call, so the next
      // line copies it into the Registration.
      g_variant_get(params, "(&s)", &path);
      self->registrations_.push_back({sender ? sender : "", path ? path : ""});
    }
    // Every call must be answered, or the caller waits until its timeout. A null value sends an
    // empty reply, which fits both methods because neither has an output argument.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static GVariant* property(GDBusConnection*, const char*, const char*, const char*, const char* name, GError**,
                            gpointer) {
    // Says that a host is present, so an item that looks for one before it shows itself finds it.
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    // What is left is the list of registered items, and it is reported as empty even after items
    // have registered. Tests must read registrations() instead.
    return g_variant_new_strv(nullptr, 0);
  }

  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  guint registration_ = 0;
  // In order of arrival and with repeats kept: an item that registers twice is listed twice.
  std::vector<Registration> registrations_;
};

// One exported menu entry, as a panel reads it.
struct Entry {
  // The initial values stand for properties that the exported layout leaves out, so an entry
  // without "enabled" reads as enabled and one without "type" keeps an empty type.
  gint32 id = 0;
  std::string label;
  std::string type;
  bool enabled = true;
  bool has_icon = false;
  // Stays -1 when the entry has no toggle state, which tells an entry that is not a check item
  // from one that is off.
  gint32 toggle_state = -1;  // a check item's: 0 off, 1 on
  std::vector<Entry> children;
};

// Calls itself for each child, so the result mirrors the whole tree below the node. The node stays
// the caller's; the references taken here are released before the return.
Entry read_entry(GVariant* node) {
  Entry entry;
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  // The "@" forms hand out new references to the properties and the children, and both are dropped
  // at the end.
  g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
  entry.id = id;
  const char* text = nullptr;
  // The text points into the properties, so it is copied into the entry before they are released.
  // A missing property, or one of another type, leaves the default.
  if (g_variant_lookup(props, "label", "&s", &text)) entry.label = text;
  if (g_variant_lookup(props, "type", "&s", &text)) entry.type = text;
  // GVariant writes a gboolean, which is as wide as an int, so a C++ bool cannot be passed here
  // directly.
  gboolean enabled = TRUE;
  if (g_variant_lookup(props, "enabled", "b", &enabled)) entry.enabled = enabled;
  gint32 toggle_state = -1;
  if (g_variant_lookup(props, "toggle-state", "i", &toggle_state)) entry.toggle_state = toggle_state;
  GVariant* icon = g_variant_lookup_value(props, "icon-data", G_VARIANT_TYPE("ay"));
  if (icon) {
    // An empty byte array counts as no icon, the same as a missing property.
    entry.has_icon = g_variant_n_children(icon) > 0;
    g_variant_unref(icon);
  }
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // Each child comes wrapped in a variant. The first call yields the wrapper and the second its
    // content, and each returns a reference that has to be released.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    entry.children.push_back(read_entry(child));
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(props);
  g_variant_unref(children);
  return entry;
}

// Every critical that GLib or GTK logs while a test runs; a replaced menu used to log one.
std::vector<std::string> g_criticals;
void count_criticals(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer data) {
  // The level is a set of bits that can also carry a fatal or recursion flag, so it is masked
  // rather than compared.
  if (level & G_LOG_LEVEL_CRITICAL) g_criticals.push_back(std::string(domain ? domain : "") + ": " + message);
  // Passing the message on keeps it in the test's output and keeps GLib's handling of fatal
  // messages.
  g_log_default_handler(domain, level, message, data);
}

// Four bytes for each pixel, red, green, blue and alpha, and fully opaque: solid(4, 200) holds 16
// pixels in 64 bytes. Different red values give images that differ.
Image solid(std::uint32_t size, std::uint8_t red) {
  Image image{size, size, {}};
  for (std::uint32_t i = 0; i < size * size; ++i) image.rgba.insert(image.rgba.end(), {red, 0, 0, 255});
  return image;
}

MenuItem check(const char* id, const char* text, bool checked) {
  MenuItem item = MenuItem::item(id, text);
  item.kind = MenuItem::Kind::kCheck;
  item.checked = checked;
  return item;
}

// Keeps the menu choices that reach the application.
class RecordingHost : public BackendHost {
 public:
  void window_event(const std::string&, WindowEvent) override {}
  void page_loaded(const std::string&, const std::string&) override {}
  void reopen(bool) override {}
  // Appends in the order the choices arrive, so a test can check order and repeats as well as
  // which entries acted.
  void menu_event(const std::string& id) override { chosen.push_back(id); }
  void loop_started() override {}
  void loop_ended(int) override {}
  std::vector<std::string> chosen;
};

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The list is global and outlives each fixture, so it is emptied for every test. The handler
    // goes in before the backend is created, so criticals from creation count too.
    g_criticals.clear();
    g_log_set_default_handler(count_criticals, nullptr);
    GtkBackendOptions options;
    options.ephemeral = true;
    auto backend = GtkBackend::create(std::move(options));
    ASSERT_TRUE(backend) << backend.error();
    backend_ = *backend;
    // From here on the backend reports to host_, where the menu choices can be read.
    backend_->attach_impl(host_);
  }
  void TearDown() override {
    // The backend goes while the handler is still installed, so criticals logged during its
    // destruction are counted as well.
    backend_.reset();
    g_log_set_default_handler(g_log_default_handler, nullptr);
    // The streamed part is evaluated only when the check fails, so front() is never called on an
    // empty list.
    EXPECT_TRUE(g_criticals.empty()) << g_criticals.front();
  }

  // The object path of the item's exported menu, as its properties name it.
  std::optional<std::string> menu_path_of(const Registration& item) {
    // Stays empty if the call fails: an assertion inside call() returns from call() alone, so this
    // function must report the lack of a path itself.
    std::optional<std::string> menu_path;
    call(item.sender, item.path, "org.freedesktop.DBus.Properties", "Get",
         g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), [&](GVariant* reply) {
           GVariant* value = nullptr;
           g_variant_get(reply, "(v)", &value);
           // The text is copied because the value is released on the next line.
           // g_variant_get_string accepts an object path as well as a plain string.
           menu_path = g_variant_get_string(value, nullptr);
           g_variant_unref(value);
         });
    return menu_path;
  }

  // The registered item's exported menu, read the way a panel reads it.
  std::optional<Entry> exported_menu(const Registration& item) {
    std::optional<std::string> menu_path = menu_path_of(item);
    if (!menu_path) return std::nullopt;
    std::optional<Entry> root;
    // Asks for the tree from the root entry, 0, to every depth, -1. An empty list of names asks
    // for all properties.
    call(item.sender, *menu_path, "com.canonical.dbusmenu", "GetLayout",
         g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), [&](GVariant* reply) {
           guint32 revision = 0;
           GVariant* layout = nullptr;
           // The signature keeps the layout whole as one variant, which is the form read_entry
           // takes apart.
           g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
           root = read_entry(layout);
           g_variant_unref(layout);
         });
    return root;
  }

  // The item answers on this thread's loop, so the call is made without blocking it.
  template <class F>
  void call(const std::string& to, const std::string& path, const char* iface, const char* method, GVariant* args,
            F on_reply) {
    // Lives on this function's stack while GIO holds its address, so the function must not return
    // before the callback has run.
    struct Pending {
      GVariant* reply = nullptr;
      std::string error;
      bool done = false;
    } pending;
    // The call itself gives up after 10 seconds, well within the 20 seconds of pumping below, so
    // an item that does not answer normally ends as an error with its message. GIO takes over the
    // floating arguments, so the caller does not free them.
    g_dbus_connection_call(
        watcher_.connection(), to.c_str(), path.c_str(), iface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000,
        nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          auto* p = static_cast<Pending*>(data);
          GError* error = nullptr;
          // Exactly one of the reply and the error is set when this returns.
          p->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (error) {
            p->error = error->message;
            g_error_free(error);
          }
          // Set after a failure too, so that the wait ends either way.
          p->done = true;
        },
        &pending);
    backend_->pump_until([&] { return pending.done; }, 20s);
    if (!pending.done) {
      // The callback still holds `pending`: wait it out rather than leave it a dangling pointer.
      while (!pending.done) g_main_context_iteration(nullptr, TRUE);
    }
    // The macro returns without a value, so this function has to be void; that is why results are
    // handed over through on_reply.
    ASSERT_TRUE(pending.reply) << method << ": " << pending.error;
    on_reply(pending.reply);
    // The reply ends here, so on_reply must copy whatever it wants to keep.
    g_variant_unref(pending.reply);
  }

  // The first registration; every menu change registers again.
  std::optional<Registration> registered() {
    backend_->pump_until([&] { return !watcher_.registrations().empty(); }, 20s);
    if (watcher_.registrations().empty()) return std::nullopt;
    // Returned as a copy, since a later registration can move the elements of the watcher's list.
    return watcher_.registrations().front();
  }

  // Chooses an exported entry the way a panel does when the user clicks it: one event, or a group of
  // one.
  void click(const Registration& item, gint32 id, bool as_group = false) {
    // This returns once the item has answered the bus call, which need not mean that the
    // application has heard the choice. Tests therefore pump until host_.chosen shows it.
    std::optional<std::string> menu_path = menu_path_of(item);
    ASSERT_TRUE(menu_path);
    if (as_group) {
      GVariantBuilder events;
      g_variant_builder_init(&events, G_VARIANT_TYPE("a(isvu)"));
      g_variant_builder_add(&events, "(isvu)", id, "clicked", g_variant_new_int32(0), 0u);
      // Passing the builder to g_variant_new ends it and hands over its content, so it needs no
      // clearing of its own.
      call(item.sender, *menu_path, "com.canonical.dbusmenu", "EventGroup", g_variant_new("(a(isvu))", &events),
           [](GVariant*) {});
      return;
    }
    call(item.sender, *menu_path, "com.canonical.dbusmenu", "Event",
         g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), [](GVariant*) {});
  }

  // Declared before the backend, so the watcher owns its connection before SetUp creates the
  // backend and is destroyed after it.
  Watcher watcher_;
  RecordingHost host_;
  std::shared_ptr<GtkBackend> backend_;
};

// Only the top level is listed, with each separator as "-", so one comparison checks texts, order
// and the places of the separators.
std::vector<std::string> labels(const Entry& menu) {
  std::vector<std::string> out;
  for (const auto& child : menu.children) out.push_back(child.type == "separator" ? "-" : child.label);
  return out;
}

TEST_F(TrayTest, MenusReplacedAgainAndAgainReachThePanelWithoutCriticals) {
  TrayConfig config;
  config.id = "main";
  config.icon = solid(4, 200);
  // The first menu has a single entry and the later ones have three, so the replacements change
  // its size as well as its texts.
  config.menu = Menu{{MenuItem::item("open", "Open")}};
  ASSERT_TRUE(backend_->create_tray_impl(config));
  auto item = registered();
  ASSERT_TRUE(item) << "the tray never registered with the watcher";

  for (int round = 1; round <= 3; ++round) {
    Menu menu{{MenuItem::item("do:0", "Round " + std::to_string(round)), MenuItem::separator(),
               MenuItem::item("quit", "Quit")}};
    ASSERT_TRUE(backend_->tray_set_menu_impl("main", menu));
    // The condition is never met, so this simply runs the loop for 50 ms and lets each menu take
    // effect before the next one replaces it.
    backend_->pump_until([] { return false; }, 50ms);
  }
  // The registration found before the replacements is used again, so the item must still answer at
  // the same address.
  auto root = exported_menu(*item);
  ASSERT_TRUE(root);
  EXPECT_EQ(labels(*root), (std::vector<std::string>{"Round 3", "-", "Quit"}));
  // Checked while the tray still exists, which tells criticals from the replacements apart from
  // those its removal might cause.
  EXPECT_TRUE(g_criticals.empty()) << g_criticals.front();

  // Every choice of the last menu reaches the application, in order.
  for (size_t i : {0u, 2u}) click(*item, root->children[i].id);
  // If a choice is missing, the wait simply runs out and the comparison below shows what did
  // arrive.
  backend_->pump_until([&] { return host_.chosen.size() == 2; }, 20s);
  EXPECT_EQ(host_.chosen, (std::vector<std::string>{"do:0", "quit"}));

  ASSERT_TRUE(backend_->remove_tray_impl("main"));
  // Runs the loop once more after the removal, so criticals from delayed work are still caught by
  // TearDown.
  backend_->pump_until([] { return false; }, 50ms);
}

// A changed menu reaches the panel as a change of what changed: the entries of the other items keep
// their ids (a panel with the menu open keeps them), and the new ones can be chosen.
TEST_F(TrayTest, AChangedMenuKeepsThePanelsEntriesOfWhatDidNotChange) {
  TrayConfig config;
  config.id = "main";
  config.menu = Menu{{MenuItem::item("open", "Open"), MenuItem::separator(), MenuItem::item("quit", "Quit")}};
  ASSERT_TRUE(backend_->create_tray_impl(config));
  auto item = registered();
  ASSERT_TRUE(item) << "the tray never registered with the watcher";
  // The ids read here are what the later comparison is made against.
  auto before = exported_menu(*item);
  ASSERT_TRUE(before);
  ASSERT_EQ(labels(*before), (std::vector<std::string>{"Open", "-", "Quit"}));

  Menu changed{{MenuItem::item("open", "Open"), MenuItem::separator(), MenuItem::item("quit", "Quit now"),
                MenuItem::item("later", "Later")}};
  ASSERT_TRUE(backend_->tray_set_menu_impl("main", changed));
  const std::vector<std::string> expected{"Open", "-", "Quit now", "Later"};
  std::optional<Entry> after;
  // The new menu may take a moment to reach the bus, so the layout is read again until it matches.
  // With 100 tries and 20 ms between them, this waits about 2 seconds plus the time of the calls.
  for (int tries = 0; tries < 100; ++tries) {
    after = exported_menu(*item);
    if (after && labels(*after) == expected) break;
    backend_->pump_until([] { return false; }, 20ms);
  }
  ASSERT_TRUE(after);
  ASSERT_EQ(labels(*after), expected);
  // The third entry is "Quit now", which must keep the id that "Quit" had: a new text alone does
  // not make a new entry.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(after->children[i].id, before->children[i].id) << expected[i];
  click(*item, after->children[3].id);
  backend_->pump_until([&] { return !host_.chosen.empty(); }, 20s);
  EXPECT_EQ(host_.chosen, std::vector<std::string>{"later"});
  ASSERT_TRUE(backend_->remove_tray_impl("main"));
}

// A click sent over the bus for an entry the user cannot choose (disabled, or under a disabled
// submenu) reaches nothing, and a disabled check item keeps its state; enabled again, each acts.
TEST_F(TrayTest, ADisabledEntryNeverActsWhateverSendsTheClick) {
  MenuItem wrap = check("wrap", "Wrap", false);
  wrap.enabled = false;
  // The flag governs Send, Wrap and More. Inner is itself enabled in both menus, so only its
  // parent can stop it, and Open can always be chosen.
  auto menu_of = [&](bool enabled) {
    MenuItem toggle = wrap;
    toggle.enabled = enabled;
    return Menu{{MenuItem::item("send", "Send", enabled), toggle,
                 MenuItem::submenu("More", {MenuItem::item("inner", "Inner")}, enabled), MenuItem::item("open", "Open")}};
  };
  TrayConfig config;
  config.id = "main";
  config.menu = menu_of(false);
  ASSERT_TRUE(backend_->create_tray_impl(config));
  auto item = registered();
  ASSERT_TRUE(item) << "the tray never registered with the watcher";
  auto root = exported_menu(*item);
  ASSERT_TRUE(root);
  ASSERT_EQ(labels(*root), (std::vector<std::string>{"Send", "Wrap", "More", "Open"}));
  ASSERT_EQ(root->children[2].children.size(), 1u);
  // Open serves as the marker: its choice shows that an earlier click has been dealt with.
  const gint32 open = root->children[3].id;
  struct Case {
    const char* what;
    gint32 id;
    bool as_group;
  };
  // The ids are read once and used again after the menu has been enabled, which works only because
  // a change of state keeps them.
  const Case cases[] = {
      {"a disabled item", root->children[0].id, false},
      {"a disabled item, in an event group", root->children[0].id, true},
      {"a disabled check item", root->children[1].id, false},
      {"an item under a disabled submenu", root->children[2].children[0].id, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Emptied for each case, so the exact comparison below fails if the disabled entry acted as
    // well.
    host_.chosen.clear();
    click(*item, c.id, c.as_group);
    // Events are handled in order: once the enabled one's choice is in, the other's had its turn.
    click(*item, open);
    backend_->pump_until([&] { return !host_.chosen.empty(); }, 20s);
    EXPECT_EQ(host_.chosen, std::vector<std::string>{"open"});
  }
  auto after = exported_menu(*item);
  ASSERT_TRUE(after);
  // Wrap started unchecked, so 0 means that the click did not switch it.
  EXPECT_EQ(after->children[1].toggle_state, 0) << "the disabled check item changed state";

  host_.chosen.clear();
  ASSERT_TRUE(backend_->tray_set_menu_impl("main", menu_of(true)));
  backend_->pump_until([] { return false; }, 50ms);
  // The same four clicks on the enabled menu: Send twice, alone and in a group, then Wrap and
  // Inner. This also proves that the ids used above pointed at real entries.
  for (const auto& c : cases) click(*item, c.id, c.as_group);
  backend_->pump_until([&] { return host_.chosen.size() == 4; }, 20s);
  EXPECT_EQ(host_.chosen, (std::vector<std::string>{"send", "send", "wrap", "inner"}));
  ASSERT_TRUE(backend_->remove_tray_impl("main"));
}

TEST_F(TrayTest, ItemsWithAnIconCarryItToThePanel) {
  MenuItem dot = MenuItem::item("do:0", "Mail");
  dot.icon = solid(36, 255);
  MenuItem plain = MenuItem::item("do:1", "Plain");
  MenuItem sub = MenuItem::submenu("More", {MenuItem::item("do:2", "Inner")});
  // The icon is set on the submenu's own copy of the item, which is the one that ends up in the
  // menu.
  sub.children[0].icon = solid(36, 10);
  sub.icon = solid(36, 90);
  // A disabled item with an empty id: plain text that must still be shown.
  MenuItem label = MenuItem::item("", "Just text", false);
  TrayConfig config;
  config.id = "main";
  config.menu = Menu{{dot, plain, sub, label}};
  ASSERT_TRUE(backend_->create_tray_impl(config));
  auto item = registered();
  ASSERT_TRUE(item) << "the tray never registered with the watcher";
  auto root = exported_menu(*item);
  ASSERT_TRUE(root);
  ASSERT_EQ(root->children.size(), 4u);
  struct Expect {
    const char* label;
    bool icon;
    bool enabled;
  };
  // In menu order: an item with an icon, one without, a submenu with one, and the disabled text,
  // which is the only row that must not be enabled.
  const Expect expected[] = {{"Mail", true, true}, {"Plain", false, true}, {"More", true, true}, {"Just text", false, false}};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(expected[i].label);
    EXPECT_EQ(root->children[i].label, expected[i].label);
    EXPECT_EQ(root->children[i].has_icon, expected[i].icon);
    EXPECT_EQ(root->children[i].enabled, expected[i].enabled);
  }
  // Stops the test before a missing child is indexed. Inner shows that icons are exported below
  // the top level too.
  ASSERT_EQ(root->children[2].children.size(), 1u);
  EXPECT_EQ(root->children[2].children[0].label, "Inner");
  EXPECT_TRUE(root->children[2].children[0].has_icon);
  ASSERT_TRUE(backend_->remove_tray_impl("main"));
}

// The icon folder goes with the loop: a restart replaces the process without running destructors.
TEST_F(TrayTest, IconFolderIsRemovedWhenTheLoopEnds) {
  auto folders = [] {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(g_get_tmp_dir())) {
      // rfind with a start position of 0 can match only at the beginning, so this tests for a
      // prefix.
      if (e.path().filename().string().rfind("quarn-tray-", 0) == 0) out.push_back(e.path());
    }
    return out;
  };
  // Folders that already exist are noted first, so the test looks only at what this tray adds.
  auto before = folders();
  TrayConfig config;
  config.id = "main";
  config.icon = solid(4, 1);
  ASSERT_TRUE(backend_->create_tray_impl(config));
  ASSERT_TRUE(backend_->tray_set_icon_impl("main", solid(4, 2)));
  auto during = folders();
  // One more folder, not two: setting a second icon must not leave a second folder behind.
  ASSERT_EQ(during.size(), before.size() + 1) << "no icon folder was made";
  // The tray is deliberately not removed first, and the loop is not pumped afterwards, so the
  // folder has to be gone by the time this call returns.
  backend_->quit_impl(0);
  EXPECT_EQ(folders(), before) << "the icon folder outlived the loop";
}

// The widgets a menu becomes, for the tray, a context menu and a menu bar alike.
class MenuWidgetTest : public ::testing::Test {
 protected:
  // Unlike gtk_init, this returns false when there is no display instead of ending the process, so
  // the test fails with a report.
  void SetUp() override { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }
  void TearDown() override {
    // Destroying drops the references that others hold, and the one taken in build keeps each
    // pointer valid until the second loop releases it.
    for (GtkWidget* menu : menus_) gtk_widget_destroy(menu);
    for (GtkWidget* menu : menus_) g_object_unref(menu);
  }
  GtkWidget* build(const std::vector<MenuItem>& items) {
    GtkWidget* menu = impl_.menu_widget(items);
    // A new menu is floating. Sinking it makes the reference ours, to be released in TearDown, so
    // several menus can be alive in one test.
    g_object_ref_sink(menu);
    menus_.push_back(menu);
    return menu;
  }
  // The widgets are borrowed from the menu and stay valid only as long as it holds them. Freeing
  // the list frees its links, not the widgets.
  static std::vector<GtkWidget*> children(GtkWidget* shell) {
    std::vector<GtkWidget*> out;
    GList* list = gtk_container_get_children(GTK_CONTAINER(shell));
    for (GList* l = list; l; l = l->next) out.push_back(GTK_WIDGET(l->data));
    g_list_free(list);
    return out;
  }
  // Null means either that the item is of a kind without an image or that its image is not set;
  // the tests treat both as no icon.
  static GtkWidget* image_of(GtkWidget* item) {
    if (!GTK_IS_IMAGE_MENU_ITEM(item)) return nullptr;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    return gtk_image_menu_item_get_image(GTK_IMAGE_MENU_ITEM(item));
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

  // Used on its own, without GtkBackend::create, so the widgets are tested apart from the tray and
  // the bus.
  GtkBackend::Impl impl_;
  std::vector<GtkWidget*> menus_;
};

TEST_F(MenuWidgetTest, IconsAreDrawnOnItemsAndSubmenus) {
  MenuItem with_icon = MenuItem::item("a", "With icon");
  with_icon.icon = solid(36, 255);
  MenuItem sub = MenuItem::submenu("Sub", {MenuItem::item("b", "Inner")});
  sub.icon = solid(36, 9);
  MenuItem broken = MenuItem::item("c", "Broken icon");
  // A 4 by 4 image needs 64 bytes and this one has 3. The item must still be built, only without
  // an icon.
  broken.icon = Image{4, 4, std::vector<std::uint8_t>(3, 0)};
  GtkWidget* menu = build({with_icon, MenuItem::item("p", "Plain"), sub, broken});
  auto items = children(menu);
  ASSERT_EQ(items.size(), 4u);
  struct Expect {
    const char* label;
    bool icon;
  };
  const Expect expected[] = {{"With icon", true}, {"Plain", false}, {"Sub", true}, {"Broken icon", false}};
  for (size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(expected[i].label);
    EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(items[i])), expected[i].label);
    GtkWidget* image = image_of(items[i]);
    EXPECT_EQ(image != nullptr, expected[i].icon);
    if (!image) continue;
    // Drawn at menu size, and shown whatever the desktop's menu-images setting says.
    GdkPixbuf* pixbuf = gtk_image_get_pixbuf(GTK_IMAGE(image));
    ASSERT_NE(pixbuf, nullptr);
    // The source image is 36 pixels wide, so a width of 16 proves that it was scaled.
    EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), 16);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    EXPECT_TRUE(gtk_image_menu_item_get_always_show_image(GTK_IMAGE_MENU_ITEM(items[i])));
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  // The submenu must still be attached when its item carries an icon.
  EXPECT_NE(gtk_menu_item_get_submenu(GTK_MENU_ITEM(items[2])), nullptr);
}

TEST_F(MenuWidgetTest, AcceleratorsAreShownAndBound) {
  MenuItem quit = MenuItem::item("quit", "Quit");
  quit.accelerator = "CmdOrCtrl+Q";
  MenuItem wrap = MenuItem::item("wrap", "Wrap");
  wrap.kind = MenuItem::Kind::kCheck;
  wrap.accelerator = "Alt+Shift+W";
  MenuItem odd = MenuItem::item("odd", "Odd");
  odd.accelerator = "Hyper+Q";  // nothing GTK can bind: the item stays, without one
  MenuItem nested = MenuItem::item("n", "Nested");
  nested.accelerator = "F5";
  GtkWidget* menu = build({quit, wrap, odd, MenuItem::submenu("More", {nested})});
  // One group serves the whole menu: the F5 of the nested item is looked up in it as well.
  GtkAccelGroup* group = gtk_menu_get_accel_group(GTK_MENU(menu));
  ASSERT_NE(group, nullptr);
  struct Bound {
    guint key;
    GdkModifierType mods;
  };
  // GTK names letter keys by their lower case, so "CmdOrCtrl+Q" is expected as q with Control, and
  // the shifted W as w with Shift among the modifiers.
  const Bound bound[] = {{GDK_KEY_q, GDK_CONTROL_MASK},
                         {GDK_KEY_w, static_cast<GdkModifierType>(GDK_MOD1_MASK | GDK_SHIFT_MASK)},
                         {GDK_KEY_F5, static_cast<GdkModifierType>(0)}};
  for (const auto& b : bound) {
    guint n = 0;
    gtk_accel_group_query(group, b.key, b.mods, &n);
    // Exactly one entry: zero would mean that the accelerator is not bound, and two that it was
    // bound twice.
    EXPECT_EQ(n, 1u) << gtk_accelerator_name(b.key, b.mods);
  }
  auto items = children(menu);
  ASSERT_EQ(items.size(), 4u);
  // The item's label shows what its accelerator closure holds.
  for (size_t i = 0; i < 3; ++i) {
    GtkWidget* label = gtk_bin_get_child(GTK_BIN(items[i]));
    ASSERT_TRUE(GTK_IS_ACCEL_LABEL(label));
    GClosure* closure = nullptr;
    g_object_get(label, "accel-closure", &closure, nullptr);
    // Index 2 is Odd, whose accelerator cannot be bound, so it is the one item expected to have no
    // closure.
    EXPECT_EQ(closure != nullptr, i != 2) << gtk_menu_item_get_label(GTK_MENU_ITEM(items[i]));
    // g_object_get returned a reference of its own, which has to be released.
    if (closure) g_closure_unref(closure);
  }
}

TEST_F(MenuWidgetTest, TextsTakeGtkMnemonics) {
  GtkWidget* menu = build({MenuItem::item("a", "Save && Quit"), MenuItem::item("b", "&Open"),
                           MenuItem::item("c", "snake_case")});
  auto items = children(menu);
  ASSERT_EQ(items.size(), 3u);
  // A doubled "&" shows one, a single "&" marks the next letter and disappears, and an underscore
  // stays visible although GTK would otherwise take it for a mnemonic mark.
  const char* shown[] = {"Save & Quit", "Open", "snake_case"};
  for (size_t i = 0; i < 3; ++i) {
    GtkWidget* label = gtk_bin_get_child(GTK_BIN(items[i]));
    ASSERT_TRUE(GTK_IS_LABEL(label));
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(label)), shown[i]);
  }
  // The text alone would also match if the mark were just dropped, so the key is checked too; GTK
  // reports it in lower case.
  EXPECT_EQ(gtk_label_get_mnemonic_keyval(GTK_LABEL(gtk_bin_get_child(GTK_BIN(items[1])))), GDK_KEY_o);
}

// What a menu's widgets show, as one line: kinds, texts, ids, states and submenus. A menu brought up
// to date must read the same as one built afresh from the same items.
std::string describe(GtkWidget* shell) {
  std::string out;
  GList* list = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* l = list; l; l = l->next) {
    GtkWidget* item = GTK_WIDGET(l->data);
    if (!out.empty()) out += "|";
    // This reads the widget's own flag, not its parents', so a disabled submenu is marked once and
    // its items are not.
    if (!gtk_widget_get_sensitive(item)) out += "!";
    if (!gtk_widget_get_visible(item)) out += "(hidden)";
    if (GTK_IS_SEPARATOR_MENU_ITEM(item)) {
      out += "-";
      // Separators have no text, id or submenu to describe.
      continue;
    }
    if (GTK_IS_CHECK_MENU_ITEM(item)) out += gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)) ? "[x]" : "[ ]";
    if (GTK_IS_IMAGE_MENU_ITEM(item)) out += "(icon)";
    // For example, an active check item labelled Wrap with the id wrap reads "[x]Wrap#wrap". The
    // label is the raw one, so a mnemonic's underscore shows and a lost mnemonic makes a
    // difference.
    out += gtk_menu_item_get_label(GTK_MENU_ITEM(item));
    if (const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "quarn-menu-id"))) {
      out += std::string("#") + id;
    }
    GtkWidget* label = gtk_bin_get_child(GTK_BIN(item));
    GClosure* closure = nullptr;
    if (GTK_IS_ACCEL_LABEL(label)) g_object_get(label, "accel-closure", &closure, nullptr);
    if (closure) {
      guint key = 0;
      GdkModifierType mods{};
      gtk_accel_label_get_accel(GTK_ACCEL_LABEL(label), &key, &mods);
      GCharPtr name(gtk_accelerator_name(key, mods));
      out += std::string("^") + name.get();
      g_closure_unref(closure);
    }
    // The nested description goes in parentheses, so an item that moves between levels changes the
    // line.
    if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item))) out += ">(" + describe(sub) + ")";
  }
  g_list_free(list);
  return out;
}

// Every item widget of a menu and its submenus.
void collect(GtkWidget* shell, std::vector<GtkWidget*>& out) {
  GList* list = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* l = list; l; l = l->next) {
    out.push_back(GTK_WIDGET(l->data));
    if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(l->data))) collect(sub, out);
  }
  g_list_free(list);
}

// A changed menu keeps the widgets of what did not change: only the changed items are built anew,
// and what it then shows is what a menu built from scratch shows.
TEST_F(MenuWidgetTest, ChangesTouchOnlyTheWidgetsOfWhatChanged) {
  RecordingHost host;
  // With a host attached, a check item that reported its state change as a choice would show up in
  // host.chosen.
  impl_.host = &host;
  MenuItem open = MenuItem::item("open", "&Open");
  open.accelerator = "Ctrl+O";
  // The cases below address these by position: 0 Open, 1 the separator, 2 Wrap, 3 More and 4 Quit.
  // With the items of the submenus, the menu has eight item widgets.
  const std::vector<MenuItem> base = {
      open, MenuItem::separator(), check("wrap", "Wrap", true),
      MenuItem::submenu("More", {MenuItem::item("inner", "Inner"), MenuItem::submenu("Deeper", {MenuItem::item("deep", "Deep")})}),
      MenuItem::item("quit", "Quit")};
  struct Case {
    const char* what;
    std::function<void(std::vector<MenuItem>&)> change;
    size_t built;  // widgets made by the change (a submenu counts with its items)
  };
  // A new text, id, enabled flag or checked flag is applied to the existing widget, so nothing is
  // built. A new accelerator, icon or kind costs one new widget. Removals cost none, and the
  // neighbours of an inserted or removed item must keep theirs.
  const Case cases[] = {
      {"nothing", [](auto&) {}, 0},
      {"a text", [](auto& m) { m[4].text = "Quit now"; }, 0},
      {"an id", [](auto& m) { m[4].id = "leave"; }, 0},
      {"disabled", [](auto& m) { m[0].enabled = false; }, 0},
      {"unchecked", [](auto& m) { m[2].checked = false; }, 0},
      {"a text two submenus down", [](auto& m) { m[3].children[1].children[0].text = "Deepest"; }, 0},
      {"a submenu disabled", [](auto& m) { m[3].enabled = false; }, 0},
      {"an item inserted", [](auto& m) { m.insert(m.begin() + 1, MenuItem::item("new", "New")); }, 1},
      {"an item appended in a submenu", [](auto& m) { m[3].children.push_back(MenuItem::item("late", "Late")); }, 1},
      {"a separator removed", [](auto& m) { m.erase(m.begin() + 1); }, 0},
      {"one removed at each end", [](auto& m) { m.erase(m.begin()); m.pop_back(); }, 0},
      {"one removed and one renamed", [](auto& m) { m.erase(m.begin() + 1); m.back().text = "Leave"; }, 0},
      {"one inserted at the front, one removed at the end", [](auto& m) { m.insert(m.begin(), MenuItem::item("first", "First")); m.pop_back(); }, 1},
      {"an accelerator changed", [](auto& m) { m[0].accelerator = "Ctrl+Shift+O"; }, 1},
      {"an icon added", [](auto& m) { m[4].icon = solid(4, 7); }, 1},
      {"a text item becomes a check", [](auto& m) { m[4] = check("quit", "Quit", true); }, 1},
      {"a submenu becomes an item", [](auto& m) { m[3] = MenuItem::item("more", "More"); }, 1},
      {"everything replaced", [](auto& m) { m = {MenuItem::item("only", "Only")}; }, 1},
      {"emptied", [](auto& m) { m.clear(); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // This goes with one menu: menu_widget gets its address when building, and each later update
    // is given the same object. A fresh one for every case keeps the cases independent.
    ShownMenu shown;
    GtkWidget* menu = impl_.menu_widget(base, 0, nullptr, &shown);
    // The same steps as in build, which has no way to pass the ShownMenu along.
    g_object_ref_sink(menu);
    menus_.push_back(menu);
    GtkAccelGroup* group = gtk_menu_get_accel_group(GTK_MENU(menu));
    std::vector<GtkWidget*> before;
    collect(menu, before);
    // Held, so that a widget destroyed by the change cannot come back at the same address.
    for (GtkWidget* w : before) g_object_ref(w);

    // A copy, so each case starts from the same base.
    std::vector<MenuItem> changed = base;
    c.change(changed);
    impl_.update_menu_shell(shown, changed, group);

    std::vector<GtkWidget*> after;
    collect(menu, after);
    size_t built = 0;
    // Counts only widgets that were not there before. Removed ones do not show in the number, so
    // emptying the menu expects 0, and the comparison of descriptions below is what proves the
    // removal.
    for (GtkWidget* w : after) built += std::find(before.begin(), before.end(), w) == before.end();
    EXPECT_EQ(built, c.built);
    EXPECT_EQ(describe(menu), describe(build(changed)));
    // Bringing it up to date again finds nothing to do.
    impl_.update_menu_shell(shown, changed, group);
    std::vector<GtkWidget*> again;
    collect(menu, again);
    // Compares the pointers in order, so a widget that was rebuilt or moved would fail even if the
    // menu looked the same.
    EXPECT_EQ(again, after);
    for (GtkWidget* w : before) g_object_unref(w);
  }
  // A check item set from the menu is never heard as the user's choice.
  EXPECT_TRUE(host.chosen.empty());
  // The host is local to this test, while the menus are destroyed later, in TearDown, so the
  // pointer is cleared before the host goes.
  impl_.host = nullptr;
}

TEST_F(MenuWidgetTest, NestingIsBuiltOnlySoDeep) {
  MenuItem chain = MenuItem::item("leaf", "Leaf");
  // Wraps the leaf in eight more submenus than the limit, so the chain is certain to pass it.
  for (int i = 0; i < kMenuDepthLimit + 8; ++i) chain = MenuItem::submenu("Level", {chain});
  GtkWidget* menu = build({chain});
  int depth = 0;
  GtkWidget* item = children(menu).front();
  GtkWidget* last = item;
  // Follows the first child down to an item without a submenu. Afterwards item is that last one,
  // last is the item whose submenu holds it, and depth is the number of submenus entered.
  while (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item))) {
    ++depth;
    last = item;
    item = children(sub).front();
  }
  // The top menu uses up one level itself: a limit of 3 would allow the menu and two submenus
  // below it.
  EXPECT_EQ(depth, kMenuDepthLimit - 1);
  EXPECT_TRUE(gtk_widget_get_sensitive(last));
  EXPECT_FALSE(gtk_widget_get_sensitive(item)) << "the submenu past the bound is shown empty and disabled";
  // The check of a new item stops at the same bound.
  GtkBackendOptions options;
  options.ephemeral = true;
  auto backend = GtkBackend::create(std::move(options));
  ASSERT_TRUE(backend) << backend.error();
  // Here the same chain is refused as a whole, whereas the widget builder above cuts it off at the
  // bound and shows the rest.
  EXPECT_FALSE((*backend)->create_menu_item_impl(chain));
}

}  // namespace
}  // namespace quarn::fw::gtk
