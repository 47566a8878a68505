#pragma once
// The application context: everything the framework starts the application from, built once.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quarn/base/result.h"
#include "quarn/manifest/assets.h"
#include "quarn/manifest/config.h"
#include "quarn/manifest/grants.h"
#include "quarn/manifest/permissions.h"

namespace quarn::manifest {

struct WindowIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;  // width * height * 4 bytes, program constant
};

// The 32 x 32 RGBA icon for windows that set none.
WindowIcon default_window_icon();

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
};

// The policy header of one served page and the nonce it carries (for the framework's own scripts).
struct PageCsp {
  std::string header;
  std::string nonce;
};

struct AppContext {
  AppConfig config;
  std::unique_ptr<FrontEndAssets> assets;
  WindowIcon default_icon;
  std::optional<WindowIcon> app_icon;
  std::optional<WindowIcon> tray_icon;
  PackageInfo package;
  PermissionGroups permissions;
  std::shared_ptr<const AclTables> acl;  // shared with the framework's access check

  const std::string& product_name() const { return config.product_name; }
  const std::string& identifier() const { return config.identifier; }

  // Policy for the page at `path`: "script-src" gets the page's hashes and a fresh nonce.
  PageCsp csp_for_page(std::string_view path) const;
};

// Builds the context around the front end. Every value is fixed, so this fails only on a broken build
// (a null provider, or tables that do not expand); the caller treats that as fatal.
Result<AppContext> build_app_context(std::unique_ptr<FrontEndAssets> assets);

}  // namespace quarn::manifest
