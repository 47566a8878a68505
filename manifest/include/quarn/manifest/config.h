#pragma once
// The application's built-in configuration: identity, security policy, bundle and plug-in settings.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/base/json.h"
#include "quarn/base/result.h"
#include "quarn/manifest/csp.h"

namespace quarn::manifest {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // without the "-"
  std::string build;  // without the "+"
  bool operator==(const SemVer&) const = default;
};

// Semantic version 2.0.0 text: numeric parts without leading zeros, dot-separated identifiers of
// [0-9A-Za-z-] after "-" and "+". Error: "invalid semantic version {text}".
Result<SemVer> parse_semver(std::string_view text);

// The public key file a minisign signer hands out, decoded from its base64 form:
// "untrusted comment: ...\n" then base64 of "Ed", an 8-byte key id and the 32-byte Ed25519 key.
struct MinisignPublicKey {
  std::string comment;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};
// Error: "invalid minisign public key: {reason}".
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view base64_file);

struct DiskImageSettings {
  std::uint32_t window_width = 0;
  std::uint32_t window_height = 0;
  std::pair<std::int32_t, std::int32_t> app_position;
  std::pair<std::int32_t, std::int32_t> applications_link_position;
};

struct BundleSettings {
  std::vector<std::string> icons;
  std::string minimum_macos;
  std::string minimum_ios;
  std::string rpm_release;
  std::uint32_t android_min_sdk = 0;
  DiskImageSettings dmg;
};

struct AppConfig {
  std::string product_name;
  std::string main_binary_name;
  std::string version;
  std::string identifier;

  CspPolicy csp;
  // Directives the framework must serve exactly as held (no hash or nonce added).
  std::vector<std::string> csp_exempt_directives;
  bool freeze_prototype = false;

  std::string dev_url;
  std::string frontend_dist;

  BundleSettings bundle;
  // Settings of the framework plug-ins, by plug-in name; each reads only its own entry.
  std::map<std::string, Json, std::less<>> plugins;
};

// Update description path on the update host.
inline constexpr std::string_view kUpdatePath = "/releases/mac/latest.json";

AppConfig build_config();

}  // namespace quarn::manifest
