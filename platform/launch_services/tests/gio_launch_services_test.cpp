// The GIO backend against a private set of desktop files and a private mimeapps.list: the XDG
// folders point into a temporary folder before GIO reads anything in this process.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "quarn/launch_services/gio_launch_services.h"
#include "quarn/testing/files.h"
#include "quarn/testing/temp_dir.h"

namespace quarn::launch_services {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

quarn::testing::TempDir* g_root = nullptr;

fs::path root() { return g_root->path(); }
fs::path opened_log() { return root() / "opened.txt"; }

void write_desktop(const std::string& id, const std::string& mime, const std::string& exec) {
  quarn::testing::write_file(root() / "data/applications" / (id + ".desktop"),
                             "[Desktop Entry]\nType=Application\nName=" + id + "\nExec=" + exec +
                                 "\nMimeType=" + mime + ";\n");
}

class XdgWorld : public ::testing::Environment {
 public:
  void SetUp() override {
    g_root = new quarn::testing::TempDir("quarn-gio-ls");
    for (const char* dir : {"data/applications", "config", "dirs-data", "dirs-config"}) {
      fs::create_directories(root() / dir);
    }
    setenv("XDG_DATA_HOME", (root() / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root() / "config").c_str(), 1);
    setenv("XDG_DATA_DIRS", (root() / "dirs-data").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (root() / "dirs-config").c_str(), 1);
    unsetenv("XDG_CURRENT_DESKTOP");
    // Records its argument: what the "browser" was handed, word for word.
    const fs::path script = root() / "record-url";
    quarn::testing::write_file(script, "#!/bin/sh\nprintf '%s' \"$1\" > '" + opened_log().native() + ".tmp'\nmv '" +
                                           opened_log().native() + ".tmp' '" + opened_log().native() + "'\n");
    ::chmod(script.c_str(), 0755);
    write_desktop("com.quarnhaven.app", "x-scheme-handler/mailto", "/bin/true %u");
    write_desktop("org.example.Mail", "x-scheme-handler/mailto", "/bin/true %u");
    write_desktop("org.example.Browser", "x-scheme-handler/https", script.native() + " %u");
  }
  void TearDown() override {
    delete g_root;
    g_root = nullptr;
  }
};

const auto* const kWorld = ::testing::AddGlobalTestEnvironment(new XdgWorld);

TEST(GioLaunchServices, SetsAndReportsTheMailtoHandlerByBundleIdentifier) {
  GioLaunchServices services;
  for (const char* id : {"com.quarnhaven.app", "org.example.Mail", "com.quarnhaven.app"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(services.set_default_handler_for_url_scheme("mailto", id), kNoErr);
    EXPECT_EQ(services.default_handler_for_url_scheme("mailto"), std::optional<std::string>(id));
  }
  // The choice is the user's mimeapps.list, where every other program reads it.
  EXPECT_NE(quarn::testing::read_file(root() / "config/mimeapps.list")
                .find("x-scheme-handler/mailto=com.quarnhaven.app.desktop"),
            std::string::npos);
}

TEST(GioLaunchServices, UnknownApplicationsAndSchemesWithoutHandler) {
  GioLaunchServices services;
  EXPECT_EQ(services.set_default_handler_for_url_scheme("mailto", "org.example.Missing"), kApplicationNotFound);
  EXPECT_EQ(services.set_default_handler_for_url_scheme("mailto", ""), kApplicationNotFound);
  EXPECT_EQ(services.default_handler_for_url_scheme("x-quarn-nothing"), std::nullopt);
  EXPECT_EQ(services.open_url("x-quarn-nothing:abc"), kApplicationNotFound);
}

TEST(GioLaunchServices, OpensAUrlInTheSchemesApplicationWithoutAShell) {
  GioLaunchServices services;
  ASSERT_EQ(services.set_default_handler_for_url_scheme("https", "org.example.Browser"), kNoErr);
  // Characters a shell would act on reach the program untouched.
  const std::string url = "https://example.org/a;b$(touch%20x)?q='1'&r=`2`";
  ASSERT_EQ(services.open_url(url), kNoErr);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(opened_log()) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(opened_log()));
  EXPECT_EQ(quarn::testing::read_file(opened_log()), url);
}

}  // namespace
}  // namespace quarn::launch_services
