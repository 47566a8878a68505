#pragma once
// What the framework plug-ins take from the application's configuration. The configuration is built
// after the plug-ins are registered, so the program fills this before the application is built and the
// setups, which run while it is built, read it filled. It does not change afterwards.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/base/result.h"
#include "quarn/fw/plugins/updater.h"
#include "quarn/manifest/access_check.h"
#include "quarn/manifest/app_context.h"

namespace quarn::fw::plugins {

// The scope of the grant that admitted `plugin:opener|open_url` for this window, applied to `url`
// (and the application the call names, if any). Success admits the URL; a refusal's text is the answer.
using OpenUrlScope = std::function<Status(std::string_view window_label, bool local, std::string_view url,
                                          std::optional<std::string_view> with)>;

struct PluginSettings {
  // URL schemes the deep-link plug-in delivers ("mailto").
  std::vector<std::string> deep_link_schemes;
  // Empty: the opener opens nothing.
  OpenUrlScope open_url_scope;
  // None: the updater answers that it is not configured.
  std::optional<UpdaterConfig> updater;
};

using SharedSettings = std::shared_ptr<PluginSettings>;

// The settings the configuration gives: the deep-link schemes of "deep-link"/"desktop"/"schemes", the
// opener's scope through the window grants of `check`, and the updater's "endpoints" and "pubkey"
// with the running version, staging in `update_dir`. A missing or malformed entry gives none.
PluginSettings settings_from_context(const manifest::AppContext& context,
                                     std::shared_ptr<const manifest::GrantAccessCheck> check,
                                     std::filesystem::path update_dir);

}  // namespace quarn::fw::plugins
