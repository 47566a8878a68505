// The tray on ayatana-appindicator and its menus. The indicator shows icons by name from a theme
// folder, so icons set from pixels are written there as PNG files.
#include <algorithm>
#include <iterator>

#include "backend_state.h"
#include "quarn/base/ascii.h"

namespace quarn::fw::gtk {

namespace {
// Whether the item and every submenu item above it are enabled. The panel's menu export activates
// whatever entry it is told to, so a choice of a disabled one can still arrive.
bool may_act(GtkWidget* item) {
  for (GtkWidget* w = item; w && GTK_IS_MENU_ITEM(w);) {
    if (!gtk_widget_get_sensitive(w)) return false;
    GtkWidget* parent = gtk_widget_get_parent(w);
    w = GTK_IS_MENU(parent) ? gtk_menu_get_attach_widget(GTK_MENU(parent)) : nullptr;
  }
  return true;
}

void on_menu_activate(GtkMenuItem* item, gpointer data) {
  auto* impl = static_cast<GtkBackend::Impl*>(data);
  if (!may_act(GTK_WIDGET(item))) {
    // GTK has already flipped a check item by now: it goes back to what the menu says.
    if (GTK_IS_CHECK_MENU_ITEM(item)) {
      auto* check = GTK_CHECK_MENU_ITEM(item);
      g_signal_handlers_block_by_func(item, reinterpret_cast<gpointer>(on_menu_activate), data);
      gtk_check_menu_item_set_active(check, !gtk_check_menu_item_get_active(check));
      g_signal_handlers_unblock_by_func(item, reinterpret_cast<gpointer>(on_menu_activate), data);
    }
    return;
  }
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "quarn-menu-id"));
  if (!impl->host || !id) return;
  try {
    impl->host->menu_event(id);
  } catch (...) {
  }
}

// Menu icons are drawn at the size of a menu's text line, whatever the picture's own size.
constexpr int kMenuIconSize = 16;

GtkWidget* icon_widget(const Image& icon) {
  auto pixbuf = pixbuf_from_image(icon);
  if (!pixbuf) return nullptr;
  GObjectPtr<GdkPixbuf> scaled;
  if (gdk_pixbuf_get_width(pixbuf.get()) != kMenuIconSize || gdk_pixbuf_get_height(pixbuf.get()) != kMenuIconSize) {
    scaled = adopt_ref(gdk_pixbuf_scale_simple(pixbuf.get(), kMenuIconSize, kMenuIconSize, GDK_INTERP_BILINEAR));
  }
  return gtk_image_new_from_pixbuf(scaled ? scaled.get() : pixbuf.get());
}

void bind_accelerator(GtkWidget* widget, GtkAccelGroup* group, const std::optional<std::string>& accelerator) {
  if (!group || !accelerator) return;
  auto parsed = parse_accelerator(*accelerator);
  if (!parsed) return;  // a combination GTK cannot bind is shown without one
  gtk_widget_add_accelerator(widget, "activate", group, parsed->key, static_cast<GdkModifierType>(parsed->modifiers),
                             GTK_ACCEL_VISIBLE);
}
}  // namespace

