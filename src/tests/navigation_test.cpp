#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "quarn/base/files.h"
#include "quarn/fw/download_staging.h"
#include "quarn/fw/plugins/updater.h"
#include "quarn/shell/navigation.h"
#include "quarn/shell/windows.h"
#include "quarn/testing/bounded_call.h"
#include "quarn/testing/files.h"
#include "quarn/testing/scoped_env.h"
#include "quarn/testing/temp_dir.h"
#include "quarn/testing/matchers.h"
#include "shell_app.h"
#include "shell_harness.h"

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

// Opens on the calling thread, so a test sees the outcome on return.
ExternalOpener opening_now(launch_services::LaunchServices& services) {
  return [&services](std::string_view url) { open_external(&services, url); };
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
  const ExternalOpener now = opening_now(shell.launcher());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const std::size_t before = shell.launcher().opened().size();
    EXPECT_EQ(filter_navigation(now, is_app_url, c.url), c.allowed);
    EXPECT_EQ(shell.launcher().opened().size(), before + (c.opened ? 1 : 0));
  }
  // A refused app URL is dropped silently.
  EXPECT_FALSE(filter_navigation(now, vault_navigation_allowed, "quarn://localhost/mail/"));
  EXPECT_EQ(shell.launcher().opened(), (Strings{"https://example.org/", "HTTP://example.org/", "mailto:ann@example.org"}));
  // No facility, or one that fails: nothing happens.
  EXPECT_FALSE(filter_navigation(nullptr, is_app_url, "https://example.org/"));
  shell.launcher().set_status_of_open(launch_services::kApplicationNotFound);
  EXPECT_FALSE(filter_navigation(now, is_app_url, "https://example.org/b"));
}

TEST(Navigation, NewWindowsNeverOpenAndOnlyWebAndMailLeave) {
  ShellApp shell;
  for (const char* url : {"https://example.org/x", "quarn://localhost/vault/", "about:blank", "mailto:a@b.c",
                          "file:///tmp/x"}) {
    handle_new_window(opening_now(shell.launcher()), url);
  }
  EXPECT_EQ(shell.launcher().opened(), (Strings{"https://example.org/x", "mailto:a@b.c"}));
}

// A window's handlers hand outside links over on the blocking pool: while the system holds them (as GIO
// reading a FIFO would), the main loop runs on; other URLs never reach the system.
TEST(Navigation, WindowsHandOutsideLinksOverOffTheMainThread) {
  ShellApp shell;
  ASSERT_EQ(shell.call("open_vault"), json("true"));
  shell.launcher().hold(5s);
  EXPECT_FALSE(shell.h().navigate("vault", "https://example.org/a"));
  EXPECT_FALSE(shell.h().navigate("vault", "ftp://example.org/"));
  EXPECT_TRUE(shell.h().request_new_window("vault", "https://example.org/b"));
  EXPECT_TRUE(shell.h().request_new_window("vault", "file:///etc/passwd"));
  ASSERT_TRUE(shell.h().pump_until([&] { return shell.launcher().held_calls() == 2; }));
  bool ticked = false;
  ASSERT_THAT(shell.app().run_on_main_thread([&] { ticked = true; }), IsOk());
  EXPECT_TRUE(shell.h().pump_until([&] { return ticked; }));
  EXPECT_TRUE(shell.launcher().opened().empty());
  shell.launcher().release();
  ASSERT_TRUE(shell.h().pump_until([&] { return shell.launcher().opened().size() == 2; }));
  Strings opened = shell.launcher().opened();
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, (Strings{"https://example.org/a", "https://example.org/b"}));
  EXPECT_FALSE(shell.launcher().gave_up());
  EXPECT_EQ(shell.launcher().held_calls(), 2);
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
      // Nor is a FIFO ever opened, with a reader or without.
      {"fifo.txt", "fifo (1).txt"},
      {"read-fifo.txt", "read-fifo (1).txt"},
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
    ASSERT_EQ(::mkfifo((dir / "fifo.txt").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((dir / "read-fifo.txt").c_str(), 0600), 0);
    UniqueFd reader(::open((dir / "read-fifo.txt").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader);
    Result<fs::path> created = fail("not run");
    EXPECT_TRUE(quarn::testing::returns_within([&] { created = create_download_file(dir.path(), c.proposed); }, 30s,
                                               {dir / "fifo.txt", dir / "read-fifo.txt"}));
    ASSERT_THAT(created, IsOk());
    EXPECT_EQ(*created, dir / c.expected);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(*created)));
    EXPECT_EQ(fs::file_size(*created), 0u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "nowhere")));
    EXPECT_EQ(quarn::testing::read_file(dir / "report.pdf"), "x");
    EXPECT_EQ(fs::symlink_status(dir / "fifo.txt").type(), fs::file_type::fifo);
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

