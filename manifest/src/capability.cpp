// Which permissions each window's pages hold.
#include "quarn/manifest/grants.h"

namespace quarn::manifest {
namespace {

// Builds a scope of allow entries, one {"url": pattern} object per pattern. It needs no deny
// entries to be strict, since the open check refuses a URL that no allow entry matches.
GrantScope url_scope(std::initializer_list<std::string_view> patterns) {
  GrantScope scope;
  for (auto pattern : patterns) scope.allow.push_back(Json{{"url", std::string(pattern)}});
  return scope;
}

// Adds one allow- reference per command: lock_windows becomes "__app-acl__:allow-lock-windows". A
// name the shell's group doesn't hold makes the table build fail.
void add_app_commands(Capability& capability, std::initializer_list<std::string_view> commands) {
  for (auto command : commands) {
    capability.permissions.push_back({std::string(kAppGroup) + ":" + allow_rule_id(command), std::nullopt});
  }
}

}  // namespace

// The table build walks these in order and numbers scopes as it goes, so the opener entry of main
// gets scope 1 and that of vault scope 2.
std::vector<Capability> window_capabilities() {
  Capability main{"main", {
      {"core:default", std::nullopt},
      {"core:window:allow-set-badge-count", std::nullopt},
      {"core:window:allow-set-fullscreen", std::nullopt},
      {"core:window:allow-start-dragging", std::nullopt},
      {"core:window:allow-toggle-maximize", std::nullopt},
      {"quarn-offline:default", std::nullopt},
      {"quarn-push:default", std::nullopt},
      {"notification:default", std::nullopt},
      {"deep-link:default", std::nullopt},
      {"updater:allow-check", std::nullopt},
      {"updater:allow-download-and-install", std::nullopt},
      {"process:allow-restart", std::nullopt},
      // Web and mail links only; never tel:, file: or script URLs.
      {"opener:allow-open-url", url_scope({"https://*", "http://*", "mailto:*"})},
  }};
  add_app_commands(main, {"close_present", "delete_vault", "dropped_file", "export_close", "export_open",
                          "export_write", "is_default_mail_app", "linux_installed_by", "linux_notify",
                          "lock_windows", "make_default_mail_app", "open_present", "open_vault",
                          "opens_at_login", "print_page", "set_chrome_color", "set_keep_running",
                          "set_open_at_login", "tray_do", "tray_publish", "tray_shown", "vault_present"});
  // core:default opens to core:image:default, which allows from_path. A denial beats that grant,
  // and it holds for each caller of its context, whatever the window.
  main.permissions.push_back({"core:image:deny-from-path", std::nullopt});

  // Its opener scope has no mailto pattern, so a mail link that main may open is refused here.
  Capability vault{"vault", {
      {"core:default", std::nullopt},
      {"core:window:allow-start-dragging", std::nullopt},
      {"core:window:allow-toggle-maximize", std::nullopt},
      {"quarn-vault:default", std::nullopt},
      {"quarn-push:allow-copy-secret", std::nullopt},
      {"quarn-push:allow-clear-secret-if-unchanged", std::nullopt},
      {"opener:allow-open-url", url_scope({"https://*", "http://*"})},
  }};
  // Opening and deleting a vault stay with the main window.
  add_app_commands(vault, {"autofill_reply", "autofill_subscribe", "save_vault_backup", "lock_windows",
                           "set_chrome_color"});
  vault.permissions.push_back({"core:image:deny-from-path", std::nullopt});

  Capability present{"present", {
      {"core:default", std::nullopt},
      {"core:window:allow-close", std::nullopt},
      {"core:image:deny-from-path", std::nullopt},
  }};

  std::vector<Capability> out;
  out.push_back(std::move(main));
  out.push_back(std::move(vault));
  out.push_back(std::move(present));
  return out;
}

}  // namespace quarn::manifest