std::string mnemonic_text(std::string_view text) {
  // Menu texts mark a mnemonic with "&" and write a plain "&" as "&&"; GTK marks it with "_".
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '&') {
      if (i + 1 < text.size() && text[i + 1] == '&') {
        out += '&';
        ++i;
      } else if (i + 1 < text.size()) {
        out += '_';
      }
    } else if (c == '_') {
      out += "__";
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<Accelerator> parse_accelerator(std::string_view text) {
  struct Modifier {
    std::string_view name;
    unsigned mask;
  };
  // "Cmd" is the primary modifier of the menu bar's home platform; here that is Control.
  static constexpr Modifier kModifiers[] = {
      {"cmdorctrl", GDK_CONTROL_MASK}, {"commandorcontrol", GDK_CONTROL_MASK}, {"cmdorcontrol", GDK_CONTROL_MASK},
      {"cmd", GDK_CONTROL_MASK},       {"command", GDK_CONTROL_MASK},          {"ctrl", GDK_CONTROL_MASK},
      {"control", GDK_CONTROL_MASK},   {"alt", GDK_MOD1_MASK},                 {"option", GDK_MOD1_MASK},
      {"altgr", GDK_MOD5_MASK},        {"shift", GDK_SHIFT_MASK},              {"super", GDK_SUPER_MASK},
      {"meta", GDK_SUPER_MASK},
  };
  struct Named {
    std::string_view name;
    const char* keyval_name;
  };
  static constexpr Named kNamed[] = {
      {"plus", "plus"},         {"space", "space"},        {"tab", "Tab"},           {"backspace", "BackSpace"},
      {"delete", "Delete"},     {"insert", "Insert"},      {"return", "Return"},     {"enter", "Return"},
      {"up", "Up"},             {"down", "Down"},          {"left", "Left"},         {"right", "Right"},
      {"home", "Home"},         {"end", "End"},            {"pageup", "Page_Up"},    {"pagedown", "Page_Down"},
      {"escape", "Escape"},     {"esc", "Escape"},         {"numlock", "Num_Lock"},  {"scrolllock", "Scroll_Lock"},
      {"printscreen", "Print"}, {"volumeup", "XF86AudioRaiseVolume"}, {"volumedown", "XF86AudioLowerVolume"},
      {"volumemute", "XF86AudioMute"}, {"medianexttrack", "XF86AudioNext"}, {"mediaprevioustrack", "XF86AudioPrev"},
      {"mediastop", "XF86AudioStop"}, {"mediaplaypause", "XF86AudioPlay"},
  };
  Accelerator out;
  std::optional<guint> key;
  size_t start = 0;
  while (start <= text.size()) {
    size_t plus = text.find('+', start);
    // "Ctrl++" names the plus key: a "+" right after a separator is the key itself.
    if (plus == start && plus + 1 == text.size()) plus = std::string_view::npos;
    std::string_view part = text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    if (part.empty() || key) return std::nullopt;  // an empty part, or anything after the key
    std::string lower = ascii_lower(part);
    bool is_modifier = false;
    for (const auto& m : kModifiers) {
      if (lower == m.name) {
        out.modifiers |= m.mask;
        is_modifier = true;
        break;
      }
    }
    if (!is_modifier) {
      guint value = 0;
      if (g_utf8_validate(part.data(), static_cast<gssize>(part.size()), nullptr) &&
          g_utf8_strlen(part.data(), static_cast<gssize>(part.size())) == 1) {
        gunichar ch = g_unichar_tolower(g_utf8_get_char(part.data()));
        value = gdk_unicode_to_keyval(ch);
      } else if (lower.size() >= 2 && lower[0] == 'f' && lower.find_first_not_of("0123456789", 1) == std::string::npos &&
                 lower.size() <= 3) {
        int n = std::stoi(lower.substr(1));
        if (n >= 1 && n <= 24) value = GDK_KEY_F1 + static_cast<guint>(n - 1);
      } else {
        for (const auto& named : kNamed) {
          if (lower == named.name) {
            value = gdk_keyval_from_name(named.keyval_name);
            break;
          }
        }
      }
      if (value == 0 || value == GDK_KEY_VoidSymbol) return std::nullopt;
      key = value;
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (!key) return std::nullopt;
  out.key = *key;
  return out;
}

GtkWidget* GtkBackend::Impl::menu_widget(const std::vector<MenuItem>& items, int depth, GtkAccelGroup* group,
                                         ShownMenu* shown) {
  GtkWidget* menu = gtk_menu_new();
  if (!group) {
    // A menu of its own has its own group, which shows (and binds) its items' accelerators.
    group = gtk_accel_group_new();
    g_object_set_data_full(G_OBJECT(menu), "quarn-accel-group", group, g_object_unref);
  }
  gtk_menu_set_accel_group(GTK_MENU(menu), group);
  fill_menu_shell(GTK_MENU_SHELL(menu), items, group, depth, shown);
  gtk_widget_show_all(menu);
  return menu;
}

namespace {

// An item as its own widget shows it: everything but the children.
MenuItem face_of(const MenuItem& item) {
  return MenuItem{item.kind, item.id, item.text, item.enabled, item.icon, {}, item.checked, item.accelerator};
}

bool same_face(const MenuItem& a, const MenuItem& b) {
  return a.kind == b.kind && a.id == b.id && a.text == b.text && a.enabled == b.enabled && a.checked == b.checked &&
         a.accelerator == b.accelerator && a.icon == b.icon;
}

bool shows_all(const ShownMenu& shown, const std::vector<MenuItem>& items);

// Whether the entry's widgets show `item` as it is. The items of a submenu past the depth bound are
// not built, so they cannot differ.
bool shows(const ShownMenu::Entry& entry, const MenuItem& item) {
  if (!same_face(entry.item, item)) return false;
  return !entry.submenu || shows_all(*entry.submenu, item.children);
}

bool shows_all(const ShownMenu& shown, const std::vector<MenuItem>& items) {
  if (shown.unbuilt) return *shown.unbuilt == items;
  if (shown.entries.size() != items.size()) return false;
  for (size_t i = 0; i < items.size(); ++i) {
    if (!shows(shown.entries[i], items[i])) return false;
  }
  return true;
}

// Whether any of the items, at any depth, has a key binding: its widget must exist for the key to work.
bool binds_keys(const std::vector<MenuItem>& items) {
  return std::any_of(items.begin(), items.end(),
                     [](const MenuItem& item) { return item.accelerator.has_value() || binds_keys(item.children); });
}

void on_submenu_show(GtkWidget*, gpointer data) {
  auto* submenu = static_cast<ShownMenu*>(data);
  submenu->impl->build_unbuilt(*submenu);
}

}  // namespace

void GtkBackend::Impl::build_unbuilt(ShownMenu& submenu) {
  if (!submenu.unbuilt) return;
  std::vector<MenuItem> items = std::move(*submenu.unbuilt);
  submenu.unbuilt.reset();
  g_signal_handler_disconnect(submenu.shell, submenu.show_handler);
  submenu.show_handler = 0;
  fill_menu_shell(submenu.shell, items, submenu.group, submenu.depth, &submenu);
  for (auto& entry : submenu.entries) gtk_widget_show_all(entry.widget);
}

ShownMenu::Entry GtkBackend::Impl::item_entry(const MenuItem& item, GtkAccelGroup* group, int depth, bool lazy) {
  ShownMenu::Entry entry;
  entry.item = face_of(item);
  GtkWidget* widget = nullptr;
  bool enabled = item.enabled;
  std::string text = mnemonic_text(item.text);
  GtkWidget* image = item.icon && item.kind != MenuItem::Kind::kSeparator && item.kind != MenuItem::Kind::kCheck
                         ? icon_widget(*item.icon)
                         : nullptr;
  switch (item.kind) {
    case MenuItem::Kind::kSeparator:
      widget = gtk_separator_menu_item_new();
      break;
    case MenuItem::Kind::kSubmenu:
    case MenuItem::Kind::kText:
      if (image) {
        // The image item is the one kind whose picture the panel's menu export carries.
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        widget = gtk_image_menu_item_new_with_mnemonic(text.c_str());
        gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(widget), image);
        gtk_image_menu_item_set_always_show_image(GTK_IMAGE_MENU_ITEM(widget), TRUE);
        G_GNUC_END_IGNORE_DEPRECATIONS
      } else {
        widget = gtk_menu_item_new_with_mnemonic(text.c_str());
      }
      if (item.kind == MenuItem::Kind::kSubmenu) {
        // Core refuses deeper trees; this bound only keeps a tree that slipped through from
        // recursing without end. A submenu past it stays, empty and disabled.
        if (depth + 1 < kMenuDepthLimit) {
          entry.submenu = std::make_unique<ShownMenu>();
          ShownMenu& submenu = *entry.submenu;
          submenu.lazy = lazy;
          if (lazy && group && !binds_keys(item.children)) {
            // GTK shows a submenu as it opens it: its items are built then, before it is measured.
            GtkWidget* menu = gtk_menu_new();
            gtk_menu_set_accel_group(GTK_MENU(menu), group);
            submenu.shell = GTK_MENU_SHELL(menu);
            submenu.unbuilt = item.children;
            submenu.impl = this;
            submenu.group = group;
            submenu.depth = depth + 1;
            submenu.show_handler = g_signal_connect(menu, "show", G_CALLBACK(on_submenu_show), &submenu);
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), menu);
          } else {
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), menu_widget(item.children, depth + 1, group, &submenu));
          }
        } else {
          enabled = false;
        }
      } else {
        g_object_set_data_full(G_OBJECT(widget), "quarn-menu-id", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(widget, "activate", G_CALLBACK(on_menu_activate), this);
        bind_accelerator(widget, group, item.accelerator);
      }
      break;
    case MenuItem::Kind::kCheck:
      widget = gtk_check_menu_item_new_with_mnemonic(text.c_str());
      // Setting the state activates the item: it is set before anyone listens.
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
      g_object_set_data_full(G_OBJECT(widget), "quarn-menu-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(widget, "activate", G_CALLBACK(on_menu_activate), this);
      bind_accelerator(widget, group, item.accelerator);
      break;
  }
  gtk_widget_set_sensitive(widget, enabled);
  entry.widget = widget;
  return entry;
}

