/*
 * Checks how the home folder is chosen and how the paths below it follow from it. The tests set or
 * clear HOME through ScopedEnv and then look at the free functions and at the Paths value built by
 * from_environment, which have to name the same places. HOME belongs to the whole process, so the
 * order of setting it and reading it matters within a test.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "quarn/base/home.h"
#include "quarn/base/paths.h"
#include "quarn/testing/scoped_env.h"

namespace quarn {
namespace {

using testing::ScopedEnv;

// An empty result means that the user has no entry or that the entry has no folder.
std::string passwd_home() {
  struct passwd* pw = getpwuid(getuid());
  return pw && pw->pw_dir ? pw->pw_dir : "";
}

TEST(Home, HomeVariableWinsWhenSetAndNotEmpty) {
  ScopedEnv home("HOME", "/tmp/some-home");
  EXPECT_EQ(home_folder(), std::filesystem::path("/tmp/some-home"));
  EXPECT_EQ(app_data_dir(),
            std::filesystem::path("/tmp/some-home/Library/Application Support/com.quarnhaven.app"));
  EXPECT_EQ(autofill_socket_path(),
            std::filesystem::path(
                "/tmp/some-home/Library/Application Support/com.quarnhaven.app/vault-autofill.sock"));
  // The shell joins the socket to the folder it was handed; the relay finds it from HOME: one place.
  EXPECT_EQ(autofill_socket_path_in(*Paths::from_environment().app_data), autofill_socket_path());
}

TEST(Home, EmptyOrUnsetHomeFallsBackToPasswordDatabase) {
  const std::string expected = passwd_home();
  // Without a known folder the comparisons below would prove nothing, so the test stops here.
  ASSERT_FALSE(expected.empty());
  for (const auto& value : {std::optional<std::string>(""), std::optional<std::string>()}) {
    ScopedEnv home("HOME", value);
    EXPECT_EQ(home_folder(), std::filesystem::path(expected)) << (value ? "empty" : "unset");
  }
}

TEST(Home, PathsFoundOnceFollowTheHomeFolder) {
  ScopedEnv home("HOME", "/tmp/some-home");
  Paths paths = Paths::from_environment();
  EXPECT_EQ(paths.home, std::filesystem::path("/tmp/some-home"));
  EXPECT_EQ(paths.app_data, app_data_dir());
  // A value handed down does not follow later changes of HOME.
  ScopedEnv other("HOME", "/tmp/other-home");
  // HOME now names /tmp/other-home, so the expected path is built from the first folder
  // explicitly; app_data_dir() would follow the new value.
  EXPECT_EQ(paths.app_data, app_data_dir_in("/tmp/some-home"));
  EXPECT_EQ(Paths::under_home("/h").app_data,
            std::filesystem::path("/h/Library/Application Support/com.quarnhaven.app"));
  EXPECT_EQ(Paths::under_home("/h").home_variable, std::filesystem::path("/h"));
}

TEST(Home, TheHomeVariableIsKeptApartFromThePasswordDatabaseFallback) {
  const std::string expected = passwd_home();
  ASSERT_FALSE(expected.empty());
  for (const auto& value : {std::optional<std::string>(""), std::optional<std::string>()}) {
    ScopedEnv home("HOME", value);
    Paths paths = Paths::from_environment();
    EXPECT_EQ(paths.home, std::filesystem::path(expected)) << (value ? "empty" : "unset");
    // The home field alone cannot show where the folder came from; an empty home_variable marks
    // the fallback.
    EXPECT_EQ(paths.home_variable, std::nullopt) << (value ? "empty" : "unset");
  }
  ScopedEnv home("HOME", "/tmp/some-home");
  EXPECT_EQ(Paths::from_environment().home_variable, std::filesystem::path("/tmp/some-home"));
}

}  // namespace
}  // namespace quarn
