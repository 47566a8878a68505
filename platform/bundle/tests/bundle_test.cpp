#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "directory_bundle.h"
#include "fake_bundle.h"

namespace quarn::bundle {
namespace {

TEST(IsAppBundle, NeedsTheAppExtensionAndAnIdentifier) {
  struct Case {
    const char* path;
    std::optional<Json> identifier;
    bool expected;
  };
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
    if (c.identifier) bundle.set_info(std::string(kBundleIdentifierKey), *c.identifier);
    EXPECT_EQ(isAppBundle(bundle), c.expected) << c.path << " " << (c.identifier ? c.identifier->dump() : "-");
  }
}

class DirectoryBundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("bundle-test-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "quarnhaven.app" / "Contents");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  void write_info(const std::string& text) {
    std::ofstream(root_ / "quarnhaven.app" / "Contents" / "Info.json") << text;
  }
  std::filesystem::path root_;
};

TEST_F(DirectoryBundleTest, ReadsInfoValuesOfEveryType) {
  write_info(R"({"CFBundleIdentifier":"com.quarnhaven.app","QuarnKeychainGroup":"ABCDEFGHIJ.com.quarnhaven.shared","N":7})");
  auto bundle = DirectoryBundle::load(root_ / "quarnhaven.app/");
  ASSERT_TRUE(bundle.ok()) << bundle.error();
  EXPECT_EQ((*bundle)->bundle_path(), (root_ / "quarnhaven.app").string());
  EXPECT_EQ((*bundle)->info_value("QuarnKeychainGroup"), Json("ABCDEFGHIJ.com.quarnhaven.shared"));
  EXPECT_EQ((*bundle)->info_value("N"), Json(7));
  EXPECT_EQ((*bundle)->info_value("missing"), std::nullopt);
  EXPECT_TRUE(isAppBundle(**bundle));
}

TEST_F(DirectoryBundleTest, MissingInfoFileGivesNoValues) {
  auto bundle = DirectoryBundle::load(root_ / "quarnhaven.app");
  ASSERT_TRUE(bundle.ok()) << bundle.error();
  EXPECT_EQ((*bundle)->info_value("CFBundleIdentifier"), std::nullopt);
  EXPECT_FALSE(isAppBundle(**bundle));
}

TEST_F(DirectoryBundleTest, MalformedInfoFileIsAnError) {
  for (const char* text : {"{\"a\":", "[1,2]", "\"text\""}) {
    write_info(text);
    auto bundle = DirectoryBundle::load(root_ / "quarnhaven.app");
    ASSERT_FALSE(bundle.ok()) << text;
    EXPECT_NE(bundle.error().find("bundle info "), std::string::npos) << bundle.error();
  }
}

TEST_F(DirectoryBundleTest, MainBundleComesFromTheEnvironmentOrTheExecutableFolder) {
  write_info(R"({"CFBundleIdentifier":"com.quarnhaven.app"})");
  ::setenv(kBundlePathVariable, (root_ / "quarnhaven.app").c_str(), 1);
  auto configured = load_main_bundle();
  ::setenv(kBundlePathVariable, "", 1);
  auto fallback = load_main_bundle();
  ::unsetenv(kBundlePathVariable);
  ASSERT_TRUE(configured.ok()) << configured.error();
  EXPECT_TRUE(isAppBundle(**configured));
  ASSERT_TRUE(fallback.ok()) << fallback.error();
  EXPECT_EQ((*fallback)->bundle_path(),
            std::filesystem::read_symlink("/proc/self/exe").parent_path().string());
  EXPECT_FALSE(isAppBundle(**fallback));
}

}  // namespace
}  // namespace quarn::bundle
