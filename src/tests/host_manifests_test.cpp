/*
 * Checks which browsers get a native messaging manifest, what it says and how it is put in place.
 * The fixture builds a home folder in a temporary directory, where creating a browser's folder is
 * what makes it count as installed. The tests then call write_native_messaging_manifests and
 * compare the returned paths, the file texts and the list of files left under the base. Some plant
 * obstacles first or pass a FileOps that fails on purpose, to see that old manifests and other
 * browsers are unharmed. The last test runs the same writing through ManifestWriter's thread.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>

#include "quarn/autofill/host_manifests.h"
#include "quarn/autofill/launcher.h"
#include "quarn/base/build_settings.h"
#include "quarn/base/json.h"
#include "quarn/testing/bounded_call.h"
#include "quarn/testing/files.h"
#include "quarn/testing/temp_dir.h"

namespace quarn::autofill {
namespace {

namespace fs = std::filesystem;

using quarn::testing::read_file;
using quarn::testing::write_file;

// Serves only as text for the manifests; no test here creates or runs it.
const fs::path kExe = "/Applications/quarnhaven.app/Contents/MacOS/quarnhaven";

class HostManifests : public ::testing::Test {
 protected:
  void install(const char* folder) { fs::create_directories(base_ / folder); }
  // Every regular file under the base, relative to it.
  std::set<std::string> files() const {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(base_)) {
      // Folders are not listed, so a forgotten temporary file shows up in a comparison but an
      // empty folder does not.
      if (e.is_regular_file()) out.insert(fs::relative(e.path(), base_).string());
    }
    return out;
  }
  fs::path manifest(const char* folder) const { return base_ / folder / "com.quarnhaven.vault.json"; }

  // Must stay ahead of home_ and base_, which are initialised from it in the order of declaration.
  quarn::testing::TempDir tmp_{"quarn-manifests"};
  const fs::path home_ = tmp_.path();
  const fs::path base_ = home_ / "Library" / "Application Support";
};

std::string chrome_text(const std::string& path) {
  // Spelled out by hand instead of built with Json, so that indentation, key order and the missing
  // final newline are all pinned down. The path goes in as it is: a caller whose path needs
  // escaping passes it already escaped.
  return std::string("{\n") + "  \"allowed_origins\": [\n" + "    \"chrome-extension://" +
         build::kChromeExtensionId + "/\"\n" + "  ],\n" +
         "  \"description\": \"Quarn Vault: fills passwords from the quarnhaven app\",\n" +
         "  \"name\": \"com.quarnhaven.vault\",\n" + "  \"path\": \"" + path + "\",\n" +
         "  \"type\": \"stdio\"\n" + "}";
}

std::string firefox_text(const std::string& path) {
  return std::string("{\n") + "  \"allowed_extensions\": [\n" + "    \"" + build::kFirefoxExtensionId +
         "\"\n" + "  ],\n" + "  \"description\": \"Quarn Vault: fills passwords from the quarnhaven app\",\n" +
         "  \"name\": \"com.quarnhaven.vault\",\n" + "  \"path\": \"" + path + "\",\n" +
         "  \"type\": \"stdio\"\n" + "}";
}

TEST_F(HostManifests, OnlyInstalledBrowsersGetAManifestByteForByte) {
  // The folder that shows Firefox to be installed is not the one its manifest goes to, which lies
  // under Mozilla.
  install("Firefox");
  install("BraveSoftware/Brave-Browser");
  auto written = write_native_messaging_manifests(kExe, home_);

  const auto brave = manifest("BraveSoftware/Brave-Browser/NativeMessagingHosts");
  const auto firefox = manifest("Mozilla/NativeMessagingHosts");
  // Firefox was installed first but comes last, so the order is the table's and not that of
  // creation.
  EXPECT_EQ(written, (std::vector<fs::path>{brave, firefox}));
  EXPECT_EQ(files(), (std::set<std::string>{
                         "BraveSoftware/Brave-Browser/NativeMessagingHosts/com.quarnhaven.vault.json",
                         "Mozilla/NativeMessagingHosts/com.quarnhaven.vault.json"}));
  EXPECT_EQ(read_file(brave), chrome_text(kExe.string()));
  EXPECT_EQ(read_file(firefox), firefox_text(kExe.string()));
}

TEST_F(HostManifests, EveryBrowserOfTheTableIsServedInOrder) {
  for (const auto& b : kBrowserFolders) install(b.tested);
  auto written = write_native_messaging_manifests(kExe, home_);
  const char* folders[] = {
      "Google/Chrome/NativeMessagingHosts",    "Chromium/NativeMessagingHosts",
      "Microsoft Edge/NativeMessagingHosts",   "BraveSoftware/Brave-Browser/NativeMessagingHosts",
      "Arc/User Data/NativeMessagingHosts",    "Vivaldi/NativeMessagingHosts",
      "Mozilla/NativeMessagingHosts",
  };
  // Stops the test on a different count, because the loop below uses the same index for folders.
  ASSERT_EQ(written.size(), std::size(folders));
  for (std::size_t i = 0; i < written.size(); ++i) {
    EXPECT_EQ(written[i], manifest(folders[i]));
    // Firefox is the last of the seven, so index 6 expects its text and 0 to 5 expect Chrome's.
    EXPECT_EQ(read_file(written[i]),
              i + 1 == written.size() ? firefox_text(kExe.string()) : chrome_text(kExe.string()));
  }
}

TEST_F(HostManifests, InstalledMeansAFolderReachedThroughLinks) {
  install("real-chromium");
  fs::create_directory_symlink(base_ / "real-chromium", base_ / "Chromium");
  // A regular file with a browser's folder name does not count as an installed browser.
  write_file(base_ / "Vivaldi", "not a folder");
  auto written = write_native_messaging_manifests(kExe, home_);
  EXPECT_EQ(written, std::vector<fs::path>{manifest("Chromium/NativeMessagingHosts")});
  // The manifest was written through the link, so it can be found under the real folder too.
  EXPECT_TRUE(fs::exists(base_ / "real-chromium/NativeMessagingHosts/com.quarnhaven.vault.json"));
}

TEST_F(HostManifests, AnExistingManifestIsReplacedWholeWithNothingLeftBehind) {
  install("Google/Chrome");
  const auto chrome = manifest("Google/Chrome/NativeMessagingHosts");
  // Filler of 4096 bytes: if the file were written over in place without being cut, the rest of it
  // would follow the new text.
  write_file(chrome, std::string(4096, '#'));
  auto written = write_native_messaging_manifests(kExe, home_);
  ASSERT_EQ(written, std::vector<fs::path>{chrome});
  EXPECT_EQ(read_file(chrome), chrome_text(kExe.string()));
  // Also shows that the temporary file is gone, since files() would list it.
  EXPECT_EQ(files(), std::set<std::string>{"Google/Chrome/NativeMessagingHosts/com.quarnhaven.vault.json"});
}

// The manifest never opens what stands at its name or at its temporary's: a FIFO (with or without a
// reader) or a link there is replaced by the new file at once, and a link's target stays as it was.
TEST_F(HostManifests, WhatStandsAtTheNamesIsReplacedNeverOpened) {
  using namespace std::chrono_literals;
  install("Google/Chrome");
  const auto chrome = manifest("Google/Chrome/NativeMessagingHosts");
  // The temporary's name holds the pid of the writing process, which is this one, so the test can
  // plant something there in advance. For pid 42 it is ".com.quarnhaven.vault.json.42.tmp".
  const auto temp = chrome.parent_path() / (".com.quarnhaven.vault.json." + std::to_string(::getpid()) + ".tmp");
  const fs::path outside = home_ / "outside";
  enum class Plant { kFifo, kFifoWithReader, kLink, kDanglingLink };
  // Two names with four kinds of obstacle each make eight rounds.
  for (const fs::path& at : {chrome, temp}) {
    for (Plant plant : {Plant::kFifo, Plant::kFifoWithReader, Plant::kLink, Plant::kDanglingLink}) {
      SCOPED_TRACE(at.filename().string() + " " + std::to_string(static_cast<int>(plant)));
      // Every round starts with an empty folder and no outside file, so nothing from the round
      // before can pass for a result.
      fs::remove_all(chrome.parent_path());
      fs::remove(outside);
      fs::create_directories(chrome.parent_path());
      int reader = -1;
      if (plant == Plant::kFifo || plant == Plant::kFifoWithReader) {
        ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
      }
      if (plant == Plant::kFifoWithReader) {
        // Without O_NONBLOCK this open would itself wait for a writer. With a reader present,
        // opening the FIFO for writing succeeds at once, so a manifest could vanish into it
        // without any hang to give it away.
        reader = ::open(at.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
      }
      if (plant == Plant::kLink) write_file(outside, "the user's own");
      if (plant == Plant::kLink || plant == Plant::kDanglingLink) fs::create_symlink(outside, at);

      std::vector<fs::path> written;
      // Opening a FIFO for writing blocks while it has no reader, so the call gets 30 seconds
      // instead of holding up the test for ever.
      EXPECT_TRUE(quarn::testing::returns_within([&] { written = write_native_messaging_manifests(kExe, home_); },
                                                 30s, {at}));
      if (reader >= 0) ::close(reader);
      EXPECT_EQ(written, std::vector<fs::path>{chrome});
      // symlink_status looks at the name itself; following a link would accept one that leads to a
      // regular file.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(chrome)));
      EXPECT_EQ(read_file(chrome), chrome_text(kExe.string()));
      // A plain exists() would also be false for a dangling link left at this name.
      EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
      if (plant == Plant::kLink) {
        EXPECT_EQ(read_file(outside), "the user's own");
      } else {
        // Creating a file through the dangling link would have made its target, so outside must
        // still be missing.
        EXPECT_FALSE(fs::exists(fs::symlink_status(outside)));
      }
    }
  }
}

TEST_F(HostManifests, AFolderThatCannotBeMadeSkipsOnlyThatBrowser) {
  install("Google/Chrome");
  install("Vivaldi");
  install("Firefox");
  // A file where Chrome's manifest folder should go blocks the last step of the path; for Firefox
  // the one below blocks the parent folder already.
  write_file(base_ / "Google/Chrome/NativeMessagingHosts", "in the way");
  write_file(base_ / "Mozilla", "in the way");
  auto written = write_native_messaging_manifests(kExe, home_);
  EXPECT_EQ(written, std::vector<fs::path>{manifest("Vivaldi/NativeMessagingHosts")});
}

// Refuses writes into one folder, as a full disk or a read-only folder would.
class FailingWrites final : public FileOps {
 public:
  explicit FailingWrites(std::string folder) : folder_(std::move(folder)) {}
  int open(const char* path, int flags, mode_t mode) override {
    int fd = system_file_ops().open(path, flags, mode);
    // Matches any path that contains the folder's text and remembers the descriptor, because write
    // is given only the number.
    if (fd >= 0 && std::string(path).find(folder_) != std::string::npos) failing_fd_ = fd;
    return fd;
  }
  ssize_t write(int fd, const void* data, size_t size) override {
    if (fd == failing_fd_) {
      // Half of the text reaches the temporary before the disk fills up.
      (void)system_file_ops().write(fd, data, size / 2);
      errno = ENOSPC;
      return -1;
    }
    return system_file_ops().write(fd, data, size);
  }
  int fsync(int fd) override { return system_file_ops().fsync(fd); }
  int close(int fd) override {
    // The system hands out closed numbers again, so without this the next browser's file could get
    // the same descriptor and fail as well.
    if (fd == failing_fd_) failing_fd_ = -1;
    return system_file_ops().close(fd);
  }
  int rename(const char* from, const char* to) override { return system_file_ops().rename(from, to); }
  int unlink(const char* path) override { return system_file_ops().unlink(path); }

 private:
  std::string folder_;
  int failing_fd_ = -1;
};

TEST_F(HostManifests, AFailedWriteLeavesTheOldManifestWholeAndServesTheOthers) {
  install("Microsoft Edge");
  install("Arc/User Data");
  const auto edge = manifest("Microsoft Edge/NativeMessagingHosts");
  // A complete manifest with another path, so that a partial or a new text in its place would both
  // be noticed.
  const std::string old_text = chrome_text("/old/place/quarnhaven");
  write_file(edge, old_text);
  FailingWrites ops("Microsoft Edge");
  auto written = write_native_messaging_manifests(kExe, home_, ops);
  EXPECT_EQ(written, std::vector<fs::path>{manifest("Arc/User Data/NativeMessagingHosts")});
  EXPECT_EQ(read_file(edge), old_text);
  // The half-written temporary would be listed here, so it must have been removed after the
  // failure.
  EXPECT_EQ(files(), (std::set<std::string>{"Arc/User Data/NativeMessagingHosts/com.quarnhaven.vault.json",
                                            "Microsoft Edge/NativeMessagingHosts/com.quarnhaven.vault.json"}));
}

TEST_F(HostManifests, NoBrowserNoFiles) {
  fs::create_directories(base_);
  EXPECT_TRUE(write_native_messaging_manifests(kExe, home_).empty());
  EXPECT_TRUE(files().empty());
  // files() would not show an empty folder, so this checks separately that none was made.
  EXPECT_FALSE(fs::exists(base_ / "Mozilla"));
}

// Browsers read the manifest; nobody else may rewrite where it points, whatever the umask. Its folders
// are made as any program of the user makes them (0777 before the umask).
TEST_F(HostManifests, ManifestIsWritableOnlyByItsOwner) {
  install("Firefox");
  // With the mask at 0 the modes seen are those the code asked for. Under the common mask 022 a
  // file asked for with 0666 would come out as 0644 too and hide the difference.
  const mode_t old_mask = ::umask(0);
  auto written = write_native_messaging_manifests(kExe, home_);
  ::umask(old_mask);
  // The old mask is back before the first check, so a failing assertion cannot leave it at 0 for
  // later tests.
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(quarn::testing::mode_of(manifest("Mozilla/NativeMessagingHosts")), 0644u);
  EXPECT_EQ(quarn::testing::mode_of(base_ / "Mozilla"), 0777u);
}

// Browsers on Linux read hosts from folders under the home folder, not under the table's base; those
// rows are served after the table and only when the browser's folder is there.
TEST_F(HostManifests, BrowsersOfThisPlatformAreServedInTheirOwnFoldersAfterTheTable) {
  // Looking for browsers must not create the folders it looks for.
  EXPECT_TRUE(write_native_messaging_manifests(kExe, home_).empty());
  EXPECT_FALSE(fs::exists(home_ / ".config"));
  EXPECT_FALSE(fs::exists(home_ / ".mozilla/native-messaging-hosts"));

  install("Vivaldi");
  fs::create_directories(home_ / ".config/chromium");
  // Chromium's manifest folder lies inside the folder that shows it to be installed; Firefox's
  // lies beside it, under .mozilla.
  fs::create_directories(home_ / ".mozilla/firefox");
  const auto linux_chromium = home_ / ".config/chromium/NativeMessagingHosts/com.quarnhaven.vault.json";
  const auto linux_firefox = home_ / ".mozilla/native-messaging-hosts/com.quarnhaven.vault.json";
  auto written = write_native_messaging_manifests(kExe, home_);
  EXPECT_EQ(written,
            (std::vector<fs::path>{manifest("Vivaldi/NativeMessagingHosts"), linux_chromium, linux_firefox}));
  EXPECT_EQ(read_file(linux_chromium), chrome_text(kExe.string()));
  EXPECT_EQ(read_file(linux_firefox), firefox_text(kExe.string()));
  EXPECT_EQ(quarn::testing::mode_of(linux_chromium), 0644u);
  EXPECT_EQ(quarn::testing::mode_of(linux_firefox), 0644u);
}

TEST_F(HostManifests, OtherExtensionsCanBeAllowedInsteadOfTheSuites) {
  install("Firefox");
  install("Chromium");
  // Two origins and one extension id. The given lists stand alone, without the built-in ids added
  // to them.
  AllowedExtensions allowed{{"chrome-extension://abcdefghijklmnopabcdefghijklmnop/", "chrome-extension://x/"},
                            {"probe@example.org"}};
  auto written = write_native_messaging_manifests(kExe, home_, allowed);
  ASSERT_EQ(written.size(), 2u);
  auto chromium = Json::parse(read_file(manifest("Chromium/NativeMessagingHosts")));
  auto firefox = Json::parse(read_file(manifest("Mozilla/NativeMessagingHosts")));
  EXPECT_EQ(chromium["allowed_origins"], Json(allowed.origins));
  // Each browser gets only the list of its own kind, even though both were passed in.
  EXPECT_FALSE(chromium.contains("allowed_extensions"));
  EXPECT_EQ(firefox["allowed_extensions"], Json(allowed.extensions));
  EXPECT_FALSE(firefox.contains("allowed_origins"));
  EXPECT_EQ(chromium["path"], kExe.string());
}

TEST(HostManifestText, PathIsUtf8WithInvalidBytesReplacedAndEscapedAsJson) {
  EXPECT_EQ(native_messaging_manifest_text("/opt/caf\xc3\xa9/q\xff\"x", ExtensionList::kAllowedOrigins),
            chrome_text("/opt/caf\xc3\xa9/q\xef\xbf\xbd\\\"x"));
}

// The program's writer: for the running executable, once, on a thread its owner joins.
TEST_F(HostManifests, TheWriterRunsOnceOnAThreadItsOwnerJoins) {
  install("Firefox");
  auto executable = current_executable_path();
  ASSERT_TRUE(executable.has_value());
  {
    ManifestWriter writer;
    // Without a home folder nothing is started, and the refusal does not use up the single start:
    // the next call succeeds.
    EXPECT_FALSE(writer.start(std::nullopt));
    ASSERT_TRUE(writer.start(home_));
    // Refused whether or not the first run has finished by now.
    EXPECT_FALSE(writer.start(home_));
    writer.join();
    // Read only after join, when the thread has finished writing. The path in it is that of the
    // running test program, since start takes no executable.
    EXPECT_EQ(read_file(manifest("Mozilla/NativeMessagingHosts")),
              native_messaging_manifest_text(*executable, ExtensionList::kAllowedExtensions));
    // Joined once, a second join returns at once; the writing is not started again.
    writer.join();
    // With the file gone, a refused start that wrote all the same would be seen by its return.
    fs::remove(manifest("Mozilla/NativeMessagingHosts"));
    EXPECT_FALSE(writer.start(home_));
    writer.join();
    EXPECT_FALSE(fs::exists(manifest("Mozilla/NativeMessagingHosts")));
  }
  // A writer that goes without join waits for its thread.
  {
    ManifestWriter writer;
    // The file was removed above and the earlier writer is gone, so only this thread can bring it
    // back.
    ASSERT_TRUE(writer.start(home_));
  }
  // No wait is needed: the destructor at the end of the block returned only after the thread was
  // done.
  EXPECT_TRUE(fs::exists(manifest("Mozilla/NativeMessagingHosts")));
}

}  // namespace
}  // namespace quarn::autofill
