#pragma once
// An application on the headless backend with the real window grants and the framework plug-ins,
// for calling them as the pages of "main", "vault" and "present" would.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarn/fw/headless/headless.h"
#include "quarn/fw/plugins/deep_link.h"
#include "quarn/fw/plugins/dialog.h"
#include "quarn/fw/plugins/notification.h"
#include "quarn/fw/plugins/opener.h"
#include "quarn/fw/plugins/process.h"
#include "quarn/fw/plugins/settings.h"
#include "quarn/fw/plugins/updater.h"
#include "quarn/manifest/app_context.h"

namespace quarn::fw::plugins::testing {

class NoAssets final : public manifest::FrontEndAssets {
 public:
  std::optional<Bytes> file(std::string_view) const override { return std::nullopt; }
  std::vector<std::string> paths() const override { return {}; }
  std::span<const std::string_view> global_script_hashes() const override { return {}; }
  std::span<const std::string_view> page_script_hashes(std::string_view) const override { return {}; }
};

struct PluginAppOptions {
  std::shared_ptr<launch_services::LaunchServices> launcher = nullptr;
  std::shared_ptr<notifications::UserNotificationCenter> center = nullptr;
  std::vector<std::string> start_urls = {};
  // Replaces the configuration's updater settings.
  std::optional<UpdaterConfig> updater = std::nullopt;
};

// Registered in the program's order; the settings are filled from the context after registration.
inline Result<headless::Headless> make_plugin_app(const PluginAppOptions& options) {
  auto context = manifest::build_app_context(std::make_unique<NoAssets>());
  if (!context) return fail(context.error());
  auto settings = std::make_shared<PluginSettings>();
  Builder builder;
  builder.plugin(notification_plugin(options.center));
  builder.plugin(deep_link_plugin(settings, options.start_urls));
  builder.plugin(opener_plugin(options.launcher, settings));
  builder.plugin(updater_plugin([settings] { return settings->updater; }));
  builder.plugin(process_plugin());
  builder.plugin(dialog_plugin());
  auto check = manifest::make_access_check(*context);
  *settings = settings_from_context(*context, check, "/nonexistent/updates");
  if (options.updater) settings->updater = options.updater;
  builder.access_check(check);
  return headless::Headless::create(builder);
}

}  // namespace quarn::fw::plugins::testing
