/*
 * Pins the fixed application settings and exercises the code that parses or renders them: minisign
 * keys, semantic versions, content security policies and the assembled context. Settings are
 * compared with literals or with the build settings, so changing a literal one on purpose means
 * changing it here too. The policy tests move from rendering with a given nonce to whole pages
 * whose hashes come from FixtureAssets. Each test builds what it needs and shares no state with
 * the others.
 */
#include "quarn/manifest/config.h"

#include <gtest/gtest.h>

#include <quarn/base/build_settings.h>

#include <cstdio>
#include <set>

#include "fixture_assets.h"
#include "quarn/base/base64url.h"
#include "quarn/manifest/app_context.h"
#include "quarn/testing/matchers.h"

namespace quarn::manifest {
namespace {

using quarn::testing::IsOk;

TEST(AppConfig, IdentityAndLocations) {
  const AppConfig config = build_config();
  EXPECT_EQ(config.product_name, "quarnhaven");
  EXPECT_EQ(config.main_binary_name, "quarnhaven");
  // Identifier and version are compared with the build settings rather than literals, so a new
  // version number needs no edit here.
  EXPECT_EQ(config.identifier, build::kBundleId);
  EXPECT_EQ(config.version, build::kVersion);
  EXPECT_EQ(config.dev_url, "http://localhost:3010/");
  EXPECT_EQ(config.frontend_dist, "../../web/.next-desktop");
  EXPECT_FALSE(config.freeze_prototype);
  // The extra parentheses keep the preprocessor from splitting the macro arguments at the commas
  // inside the braces.
  EXPECT_EQ(config.bundle.icons,
            (std::vector<std::string>{"icons/suite/32x32.png", "icons/suite/128x128.png", "icons/suite/128x128@2x.png",
                                      "icons/suite/icon.icns", "icons/suite/icon.ico"}));
  EXPECT_EQ(config.bundle.minimum_macos, "10.13");
  EXPECT_EQ(config.bundle.minimum_ios, "15.0");
  EXPECT_EQ(config.bundle.rpm_release, "1");
  EXPECT_EQ(config.bundle.android_min_sdk, 24u);
  EXPECT_EQ(config.bundle.dmg.window_width, 660u);
  EXPECT_EQ(config.bundle.dmg.window_height, 400u);
  EXPECT_EQ(config.bundle.dmg.app_position, (std::pair<std::int32_t, std::int32_t>{180, 170}));
  EXPECT_EQ(config.bundle.dmg.applications_link_position, (std::pair<std::int32_t, std::int32_t>{480, 170}));
}

TEST(AppConfig, SecurityPolicyHasTwelveDirectives) {
  const AppConfig config = build_config();
  // The whole policy is compared at once, so a directive added or dropped fails as surely as a
  // changed source. Only frame-src takes part of its value from the build settings.
  const CspPolicy want = {
      {"base-uri", "'none'"},
      {"connect-src",
       "'self' ipc: http://ipc.localhost https: wss: http://localhost:* ws://localhost:* http://127.0.0.1:* "
       "ws://127.0.0.1:*"},
      {"default-src", "'self'"},
      {"font-src", "'self' data:"},
      {"form-action", "'none'"},
      {"frame-src", std::string("'self' blob: ") + build::kVideoEmbedOrigin},
      {"img-src", "'self' data: blob: https:"},
      {"media-src", "'self' blob:"},
      {"object-src", "'none'"},
      {"script-src", "'self' 'wasm-unsafe-eval'"},
      {"style-src", "'self' 'unsafe-inline'"},
      {"worker-src", "'self' blob:"},
  };
  EXPECT_EQ(config.csp, want);
  // style-src must stay exempt: browsers ignore 'unsafe-inline' once a nonce or hash stands in the
  // same directive, so adding one would block inline styles.
  EXPECT_EQ(config.csp_exempt_directives, std::vector<std::string>{"style-src"});
  // The video origin is a bare TLS origin: no path.
  const std::string_view origin = build::kVideoEmbedOrigin;
  EXPECT_TRUE(origin.starts_with("https://"));
  EXPECT_EQ(origin.find('/', 8), std::string_view::npos);
}

TEST(AppConfig, PluginSettingsTextByteForByte) {
  const AppConfig config = build_config();
  ASSERT_EQ(config.plugins.size(), 2u);
  // Comparing compact text rather than parsed values also pins the key order and the absence of
  // spaces.
  EXPECT_EQ(to_compact_json(config.plugins.at("deep-link")),
            R"({"desktop":{"schemes":["mailto"]},"mobile":[{"appLink":false,"scheme":["quarnhaven"]}]})");
  EXPECT_EQ(to_compact_json(config.plugins.at("updater")),
            std::string(R"({"endpoints":["https://)") + build::kUpdateHost +
                R"(/releases/mac/latest.json"],"pubkey":")" + build::kUpdaterPubkey + R"("})");
  // These plugins must have no entry at all, not even one with an empty value.
  for (const char* absent : {"dialog", "notification", "opener", "process"}) {
    EXPECT_FALSE(config.plugins.contains(absent)) << absent;
  }
}

TEST(AppConfig, ConfiguredUpdaterKeyIsAMinisignPublicKey) {
  // The setting is base64 of a whole key file whose key line is base64 again, so the parser undoes
  // two layers.
  const std::string pubkey = build_config().plugins.at("updater").at("pubkey").get<std::string>();
  EXPECT_EQ(pubkey.size(), 152u);
  auto key = parse_minisign_public_key(pubkey);
  ASSERT_THAT(key, IsOk());
  // minisign writes the key id into the comment as a little-endian 64-bit number in upper-case hex.
  char id_hex[17];
  unsigned long long id = 0;
  // Runs from byte 7 down because the last byte is the most significant: bytes 01 00 00 00 00 00
  // 00 00 give the number 1, printed as 0000000000000001.
  for (int i = 7; i >= 0; --i) id = (id << 8) | key->key_id[static_cast<size_t>(i)];
  std::snprintf(id_hex, sizeof id_hex, "%016llX", id);
  EXPECT_EQ(key->comment, std::string("minisign public key ") + id_hex);
  EXPECT_NE(key->key, (std::array<std::uint8_t, 32>{}));
}

TEST(MinisignPublicKey, RefusesWhatIsNotOne) {
  // Adds the outer base64 layer, so the cases below can be written as readable key files.
  const auto file = [](std::string text) { return base64_encode(text); };
  // "Ed" + 8 id bytes + 32 key bytes.
  std::string good_key(42, '\x01');
  good_key[0] = 'E';
  good_key[1] = 'd';
  const std::string good_line = base64_encode(good_key);
  ASSERT_THAT(parse_minisign_public_key(file("untrusted comment: x\n" + good_line + "\n")), IsOk());
  // Windows line ends and a missing final newline are both accepted.
  ASSERT_THAT(parse_minisign_public_key(file("untrusted comment: x\r\n" + good_line)), IsOk());
  std::string wrong_alg = good_key;
  // Only the second letter changes and the length stays 42, so it is the algorithm check that has
  // to refuse this key, not the length check.
  wrong_alg[1] = 'D';
  struct Case {
    std::string input;
    const char* reason;
  };
  // Each input breaks one rule, and the expected reason shows which check caught it. The shortened
  // key has 41 bytes, one below the required 42.
  const Case cases[] = {
      {"not base64!", "not base64"},
      {file("untrusted comment: x"), "missing key line"},
      {file("trusted comment: x\n" + good_line + "\n"), "missing untrusted comment"},
      {file("untrusted comment: x\n***\n"), "key line is not base64"},
      {file("untrusted comment: x\n" + base64_encode(good_key.substr(0, 41)) + "\n"), "key line must hold 42 bytes"},
      {file("untrusted comment: x\n" + base64_encode(wrong_alg) + "\n"), "not an Ed25519 key"},
      {file("untrusted comment: x\n" + good_line + "\nextra\n"), "trailing data after the key line"},
  };
  for (const auto& c : cases) {
    auto key = parse_minisign_public_key(c.input);
    ASSERT_THAT(key, ::testing::Not(IsOk())) << c.reason;
    EXPECT_EQ(key.error(), std::string("invalid minisign public key: ") + c.reason);
  }
}

TEST(SemVer, ParsesAndRefuses) {
  struct Good {
    const char* text;
    SemVer want;
  };
  // The less obvious cases: a second dash belongs to the pre-release, build identifiers may start
  // with zeros, and the largest 64-bit number still fits.
  const Good good[] = {
      {"0.4.3", {0, 4, 3, "", ""}},
      {"1.0.0", {1, 0, 0, "", ""}},
      {"10.20.30-rc.1+build.5", {10, 20, 30, "rc.1", "build.5"}},
      {"1.2.3-alpha-beta", {1, 2, 3, "alpha-beta", ""}},
      {"1.2.3+001", {1, 2, 3, "", "001"}},
      {"18446744073709551615.0.0", {18446744073709551615ull, 0, 0, "", ""}},
  };
  for (const auto& g : good) {
    auto v = parse_semver(g.text);
    ASSERT_THAT(v, IsOk()) << g.text;
    EXPECT_EQ(*v, g.want) << g.text;
  }
  // The last text is one above the largest 64-bit number and must be refused, not wrapped to 0.
  // 1.2.3-01 fails although 1.2.3+001 passes above, because the leading-zero rule covers the
  // pre-release but not the build part.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.3-", "1.2.3+", "1.2.3-01",
                          "1.2.3-a..b", "1.2.3-a_b", "v1.2.3", " 1.2.3", "1.2.x", "18446744073709551616.0.0"}) {
    auto v = parse_semver(bad);
    ASSERT_THAT(v, ::testing::Not(IsOk())) << bad;
    EXPECT_EQ(v.error(), std::string("invalid semantic version ") + bad);
  }
}

