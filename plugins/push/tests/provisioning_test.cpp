// The push environment from the bundle's provisioning profile: a property list inside CMS signed
// data, made here by openssl as the signing tools make it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "quarn/push/plist.h"
#include "quarn/push/push_module.h"
#include "quarn/testing/files.h"
#include "quarn/testing/matchers.h"
#include "quarn/testing/subprocess.h"
#include "quarn/testing/temp_dir.h"

namespace quarn::push {
namespace {

using quarn::testing::IsOk;

namespace fs = std::filesystem;

// The argument goes into the Entitlements dictionary as raw XML and is not escaped, so a caller
// passes whole key and value pairs. The fixed entries around it add a date, data, an escaped
// ampersand, arrays and integers, so the reader is given more than plain strings.
std::string plist_with(const std::string& entitlements) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>AppIDName</key><string>quarnhaven &amp; co</string>
  <key>CreationDate</key><date>2026-01-01T00:00:00Z</date>
  <key>DeveloperCertificates</key><array><data>AAEC</data></array>
  <key>Entitlements</key>
  <dict>)" + entitlements + R"(
    <key>get-task-allow</key><false/>
    <key>keychain-access-groups</key><array><string>Q2X7LM4RTB.com.quarnhaven.shared</string></array>
  </dict>
  <key>TimeToLive</key><integer>365</integer>
  <key>Version</key><integer>1</integer>
</dict>
</plist>
)";
}

class Provisioning : public ::testing::Test {
 protected:
  // Each test gets its own P-256 key and self-signed certificate. A fatal failure in SetUp makes
  // GoogleTest skip the test body, so no test runs without a signer.
  void SetUp() override {
    // The folder has to exist before a profile is written, because openssl does not create the
    // parent directories of its output file.
    fs::create_directories(bundle() / "Contents");
    // With -nodes the private key is stored without a passphrase, so the later signing step can
    // run unattended.
    ASSERT_THAT(testing::Subprocess::run(
                    {.argv = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                              "-nodes", "-subj", "/CN=signer", "-days", "1", "-keyout", (dir_ / "key.pem").string(),
                              "-out", (dir_ / "cert.pem").string()}},
                    std::chrono::seconds(60)),
                testing::Succeeded())
        << "openssl could not make a signer";
  }
  fs::path bundle() const { return dir_.path() / "quarnhaven.app"; }
  fs::path profile() const { return bundle() / "Contents" / "embedded.provisionprofile"; }

  // The property list wrapped in CMS signed data (DER), as a provisioning profile is.
  void write_signed_profile(const std::string& plist) {
    testing::write_file(dir_.path() / "profile.plist", plist);
    // The -nodetach option keeps the property list inside the signed data; a detached signature
    // would leave nothing to read. With -binary openssl does not translate line endings, so the
    // list is embedded byte for byte.
    ASSERT_THAT(testing::Subprocess::run({.argv = {"openssl", "cms", "-sign", "-binary", "-nodetach", "-outform", "DER",
                                                   "-in", (dir_ / "profile.plist").string(), "-signer",
                                                   (dir_ / "cert.pem").string(), "-inkey",
                                                   (dir_ / "key.pem").string(), "-out", profile().string()}},
                                         std::chrono::seconds(60)),
                testing::Succeeded())
        << "openssl could not sign the profile";
  }

  // Holds the key, the certificate, the unsigned list and the bundle, so every path the fixture
  // builds lies below it.
  testing::TempDir dir_;
};

