#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "quarn/base/home.h"

namespace quarn {
namespace {

class HomeEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* h = std::getenv("HOME")) saved_ = h;
  }
  void TearDown() override {
    if (saved_) setenv("HOME", saved_->c_str(), 1);
    else unsetenv("HOME");
  }
  std::optional<std::string> saved_;
};

std::string passwd_home() {
  struct passwd* pw = getpwuid(getuid());
  return pw && pw->pw_dir ? pw->pw_dir : "";
}

TEST_F(HomeEnv, HomeVariableWinsWhenSetAndNotEmpty) {
  setenv("HOME", "/tmp/some-home", 1);
  EXPECT_EQ(home_folder(), std::filesystem::path("/tmp/some-home"));
  EXPECT_EQ(app_data_dir(),
            std::filesystem::path("/tmp/some-home/Library/Application Support/com.quarnhaven.app"));
  EXPECT_EQ(autofill_socket_path(),
            std::filesystem::path(
                "/tmp/some-home/Library/Application Support/com.quarnhaven.app/vault-autofill.sock"));
}

TEST_F(HomeEnv, EmptyOrUnsetHomeFallsBackToPasswordDatabase) {
  const std::string expected = passwd_home();
  ASSERT_FALSE(expected.empty());
  setenv("HOME", "", 1);
  EXPECT_EQ(home_folder(), std::filesystem::path(expected));
  unsetenv("HOME");
  EXPECT_EQ(home_folder(), std::filesystem::path(expected));
}

}  // namespace
}  // namespace quarn
