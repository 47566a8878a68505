#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "quarn/base/files.h"
#include "quarn/shell/navigation.h"
#include "quarn/shell/windows.h"
#include "quarn/testing/files.h"
#include "quarn/testing/scoped_env.h"
#include "quarn/testing/temp_dir.h"
#include "quarn/testing/matchers.h"
#include "shell_app.h"

namespace quarn::shell::testing {
namespace {

using quarn::testing::IsOk;

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

TEST(Urls, SchemesAndPathsAsAParserGivesThem) {
  struct Case {
    std::string url;
    std::optional<std::string> scheme;
    std::string path;
  };
  const Case cases[] = {
      {"quarn://localhost/vault/", "quarn", "/vault/"},
      {"QUARN://localhost/vault?x=/mail/#/y", "quarn", "/vault"},
      {"quarn://localhost", "quarn", "/"},
      {"quarn://localhost/vault/../mail/", "quarn", "/mail/"},
      {"quarn://localhost/vault/%2e%2E/mail", "quarn", "/mail"},
      {"quarn://localhost/present/./a/..", "quarn", "/present/"},
      {"  \thttps://example.org/a\n", "https", "/a"},
      {"about:blank", "about", "blank"},
      {"data:text/html,<p>", "data", "text/html,<p>"},
      {"/vault/", std::nullopt, "/vault/"},
      {"1http://x", std::nullopt, "1http://x"},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(url_scheme(c.url), c.scheme);
    EXPECT_EQ(url_path(c.url), c.path);
  }
}

// Which URLs each window loads. Main: every app URL. Vault and presentation: app URLs on their own
// path only.
TEST(Navigation, AllowTablesPerWindow) {
  struct Case {
    std::string url;
    bool main, vault, present;
  };
  const Case cases[] = {
      {"quarn://localhost/mail/", true, false, false},
      {"quarn://localhost/vault", true, true, false},
      {"quarn://localhost/vault/", true, true, false},
      {"quarn://localhost/vault/unlock?a=1", true, true, false},
      {"quarn://localhost/vaults", true, false, false},
      {"quarn://localhost/vault-x/", true, false, false},
      {"quarn://localhost/vault/../mail/", true, false, false},
      {"quarn://localhost/present/?d=a&mode=audience&c=b", true, false, true},
      {"quarn://localhost/presentation", true, false, false},
      {"QUARN://localhost/vault/", true, true, false},
      {"about:blank", true, false, false},
      {"blob:quarn://localhost/1234", true, false, false},
      {"data:text/html,hi", true, false, false},
      {"https://example.org/vault/", false, false, false},
      {"http://localhost/vault/", false, false, false},
      {"file:///etc/passwd", false, false, false},
      {"mailto:ann@example.org", false, false, false},
      {"javascript:alert(1)", false, false, false},
      {"quarnx://localhost/vault/", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(is_app_url(c.url), c.main);
    EXPECT_EQ(vault_navigation_allowed(c.url), c.vault);
    EXPECT_EQ(present_navigation_allowed(c.url), c.present);
  }
}

TEST(Navigation, RefusedOutsideUrlsGoToTheUsersApplicationsOnlyForWebAndMail) {
  struct Case {
    std::string url;
    bool allowed;
    bool opened;
  };
  const Case cases[] = {
      {"quarn://localhost/mail/", true, false},
      {"https://example.org/", false, true},
      {"HTTP://example.org/", false, true},
      {"mailto:ann@example.org", false, true},
      {"file:///etc/passwd", false, false},
      {"ftp://example.org/", false, false},
      {"x-custom:open", false, false},
      {"not a url", false, false},
  };
  ShellApp shell;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const std::size_t before = shell.launcher().opened().size();
    EXPECT_EQ(filter_navigation(&shell.launcher(), is_app_url, c.url), c.allowed);
    EXPECT_EQ(shell.launcher().opened().size(), before + (c.opened ? 1 : 0));
  }
  // A refused app URL is dropped silently.
  EXPECT_FALSE(filter_navigation(&shell.launcher(), vault_navigation_allowed, "quarn://localhost/mail/"));
  EXPECT_EQ(shell.launcher().opened(), (Strings{"https://example.org/", "HTTP://example.org/", "mailto:ann@example.org"}));
  // No facility, or one that fails: nothing happens.
  EXPECT_FALSE(filter_navigation(nullptr, is_app_url, "https://example.org/"));
  shell.launcher().set_status_of_open(launch_services::kApplicationNotFound);
  EXPECT_FALSE(filter_navigation(&shell.launcher(), is_app_url, "https://example.org/b"));
}

TEST(Navigation, NewWindowsNeverOpenAndOnlyWebAndMailLeave) {
  ShellApp shell;
  for (const char* url : {"https://example.org/x", "quarn://localhost/vault/", "about:blank", "mailto:a@b.c",
                          "file:///tmp/x"}) {
    handle_new_window(&shell.launcher(), url);
  }
  EXPECT_EQ(shell.launcher().opened(), (Strings{"https://example.org/x", "mailto:a@b.c"}));
}

// ---------------------------------------------------------------- downloads

// Each case in a fresh folder holding the same names: the file a download goes into is created
// under the first name nothing takes, a link (even one to nothing) included.
TEST(Downloads, FilesCreatedUnderFreeNames) {
  struct Case {
    std::string proposed;
    std::string expected;
  };
  const Case cases[] = {
      {"fresh.pdf", "fresh.pdf"},
      {"report.pdf", "report (2).pdf"},
      {".bashrc", ".bashrc (1)"},
      {"archive.tar.gz", "archive.tar (1).gz"},
      {"noext", "noext (1)"},
      {"notes.", "notes (1)."},
      {"", "download (1)"},
      {".", "download (1)"},
      {"..", "download (1)"},
      {"/tmp/elsewhere/../", "download (1)"},
      {"sub/dir/report.pdf", "report (2).pdf"},
      {"bad\xff.txt", "download (1)"},
      // A link that points nowhere would lead the download to its target: passed over.
      {"dangling.txt", "dangling (1).txt"},
      {"linked.txt", "linked (1).txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proposed);
    quarn::testing::TempDir dir("quarn-downloads");
    for (const char* name : {"report.pdf", "report (1).pdf", ".bashrc", "archive.tar.gz", "download", "notes.",
                             "noext"}) {
      quarn::testing::write_file(dir / name, "x");
    }
    fs::create_symlink(dir / "nowhere", dir / "dangling.txt");
    fs::create_symlink(dir / "report.pdf", dir / "linked.txt");
    auto created = create_download_file(dir.path(), c.proposed);
    ASSERT_THAT(created, IsOk());
    EXPECT_EQ(*created, dir / c.expected);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(*created)));
    EXPECT_EQ(fs::file_size(*created), 0u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "nowhere")));
    EXPECT_EQ(quarn::testing::read_file(dir / "report.pdf"), "x");
  }
}

