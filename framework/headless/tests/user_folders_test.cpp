// The backends' default reading of the user's folders: what the desktop names in user-dirs.dirs, as
// GLib reads it. GLib reads that file once per process, so this is the only test of its program.
#include <gtest/gtest.h>

#include <fstream>

#include "quarn/fw/headless/backend.h"
#include "quarn/testing/scoped_env.h"
#include "quarn/testing/temp_dir.h"

namespace quarn::fw {
namespace {

TEST(UserFolders, TheDefaultReadsTheDesktopsNaming) {
  quarn::testing::TempDir home("quarn-user-dirs");
  std::filesystem::create_directories(home / ".config");
  std::ofstream(home / ".config" / "user-dirs.dirs") << "# written by a test\n"
                                                         "XDG_MUSIC_DIR=\"$HOME/Tunes\"\n"
                                                         "XDG_DOWNLOAD_DIR=\"/srv/downloads\"\n";
  quarn::testing::ScopedEnv home_env("HOME", home.path().string());
  quarn::testing::ScopedEnv config_env("XDG_CONFIG_HOME", (home / ".config").string());
  // A variable of the folder's name is no part of the desktop's naming.
  quarn::testing::ScopedEnv videos_env("XDG_VIDEOS_DIR", "/env/videos");

  headless::HeadlessBackend backend;
  Backend& base = backend;
  EXPECT_EQ(base.Backend::user_folder_impl(UserFolder::kMusic), home / "Tunes");
  EXPECT_EQ(base.Backend::user_folder_impl(UserFolder::kDownload), std::filesystem::path("/srv/downloads"));
  EXPECT_EQ(base.Backend::user_folder_impl(UserFolder::kVideos), std::nullopt);
  EXPECT_EQ(base.Backend::user_folder_impl(UserFolder::kDocuments), std::nullopt);
}

}  // namespace
}  // namespace quarn::fw