void GtkBackend::Impl::fill_menu_shell(GtkMenuShell* shell, const std::vector<MenuItem>& items, GtkAccelGroup* group,
                                       int depth, ShownMenu* shown) {
  if (shown) {
    shown->shell = shell;
    shown->entries.clear();
    shown->entries.reserve(items.size());
  }
  const bool lazy = shown && shown->lazy;
  for (const auto& item : items) {
    ShownMenu::Entry entry = item_entry(item, group, depth, lazy);
    gtk_menu_shell_append(shell, entry.widget);
    if (shown) shown->entries.push_back(std::move(entry));
  }
}

void GtkBackend::Impl::update_menu_shell(ShownMenu& shown, const std::vector<MenuItem>& items, GtkAccelGroup* group,
                                         int depth) {
  if (shown.unbuilt) {
    // Not opened yet: it is built from the latest items when it is, or now if one of them has come
    // to bind a key (the key needs its widget).
    *shown.unbuilt = items;
    if (binds_keys(items)) build_unbuilt(shown);
    return;
  }
  auto& entries = shown.entries;
  auto insert_at = [&](size_t at, const MenuItem& item) {
    ShownMenu::Entry entry = item_entry(item, group, depth, shown.lazy);
    gtk_menu_shell_insert(shown.shell, entry.widget, static_cast<gint>(at));
    gtk_widget_show_all(entry.widget);
    return entry;
  };
  // One pass over both, looking one step ahead where they part: an inserted, a removed or a changed
  // item touches only its own widgets.
  size_t i = 0;
  size_t j = 0;
  while (j < items.size()) {
    if (i == entries.size()) {
      std::vector<ShownMenu::Entry> added;
      added.reserve(items.size() - j);
      for (; j < items.size(); ++j) added.push_back(insert_at(entries.size() + added.size(), items[j]));
      entries.insert(entries.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
      return;
    }
    if (shows(entries[i], items[j])) {
      ++i;
      ++j;
      continue;
    }
    if (i + 1 < entries.size() && shows(entries[i + 1], items[j])) {
      gtk_widget_destroy(entries[i].widget);
      entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    if (j + 1 < items.size() && shows(entries[i], items[j + 1])) {
      entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(i), insert_at(i, items[j]));
      ++i;
      ++j;
      continue;
    }
    update_entry(shown, i, items[j], group, depth);
    ++i;
    ++j;
  }
  if (i < entries.size()) {
    for (size_t k = i; k < entries.size(); ++k) gtk_widget_destroy(entries[k].widget);
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i), entries.end());
  }
}

