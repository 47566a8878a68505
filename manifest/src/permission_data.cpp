/*
 * Holds the permission table as compile-time data: for each group its command names, the members
 * of its default set and the few rules outside the usual allow- and deny- pattern. Commands are
 * written with underscores, set members as rule identifiers with hyphens. The asserts beside the
 * lists compare the two while compiling, so a slip in a name or a pinned count stops the build. At
 * the end the lists are gathered into one array of rows, which is what the rest of the program
 * gets to see.
 */
#include "permission_data.h"

#include <array>
#include <iterator>

#include "quarn/manifest/permissions.h"

namespace quarn::manifest::data {
namespace {

using SV = std::string_view;

// ---- The shell and its own plug-ins ----

constexpr SV kAppCommands[] = {
    "autofill_reply", "autofill_subscribe", "close_present", "delete_vault", "dropped_file",
    "export_close", "export_open", "export_write", "is_default_mail_app", "linux_installed_by",
    "linux_notify", "lock_windows", "make_default_mail_app", "open_present", "open_vault",
    "opens_at_login", "print_page", "save_vault_backup", "set_chrome_color", "set_keep_running",
    "set_open_at_login", "tray_do", "tray_hide", "tray_publish", "tray_shown", "tray_summary",
    "vault_present"};
// Being listed gives a command its two rules, not access: a capability must still name the allow-
// rule. A new command changes this count and the total at the end.
static_assert(std::size(kAppCommands) == 27);
// A new name goes into its sorted place, not at the end. The underscore sorts before lowercase
// letters, which puts open_vault ahead of opens_at_login.
static_assert(sorted_unique(kAppCommands));

// Pages call these with the group in front: store_get becomes "plugin:quarn-offline|store_get".
constexpr SV kOfflineCommands[] = {
    "key_drop", "key_seal", "key_status", "key_unseal", "store_delete", "store_delete_all", "store_evict",
    "store_get", "store_keys", "store_put", "store_retain", "store_set_pinned", "store_usage"};
// Unlike the commands, set members needn't be sorted; here the store rules come first and the key
// rules after them.
constexpr SV kOfflineDefault[] = {
    "allow-store-get", "allow-store-put", "allow-store-delete", "allow-store-keys", "allow-store-retain",
    "allow-store-set-pinned", "allow-store-usage", "allow-store-evict", "allow-store-delete-all",
    "allow-key-status", "allow-key-seal", "allow-key-unseal", "allow-key-drop"};
// Equal counts show that the default set covers the whole family. A command added to one list
// alone breaks this line.
static_assert(std::size(kOfflineCommands) == 13 && std::size(kOfflineDefault) == 13);
// Ties each member to a command above: "allow-store-get" needs store_get, since an identifier is
// the command with its underscores turned into hyphens.
static_assert(sorted_unique(kOfflineCommands) && members_are_allow_rules(kOfflineCommands, kOfflineDefault));

// The vault window names the rules for copy_secret and clear_secret_if_unchanged one by one, so
// renaming either command also means changing its capability.
constexpr SV kPushCommands[] = {
    "cancel", "clear_secret_if_unchanged", "copy_secret", "hold_quit", "pending", "quit_ready",
    "quit_to_background", "register", "register_listener", "remove_listener", "schedule", "take_tap",
    "unregister"};
// The main window holds this set, so a member added here widens what its pages may call with no
// change to the capability.
constexpr SV kPushDefault[] = {
    "allow-register", "allow-unregister", "allow-take-tap", "allow-schedule", "allow-cancel",
    "allow-pending", "allow-hold-quit", "allow-quit-ready", "allow-quit-to-background",
    "allow-register-listener", "allow-remove-listener", "allow-copy-secret",
    "allow-clear-secret-if-unchanged"};
static_assert(std::size(kPushCommands) == 13 && std::size(kPushDefault) == 13);
static_assert(sorted_unique(kPushCommands) && members_are_allow_rules(kPushCommands, kPushDefault));

// A name is unique within its group only: append also occurs in core:menu, and the group prefix
// keeps the two apart.
constexpr SV kVaultCommands[] = {
    "append", "autofill_clear", "autofill_clear_pending", "autofill_forget_pending", "autofill_pending",
    "autofill_set", "autofill_status", "ble_nudge", "ble_start", "ble_status", "ble_stop", "delete",
    "device", "identity", "note", "pair_accept", "pair_open", "records", "session_close", "session_feed",
    "set_cuts", "set_device", "set_identity", "set_peers", "sync_open", "unlock_key_clear",
    "unlock_key_get", "unlock_key_set", "unlock_key_status"};
// Takes in all 29 commands, those for the unlock key included. Of the window capabilities, vault
// is the one that names this set.
constexpr SV kVaultDefault[] = {
    "allow-autofill-set", "allow-autofill-clear", "allow-autofill-status", "allow-autofill-pending",
    "allow-autofill-forget-pending", "allow-autofill-clear-pending", "allow-unlock-key-status",
    "allow-unlock-key-set", "allow-unlock-key-get", "allow-unlock-key-clear", "allow-note",
    "allow-identity", "allow-set-identity", "allow-device", "allow-set-device", "allow-records",
    "allow-append", "allow-delete", "allow-set-peers", "allow-set-cuts", "allow-sync-open",
    "allow-pair-open", "allow-session-feed", "allow-pair-accept", "allow-session-close",
    "allow-ble-start", "allow-ble-stop", "allow-ble-nudge", "allow-ble-status"};
static_assert(std::size(kVaultCommands) == 29 && std::size(kVaultDefault) == 29);
static_assert(sorted_unique(kVaultCommands) && members_are_allow_rules(kVaultCommands, kVaultDefault));

constexpr SV kWidgetCommands[] = {"clear", "set"};
constexpr SV kWidgetDefault[] = {"allow-set", "allow-clear"};
static_assert(sorted_unique(kWidgetCommands) && members_are_allow_rules(kWidgetCommands, kWidgetDefault));

// ---- The framework's core families ----

constexpr SV kCoreDefault[] = {
    "core:path:default", "core:event:default", "core:window:default", "core:webview:default",
    "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
    "core:tray:default"};
// These members hold a colon, so each is a full reference to another group's default set, and the
// allow- rule check used on the other lists doesn't fit them. Granting core:default opens all
// nine, and each needs a row of that name in the group array.
static_assert(std::size(kCoreDefault) == 9);

constexpr SV kAppFwCommands[] = {
    "app_hide", "app_show", "bundle_type", "default_window_icon", "exit", "fetch_data_store_identifiers",
    "framework_version", "identifier", "name", "register_listener", "remove_data_store",
    "remove_listener", "set_app_theme", "set_dock_visibility", "supports_multiple_windows", "version"};
// Covers 8 of the 16 commands. Others, such as exit, app_hide or remove_data_store, need their own
// rule in a capability.
constexpr SV kAppFwDefault[] = {
    "allow-version", "allow-name", "allow-framework-version", "allow-identifier", "allow-bundle-type",
    "allow-register-listener", "allow-remove-listener", "allow-supports-multiple-windows"};
// Pins a partial set: a wider default grant has to change the second number too.
static_assert(std::size(kAppFwCommands) == 16 && std::size(kAppFwDefault) == 8);
static_assert(sorted_unique(kAppFwCommands) && members_are_allow_rules(kAppFwCommands, kAppFwDefault));

constexpr SV kEventCommands[] = {"emit", "emit_to", "listen", "unlisten"};
// Reached through core:default, which all three window capabilities hold, so the pages of each
// window may listen and emit.
constexpr SV kEventDefault[] = {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"};
static_assert(sorted_unique(kEventCommands) && members_are_allow_rules(kEventCommands, kEventDefault));

constexpr SV kImageCommands[] = {"from_bytes", "from_path", "new", "rgba", "size"};
// allow-from-path is a member, and all three window capabilities take it back with
// core:image:deny-from-path. Without those denials, core:default would open the command to their
// pages.
constexpr SV kImageDefault[] = {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba",
                                "allow-size"};
static_assert(sorted_unique(kImageCommands) && members_are_allow_rules(kImageCommands, kImageDefault));

constexpr SV kMenuCommands[] = {
    "append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
    "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
    "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
    "set_text", "text"};
constexpr SV kMenuDefault[] = {
    "allow-new", "allow-append", "allow-prepend", "allow-insert", "allow-remove", "allow-remove-at",
    "allow-items", "allow-get", "allow-popup", "allow-create-default", "allow-set-as-app-menu",
    "allow-set-as-window-menu", "allow-text", "allow-set-text", "allow-is-enabled", "allow-set-enabled",
    "allow-set-accelerator", "allow-set-as-windows-menu-for-nsapp", "allow-set-as-help-menu-for-nsapp",
    "allow-is-checked", "allow-set-checked", "allow-set-icon"};
// Full coverage again: a window that holds core:default may call all 22 menu commands.
static_assert(std::size(kMenuCommands) == 22 && std::size(kMenuDefault) == 22);
static_assert(sorted_unique(kMenuCommands) && members_are_allow_rules(kMenuCommands, kMenuDefault));

// Commands are looked up by their whole name, so a grant for resolve says nothing about
// resolve_directory.
constexpr SV kPathCommands[] = {"basename", "dirname", "extname", "is_absolute",
                                "join",     "normalize", "resolve", "resolve_directory"};
constexpr SV kPathDefault[] = {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join",
                               "allow-dirname", "allow-extname", "allow-basename", "allow-is-absolute"};
static_assert(sorted_unique(kPathCommands) && members_are_allow_rules(kPathCommands, kPathDefault));

// Not the close of core:window. Any window with core:default may close a resource, but closing a
// window takes core:window:allow-close, which the present capability names separately.
constexpr SV kResourcesCommands[] = {"close"};
constexpr SV kResourcesDefault[] = {"allow-close"};

// set_icon and the two longer names that begin with it are separate commands, each with its own
// pair of rules.
constexpr SV kTrayCommands[] = {
    "get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
    "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
    "set_visible"};
constexpr SV kTrayDefault[] = {
    "allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu",
    "allow-set-tooltip", "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path",
    "allow-set-icon-as-template", "allow-set-icon-with-as-template", "allow-set-show-menu-on-left-click"};
static_assert(std::size(kTrayCommands) == 12 && std::size(kTrayDefault) == 12);
static_assert(sorted_unique(kTrayCommands) && members_are_allow_rules(kTrayCommands, kTrayDefault));

// For core families the invoke name drops the "core:" part, so print is called as
// "plugin:webview|print".
constexpr SV kWebviewCommands[] = {
    "clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
    "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
    "set_webview_background_color", "set_webview_focus", "set_webview_position", "set_webview_size",
    "set_webview_zoom", "webview_close", "webview_hide", "webview_position", "webview_show",
    "webview_size"};
// Only 4 of the 18 are granted by default; creating a webview or clearing the browsing data needs
// a rule named in a capability.
constexpr SV kWebviewDefault[] = {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
                                  "allow-internal-toggle-devtools"};
static_assert(std::size(kWebviewCommands) == 18);
static_assert(sorted_unique(kWebviewCommands) && members_are_allow_rules(kWebviewCommands, kWebviewDefault));

// The largest group: 79 commands give 158 rules.
constexpr SV kWindowCommands[] = {
    "activity_name", "available_monitors", "center", "close", "create", "current_monitor",
    "cursor_position", "destroy", "get_all_windows", "hide", "inner_position", "inner_size",
    "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated", "is_enabled",
    "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
    "is_resizable", "is_visible", "maximize", "minimize", "monitor_from_point", "outer_position",
    "outer_size", "primary_monitor", "request_user_attention", "scale_factor", "scene_identifier",
    "set_always_on_bottom", "set_always_on_top", "set_background_color", "set_badge_count",
    "set_badge_label", "set_closable", "set_content_protected", "set_cursor_grab", "set_cursor_icon",
    "set_cursor_position", "set_cursor_visible", "set_decorations", "set_effects", "set_enabled",
    "set_focus", "set_focusable", "set_fullscreen", "set_fullscreen_on_monitor", "set_icon",
    "set_ignore_cursor_events", "set_max_size", "set_maximizable", "set_min_size", "set_minimizable",
    "set_overlay_icon", "set_position", "set_progress_bar", "set_resizable", "set_shadow",
    "set_simple_fullscreen", "set_size", "set_size_constraints", "set_skip_taskbar", "set_theme",
    "set_title", "set_title_bar_style", "set_visible_on_all_workspaces", "show", "start_dragging",
    "start_resize_dragging", "theme", "title", "toggle_maximize", "unmaximize", "unminimize"};
// 28 of the 79, nearly all of them queries. allow-internal-toggle-maximize is a member but
// allow-toggle-maximize is not, so main and vault name the latter themselves, as they do
// allow-start-dragging.
constexpr SV kWindowDefault[] = {
    "allow-get-all-windows", "allow-scale-factor", "allow-inner-position", "allow-outer-position",
    "allow-inner-size", "allow-outer-size", "allow-is-fullscreen", "allow-is-minimized",
    "allow-is-maximized", "allow-is-focused", "allow-is-decorated", "allow-is-resizable",
    "allow-is-maximizable", "allow-is-minimizable", "allow-is-closable", "allow-is-visible",
    "allow-is-enabled", "allow-title", "allow-current-monitor", "allow-primary-monitor",
    "allow-monitor-from-point", "allow-available-monitors", "allow-cursor-position", "allow-theme",
    "allow-is-always-on-top", "allow-activity-name", "allow-scene-identifier",
    "allow-internal-toggle-maximize"};
static_assert(std::size(kWindowCommands) == 79 && std::size(kWindowDefault) == 28);
static_assert(sorted_unique(kWindowCommands) && members_are_allow_rules(kWindowCommands, kWindowDefault));

// ---- The framework's plug-ins ----

constexpr SV kDeepLinkCommands[] = {"get_current", "is_registered", "register", "unregister"};
// Holds get_current alone; a window that should call register, unregister or is_registered needs
// those rules in its capability.
constexpr SV kDeepLinkDefault[] = {"allow-get-current"};
static_assert(sorted_unique(kDeepLinkCommands) && members_are_allow_rules(kDeepLinkCommands, kDeepLinkDefault));

constexpr SV kDialogCommands[] = {"message", "open", "save"};
// ask and confirm need no member here, because they stand for the message command, which
// allow-message grants. By the same token deny-ask takes away message as a whole, and confirm with
// it.
constexpr SV kDialogDefault[] = {"allow-message", "allow-save", "allow-open"};
// Dialog kinds without a command of their own ride on `message`.
constexpr IrregularRule kDialogIrregular[] = {
    {"allow-ask", "message", "", {}},
    {"allow-confirm", "message", "", {}},
    {"deny-ask", "", "message", {}},
    {"deny-confirm", "", "message", {}},
};
// The irregular rules aren't passed in, since no default member names one of them.
static_assert(sorted_unique(kDialogCommands) && members_are_allow_rules(kDialogCommands, kDialogDefault));

// register_listener and remove_listener also occur in core:app and quarn-push. A grant in one
// group doesn't cover the others.
constexpr SV kNotificationCommands[] = {
    "batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
    "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
    "register_action_types", "register_listener", "remove_active", "remove_listener",
    "request_permission", "show"};
// Takes in all 17 commands, so a window with notification:default may also ask the user for
// permission.
constexpr SV kNotificationDefault[] = {
    "allow-is-permission-granted", "allow-request-permission", "allow-notify",
    "allow-register-action-types", "allow-register-listener", "allow-remove-listener", "allow-cancel",
    "allow-get-pending", "allow-remove-active", "allow-get-active", "allow-check-permissions",
    "allow-show", "allow-batch", "allow-list-channels", "allow-delete-channel", "allow-create-channel",
    "allow-permission-state"};
static_assert(std::size(kNotificationCommands) == 17 && std::size(kNotificationDefault) == 17);
static_assert(sorted_unique(kNotificationCommands) &&
              members_are_allow_rules(kNotificationCommands, kNotificationDefault));

constexpr SV kOpenerCommands[] = {"open_path", "open_url", "reveal_item_in_dir"};
// URL patterns for a scope, not commands: "tel:*" fits "tel:123".
constexpr SV kOpenerDefaultUrls[] = {"mailto:*", "tel:*", "http://*", "https://*"};
// Names no command to allow or deny, so on its own it lets nobody call anything. Its patterns join
// the pool of the opener group, so naming it in one capability would add them for each window that
// may call open_url.
constexpr IrregularRule kOpenerIrregular[] = {{"allow-default-urls", "", "", kOpenerDefaultUrls}};
// open_path stays out. The window capabilities name allow-open-url with their own scopes instead
// of this set, which would bring in tel: links as well.
constexpr SV kOpenerDefault[] = {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"};
// Here the irregular rules are passed too, because allow-default-urls has no command behind it.
static_assert(sorted_unique(kOpenerCommands) &&
              members_are_allow_rules(kOpenerCommands, kOpenerDefault, kOpenerIrregular));

constexpr SV kProcessCommands[] = {"exit", "restart"};
// Includes exit, which the default set of core:app leaves out. The main window names allow-restart
// alone and so doesn't get it.
constexpr SV kProcessDefault[] = {"allow-exit", "allow-restart"};
static_assert(sorted_unique(kProcessCommands) && members_are_allow_rules(kProcessCommands, kProcessDefault));

// download_and_install is a command of its own: the rules for download and install don't grant it,
// nor does it grant them. The main window names it and check, so the separate steps stay closed to
// it.
constexpr SV kUpdaterCommands[] = {"check", "download", "download_and_install", "install"};
constexpr SV kUpdaterDefault[] = {"allow-check", "allow-download", "allow-install",
                                  "allow-download-and-install"};
static_assert(sorted_unique(kUpdaterCommands) && members_are_allow_rules(kUpdaterCommands, kUpdaterDefault));

// Rows are in name order. The shell's row is the one with false and no default members, so its
// commands must be granted one by one. The core row is the reverse, with no commands and a set
// made of references.
constexpr GroupData kGroups[] = {
    {kAppGroup, kAppCommands, false, {}, {}},
    {"core", {}, true, kCoreDefault, {}},
    {"core:app", kAppFwCommands, true, kAppFwDefault, {}},
    {"core:event", kEventCommands, true, kEventDefault, {}},
    {"core:image", kImageCommands, true, kImageDefault, {}},
    {"core:menu", kMenuCommands, true, kMenuDefault, {}},
    {"core:path", kPathCommands, true, kPathDefault, {}},
    {"core:resources", kResourcesCommands, true, kResourcesDefault, {}},
    {"core:tray", kTrayCommands, true, kTrayDefault, {}},
    {"core:webview", kWebviewCommands, true, kWebviewDefault, {}},
    {"core:window", kWindowCommands, true, kWindowDefault, {}},
    {"deep-link", kDeepLinkCommands, true, kDeepLinkDefault, {}},
    {"dialog", kDialogCommands, true, kDialogDefault, kDialogIrregular},
    {"notification", kNotificationCommands, true, kNotificationDefault, {}},
    {"opener", kOpenerCommands, true, kOpenerDefault, kOpenerIrregular},
    {"process", kProcessCommands, true, kProcessDefault, {}},
    {"quarn-offline", kOfflineCommands, true, kOfflineDefault, {}},
    {"quarn-push", kPushCommands, true, kPushDefault, {}},
    {"quarn-vault", kVaultCommands, true, kVaultDefault, {}},
    {"quarn-widget", kWidgetCommands, true, kWidgetDefault, {}},
    {"updater", kUpdaterCommands, true, kUpdaterDefault, {}},
};
// A new family needs its lists, a row above and this number raised.
static_assert(std::size(kGroups) == 21);

// Counts commands, not rules. With an allow- and a deny- rule each, 282 commands make 564 rules,
// and the five irregular ones of dialog and opener bring that to 569.
constexpr size_t total_commands() {
  size_t n = 0;
  for (const auto& g : kGroups) n += g.commands.size();
  return n;
}
// 84 of the shell and its plug-ins, 198 of the framework.
static_assert(total_commands() == 282);

}  // namespace

// The span refers to static constant data, so it stays valid for the whole run.
std::span<const GroupData> groups() { return kGroups; }

}  // namespace quarn::manifest::data