// What a download killed mid-way leaves in `downloads`: the empty file the handler made for it and,
// beside it, the private folder with the web view's partial data and the marker nobody holds any more.
struct Killed {
  fs::path placeholder;
  fs::path folder;
};

Killed kill_mid_download(const fs::path& downloads, const std::string& proposed) {
  auto placeholder = create_download_file(downloads, proposed);
  EXPECT_THAT(placeholder, IsOk());
  if (!placeholder) return {};
  auto staging = fw::begin_download_staging(*placeholder);
  EXPECT_THAT(staging, IsOk());
  if (!staging) return {*placeholder, {}};
  quarn::testing::write_file(staging->file, "partial");
  EXPECT_TRUE(fs::exists(staging->folder / fw::kDownloadMarkerName));
  // The marker's descriptor closes as it would with the process: its lock goes, nothing is removed.
  return {*placeholder, staging->folder};
}

Strings names_in(const fs::path& dir) {
  Strings names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// At the next start a killed download's empty file and private folder go; nothing else does: a
// user's own empty file, a folder without our marker or with one we cannot read, a FIFO as the marker,
// a link in the folder's place, a live download's, and a placeholder the user has since replaced or
// written into (its folder goes all the same).
TEST(Downloads, WhatAKilledDownloadLeftGoesAtTheNextStartAndNothingElse) {
  quarn::testing::TempDir home("quarn-home");
  const fs::path downloads = home / "Downloads";
  fs::create_directories(downloads);
  const Killed killed = kill_mid_download(downloads, "report.pdf");
  const Killed second = kill_mid_download(downloads, "report.pdf");
  ASSERT_EQ(second.placeholder, downloads / "report (1).pdf");

  // The user's own files: an empty one, and others put where a killed download's placeholder was.
  quarn::testing::write_file(downloads / "empty.txt", "");
  const Killed replaced = kill_mid_download(downloads, "replaced.txt");
  quarn::testing::write_file(downloads / "new.txt", "");
  fs::rename(downloads / "new.txt", replaced.placeholder);
  const Killed written = kill_mid_download(downloads, "written.txt");
  quarn::testing::write_file(written.placeholder, "the user's words");

  // Folders named like ours that are not ours to remove.
  const auto plant_folder = [&](const std::string& name, const std::string& marker) {
    fs::create_directories(downloads / name);
    quarn::testing::write_file(downloads / name / "partial", "partial");
    if (!marker.empty()) quarn::testing::write_file(downloads / name / fw::kDownloadMarkerName, marker);
  };
  plant_folder(".download-n0mark", "");
  plant_folder(".download-garbag", "not a marker\n");
  plant_folder(".download-f1f0aa", "");
  ASSERT_EQ(::mkfifo((downloads / ".download-f1f0aa" / fw::kDownloadMarkerName).c_str(), 0600), 0);
  plant_folder(".download-f1f0bb", "");
  const fs::path read_fifo = downloads / ".download-f1f0bb" / fw::kDownloadMarkerName;
  ASSERT_EQ(::mkfifo(read_fifo.c_str(), 0600), 0);
  UniqueFd reader(::open(read_fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader);
  // A killed download's folder moved aside, with a link to it in the place of one of ours.
  const Killed aside = kill_mid_download(home.path(), "aside.txt");
  fs::create_directory_symlink(aside.folder, downloads / ".download-l1nk00");

  // A download still running in another instance.
  auto live_placeholder = create_download_file(downloads, "live.bin");
  ASSERT_THAT(live_placeholder, IsOk());
  auto live = fw::begin_download_staging(*live_placeholder);
  ASSERT_THAT(live, IsOk());

  EXPECT_TRUE(quarn::testing::returns_within([&] { remove_download_leftovers(Paths::under_home(home.path())); }, 30s,
                                             {downloads / ".download-f1f0aa" / fw::kDownloadMarkerName, read_fifo}));

  Strings expected = {".download-f1f0aa", ".download-f1f0bb", ".download-garbag", ".download-l1nk00",
                      ".download-n0mark", live->folder.filename().string(), "empty.txt", "live.bin",
                      "replaced.txt", "written.txt"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(downloads), expected);
  EXPECT_EQ(quarn::testing::read_file(written.placeholder), "the user's words");
  EXPECT_EQ(names_in(downloads / ".download-n0mark"), Strings{"partial"});
  EXPECT_TRUE(fs::exists(aside.folder / fw::kDownloadMarkerName));
  EXPECT_TRUE(fs::exists(aside.placeholder));
  EXPECT_TRUE(fs::exists(live->folder / fw::kDownloadMarkerName));
  fw::remove_download_staging(*live);
}

// A folder another user owns is never theirs to lose, marker or not.
TEST(Downloads, AnotherUsersDownloadFolderStays) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  quarn::testing::TempDir home("quarn-home");
  const fs::path downloads = home / "Downloads";
  fs::create_directories(downloads);
  const Killed theirs = kill_mid_download(downloads, "theirs.txt");
  for (const auto& entry : fs::recursive_directory_iterator(theirs.folder)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(::chown(theirs.folder.c_str(), 65534, 65534), 0);
  const Killed theirs_inside = kill_mid_download(downloads, "marker.txt");
  ASSERT_EQ(::chown((theirs_inside.folder / fw::kDownloadMarkerName).c_str(), 65534, 65534), 0);

  EXPECT_EQ(fw::remove_abandoned_downloads(downloads), 0u);
  EXPECT_TRUE(fs::exists(theirs.placeholder));
  EXPECT_TRUE(fs::exists(theirs.folder / fw::kDownloadMarkerName));
  EXPECT_TRUE(fs::exists(theirs_inside.placeholder));
  EXPECT_TRUE(fs::exists(theirs_inside.folder / fw::kDownloadMarkerName));
}

struct statx identify(const fs::path& path) {
  struct statx info {};
  EXPECT_EQ(::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &info), 0)
      << path;
  return info;
}

bool operator==(const struct statx_timestamp& a, const struct statx_timestamp& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The user deletes the empty file a download made and, later, makes a new empty one at its name. The
// file system often gives the new file the freed inode; answers whether it did within a few tries. The
// new file is made only once the clock has passed the old one's change time, as a person's would be.
bool replace_with_new_empty_file(const fs::path& path) {
  const struct statx old = identify(path);
  for (int wait = 0; wait < 1000; ++wait) {
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (now.tv_sec > old.stx_ctime.tv_sec ||
        (now.tv_sec == old.stx_ctime.tv_sec && now.tv_nsec > static_cast<long>(old.stx_ctime.tv_nsec))) {
      break;
    }
    ::usleep(1000);
  }
  for (int attempt = 0; attempt < 8; ++attempt) {
    fs::remove(path);
    quarn::testing::write_file(path, "");
    const struct statx now = identify(path);
    EXPECT_FALSE(now.stx_ctime == old.stx_ctime) << "the new file has the old one's change time";
    if (now.stx_ino == old.stx_ino && now.stx_dev_major == old.stx_dev_major &&
        now.stx_dev_minor == old.stx_dev_minor) {
      return true;
    }
  }
  return false;
}

// A marker's placeholder line begins with its device and inode: makes them `path`'s, the rest kept.
void point_marker_at(const fs::path& marker, const fs::path& path) {
  std::string text = quarn::testing::read_file(marker);
  const std::size_t line = text.find('\n') + 1;
  const std::size_t first = text.find(' ', line);
  const std::size_t second = text.find_first_of(" \n", first + 1);
  ASSERT_NE(line, 0u);
  ASSERT_NE(second, std::string::npos);
  struct stat info {};
  ASSERT_EQ(::lstat(path.c_str(), &info), 0);
  text.replace(line, second - line, std::to_string(info.st_dev) + " " + std::to_string(info.st_ino));
  quarn::testing::write_file(marker, text);
}

// A new empty file the user made where a killed download's empty file was is not that file, even on
// the same device and inode: the next start keeps it. A genuine leftover beside it still goes.
TEST(Downloads, ANewEmptyFileOnTheOldInodeStaysAfterAKilledDownload) {
  quarn::testing::TempDir home("quarn-home");
  const fs::path downloads = home / "Downloads";
  fs::create_directories(downloads);
  const Killed killed = kill_mid_download(downloads, "report.pdf");
  const Killed replaced = kill_mid_download(downloads, "notes.txt");
  if (!replace_with_new_empty_file(replaced.placeholder)) {
    // This file system gave it another inode: the marker is made to name it, as if it had.
    point_marker_at(replaced.folder / fw::kDownloadMarkerName, replaced.placeholder);
  }

  EXPECT_EQ(fw::remove_abandoned_downloads(downloads), 2u);
  EXPECT_EQ(names_in(downloads), Strings{"notes.txt"});
  EXPECT_EQ(quarn::testing::read_file(replaced.placeholder), "");
}

// A marker written before the change time and birth time were kept names its empty file by device and
// inode only, which cannot tell it from a later file: the folder goes, the file stays.
TEST(Downloads, AnOlderMarkersFileStaysAndItsFolderGoes) {
  quarn::testing::TempDir home("quarn-home");
  const fs::path downloads = home / "Downloads";
  fs::create_directories(downloads / ".download-0ld0ne");
  quarn::testing::write_file(downloads / "old.txt", "");
  quarn::testing::write_file(downloads / ".download-0ld0ne" / "old.txt", "partial");
  struct stat info {};
  ASSERT_EQ(::lstat((downloads / "old.txt").c_str(), &info), 0);
  quarn::testing::write_file(downloads / ".download-0ld0ne" / fw::kDownloadMarkerName,
                             "quarn-download 1\n" + std::to_string(info.st_dev) + " " +
                                 std::to_string(info.st_ino) + "\nold.txt");

  EXPECT_EQ(fw::remove_abandoned_downloads(downloads), 1u);
  EXPECT_EQ(names_in(downloads), Strings{"old.txt"});
}

// A marker names its empty file by device, inode, change time and birth time ("-" when there is none:
// the change time decides). One it cannot read in full leaves both its folder and the file. (The one
// case that removes them comes last.)
TEST(Downloads, MarkersReadOnlyWhole) {
  quarn::testing::TempDir home("quarn-home");
  const fs::path downloads = home / "Downloads";
  fs::create_directories(downloads);
  quarn::testing::write_file(downloads / "f.txt", "");
  const struct statx info = identify(downloads / "f.txt");
  const std::string ids = std::to_string(::makedev(info.stx_dev_major, info.stx_dev_minor)) + " " +
                          std::to_string(info.stx_ino);
  const std::string changed = std::to_string(info.stx_ctime.tv_sec) + " " + std::to_string(info.stx_ctime.tv_nsec);
  struct Case {
    const char* what;
    std::string ids;
    bool removed;
  };
  const Case cases[] = {
      {"change time only", ids + " " + changed, false},
      {"birth seconds only", ids + " " + changed + " 5", false},
      {"nanoseconds out of range", ids + " " + std::to_string(info.stx_ctime.tv_sec) + " 1000000000 -", false},
      {"a word too many", ids + " " + changed + " 1 2 3", false},
      {"two spaces", ids + "  " + changed + " -", false},
      {"birth time a dash pair", ids + " " + changed + " - -", false},
      {"no birth time", ids + " " + changed + " -", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = downloads / ".download-m4rker";
    fs::create_directories(folder);
    quarn::testing::write_file(folder / fw::kDownloadMarkerName, "quarn-download 2\n" + c.ids + "\nf.txt");
    EXPECT_EQ(fw::remove_abandoned_downloads(downloads), c.removed ? 1u : 0u);
    EXPECT_EQ(fs::exists(folder), !c.removed);
    EXPECT_EQ(fs::exists(downloads / "f.txt"), !c.removed);
    fs::remove_all(folder);
  }
}

// A download that failed while it ran takes its empty file away only while that is still the very
// file it found, unchanged; a new empty file the user made at the name in the meantime stays.
TEST(Downloads, AFailedDownloadRemovesOnlyItsOwnUnchangedEmptyFile) {
  quarn::testing::TempDir home("quarn-home");
  const fs::path downloads = home / "Downloads";
  fs::create_directories(downloads);
  for (const bool user_replaced_it : {false, true}) {
    SCOPED_TRACE(user_replaced_it ? "replaced by the user" : "the download's own");
    auto placeholder = create_download_file(downloads, "a.bin");
    ASSERT_THAT(placeholder, IsOk());
    auto staging = fw::begin_download_staging(*placeholder);
    ASSERT_THAT(staging, IsOk());
    ASSERT_TRUE(staging->placeholder);
    if (user_replaced_it && !replace_with_new_empty_file(*placeholder)) {
      // Another inode on this file system: the staging is made to name it, as if it were the same.
      struct stat info {};
      ASSERT_EQ(::lstat(placeholder->c_str(), &info), 0);
      staging->placeholder->device = info.st_dev;
      staging->placeholder->inode = info.st_ino;
    }
    EXPECT_EQ(fw::remove_placeholder(*staging), !user_replaced_it);
    EXPECT_EQ(fs::exists(*placeholder), user_replaced_it);
    fw::remove_download_staging(*staging);
    EXPECT_EQ(names_in(downloads), user_replaced_it ? Strings{"a.bin"} : Strings{});
    fs::remove(*placeholder);
  }
}

TEST(Downloads, TheSameUnchangedFile) {
  const fw::FileIdentity recorded{7, 42, {100, 5}, fw::FileTime{90, 1}};
  const auto with = [&](auto change) {
    fw::FileIdentity other = recorded;
    change(other);
    return other;
  };
  struct Case {
    const char* what;
    fw::FileIdentity recorded;
    fw::FileIdentity now;
    bool same;
  };
  const Case cases[] = {
      {"all equal", recorded, recorded, true},
      {"other device", recorded, with([](auto& f) { f.device = 8; }), false},
      {"other inode", recorded, with([](auto& f) { f.inode = 43; }), false},
      {"changed, same second", recorded, with([](auto& f) { f.changed.nanoseconds = 6; }), false},
      {"changed, other second", recorded, with([](auto& f) { f.changed.seconds = 101; }), false},
      {"born later", recorded, with([](auto& f) { f.born->nanoseconds = 2; }), false},
      {"no birth time now", recorded, with([](auto& f) { f.born.reset(); }), true},
      {"none recorded", with([](auto& f) { f.born.reset(); }), recorded, true},
      {"none recorded, changed", with([](auto& f) { f.born.reset(); }), with([](auto& f) { f.changed.seconds = 1; }),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(fw::same_unchanged_file(c.recorded, c.now), c.same);
  }
}

// The shell's start removes what a killed run left, downloads and update temporaries, before its
// main window (and so any download) exists.
TEST(Downloads, TheStartRemovesWhatAKilledRunLeft) {
  quarn::testing::TempDir home("quarn-home");
  quarn::testing::ScopedEnv env("HOME", home.path().native());
  const fs::path downloads = home / "Downloads";
  fs::create_directories(downloads);
  const Killed killed = kill_mid_download(downloads, "report.pdf");
  quarn::testing::write_file(downloads / "empty.txt", "");
  const Paths paths = Paths::under_home(home.path());
  const fs::path updates = *paths.app_data / fw::plugins::kUpdatesFolderName;
  fs::create_directories(updates);
  quarn::testing::write_file(updates / ".quarnhaven-2.0.0.update.a1b2c3", "partial");
  quarn::testing::write_file(updates / "quarnhaven-1.9.0.update", "staged");

  RunningShell shell;
  shell.start();
  ASSERT_TRUE(shell.wait_started());
  EXPECT_EQ(names_in(downloads), Strings{"empty.txt"});
  EXPECT_EQ(names_in(updates), Strings{"quarnhaven-1.9.0.update"});
  EXPECT_EQ(shell.stop(), 0);
}

}  // namespace
}  // namespace quarn::shell::testing
