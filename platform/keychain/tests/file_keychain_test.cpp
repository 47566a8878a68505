/*
 * Tests a keychain that is read from a JSON file and refuses changes. The tests put a file, link,
 * folder or fifo into a temporary directory of their own, open it and check either the answers to
 * queries or the text of the error. Wrong modes, malformed content, oversized files and anything
 * that is not a regular file must be refused with an error that names the path. The fifo test
 * opens on a second thread, since an open that blocks would otherwise stall the whole program.
 */
#include "quarn/keychain/file_keychain.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>

#include "quarn/testing/files.h"
#include "quarn/testing/temp_dir.h"
#include "quarn/testing/matchers.h"

namespace quarn::keychain {
namespace {

using quarn::testing::IsOk;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// "AQID" is base64url of {1, 2, 3}.
constexpr const char* kItems = R"({"items": [
  {"service": "com.quarnhaven.push", "account": "x25519", "accessGroup": "G1.shared",
   "accessibility": "after-first-unlock-this-device-only", "data": "AQID"},
  {"service": "s", "account": "a", "dataProtectionKeychain": false, "data": ""}]})";

class FileKeychainTest : public ::testing::Test {
 protected:
  fs::path write(const std::string& text, mode_t mode = 0600) {
    fs::path path = dir_ / "keychain.json";
    testing::write_file(path, text);
    // Set explicitly after writing, so the mode is exact whatever the umask. A second call in the
    // same test reuses the path and replaces the earlier file.
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }

  // Opens on a thread of its own, so that an open which waits for good fails the test instead of
  // hanging it.
  Result<std::shared_ptr<FileKeychain>> open_within_deadline(const fs::path& path,
                                                             const std::function<void()>& unblock) {
    auto opened = std::async(std::launch::async, [path] { return FileKeychain::open(path); });
    if (opened.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "opening " << path << " did not return";
      // Must come before get(), which waits for the thread without a limit; the future's
      // destructor would wait as well, so returning early would not help.
      unblock();
    }
    return opened.get();
  }

  testing::TempDir dir_{"quarn-file-keychain"};
};

TEST_F(FileKeychainTest, FindsItemsByQueryAndNeverWrites) {
  auto kc = FileKeychain::open(write(kItems));
  ASSERT_THAT(kc, IsOk());

  // The stored item leaves out dataProtectionKeychain and is still found with the flag true, so a
  // missing key counts as true.
  Query push{"com.quarnhaven.push", "x25519", "G1.shared", true, false};
  auto got = (*kc)->copy_matching(push);
  EXPECT_EQ(got.status, kSuccess);
  EXPECT_EQ(got.data, (Bytes{1, 2, 3}));
  push.access_group.reset();  // any group
  EXPECT_EQ((*kc)->copy_matching(push).status, kSuccess);
  push.access_group = "G2.shared";
  EXPECT_EQ((*kc)->copy_matching(push).status, kItemNotFound);

  Query file_item{"s", "a", std::nullopt, false, false};
  // Empty text decodes to data that is present but has no bytes; a missing value would not compare
  // equal to Bytes{}.
  EXPECT_EQ((*kc)->copy_matching(file_item).data, Bytes{});
  file_item.data_protection_keychain = true;
  EXPECT_EQ((*kc)->copy_matching(file_item).status, kItemNotFound);

  EXPECT_EQ((*kc)->add(Item{Query{"n", "n", std::nullopt, true, false}, Bytes{1}, Accessibility::kWhenUnlocked}), kNotAvailable);
  // This item exists, as does the one removed below, so kNotAvailable shows that the change itself
  // is refused, not that the lookup failed.
  EXPECT_EQ((*kc)->update(Query{"s", "a", std::nullopt, false, false}, Changes{Bytes{2}, std::nullopt}), kNotAvailable);
  EXPECT_EQ((*kc)->remove(Query{"s", "a", std::nullopt, false, false}), kNotAvailable);
}

TEST_F(FileKeychainTest, BadFilesAreRefusedWithTheirReason) {
  struct Case {
    std::string text;
    mode_t mode;
    std::string reason;
  };
  // The last case is 1048577 bytes, one more than 1 MiB. An empty reason leaves the wording after
  // the path open.
  const Case cases[] = {
      {kItems, 0644, "must be owned by this user and private to it (mode 0644)"},
      {kItems, 0660, "must be owned by this user and private to it (mode 0660)"},
      {"{broken", 0600, ""},
      {R"({"items": {}})", 0600, "expected an object with an \"items\" array"},
      {R"({"items": [{"account": "a", "data": ""}]})", 0600, "items[0].service: expected a text"},
      {R"({"items": [{"service": "s", "account": "a", "data": "no base64!"}]})", 0600, "items[0].data: "},
      {R"({"items": [{"service": "s", "account": "a", "accessibility": "never", "data": ""}]})", 0600,
       "items[0].accessibility: unknown class"},
      {R"({"items": [{"service": "s", "account": "a", "accessGroup": 5, "data": ""}]})", 0600,
       "items[0].accessGroup: expected a text"},
      {std::string((1 << 20) + 1, ' '), 0600, "larger than 1 MiB"},
  };
  for (const auto& c : cases) {
    fs::path path = write(c.text, c.mode);
    auto kc = FileKeychain::open(path);
    ASSERT_THAT(kc, ::testing::Not(IsOk())) << c.reason;
    // rfind with position 0 can match only at the start, so a result of 0 means the error begins
    // with this text; details may follow it.
    EXPECT_EQ(kc.error().rfind("keychain file " + path.string() + ": " + c.reason, 0), 0u) << kc.error();
  }
}

TEST_F(FileKeychainTest, OnlyARegularFileIsRead) {
  // The target is a valid private file that would open by its own path, so the refusal below comes
  // from the link.
  fs::path real = write(kItems);
  fs::path link = dir_ / "link.json";
  fs::create_symlink(real, link);
  auto linked = FileKeychain::open(link);
  ASSERT_THAT(linked, ::testing::Not(IsOk()));
  EXPECT_EQ(linked.error().rfind("keychain file " + link.string() + ": ", 0), 0u) << linked.error();

  auto folder = FileKeychain::open(dir_.path());
  ASSERT_THAT(folder, ::testing::Not(IsOk()));
  EXPECT_EQ(folder.error(), "keychain file " + dir_.path().string() + ": not a regular file");

  auto missing = FileKeychain::open(dir_ / "absent.json");
  ASSERT_THAT(missing, ::testing::Not(IsOk()));
  // Error 2 is ENOENT on Linux: the system's own reason has to reach the caller.
  EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos) << missing.error();
}

TEST_F(FileKeychainTest, AFifoIsRefusedWithoutWaitingForAWriter) {
  fs::path fifo = dir_ / "keychain.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A plain blocking open of a fifo for reading waits until a writer appears, so the file type has
  // to be found out without such a wait.
  auto kc = open_within_deadline(fifo, [&] {
    // Lets a blocked reader go: a writer appears and leaves.
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    // With no reader on the fifo, a nonblocking open for writing fails and there is nothing to
    // close.
    if (fd >= 0) ::close(fd);
  });
  ASSERT_THAT(kc, ::testing::Not(IsOk()));
  EXPECT_EQ(kc.error(), "keychain file " + fifo.string() + ": not a regular file");
}

}  // namespace
}  // namespace quarn::keychain