void GtkBackend::Impl::update_entry(ShownMenu& shown, size_t at, const MenuItem& item, GtkAccelGroup* group,
                                    int depth) {
  ShownMenu::Entry& entry = shown.entries[at];
  // Another kind of widget, another picture or another key binding: this one item is built again.
  if (entry.item.kind != item.kind || entry.item.icon != item.icon || entry.item.accelerator != item.accelerator) {
    gtk_widget_destroy(entry.widget);
    entry = item_entry(item, group, depth, shown.lazy);
    gtk_menu_shell_insert(shown.shell, entry.widget, static_cast<gint>(at));
    gtk_widget_show_all(entry.widget);
    return;
  }
  GtkWidget* widget = entry.widget;
  if (item.kind != MenuItem::Kind::kSeparator && entry.item.text != item.text) {
    gtk_menu_item_set_label(GTK_MENU_ITEM(widget), mnemonic_text(item.text).c_str());
  }
  if (item.kind != MenuItem::Kind::kSeparator && item.kind != MenuItem::Kind::kSubmenu && entry.item.id != item.id) {
    g_object_set_data_full(G_OBJECT(widget), "quarn-menu-id", g_strdup(item.id.c_str()), g_free);
  }
  if (item.kind == MenuItem::Kind::kCheck &&
      static_cast<bool>(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget))) != item.checked) {
    // Setting the state activates the item: nobody may hear that as a choice.
    g_signal_handlers_block_by_func(widget, reinterpret_cast<gpointer>(on_menu_activate), this);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
    g_signal_handlers_unblock_by_func(widget, reinterpret_cast<gpointer>(on_menu_activate), this);
  }
  const bool past_bound = item.kind == MenuItem::Kind::kSubmenu && !entry.submenu;
  gtk_widget_set_sensitive(widget, item.enabled && !past_bound);
  if (entry.submenu) update_menu_shell(*entry.submenu, item.children, group, depth + 1);
  entry.item = face_of(item);
}