TEST(Csp, RenderingAddsHashesAndNonceToScriptsOnly) {
  const AppConfig config = build_config();
  const std::vector<std::string> hashes = {"'sha256-AAA='", "'sha256-BBB='"};
  const std::string header = render_csp(config.csp, config.csp_exempt_directives, hashes, "N0nce");
  std::map<std::string, std::string> served;
  size_t start = 0;
  // Takes the header apart again into name and sources, so the checks below do not depend on the
  // order of directives.
  while (start < header.size()) {
    size_t end = header.find("; ", start);
    // No separator follows the last directive, so it runs to the end of the header; start then
    // lands past the end and the loop stops.
    if (end == std::string::npos) end = header.size();
    const std::string directive = header.substr(start, end - start);
    const size_t space = directive.find(' ');
    served[directive.substr(0, space)] = directive.substr(space + 1);
    start = end + 2;
  }
  // The count catches surplus directives. A missing one would also show below, where operator[]
  // yields an empty string that does not match.
  ASSERT_EQ(served.size(), 12u);
  for (const auto& [name, sources] : config.csp) {
    if (name == "script-src") {
      EXPECT_EQ(served[name], "'self' 'wasm-unsafe-eval' 'sha256-AAA=' 'sha256-BBB=' 'nonce-N0nce'");
    } else {
      EXPECT_EQ(served[name], sources) << name;  // style-src included: exempt
    }
  }
}

