/*
 * Assembles the application context from the front-end assets, the configuration, the package
 * details and the access tables, and renders page policies from it. Building stops at the first
 * failure and returns that error, so a caller gets a complete context or none.
 */
#include "quarn/manifest/app_context.h"

#include <quarn/base/build_settings.h>

namespace quarn::manifest {

PageCsp AppContext::csp_for_page(std::string_view path) const {
  PageCsp out;
  // Each call draws a new nonce, so the header and nonce returned together must be used for the
  // same page.
  out.nonce = make_csp_nonce();
  const auto hashes = assets ? assets->script_hashes(path) : std::vector<std::string>{};
  out.header = render_csp(config.csp, config.csp_exempt_directives, hashes, out.nonce);
  return out;
}

Result<AppContext> build_app_context(std::unique_ptr<FrontEndAssets> assets) {
  if (!assets) return fail("no front-end assets");
  AppContext context;
  context.config = build_config();
  context.assets = std::move(assets);
  context.default_icon = default_window_icon();

  context.package.name = context.config.product_name;
  auto version = parse_semver(context.config.version);
  if (!version) return std::move(version).take_error();
  context.package.version = std::move(*version);
  context.package.authors = "";
  context.package.description =
      "The quarnhaven app for macOS and iOS: one shell around the web app, with a menu bar panel";
  context.package.package_name = "quarn-desktop";

  context.permissions = build_permission_groups();
  // Needs the groups stored just above; a capability with an unknown reference ends the build
  // here.
  auto acl = build_acl_tables(context.permissions, window_capabilities());
  if (!acl) return std::move(acl).take_error();
  context.acl = std::make_shared<const AclTables>(std::move(*acl));
  return context;
}

}  // namespace quarn::manifest