Status GtkBackend::Impl::build_menu(TrayState& tray, const Menu& menu) {
  if (tray.menu) {
    // The panel follows the menu's widgets: changed in place, it sees only what changed.
    update_menu_shell(tray.shown, menu.items, gtk_menu_get_accel_group(GTK_MENU(tray.menu.get())));
    return {};
  }
  // The indicator sinks the menu's floating reference and drops it when the tray goes; we keep a
  // reference of our own, so the menu is still ours to destroy then.
  GtkWidget* widget = menu_widget(menu.items, 0, nullptr, &tray.shown);
  tray.menu = GObjectPtr<GtkWidget>(GTK_WIDGET(g_object_ref_sink(widget)));
  app_indicator_set_menu(tray.indicator.get(), GTK_MENU(widget));
  return {};
}

Status GtkBackend::Impl::set_tray_icon(const std::string& id, TrayState& tray, const std::optional<Image>& icon) {
  if (!icon) {
    app_indicator_set_icon_full(tray.indicator.get(), "application-x-executable", id.c_str());
    return {};
  }
  QUARN_TRY_STATUS(check_image(*icon));
  if (icon_dir.empty()) {
    GErrorSlot error;
    GCharPtr dir(g_dir_make_tmp("quarn-tray-XXXXXX", error.out()));
    if (!dir) return fail("could not create the tray icon folder: " + error.text("unknown error"));
    icon_dir = dir.get();
  }
  auto pixbuf = pixbuf_from_image(*icon);
  if (!pixbuf) return fail("invalid icon");
  // A new file name each time, so that the panel does not keep showing the old picture.
  std::string name = "quarn-tray-" + std::to_string(++tray.icon_serial);
  for (char& c : name) {
    if (!g_ascii_isalnum(c) && c != '-') c = '-';
  }
  std::string file = icon_dir + "/" + name + ".png";
  GErrorSlot error;
  if (!gdk_pixbuf_save(pixbuf.get(), file.c_str(), "png", error.out(), nullptr)) {
    return fail(error.text("could not write the tray icon"));
  }
  app_indicator_set_icon_theme_path(tray.indicator.get(), icon_dir.c_str());
  app_indicator_set_icon_full(tray.indicator.get(), name.c_str(), id.c_str());
  return {};
}