// A folder that cannot take a file refuses the download with the system's text; nothing is created.
TEST(Downloads, AFolderThatCannotTakeTheFileIsAnError) {
  quarn::testing::TempDir dir("quarn-downloads");
  auto missing = create_download_file(dir / "missing", "a.txt");
  ASSERT_THAT(missing, ::testing::Not(IsOk()));
  EXPECT_EQ(missing.error(), os_error_text(ENOENT));
  quarn::testing::write_file(dir / "file", "x");
  auto not_folder = create_download_file(dir / "file", "a.txt");
  ASSERT_THAT(not_folder, ::testing::Not(IsOk()));
  EXPECT_EQ(not_folder.error(), os_error_text(ENOTDIR));

  ShellApp shell;
  fw::DownloadEvent requested;
  requested.destination = "/x/report.pdf";
  EXPECT_FALSE(handle_download(shell.app(), dir / "missing", requested));
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(Downloads, RequestedGetsAFreePathInDownloadsFinishedIsReported) {
  quarn::testing::TempDir home("quarn-home");
  quarn::testing::ScopedEnv env("HOME", home.path().native());
  quarn::testing::write_file(home / "Downloads/report.pdf", "old");
  ShellApp shell;
  ASSERT_TRUE(shell.app().window_builder("vault", "vault/").build());
  auto handler = download_handler(shell.app());
  ASSERT_EQ(downloads_folder(shell.app().state<Paths>()), home / "Downloads");

  fw::DownloadEvent requested;
  requested.url = "https://example.org/report.pdf?x=1";
  requested.destination = "/somewhere/the/web/view/chose/report.pdf";
  EXPECT_TRUE(handler(requested));
  EXPECT_EQ(requested.destination, home / "Downloads/report (1).pdf");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(home / "Downloads/report (1).pdf")));

  std::vector<std::string> heard;
  shell.app().listen(kDownloadEvent, [&](const fw::Event& e) { heard.push_back(e.payload); });
  for (bool success : {true, false}) {
    fw::DownloadEvent finished;
    finished.kind = fw::DownloadEvent::Kind::kFinished;
    finished.destination = requested.destination;
    finished.success = success;
    EXPECT_TRUE(handler(finished));
  }
  fw::DownloadEvent no_path;
  no_path.kind = fw::DownloadEvent::Kind::kFinished;
  EXPECT_TRUE(handler(no_path));
  EXPECT_EQ(heard, (Strings{R"([true,"report (1).pdf"])", R"([false,"report (1).pdf"])", R"([false,""])"}));
  // Every window's page hears it, not only the main window's.
  shell.h().run_pending();
  EXPECT_EQ(shell.backend().events("vault").size(), 3u);
}

TEST(Downloads, PayloadNames) {
  EXPECT_EQ(download_payload(true, fs::path("/d/a \"quoted\".txt")), R"([true,"a \"quoted\".txt"])");
  EXPECT_EQ(download_payload(true, fs::path("/d/bad\xff")), R"([true,""])");
  EXPECT_EQ(download_payload(false, fs::path("/")), R"([false,""])");
  EXPECT_EQ(download_payload(true, std::nullopt), R"([true,""])");
}

TEST(Downloads, RefusedWithoutADownloadsFolder) {
  ShellApp shell;
  fw::DownloadEvent requested;
  requested.destination = "/x/report.pdf";
  EXPECT_FALSE(handle_download(shell.app(), std::nullopt, requested));
}

}  // namespace
}  // namespace quarn::shell::testing