TEST(Csp, RenderingOfASmallPolicyByteForByte) {
  // Listed out of name order on purpose to the eye: the rendered header below comes out sorted by
  // directive name.
  const CspPolicy policy = {{"style-src", "'self'"}, {"default-src", "'self'"}, {"script-src", "'self'"}};
  const std::vector<std::string> hashes = {"'sha256-X='"};
  // Hashes go to script-src alone, while style-src also receives the nonce as long as it is not
  // exempt.
  EXPECT_EQ(render_csp(policy, {}, hashes, "n"),
            "default-src 'self'; script-src 'self' 'sha256-X=' 'nonce-n'; style-src 'self' 'nonce-n'");
  const std::vector<std::string> exempt = {"script-src", "style-src"};
  // An exempt directive keeps its configured sources untouched, and that holds for script-src too,
  // hashes included.
  EXPECT_EQ(render_csp(policy, exempt, hashes, "n"), "default-src 'self'; script-src 'self'; style-src 'self'");
  // No script-src held: nothing is added, default-src keeps governing scripts.
  const CspPolicy no_script = {{"default-src", "'self'"}};
  EXPECT_EQ(render_csp(no_script, {}, hashes, "n"), "default-src 'self'");
}

TEST(Csp, NoncesAreFreshBase64OfSixteenBytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string nonce = make_csp_nonce();
    // Decoding shows that the nonce is valid base64 and really carries 16 bytes, which the text
    // length alone would not prove.
    auto bytes = base64_decode(nonce);
    ASSERT_THAT(bytes, IsOk()) << nonce;
    EXPECT_EQ(bytes->size(), 16u);
    seen.insert(nonce);
  }
  // A set drops duplicates, so a single repeated nonce would leave fewer than 50 entries.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(AppContext, BuildsAroundTheFrontEnd) {
  auto assets = std::make_unique<testing::FixtureAssets>();
  // Taken before the move, as assets is null afterwards. The pointer serves only to compare
  // addresses; the context owns the object.
  const FrontEndAssets* provider = assets.get();
  auto context = build_app_context(std::move(assets));
  ASSERT_THAT(context, IsOk());
  EXPECT_EQ(context->assets.get(), provider);  // moved, not copied or wrapped
  EXPECT_EQ(context->product_name(), "quarnhaven");
  EXPECT_EQ(context->identifier(), build::kBundleId);
  EXPECT_EQ(context->package.name, "quarnhaven");
  EXPECT_EQ(context->package.version, *parse_semver(build::kVersion));
  EXPECT_EQ(context->package.authors, "");
  EXPECT_EQ(context->package.description,
            "The quarnhaven app for macOS and iOS: one shell around the web app, with a menu bar panel");
  EXPECT_EQ(context->package.package_name, "quarn-desktop");
  EXPECT_FALSE(context->app_icon.has_value());
  EXPECT_FALSE(context->tray_icon.has_value());
  // Exact totals, so a group, grant, denial or scope gained or lost in the built context shows up
  // here even if no other test names it.
  EXPECT_EQ(context->permissions.size(), 21u);
  EXPECT_EQ(context->acl->grants.size(), 199u);
  EXPECT_EQ(context->acl->denials.size(), 1u);
  EXPECT_EQ(context->acl->scopes.size(), 2u);

  const auto file = context->assets->file("/mail/index.html");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(std::string(file->begin(), file->end()), "<!doctype html><script>boot()</script>");
  // A directory path is not resolved to its index page.
  EXPECT_FALSE(context->assets->file("/mail/").has_value());
}