void GtkBackend::Impl::remove_icon_dir() {
  if (icon_dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(icon_dir, ec);
  icon_dir.clear();
}

void GtkBackend::Impl::destroy_trays() {
  // Menu items call back into the backend: the menus go first, with their handlers.
  for (auto& [id, tray] : trays) {
    if (tray.menu) gtk_widget_destroy(tray.menu.get());
    tray.menu.reset();
  }
  trays.clear();
}

Status GtkBackend::create_tray_impl(const TrayConfig& config) {
  if (impl_->trays.count(config.id)) return fail("tray " + config.id + " already exists");
  if (config.icon) {
    QUARN_TRY_STATUS(check_image(*config.icon));
  }
  // The indicator asks for the session bus and watches for the panel's watcher at the same time;
  // when the watcher's answer comes first it registers on a bus it does not have yet, and the item
  // never appears. With the bus connected beforehand both answers come in order.
  if (!impl_->session_bus) {
    GErrorSlot error;
    impl_->session_bus = adopt_ref(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
    if (!impl_->session_bus) {
      // Without a bus the indicator falls back to a status icon; the tray still works.
      g_message("the tray has no session bus: %s", error.text("unknown error").c_str());
    }
  }
  TrayState tray;
  std::string indicator_id = "quarnhaven-" + config.id;
  tray.indicator = adopt_ref(app_indicator_new(indicator_id.c_str(), "application-x-executable",
                                               APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
  tray.as_template = config.icon_as_template;
  QUARN_TRY_STATUS(impl_->set_tray_icon(config.id, tray, config.icon));
  // The indicator shows nothing without a menu: an empty one stands in until one is set.
  (void)impl_->build_menu(tray, config.menu.value_or(Menu{}));
  if (config.title) app_indicator_set_label(tray.indicator.get(), config.title->c_str(), "");
  if (config.tooltip) app_indicator_set_title(tray.indicator.get(), config.tooltip->c_str());
  app_indicator_set_status(tray.indicator.get(), APP_INDICATOR_STATUS_ACTIVE);
  impl_->trays.emplace(config.id, std::move(tray));
  return {};
}

namespace {
template <class F>
Status with_tray(GtkBackend::Impl& impl, const std::string& id, F fn) {
  auto it = impl.trays.find(id);
  if (it == impl.trays.end()) return fail("tray " + id + " not found");
  return fn(it->second);
}
}  // namespace

Status GtkBackend::tray_set_menu_impl(const std::string& id, const Menu& menu) {
  return with_tray(*impl_, id, [&](TrayState& tray) { return impl_->build_menu(tray, menu); });
}
Status GtkBackend::tray_set_title_impl(const std::string& id, const std::optional<std::string>& title) {
  return with_tray(*impl_, id, [&](TrayState& tray) -> Status {
    app_indicator_set_label(tray.indicator.get(), title ? title->c_str() : "", "");
    return {};
  });
}
Status GtkBackend::tray_set_tooltip_impl(const std::string& id, const std::optional<std::string>& tooltip) {
  return with_tray(*impl_, id, [&](TrayState& tray) -> Status {
    app_indicator_set_title(tray.indicator.get(), tooltip ? tooltip->c_str() : "");
    return {};
  });
}
Status GtkBackend::tray_set_icon_impl(const std::string& id, const std::optional<Image>& icon) {
  return with_tray(*impl_, id, [&](TrayState& tray) { return impl_->set_tray_icon(id, tray, icon); });
}
Status GtkBackend::tray_set_icon_as_template_impl(const std::string& id, bool as_template) {
  // Template icons are a menu bar notion; the panel shows the icon as it is.
  return with_tray(*impl_, id, [&](TrayState& tray) -> Status {
    tray.as_template = as_template;
    return {};
  });
}
Status GtkBackend::tray_set_visible_impl(const std::string& id, bool visible) {
  return with_tray(*impl_, id, [&](TrayState& tray) -> Status {
    app_indicator_set_status(tray.indicator.get(), visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
    return {};
  });
}

namespace {
Status check_menu_item(const MenuItem& item, int depth) {
  if (depth >= kMenuDepthLimit) return fail("menu nested too deeply");
  if (item.icon) {
    QUARN_TRY_STATUS(check_image(*item.icon));
  }
  if (item.kind != MenuItem::Kind::kSubmenu && !item.children.empty()) {
    return fail("only a submenu has children");
  }
  for (const auto& child : item.children) {
    QUARN_TRY_STATUS(check_menu_item(child, depth + 1));
  }
  return {};
}
}  // namespace

Status GtkBackend::create_menu_item_impl(const MenuItem& item) { return check_menu_item(item, 0); }

Status GtkBackend::remove_tray_impl(const std::string& id) {
  auto it = impl_->trays.find(id);
  if (it == impl_->trays.end()) return fail("tray " + id + " not found");
  app_indicator_set_status(it->second.indicator.get(), APP_INDICATOR_STATUS_PASSIVE);
  if (it->second.menu) gtk_widget_destroy(it->second.menu.get());
  impl_->trays.erase(it);
  return {};
}

Status GtkBackend::tray_set_show_menu_on_left_click_impl(const std::string& id, bool on_left_click) {
  return with_tray(*impl_, id, [&](TrayState&) -> Status {
    // The panel opens an indicator's menu on every click; that cannot be turned off.
    if (!on_left_click) return fail(unsupported_text("plugin:tray|set_show_menu_on_left_click"));
    return {};
  });
}

}  // namespace quarn::fw::gtk
