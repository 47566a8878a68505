/*
 * Checks which paths and identifiers make an app bundle, and how a bundle folder is loaded from
 * disk. The table test sets up a fake bundle with a path and at most one value. The fixture tests
 * put an info file, a FIFO or nothing at all into a temporary bundle folder, load it, and look at
 * either the values or the error text. The last one covers the choice of the main bundle.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "quarn/bundle/directory_bundle.h"
#include "quarn/bundle/fake_bundle.h"
#include "quarn/testing/files.h"
#include "quarn/testing/temp_dir.h"
#include "quarn/testing/matchers.h"

namespace quarn::bundle {
namespace {

using quarn::testing::IsOk;

TEST(IsAppBundle, NeedsTheAppExtensionAndAnIdentifier) {
  struct Case {
    const char* path;
    std::optional<Json> identifier;
    bool expected;
  };
  // The extension is compared exactly, so ".App" and ".appex" both fail although an identifier is
  // present. "/opt/app" fails too: without a dot its last component has no extension.
  const Case cases[] = {
      {"/Applications/quarnhaven.app", Json("com.quarnhaven.app"), true},
      {"/Applications/quarnhaven.app", std::nullopt, false},
      {"/Applications/quarnhaven.app", Json(""), false},
      {"/Applications/quarnhaven.app", Json(42), false},
      {"/Applications/quarnhaven.App", Json("com.quarnhaven.app"), false},
      {"/Applications/quarnhaven.app/Contents/PlugIns/quarn-notify.appex", Json("com.quarnhaven.app.notify"),
       false},
      {"/usr/local/bin", Json("com.quarnhaven.app"), false},
      {"/opt/app", Json("com.quarnhaven.app"), false},
  };
  for (const auto& c : cases) {
    FakeBundle bundle(c.path);
    // An absent identifier leaves the key unset, which is a different case from the empty string
    // in the third row.
    if (c.identifier) bundle.set_info(std::string(kBundleIdentifierKey), *c.identifier);
    EXPECT_EQ(isAppBundle(bundle), c.expected) << c.path << " " << (c.identifier ? c.identifier->dump() : "-");
  }
}

class DirectoryBundleTest : public ::testing::Test {
 protected:
  void write_info(const std::string& text) { testing::write_file(info_path(), text); }
  std::filesystem::path info_path() const { return root_ / "quarnhaven.app" / "Contents" / "Info.json"; }
  testing::TempDir root_{"quarn-bundle"};
};

TEST_F(DirectoryBundleTest, ReadsInfoValuesOfEveryType) {
  write_info(R"({"CFBundleIdentifier":"com.quarnhaven.app","QuarnKeychainGroup":"ABCDEFGHIJ.com.quarnhaven.shared","N":7})");
  // The trailing slash is deliberate: the path reported below has to come back without it.
  auto bundle = DirectoryBundle::load(root_ / "quarnhaven.app/");
  ASSERT_THAT(bundle, IsOk());
  EXPECT_EQ((*bundle)->bundle_path(), (root_ / "quarnhaven.app").string());
  EXPECT_EQ((*bundle)->info_value("QuarnKeychainGroup"), Json("ABCDEFGHIJ.com.quarnhaven.shared"));
  EXPECT_EQ((*bundle)->info_value("N"), Json(7));
  EXPECT_EQ((*bundle)->info_value("missing"), std::nullopt);
  EXPECT_TRUE(isAppBundle(**bundle));
}

TEST_F(DirectoryBundleTest, MissingInfoFileGivesNoValues) {
  std::filesystem::create_directories(root_ / "quarnhaven.app");
  auto bundle = DirectoryBundle::load(root_ / "quarnhaven.app");
  ASSERT_THAT(bundle, IsOk());
  EXPECT_EQ((*bundle)->info_value("CFBundleIdentifier"), std::nullopt);
  EXPECT_FALSE(isAppBundle(**bundle));
}

TEST_F(DirectoryBundleTest, MalformedInfoFileIsAnError) {
  // The first text is cut off and does not parse; the other two are valid JSON but not objects, so
  // they reach a different check.
  for (const char* text : {"{\"a\":", "[1,2]", "\"text\""}) {
    write_info(text);
    auto bundle = DirectoryBundle::load(root_ / "quarnhaven.app");
    ASSERT_THAT(bundle, ::testing::Not(IsOk())) << text;
    // Searching backwards from position 0 can only match at the start, so this tests the prefix
    // and leaves the parser's own reason open.
    EXPECT_EQ(bundle.error().rfind("bundle info " + info_path().string() + ": ", 0), 0u) << bundle.error();
  }
}

// A FIFO in the info file's place is refused at once rather than waited on.
TEST_F(DirectoryBundleTest, InfoFileThatIsNotARegularFileIsAnError) {
  std::filesystem::create_directories(info_path().parent_path());
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
  // loader that simply opened the file would hang the test.
  ASSERT_EQ(::mkfifo(info_path().c_str(), 0600), 0);
  auto bundle = DirectoryBundle::load(root_ / "quarnhaven.app");
  ASSERT_THAT(bundle, ::testing::Not(IsOk()));
  EXPECT_EQ(bundle.error(), "bundle info " + info_path().string() + ": not a regular file");
}

TEST_F(DirectoryBundleTest, MainBundleIsTheConfiguredFolderOrTheExecutableFolder) {
  write_info(R"({"CFBundleIdentifier":"com.quarnhaven.app"})");
  auto configured = load_main_bundle(root_ / "quarnhaven.app");
  ASSERT_THAT(configured, IsOk());
  EXPECT_TRUE(isAppBundle(**configured));
  const auto exe_folder = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
  // An empty path has to behave like no path at all; both fall back to the executable's folder.
  for (const auto& unset : {std::optional<std::filesystem::path>(), std::optional<std::filesystem::path>("")}) {
    auto fallback = load_main_bundle(unset);
    ASSERT_THAT(fallback, IsOk());
    EXPECT_EQ((*fallback)->bundle_path(), exe_folder);
    EXPECT_FALSE(isAppBundle(**fallback));
  }
}

}  // namespace
}  // namespace quarn::bundle
