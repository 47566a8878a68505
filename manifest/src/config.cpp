/*
 * Parses version strings and minisign public keys, and builds the application's configuration from
 * fixed values and build settings. The project version goes through the same parser while
 * compiling, so a malformed one stops the build instead of the start. The configuration keeps the
 * content security policy as a map from directive to sources, which the page renderer extends with
 * hashes and a nonce, and the plug-in settings as JSON under each plug-in's name.
 */
#include "quarn/manifest/config.h"

#include <quarn/base/build_settings.h>

#include "quarn/base/base64url.h"
#include "semver_parts.h"

namespace quarn::manifest {

static_assert(detail::parse_semver_parts(build::kVersion).has_value(),
              "the project version must be a semantic version");

Result<SemVer> parse_semver(std::string_view text) {
  const auto parts = detail::parse_semver_parts(text);
  if (!parts) return fail("invalid semantic version " + std::string(text));
  return SemVer{parts->major, parts->minor, parts->patch, std::string(parts->pre), std::string(parts->build)};
}

// Expects the whole key file as base64, so there are two layers to undo: the outer one gives a
// comment line and a key line, and the key line is base64 once more.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view base64_file) {
  const auto invalid = [](std::string_view reason) {
    return fail("invalid minisign public key: " + std::string(reason));
  };
  auto decoded = base64_decode(base64_file);
  if (!decoded) return invalid("not base64");
  const std::string file(decoded->begin(), decoded->end());
  const size_t eol = file.find('\n');
  if (eol == std::string::npos) return invalid("missing key line");
  std::string comment = file.substr(0, eol);
  // The split at the newline leaves the carriage return of a CRLF file behind.
  if (!comment.empty() && comment.back() == '\r') comment.pop_back();
  constexpr std::string_view kCommentPrefix = "untrusted comment: ";
  if (!comment.starts_with(kCommentPrefix)) return invalid("missing untrusted comment");
  std::string key_line = file.substr(eol + 1);
  while (!key_line.empty() && (key_line.back() == '\n' || key_line.back() == '\r')) key_line.pop_back();
  // Line ends at the tail are already stripped, so a newline found now means another line of
  // content.
  if (key_line.find('\n') != std::string::npos) return invalid("trailing data after the key line");
  auto key = base64_decode(key_line);
  if (!key) return invalid("key line is not base64");
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key. The indexing and copies
  // below rely on this size, so the check must come first.
  if (key->size() != 42) return invalid("key line must hold 42 bytes");
  if ((*key)[0] != 'E' || (*key)[1] != 'd') return invalid("not an Ed25519 key");
  MinisignPublicKey out;
  out.comment = comment.substr(kCommentPrefix.size());
  std::copy(key->begin() + 2, key->begin() + 10, out.key_id.begin());
  std::copy(key->begin() + 10, key->end(), out.key.begin());
  return out;
}

AppConfig build_config() {
  AppConfig config;
  config.product_name = "quarnhaven";
  config.main_binary_name = "quarnhaven";
  config.version = build::kVersion;
  config.identifier = build::kBundleId;

  const std::string video_origin = build::kVideoEmbedOrigin;
  config.csp.insert_or_assign("base-uri", "'none'");
  // https: and wss: admit any host, while the loopback names are open on any port.
  config.csp.insert_or_assign("connect-src",
                              "'self' ipc: http://ipc.localhost https: wss: http://localhost:* "
                              "ws://localhost:* http://127.0.0.1:* ws://127.0.0.1:*");
  config.csp.insert_or_assign("default-src", "'self'");
  config.csp.insert_or_assign("font-src", "'self' data:");
  config.csp.insert_or_assign("form-action", "'none'");
  // The origin is joined in as it stands, so it must not hold a semicolon, which would begin a new
  // directive.
  config.csp.insert_or_assign("frame-src", "'self' blob: " + video_origin);
  config.csp.insert_or_assign("img-src", "'self' data: blob: https:");
  config.csp.insert_or_assign("media-src", "'self' blob:");
  config.csp.insert_or_assign("object-src", "'none'");
  // 'wasm-unsafe-eval' lets the pages compile WebAssembly without allowing eval of script text.
  config.csp.insert_or_assign("script-src", "'self' 'wasm-unsafe-eval'");
  config.csp.insert_or_assign("style-src", "'self' 'unsafe-inline'");
  config.csp.insert_or_assign("worker-src", "'self' blob:");
  // A nonce or hash in style-src would switch off 'unsafe-inline', and the pages use inline styles.
  config.csp_exempt_directives = {"style-src"};
  config.freeze_prototype = false;

  config.dev_url = "http://localhost:3010/";
  config.frontend_dist = "../../web/.next-desktop";

  config.bundle.icons = {"icons/suite/32x32.png", "icons/suite/128x128.png", "icons/suite/128x128@2x.png",
                         "icons/suite/icon.icns", "icons/suite/icon.ico"};
  config.bundle.minimum_macos = "10.13";
  config.bundle.minimum_ios = "15.0";
  config.bundle.rpm_release = "1";
  config.bundle.android_min_sdk = 24;
  config.bundle.dmg = {660, 400, {180, 170}, {480, 170}};

  Json desktop = {{"schemes", Json::array({"mailto"})}};
  Json mobile_entry = {{"appLink", false}, {"scheme", Json::array({"quarnhaven"})}};
  Json deep_link = {{"desktop", std::move(desktop)}, {"mobile", Json::array({std::move(mobile_entry)})}};
  config.plugins.insert_or_assign("deep-link", std::move(deep_link));
  // No slash is added between the parts, so the path must bring its own.
  const std::string endpoint = "https://" + std::string(build::kUpdateHost) + std::string(kUpdatePath);
  Json updater = {{"endpoints", Json::array({endpoint})}, {"pubkey", std::string(build::kUpdaterPubkey)}};
  config.plugins.insert_or_assign("updater", std::move(updater));
  return config;
}

}  // namespace quarn::manifest