TEST_F(Provisioning, EnvironmentTable) {
  struct Case {
    const char* name;
    std::string entitlement;
    const char* want;
  };
  // Only the exact text "development" selects the sandbox. The spelling with a capital D, a
  // boolean in place of a text and a missing key all fall back to production.
  const Case cases[] = {
      {"development", "<key>com.apple.developer.aps-environment</key><string>development</string>", "sandbox"},
      {"production", "<key>com.apple.developer.aps-environment</key><string>production</string>", "production"},
      {"other value", "<key>com.apple.developer.aps-environment</key><string>Development</string>", "production"},
      {"not a text", "<key>com.apple.developer.aps-environment</key><true/>", "production"},
      {"absent", "", "production"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row replaces the profile at the same path, so the environment has to be read from the
    // file at each call: the first row wants sandbox and the second, for the same bundle path,
    // production.
    write_signed_profile(plist_with(c.entitlement));
    EXPECT_EQ(aps_environment(bundle().string()), c.want);
  }
}

TEST_F(Provisioning, UnreadableOrMalformedProfilesAreProduction) {
  // SetUp creates only the Contents folder, so the profile does not exist yet.
  EXPECT_EQ(aps_environment(bundle().string()), "production");  // no profile
  testing::write_file(profile(), "no property list here");
  EXPECT_EQ(aps_environment(bundle().string()), "production");
  testing::write_file(profile(), "<?xml version=\"1.0\"?><plist><dict><key>Entitlements</key>");  // no end
  EXPECT_EQ(aps_environment(bundle().string()), "production");
  // Every tag is closed here, but the value of the right key is an unknown element, and that too
  // ends in production.
  testing::write_file(profile(), "<?xml?><plist><dict><key>Entitlements</key><dict><key>com.apple.developer.aps-environment</key><bogus/></dict></dict></plist>");
  EXPECT_EQ(aps_environment(bundle().string()), "production");
  // Latin-1 bytes around the list (the CMS wrapper) do not matter; a bare list works too.
  testing::write_file(profile(), "\x30\x82\xff\xfe" + plist_with("<key>com.apple.developer.aps-environment</key><string>development</string>") + "\xa0\x00");
  EXPECT_EQ(aps_environment(bundle().string()), "sandbox");
  // A FIFO in the profile's place is refused, not waited on.
  fs::remove(profile());
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here, so
  // a plain open would hang the test.
  ASSERT_EQ(::mkfifo(profile().c_str(), 0600), 0);
  EXPECT_EQ(aps_environment(bundle().string()), "production");
}

TEST(PropertyList, ReadsEveryKindAndRefusesMalformedLists) {
  auto parsed = parse_xml_plist(R"(<?xml version="1.0"?><!-- c --><plist version="1.0"><dict>
    <key>s</key><string>a &lt;b&gt; &#x41;&#66;</string><key>e</key><string/>
    <key>i</key><integer>-42</integer><key>r</key><real>1.5</real>
    <key>t</key><true/><key>f</key><false/><key>a</key><array><integer>1</integer><dict/></array>
    </dict></plist>)");
  ASSERT_THAT(parsed, IsOk());
  // Named, hexadecimal and decimal references are all decoded: &#x41; is A and &#66; is B, which
  // gives "a <b> AB". The self-closing string and dict become an empty text and an empty object,
  // not null.
  EXPECT_EQ(*parsed, (Json{{"s", "a <b> AB"}, {"e", ""}, {"i", -42}, {"r", 1.5}, {"t", true}, {"f", false},
                          {"a", Json::array({1, Json::object()})}}));
  // Nearly every entry breaks one rule: a key without a value, a value without a key, letters in
  // an integer, an unknown entity, text after the end tag, an unknown element, a missing end tag.
  const char* bad[] = {
      "",
      "<plist><dict><key>k</key></dict></plist>",
      "<plist><dict><string>no key</string></dict></plist>",
      "<plist><integer>x</integer></plist>",
      "<plist><string>a &bogus; b</string></plist>",
      "<plist><string>a</string></plist> trailing",
      "<plist><unknown/></plist>",
      "<plist><string>unterminated",
  };
  for (const char* text : bad) EXPECT_THAT(parse_xml_plist(text), ::testing::Not(IsOk())) << text;
  // The 200 arrays are opened and closed evenly, so the depth of nesting is the only reason to
  // refuse this list.
  std::string deep = "<plist>";
  for (int i = 0; i < 200; ++i) deep += "<array>";
  for (int i = 0; i < 200; ++i) deep += "</array>";
  deep += "</plist>";
  EXPECT_THAT(parse_xml_plist(deep), ::testing::Not(IsOk()));
}

}  // namespace
}  // namespace quarn::push