TEST(AppContext, PagePolicyCarriesThatPagesHashesAndAFreshNonce) {
  auto context = build_app_context(std::make_unique<testing::FixtureAssets>());
  ASSERT_THAT(context, IsOk());
  const PageCsp mail = context->csp_for_page("/mail/index.html");
  // The same page is asked for twice, so a differing nonce can only come from a fresh draw for
  // each call.
  const PageCsp again = context->csp_for_page("/mail/index.html");
  const PageCsp vault = context->csp_for_page("/vault/index.html");
  EXPECT_NE(mail.nonce, again.nonce);
  // The nonce in the header must be the one returned beside it, so the expected text is built from
  // mail.nonce.
  EXPECT_NE(mail.header.find("script-src 'self' 'wasm-unsafe-eval' 'sha256-globalOne=' 'sha256-globalTwo=' "
                             "'sha256-mailPageHash=' 'nonce-" + mail.nonce + "'"),
            std::string::npos)
      << mail.header;
  // The nonce comes straight after the global hashes, so a hash leaked from the mail page would
  // break this match.
  EXPECT_NE(vault.header.find("script-src 'self' 'wasm-unsafe-eval' 'sha256-globalOne=' 'sha256-globalTwo=' "
                              "'nonce-" + vault.nonce + "'"),
            std::string::npos)
      << vault.header;
  for (const auto* page : {&mail, &vault}) {
    // The semicolon in the expected text matters: it proves that neither a nonce nor a hash was
    // appended to style-src.
    EXPECT_NE(page->header.find("style-src 'self' 'unsafe-inline';"), std::string::npos) << page->header;
  }
}

TEST(AppContext, RefusesAMissingFrontEnd) {
  // A null front end has to come back as an error from the build, not surface later when the first
  // file is requested.
  auto context = build_app_context(nullptr);
  ASSERT_THAT(context, ::testing::Not(IsOk()));
  EXPECT_EQ(context.error(), "no front-end assets");
}

TEST(AppContext, DefaultWindowIconIsThirtyTwoSquareRgba) {
  const WindowIcon icon = default_window_icon();
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // 32 by 32 pixels of four bytes give 4096. This is an ASSERT because the lambda below indexes
  // the buffer without a bounds check.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // Rows follow each other from the top and alpha is the fourth byte of a pixel: (16, 16) is pixel
  // 528, so its alpha sits at index 2115.
  const auto alpha = [&](int x, int y) { return icon.rgba[static_cast<size_t>((y * 32 + x) * 4 + 3)]; };
  EXPECT_EQ(alpha(0, 0), 0);    // rounded corner
  EXPECT_EQ(alpha(16, 16), 255);
  EXPECT_EQ(alpha(30, 16), 255);
  EXPECT_EQ(alpha(31, 16), 0);  // one-pixel margin
}

}  // namespace
}  // namespace quarn::manifest
