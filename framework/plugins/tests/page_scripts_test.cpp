// The plug-ins' page scripts are their files under framework/js, byte for byte: the build embeds the
// files, and a script edited in one place only would show here.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "quarn/fw/plugins/dialog.h"
#include "quarn/fw/plugins/notification.h"
#include "quarn/fw/plugins/opener.h"

namespace quarn::fw::plugins {
namespace {

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(PageScripts, EachPlugInServesItsScriptFile) {
  struct Case {
    const char* file;
    Plugin plugin;
  };
  const Case cases[] = {
      {"notification.js", notification_plugin(nullptr)},
      {"opener.js", opener_plugin(nullptr, nullptr)},
      {"dialog.js", dialog_plugin()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::string expected = file_text(std::filesystem::path(QUARN_FW_JS_SOURCE_DIR) / c.file);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(c.plugin.page_script, expected);
  }
  EXPECT_EQ(opener_page_script(), file_text(std::filesystem::path(QUARN_FW_JS_SOURCE_DIR) / "opener.js"));
  EXPECT_EQ(dialog_page_script(), file_text(std::filesystem::path(QUARN_FW_JS_SOURCE_DIR) / "dialog.js"));
}

}  // namespace
}  // namespace quarn::fw::plugins
