// The tray on ayatana-appindicator and its menus. The indicator shows icons by name from a theme
// folder, so icons set from pixels are written there as PNG files.
#include "backend_state.h"

namespace quarn::fw::gtk {

namespace {
void on_menu_activate(GtkMenuItem* item, gpointer data) {
  auto* impl = static_cast<GtkBackend::Impl*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "quarn-menu-id"));
  if (!impl->host || !id) return;
  try {
    impl->host->menu_event(id);
  } catch (...) {
  }
}
}  // namespace

GtkWidget* GtkBackend::Impl::menu_widget(const std::vector<MenuItem>& items) {
  GtkWidget* menu = gtk_menu_new();
  fill_menu_shell(GTK_MENU_SHELL(menu), items);
  gtk_widget_show_all(menu);
  return menu;
}

void GtkBackend::Impl::fill_menu_shell(GtkMenuShell* shell, const std::vector<MenuItem>& items) {
  for (const auto& item : items) {
    GtkWidget* widget = nullptr;
    switch (item.kind) {
      case MenuItem::Kind::kSeparator:
        widget = gtk_separator_menu_item_new();
        break;
      case MenuItem::Kind::kSubmenu:
        widget = gtk_menu_item_new_with_label(item.text.c_str());
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), menu_widget(item.children));
        break;
      case MenuItem::Kind::kText:
        widget = gtk_menu_item_new_with_label(item.text.c_str());
        g_object_set_data_full(G_OBJECT(widget), "quarn-menu-id", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(widget, "activate", G_CALLBACK(on_menu_activate), this);
        break;
      case MenuItem::Kind::kCheck:
        widget = gtk_check_menu_item_new_with_label(item.text.c_str());
        // Setting the state activates the item: it is set before anyone listens.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
        g_object_set_data_full(G_OBJECT(widget), "quarn-menu-id", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(widget, "activate", G_CALLBACK(on_menu_activate), this);
        break;
    }
    gtk_widget_set_sensitive(widget, item.enabled);
    gtk_menu_shell_append(shell, widget);
  }
}

Status GtkBackend::Impl::build_menu(TrayState& tray, const Menu& menu) {
  GtkWidget* widget = menu_widget(menu.items);
  app_indicator_set_menu(tray.indicator.get(), GTK_MENU(widget));
  if (tray.menu) gtk_widget_destroy(tray.menu);
  tray.menu = widget;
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

void GtkBackend::Impl::destroy_trays() {
  // Menu items call back into the backend: the menus go first, with their handlers.
  for (auto& [id, tray] : trays) {
    if (tray.menu) gtk_widget_destroy(tray.menu);
    tray.menu = nullptr;
  }
  trays.clear();
}

Status GtkBackend::create_tray_impl(const TrayConfig& config) {
  if (impl_->trays.count(config.id)) return fail("tray " + config.id + " already exists");
  if (config.icon) {
    QUARN_TRY_STATUS(check_image(*config.icon));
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

Status GtkBackend::create_menu_item_impl(const MenuItem& item) {
  if (item.icon) {
    QUARN_TRY_STATUS(check_image(*item.icon));
  }
  if (item.kind != MenuItem::Kind::kSubmenu && !item.children.empty()) {
    return fail("only a submenu has children");
  }
  for (const auto& child : item.children) {
    QUARN_TRY_STATUS(create_menu_item_impl(child));
  }
  return {};
}

Status GtkBackend::remove_tray_impl(const std::string& id) {
  auto it = impl_->trays.find(id);
  if (it == impl_->trays.end()) return fail("tray " + id + " not found");
  app_indicator_set_status(it->second.indicator.get(), APP_INDICATOR_STATUS_PASSIVE);
  if (it->second.menu) gtk_widget_destroy(it->second.menu);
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
