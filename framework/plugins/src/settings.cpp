/*
 * Turns the manifest's plugin configuration into PluginSettings: deep-link schemes, the updater's
 * configuration and the check for opening URLs. Values of the wrong JSON type are skipped without
 * an error.
 */
#include "quarn/fw/plugins/settings.h"

namespace quarn::fw::plugins {

PluginSettings settings_from_context(const manifest::AppContext& context,
                                     std::shared_ptr<const manifest::GrantAccessCheck> check,
                                     std::filesystem::path update_dir) {
  PluginSettings settings;
  const auto& plugins = context.config.plugins;
  if (auto it = plugins.find("deep-link"); it != plugins.end()) {
    const Json* schemes = nullptr;
    // Each level is checked before the next is read; a "desktop" that is not an object leaves the
    // scheme list empty.
    if (it->second.is_object() && it->second.contains("desktop") && it->second["desktop"].is_object() &&
        it->second["desktop"].contains("schemes")) {
      schemes = &it->second["desktop"]["schemes"];
    }
    if (schemes && schemes->is_array()) {
      for (const Json& scheme : *schemes) {
        if (scheme.is_string()) settings.deep_link_schemes.push_back(scheme.get<std::string>());
      }
    }
  }
  if (auto it = plugins.find("updater"); it != plugins.end() && it->second.is_object()) {
    const Json& updater = it->second;
    // Any "updater" object yields a configuration, even an empty one. check_for_update then fails
    // for lack of an endpoint.
    UpdaterConfig config;
    if (updater.contains("endpoints") && updater["endpoints"].is_array()) {
      for (const Json& endpoint : updater["endpoints"]) {
        if (endpoint.is_string()) config.endpoints.push_back(endpoint.get<std::string>());
      }
    }
    if (updater.contains("pubkey") && updater["pubkey"].is_string()) config.pubkey = updater["pubkey"].get<std::string>();
    config.current_version = context.config.version;
    config.staging_dir = std::move(update_dir);
    settings.updater = std::move(config);
  }
  if (check) {
    // The lambda shares ownership of the check. Without a check the scope stays unset, and
    // opener_invoke refuses every URL.
    settings.open_url_scope = [check](std::string_view window_label, bool local, std::string_view url,
                                      std::optional<std::string_view> with) {
      return check->check_open_url(window_label, local, url, with);
    };
  }
  return settings;
}

}  // namespace quarn::fw::plugins
