/*
 * Exercises the file helpers on real files in temporary folders: atomic replacement, complete
 * writes and sends, the regular-file rule, private folders and descriptor ownership. Failures that
 * a disk does not give on demand come from ScriptedFileOps, handed to the helper in place of its
 * default operations to fail a chosen step or shorten writes. Errors are compared as exact text,
 * including the Linux errno number. Checks that need a folder or link of another user hand it to
 * uid 65534, which takes root, and are left out for other users.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "quarn/base/files.h"
#include "quarn/testing/files.h"
#include "quarn/testing/scripted_file_ops.h"
#include "quarn/testing/temp_dir.h"
#include "quarn/testing/matchers.h"

namespace quarn {
namespace fs = std::filesystem;
namespace {

using quarn::testing::IsOk;

using testing::mode_of;
using testing::read_file;
using testing::ScriptedFileOps;
using testing::TempDir;
using testing::write_file;
using Step = ScriptedFileOps::Step;

// Sets the process umask for one test and puts the old one back.
class ScopedUmask {
 public:
  // umask() returns the previous mask as it sets the new one, so a single call does both.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  // Also runs when a failed ASSERT returns early, so the mask, which belongs to the whole process,
  // does not leak into later tests.
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Every write takes no bytes after the first two, as a device that stops accepting would.
class StallingOps : public ScriptedFileOps {
 public:
  ssize_t write(int fd, const void* data, size_t size) override {
    // A return of 0 is neither progress nor an errno, so a writer that simply retried would loop
    // for ever.
    if (writes_++ > 0) return 0;
    return ScriptedFileOps::write(fd, data, size < 2 ? size : 2);
  }

 private:
  int writes_ = 0;
};

TEST(AtomicWrite, WritesThroughTemporaryWithModeAndNoLeftovers) {
  TempDir dir;
  auto target = dir / "device.json";
  ScriptedFileOps ops;
  ops.limit_writes(3);  // short writes must be continued, not taken as complete
  // At three bytes a time the 11 bytes take four writes: 3, 3, 3 and 2.
  ASSERT_THAT(write_file_atomic(target, "hello world", {.temp_name = "device.tmp"}, ops), IsOk());
  EXPECT_EQ(read_file(target), "hello world");
  EXPECT_FALSE(fs::exists(dir / "device.tmp"));
  // No mode was given, so this is the default.
  EXPECT_EQ(mode_of(target), 0600u);
  // Replaces an existing target, this time through the default file operations.
  ASSERT_THAT(write_file_atomic(target, "second", {.temp_name = "device.tmp"}), IsOk());
  EXPECT_EQ(read_file(target), "second");
}

TEST(AtomicWrite, AFailureAtAnyStepKeepsTheOldContent) {
  struct Case {
    Step step;
    int err;
    std::string error;
  };
  // Each row breaks one step of the replacement; the caller must see the errno of that very step.
  const Case cases[] = {
      {Step::kUnlink, EACCES, "Permission denied (os error 13)"},
      {Step::kOpen, EACCES, "Permission denied (os error 13)"},
      {Step::kFchmod, EPERM, "Operation not permitted (os error 1)"},
      {Step::kWrite, ENOSPC, "No space left on device (os error 28)"},
      {Step::kFsync, EIO, "Input/output error (os error 5)"},
      {Step::kClose, EIO, "Input/output error (os error 5)"},
      {Step::kRename, EXDEV, "Invalid cross-device link (os error 18)"},
  };
  for (const auto& c : cases) {
    // A new folder for each row, so what one failure leaves behind cannot affect the next.
    TempDir dir;
    auto target = dir / "cuts.json";
    ASSERT_THAT(write_file_atomic(target, "old", {.temp_name = "cuts.tmp"}), IsOk());
    // A leftover temporary, so that removing it is a step that can fail too.
    write_file(dir / "cuts.tmp", "leftover");
    ScriptedFileOps ops;
    ops.fail(c.step, c.err);
    auto st = write_file_atomic(target, "new content", {.temp_name = "cuts.tmp"}, ops);
    ASSERT_THAT(st, ::testing::Not(IsOk())) << static_cast<int>(c.step);
    EXPECT_EQ(st.error(), c.error);
    EXPECT_EQ(read_file(target), "old");
    // If the unlink is what fails, the leftover cannot be expected to go; after a failure at any
    // other step no temporary may remain.
    if (c.step != Step::kUnlink) {
      EXPECT_FALSE(fs::exists(dir / "cuts.tmp")) << static_cast<int>(c.step);
    }
  }
  TempDir dir;
  StallingOps stalling;
  // Two of the 11 bytes go out, then the next write takes none. No errno describes that, hence the
  // fixed text.
  auto st = write_file_atomic(dir / "cuts.json", "new content", {.temp_name = "cuts.tmp"}, stalling);
  ASSERT_THAT(st, ::testing::Not(IsOk()));
  EXPECT_EQ(st.error(), "failed to write whole buffer");
  EXPECT_FALSE(fs::exists(dir / "cuts.json"));
  EXPECT_FALSE(fs::exists(dir / "cuts.tmp"));
}

TEST(AtomicWrite, SyncsTheFolderAfterTheRename) {
  TempDir dir;
  auto target = dir / "records" / "peers.json";
  ScriptedFileOps ops;
  ASSERT_THAT(write_file_atomic(target, "x", {.temp_name = "peers.tmp", .create_parents = true}, ops), IsOk());
  // The temporary is opened first and its folder second. Each is synced and closed once, which
  // makes the two calls of each kind counted below. Syncing the folder is what makes the rename
  // itself durable.
  EXPECT_EQ(ops.opened_paths(), (std::vector<std::string>{(dir / "records" / "peers.tmp").string(),
                                                          (dir / "records").string()}));
  EXPECT_EQ(ops.calls(Step::kFsync), 2);
  EXPECT_EQ(ops.calls(Step::kClose), 2);

  // A failed folder sync is reported, though the new content is already in place.
  for (Step step : {Step::kFsync, Step::kClose}) {
    ScriptedFileOps failing;
    // The failure has to hit the folder, not the temporary inside it: had the temporary's own sync
    // or close failed, the rename would not have happened and the target would not read "new".
    failing.fail(step, EIO, 1, "/records");
    auto st = write_file_atomic(target, "new", {.temp_name = "peers.tmp"}, failing);
    ASSERT_THAT(st, ::testing::Not(IsOk()));
    EXPECT_EQ(st.error(), "Input/output error (os error 5)");
    EXPECT_EQ(read_file(target), "new");
  }
  ScriptedFileOps no_folder;
  // Being unable even to open the folder for its sync is an error too, not a sync quietly left
  // out.
  no_folder.fail(Step::kOpen, EACCES, 1, "/records");
  EXPECT_EQ(write_file_atomic(target, "y", {.temp_name = "peers.tmp"}, no_folder).error(),
            "Permission denied (os error 13)");

  ScriptedFileOps unsynced;
  // Turning sync off drops both syncs, that of the file and that of the folder.
  ASSERT_THAT(write_file_atomic(target, "z", {.temp_name = "peers.tmp", .sync = false}, unsynced), IsOk());
  EXPECT_EQ(unsynced.calls(Step::kFsync), 0);
  EXPECT_EQ(read_file(target), "z");
}

TEST(AtomicWrite, KeepsTemporaryOnFailureWhenAsked) {
  TempDir dir;
  auto target = dir / "peers.json";
  ScriptedFileOps ops;
  // The rename is the last step before the target changes, so by then the temporary is fully
  // written and is what the caller gets to keep.
  ops.fail(Step::kRename, EXDEV);
  auto st = write_file_atomic(target, "x", {.temp_name = "peers.tmp", .remove_temp_on_failure = false}, ops);
  ASSERT_THAT(st, ::testing::Not(IsOk()));
  EXPECT_TRUE(fs::exists(dir / "peers.tmp"));
  EXPECT_FALSE(fs::exists(target));
}

TEST(AtomicWrite, NoParentAndCreateParents) {
  TempDir dir;
  // A bare name has no folder part in which to put the temporary, and the current folder is not
  // assumed.
  auto st = write_file_atomic("bare-name.json", "x", {.temp_name = "bare-name.tmp"});
  ASSERT_THAT(st, ::testing::Not(IsOk()));
  EXPECT_EQ(st.error(), "no parent");
  auto deep = dir / "a" / "b" / "identity.json";
  // Has to come before the call with create_parents, which makes the folders whose absence is
  // tested here.
  EXPECT_THAT(write_file_atomic(deep, "x", {.temp_name = "identity.tmp"}), ::testing::Not(IsOk()));
  ASSERT_THAT(write_file_atomic(deep, "x", {.temp_name = "identity.tmp", .create_parents = true}), IsOk());
  EXPECT_EQ(read_file(deep), "x");
  // Each folder made on the way gets the private default mode, not just the last one.
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  EXPECT_EQ(mode_of(dir / "a" / "b"), 0700u);
  auto shared = dir / "c" / "host.json";
  ASSERT_THAT(write_file_atomic(shared, "x", {.temp_name = "host.tmp", .create_parents = true, .parent_mode = 0755})
                  , IsOk());
  EXPECT_EQ(mode_of(dir / "c"), 0755u);
  write_file(dir / "file", "in the way");
  // A file stands where a parent folder is needed; it is reported, not replaced.
  EXPECT_EQ(write_file_atomic(dir / "file" / "x.json", "x", {.temp_name = "x.tmp", .create_parents = true}).error(),
            "File exists (os error 17)");
}

TEST(AtomicWrite, ALeftoverTemporaryNeverLendsItsModeOrLink) {
  TempDir dir;
  // A leftover of a wider mode (from another writer, or an older version) must not widen the file.
  write_file(dir / "device.tmp", "stale");
  // chmod sets the mode outright, whereas a mode given at creation would be cut by the umask.
  ASSERT_EQ(::chmod((dir / "device.tmp").c_str(), 0644), 0);
  ASSERT_THAT(write_file_atomic(dir / "device.json", "keys", {.temp_name = "device.tmp"}), IsOk());
  EXPECT_EQ(mode_of(dir / "device.json"), 0600u);
  EXPECT_EQ(read_file(dir / "device.json"), "keys");

  // A link planted at the temporary's name is removed, never written through.
  write_file(dir / "victim", "precious");
  fs::create_symlink(dir / "victim", dir / "key.tmp");
  ASSERT_THAT(write_file_atomic(dir / "key", "secret", {.temp_name = "key.tmp"}), IsOk());
  // Had the link been followed, "victim" would now hold "secret"; had it been kept, the rename
  // would have made "key" a link.
  EXPECT_EQ(read_file(dir / "victim"), "precious");
  EXPECT_FALSE(fs::is_symlink(dir / "key"));
  EXPECT_EQ(read_file(dir / "key"), "secret");
  EXPECT_EQ(mode_of(dir / "key"), 0600u);
}

// A folder at the temporary's name or at the target is no file of ours: it is refused as one, left as
// it was, and the old target keeps its content.
TEST(AtomicWrite, AFolderAtTheTemporaryOrTheTargetIsNotARegularFile) {
  for (bool at_target : {false, true}) {
    SCOPED_TRACE(at_target ? "folder at the target" : "folder at the temporary");
    TempDir dir;
    const auto target = dir / "peers.json";
    const auto temp = dir / "peers.tmp";
    if (at_target) {
      // The file inside makes peers.json a folder that is not empty, so any attempt to clear it
      // away would show in the check of "inside".
      write_file(target / "inside", "kept");
    } else {
      write_file(target, "old");
      write_file(temp / "inside", "kept");
    }
    auto st = write_file_atomic(target, "new", {.temp_name = "peers.tmp"});
    ASSERT_THAT(st, ::testing::Not(IsOk()));
    EXPECT_EQ(st.error(), "not a regular file");
    const auto folder = at_target ? target : temp;
    EXPECT_EQ(read_file(folder / "inside"), "kept");
    if (at_target) {
      EXPECT_FALSE(fs::exists(temp));  // the written temporary does not stay behind
    } else {
      EXPECT_EQ(read_file(target), "old");
    }
  }
}

TEST(AtomicWrite, TheModeIsExactWhateverTheUmask) {
  // Made before the mask is set: under 0777 a new folder would have no permissions at all.
  TempDir dir;
  struct Case {
    mode_t umask, mode;
  };
  // Modes passed to open() lose the bits of the umask: 0644 under 0077 would end as 0600, and 0600
  // under 0777 as 0. So the mode has to be set apart from the open.
  for (const auto& c : {Case{0, 0600}, Case{0077, 0644}, Case{0022, 0640}, Case{0777, 0600}}) {
    ScopedUmask mask(c.umask);
    ASSERT_THAT(write_file_atomic(dir / "f", "x", {.temp_name = "f.tmp", .mode = c.mode}), IsOk());
    EXPECT_EQ(mode_of(dir / "f"), c.mode) << std::oct << c.umask << " " << c.mode;
  }
}

TEST(AtomicWrite, ExclusiveTemporaryRefusesAnExistingFile) {
  TempDir dir;
  write_file(dir / "key.tmp", "stale");
  // By default a leftover temporary is removed first; exclusive turns it into an error. The file
  // was not made by this call, so the cleanup after a failure must leave it alone as well.
  auto st = write_file_atomic(dir / "key", "k", {.temp_name = "key.tmp", .exclusive = true});
  ASSERT_THAT(st, ::testing::Not(IsOk()));
  EXPECT_EQ(st.error(), "File exists (os error 17)");
  EXPECT_FALSE(fs::exists(dir / "key"));
  EXPECT_EQ(read_file(dir / "key.tmp"), "stale");
}

TEST(Files, WriteAllFdWritesEverything) {
  TempDir dir;
  auto path = dir / "raw";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ScriptedFileOps three_at_a_time;
  three_at_a_time.limit_writes(3);
  // The 1003 bytes take 335 writes of at most three, the last of a single byte. The different
  // ending shows whether the tail arrived.
  std::string data(1000, 'x');
  data += "end";
  ASSERT_THAT(write_all_fd(fd, data, three_at_a_time), IsOk());
  ::close(fd);
  EXPECT_EQ(read_file(path), data);
}

TEST(Files, WriteAllFdCountsWhatWentOutBeforeAFailure) {
  TempDir dir;
  auto path = dir / "raw";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // Starts at a value no call here produces, so the checks prove that the count is set even when
  // the write fails.
  std::size_t written = 99;
  StallingOps stalling;
  // The first write takes "ab" and the second nothing, so the count is 2 although the call fails.
  auto st = write_all_fd(fd, "abcdef", stalling, &written);
  ASSERT_THAT(st, ::testing::Not(IsOk()));
  EXPECT_EQ(st.error(), "failed to write whole buffer");
  EXPECT_EQ(written, 2u);
  ScriptedFileOps full;
  full.fail(Step::kWrite, ENOSPC);
  st = write_all_fd(fd, "ghi", full, &written);
  EXPECT_EQ(st.error(), "No space left on device (os error 28)");
  // The count starts afresh with each call: the 2 from before is not kept when nothing goes out.
  EXPECT_EQ(written, 0u);
  ScriptedFileOps three_at_a_time;
  three_at_a_time.limit_writes(3);
  ASSERT_THAT(write_all_fd(fd, "jklmnop", three_at_a_time, &written), IsOk());
  EXPECT_EQ(written, 7u);
  ::close(fd);
  // All three calls share one descriptor and so one file offset: "ab" from the first, nothing from
  // the second, then all seven bytes of the third.
  EXPECT_EQ(read_file(path), "abjklmnop");
}

// Several megabytes cannot fit a socket's buffers: the sends come back short and are continued.
TEST(Files, SendAllContinuesShortSendsAndStopsAtAGonePeer) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  std::string data(4 << 20, 'x');
  // Puts a changing letter at the start of each 4096-byte block: "a" at 0, "b" at 4096, and "a"
  // again after 26 blocks. A lost or repeated block would then change the data.
  for (std::size_t i = 0; i < data.size(); i += 4096) data[i] = static_cast<char>('a' + (i / 4096) % 26);
  std::string received;
  // The reading has to happen on another thread, since a blocking send waits once the socket
  // buffers are full.
  std::thread reader([&] {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(pair[1], buf, sizeof buf);
      if (n <= 0) break;
      received.append(buf, static_cast<std::size_t>(n));
    }
  });
  EXPECT_EQ(send_all(pair[0], data), data.size());
  ::shutdown(pair[0], SHUT_WR);
  // The shutdown above ends the reader's loop by giving it end of file; without it this join would
  // wait for ever. Only after the join may this thread look at what was received.
  reader.join();
  // Compared as a bool, so a mismatch does not print megabytes of data.
  EXPECT_TRUE(received == data);

  // The peer has gone: an error (EPIPE, not a signal that ends this test) and fewer bytes than asked.
  ::close(pair[1]);
  // Cleared first, so that a value left by an earlier call cannot satisfy the errno check.
  errno = 0;
  EXPECT_EQ(send_all(pair[0], "after"), 0u);
  EXPECT_EQ(errno, EPIPE);
  ::close(pair[0]);

  // A non-blocking socket whose buffers are full stops at EAGAIN rather than spinning.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair), 0);
  errno = 0;
  // Nobody reads from the other end, so the 4 MiB cannot all fit. What was accepted is still
  // counted, and errno tells why it stopped.
  const std::size_t sent = send_all(pair[0], data);
  EXPECT_GT(sent, 0u);
  EXPECT_LT(sent, data.size());
  EXPECT_EQ(errno, EAGAIN);
  ::close(pair[0]);
  ::close(pair[1]);
}

TEST(Files, ReadWholeFile) {
  TempDir dir;
  // A missing file is no error here: the result is ok and holds an empty optional, which callers
  // must check apart from ok().
  auto missing = read_whole_file(dir / "missing");
  ASSERT_THAT(missing, IsOk());
  EXPECT_FALSE(missing->has_value());
  std::string big(200000, 'q');
  // The explicit length keeps the NUL. With 0xff after it, this shows that the content is treated
  // as bytes, not as a C string or as text.
  big += std::string("\x00\xff", 2);
  write_file(dir / "f", big);
  auto text = read_whole_file(dir / "f");
  ASSERT_TRUE(text.ok() && text->has_value());
  EXPECT_EQ(**text, big);
  auto bytes = read_whole_file_bytes(dir / "f");
  ASSERT_TRUE(bytes.ok() && bytes->has_value());
  EXPECT_EQ(std::string((*bytes)->begin(), (*bytes)->end()), big);
}

// A FIFO with no writer would hold a plain open for good; a link is refused unless asked for.
TEST(Files, OnlyRegularFilesAreOpened) {
  TempDir dir;
  write_file(dir / "real", "content");
  fs::create_symlink(dir / "real", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir / "fifo", dir / "fifo-link");
  fs::create_directory(dir / "folder");
  struct Case {
    const char* name;
    FollowLinks follow;
    std::string error;  // empty: opens
  };
  // Following links changes which file is looked at, not the rule: "fifo-link" is resolved and
  // then refused for what it reaches.
  const Case cases[] = {
      {"real", FollowLinks::kNo, ""},
      {"link", FollowLinks::kNo, "not a regular file"},
      {"link", FollowLinks::kYes, ""},
      {"fifo", FollowLinks::kNo, "not a regular file"},
      {"fifo-link", FollowLinks::kYes, "not a regular file"},
      {"folder", FollowLinks::kNo, "not a regular file"},
      {"missing", FollowLinks::kNo, "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto fd = open_regular_file(dir / c.name, c.follow);
    if (c.error.empty()) {
      ASSERT_THAT(fd, IsOk()) << c.name << ": " << fd.error();
      // The descriptor handed out must be in blocking mode and, as checked next, be closed on
      // exec.
      EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0) << c.name;
      EXPECT_EQ(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << c.name;
      auto text = read_whole_file(dir / c.name, c.follow);
      ASSERT_TRUE(text.ok() && text->has_value()) << c.name;
      EXPECT_EQ(**text, "content");
    } else {
      ASSERT_THAT(fd, ::testing::Not(IsOk())) << c.name;
      EXPECT_EQ(fd.error(), c.error) << c.name;
      // "missing" is left out because read_whole_file reports absence as an empty optional, while
      // open_regular_file reports it as an error.
      if (std::string(c.name) != "missing") {
        auto text = read_whole_file(dir / c.name, c.follow);
        ASSERT_THAT(text, ::testing::Not(IsOk())) << c.name;
        EXPECT_EQ(text.error(), c.error) << c.name;
      }
    }
  }
  // Only absence is turned into an empty result; a FIFO stays an error, as checked below.
  auto absent = open_regular_file_if_exists(dir / "missing");
  ASSERT_THAT(absent, IsOk());
  EXPECT_FALSE(absent->has_value());
  EXPECT_EQ(open_regular_file_if_exists(dir / "fifo").error(), "not a regular file");
}

TEST(Files, CreateDirsAndOwnFolderCheck) {
  TempDir dir;
  ASSERT_THAT(create_dirs(dir / "a" / "b", 0700), IsOk());
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  EXPECT_EQ(mode_of(dir / "a" / "b"), 0700u);
  ASSERT_EQ(::chmod((dir / "a").c_str(), 0750), 0);
  ASSERT_THAT(create_dirs(dir / "a" / "b", 0700), IsOk());
  EXPECT_EQ(mode_of(dir / "a"), 0750u);  // an existing folder keeps its mode
  write_file(dir / "file", "x");
  EXPECT_EQ(create_dirs(dir / "file" / "sub", 0700).error(), "File exists (os error 17)");
  // An empty path gets the error for a missing path; it does not stand for the current folder.
  EXPECT_EQ(create_dirs("", 0700).error(), "No such file or directory (os error 2)");

  EXPECT_THAT(check_own_dir(dir / "a"), IsOk());
  // check_own_dir judges the link itself, so even a link to the user's own folder is refused.
  // open_own_dir, tested further down, does follow such a link.
  fs::create_directory_symlink(dir / "a", dir / "link");
  EXPECT_EQ(check_own_dir(dir / "link").error(), "not a folder");
  EXPECT_EQ(check_own_dir(dir / "file").error(), "not a folder");
  EXPECT_EQ(check_own_dir(dir / "missing").error(), "No such file or directory (os error 2)");
  // Runs last because it gives folder "a" away, and the checks before it rely on owning it.
  if (::geteuid() == 0) {
    // Only root can hand a folder to someone else.
    ASSERT_EQ(::chown((dir / "a").c_str(), 65534, 65534), 0);
    EXPECT_EQ(check_own_dir(dir / "a").error(), "not owned by this user");
  }
}

TEST(OwnDir, MakesEachFolderPrivateAndTightensLooseOnes) {
  TempDir dir;
  const auto root = dir / "support" / "app";
  // One call makes the missing parent "support", the root and both folders below it.
  ASSERT_THAT(make_own_dir(root, "vault/acct"), IsOk());
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(root / "vault" / "acct"), 0700u);
  // Loosens the root and the folder below it, to show that opening alone tightens every folder of
  // the path, even with kIfExists.
  ASSERT_EQ(::chmod(root.c_str(), 0777), 0);
  ASSERT_EQ(::chmod((root / "vault").c_str(), 0755), 0);
  auto fd = open_own_dir(root, "vault", OwnDir::kIfExists);
  ASSERT_THAT(fd, IsOk());
  ASSERT_TRUE(fd->valid());
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(root / "vault"), 0700u);
  // The descriptor is the folder itself.
  auto file = open_own_file_at(fd->get(), "f", O_WRONLY | O_CREAT);
  ASSERT_THAT(file, IsOk());
  EXPECT_TRUE(fs::exists(root / "vault" / "f"));

  auto missing = open_own_dir(root, "offline/acct", OwnDir::kIfExists);
  ASSERT_THAT(missing, IsOk());
  // With kIfExists an absent folder is a success with an invalid descriptor, so callers must test
  // valid() as well as ok(). Nothing is made on disk.
  EXPECT_FALSE(missing->valid());
  EXPECT_FALSE(fs::exists(root / "offline"));
  // The same holds when even the parent of the root is missing.
  auto no_parent = open_own_dir(dir / "none" / "app", "", OwnDir::kIfExists);
  ASSERT_THAT(no_parent, IsOk());
  EXPECT_FALSE(no_parent->valid());
  EXPECT_FALSE(fs::exists(dir / "none"));
}

// Data moved to another disk: the app data folder, or a folder below it, is the user's own link to a
// folder of the user's own. It is used as the folder itself, tightened and filled like one.
TEST(OwnDir, AUsersOwnLinkToTheirOwnFolderIsFollowed) {
  TempDir dir;
  const auto moved_app = dir / "other-disk" / "app";
  const auto moved_vault = dir / "other-disk" / "vault";
  fs::create_directories(moved_app);
  fs::create_directories(moved_vault);
  ASSERT_EQ(::chmod(moved_app.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(moved_vault.c_str(), 0777), 0);
  const auto root = dir / "support" / "app";
  fs::create_directories(root.parent_path());
  fs::create_directory_symlink(moved_app, root);
  // Two links now lie on the way to "vault": support/app leads to other-disk/app, whose "vault"
  // leads to other-disk/vault.
  fs::create_directory_symlink(moved_vault, moved_app / "vault");

  // An empty sub-path opens the root itself, here through its link; opening it tightens the folder
  // the link reaches.
  for (auto how : {OwnDir::kCreate, OwnDir::kIfExists}) {
    auto top = open_own_dir(root, "", how);
    ASSERT_THAT(top, IsOk());
    EXPECT_TRUE(top->valid());
  }
  EXPECT_EQ(mode_of(moved_app), 0700u);

  auto acct = open_own_dir(root, "vault/acct", OwnDir::kCreate);
  ASSERT_THAT(acct, IsOk());
  ASSERT_TRUE(acct->valid());
  EXPECT_EQ(mode_of(moved_vault), 0700u);
  EXPECT_EQ(mode_of(moved_vault / "acct"), 0700u);
  // The descriptor is the folder the links reach; the links themselves stay links.
  ASSERT_THAT(open_own_file_at(acct->get(), "f", O_WRONLY | O_CREAT), IsOk());
  EXPECT_TRUE(fs::exists(moved_vault / "acct" / "f"));
  EXPECT_TRUE(fs::is_symlink(root));
  EXPECT_TRUE(fs::is_symlink(moved_app / "vault"));

  // Behind followed links, a folder that does not exist still counts as absent, not as an error.
  auto missing = open_own_dir(root, "vault/none", OwnDir::kIfExists);
  ASSERT_THAT(missing, IsOk());
  EXPECT_FALSE(missing->valid());
}

TEST(OwnDir, WhatIsNoFolderWhereAFolderShouldBeIsRefused) {
  TempDir dir;
  const auto root = dir / "app";
  ASSERT_THAT(make_own_dir(root), IsOk());
  write_file(dir / "a-file", "x");
  fs::create_directory(dir / "elsewhere");
  fs::create_symlink(dir / "a-file", root / "vault");
  // The target does not exist, so following this link and creating what it names would put a
  // folder into "elsewhere".
  fs::create_directory_symlink(dir / "elsewhere" / "gone", root / "offline");
  write_file(root / "updates", "x");
  fs::create_directory_symlink(dir / "nowhere", dir / "dangling-app");
  struct Case {
    fs::path root;
    fs::path sub;
    std::string error;
  };
  // The error names the first part of the path that is no folder: for "vault/acct" that is
  // "vault". The last row is refused at ".." although "elsewhere" exists, so a sub-path cannot
  // climb out of the root.
  const Case cases[] = {
      {root, "vault/acct", (root / "vault").string() + " is not a folder"},
      {root, "offline/acct", (root / "offline").string() + " is not a folder"},
      {root, "updates", (root / "updates").string() + " is not a folder"},
      {dir / "dangling-app", "", (dir / "dangling-app").string() + " is not a folder"},
      {root, "../elsewhere", (root / "..").string() + " is not a folder"},
  };
  for (const auto& c : cases) {
    // Both modes must refuse: a dangling link is not an absent folder to kIfExists, nor a place to
    // create one to kCreate.
    for (auto how : {OwnDir::kCreate, OwnDir::kIfExists}) {
      auto fd = open_own_dir(c.root, c.sub, how);
      ASSERT_THAT(fd, ::testing::Not(IsOk())) << c.root << " " << c.sub;
      EXPECT_EQ(fd.error(), c.error);
    }
  }
  // Nothing was made through a link.
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  EXPECT_EQ(read_file(dir / "a-file"), "x");
}

// Links are followed only when both the link and the folder it reaches are the user's: a link another
// user made, or one of ours reaching another user's folder, is refused and nothing behind it changes.
TEST(OwnDir, ALinkOfAnotherUserOrToAnotherUsersFolderIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a link or a folder to another user (uid 65534)";
  TempDir dir;
  const auto theirs = dir / "theirs";
  const auto mine = dir / "mine";
  fs::create_directories(theirs);
  fs::create_directories(mine);
  // Left wide open, so that a tightening through one of the links would show in the mode checks at
  // the end.
  ASSERT_EQ(::chmod(mine.c_str(), 0777), 0);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(theirs.c_str(), 0777), 0);
  const auto root = dir / "app";
  ASSERT_THAT(make_own_dir(root), IsOk());

  struct Case {
    const char* what;
    fs::path target;
    bool link_is_theirs;
  };
  const Case cases[] = {
      {"their link to my folder", mine, true},
      {"their link to their folder", theirs, true},
      {"my link to their folder", theirs, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // As the app data folder and as a folder below it.
    const std::pair<fs::path, fs::path> places[] = {{dir / "linked-app", ""}, {root, "vault"}};
    for (const auto& [top, sub] : places) {
      const auto link = sub.empty() ? top : top / sub;
      fs::create_directory_symlink(c.target, link);
      if (c.link_is_theirs) {
        // lchown changes the owner of the link; chown would follow it and give away the target.
        ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
      }
      for (auto how : {OwnDir::kCreate, OwnDir::kIfExists}) {
        // The folder asked for lies below the link, so the link has to be passed on the way. The
        // error must name the link and not "acct".
        auto fd = open_own_dir(top, sub / "acct", how);
        ASSERT_THAT(fd, ::testing::Not(IsOk())) << link;
        EXPECT_EQ(fd.error(), "folder " + link.string() + " not owned by this user");
      }
      EXPECT_TRUE(fs::is_symlink(link));
      // Removes the link, not the folder behind it, which frees the name for the next row.
      fs::remove(link);
    }
  }
  // Nothing made, nothing tightened behind the links.
  EXPECT_TRUE(fs::is_empty(mine));
  EXPECT_TRUE(fs::is_empty(theirs));
  EXPECT_EQ(mode_of(mine), 0777u);
  EXPECT_EQ(mode_of(theirs), 0777u);
}

TEST(OwnDir, AnotherUsersFolderIsNeverEntered) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user (uid 65534)";
  TempDir dir;
  const auto root = dir / "app";
  ASSERT_THAT(make_own_dir(root, "vault"), IsOk());
  ASSERT_EQ(::chown((root / "vault").c_str(), 65534, 65534), 0);
  // Mode 0777 would let anyone create "acct" here, so it is ownership and not permission that has
  // to stop the call.
  ASSERT_EQ(::chmod((root / "vault").c_str(), 0777), 0);
  for (auto how : {OwnDir::kCreate, OwnDir::kIfExists}) {
    auto fd = open_own_dir(root, "vault/acct", how);
    ASSERT_THAT(fd, ::testing::Not(IsOk()));
    EXPECT_EQ(fd.error(), "folder " + (root / "vault").string() + " not owned by this user");
  }
  EXPECT_FALSE(fs::exists(root / "vault" / "acct"));
  EXPECT_EQ(mode_of(root / "vault"), 0777u);  // not ours to tighten
  // Done after the loop: a root owned by someone else would be refused first, and "vault" would
  // never be reached.
  ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
  EXPECT_EQ(make_own_dir(root).error(), "folder " + root.string() + " not owned by this user");
}

TEST(OwnFile, OnlyRegularFilesOpenAndNothingBlocks) {
  TempDir dir;
  write_file(dir / "file", "content");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir / "read-fifo").c_str(), 0600), 0);
  // A reader holds this FIFO open, so a writer's open would go through at once.
  UniqueFd reader(::open((dir / "read-fifo").c_str(), O_RDONLY | O_NONBLOCK));
  // O_NONBLOCK above lets the read end open with no writer present; a plain open would wait here.
  ASSERT_TRUE(reader.valid());
  fs::create_symlink(dir / "file", dir / "link");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  fs::create_directory(dir / "folder");
  struct Case {
    const char* name;
    int flags;
    const char* error;  // nullptr: opens
  };
  // Each row is opened twice, by path and then by name, so "new" is created by the first open and
  // merely found by the second. The system has different errors for a FIFO without a reader, a
  // link and a folder opened for writing; the helper has to fold them into one text. Flags that
  // create or truncate must not act before the check.
  const Case cases[] = {
      {"file", O_RDONLY, nullptr},
      {"file", O_WRONLY | O_CREAT | O_TRUNC, nullptr},
      {"new", O_RDWR | O_CREAT, nullptr},
      {"fifo", O_WRONLY | O_CREAT, "not a regular file"},
      {"fifo", O_RDONLY, "not a regular file"},
      {"read-fifo", O_WRONLY, "not a regular file"},
      {"read-fifo", O_RDWR | O_CREAT | O_TRUNC, "not a regular file"},
      {"link", O_RDONLY, "not a regular file"},
      {"link", O_WRONLY | O_CREAT | O_TRUNC, "not a regular file"},
      {"dangling", O_WRONLY | O_CREAT, "not a regular file"},
      {"folder", O_RDONLY, "not a regular file"},
      {"folder", O_WRONLY | O_CREAT | O_TRUNC, "not a regular file"},
      {"folder", O_RDWR, "not a regular file"},
      {"missing", O_RDONLY, "No such file or directory (os error 2)"},
  };
  // The folder that open_own_file_at resolves names against; it must stay open for the whole loop.
  UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
  for (const auto& c : cases) {
    auto by_path = open_own_file(dir / c.name, c.flags);
    auto by_name = open_own_file_at(folder.get(), c.name, c.flags);
    for (auto* fd : {&by_path, &by_name}) {
      if (c.error == nullptr) {
        ASSERT_THAT(*fd, IsOk()) << c.name;
        // Back to blocking I/O once it is known to be a file.
        EXPECT_EQ(::fcntl((*fd)->get(), F_GETFL) & O_NONBLOCK, 0) << c.name;
      } else {
        ASSERT_THAT(*fd, ::testing::Not(IsOk())) << c.name;
        EXPECT_EQ(fd->error(), c.error) << c.name;
      }
    }
  }
  EXPECT_EQ(read_file(dir / "file"), "");  // truncated through the file itself
  // O_CREAT on the dangling link must not have created the file it points to.
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  EXPECT_EQ(mode_of(dir / "new"), 0600u);
  // The name is meant to lie directly in the folder; one that climbs out with ".." is refused.
  EXPECT_EQ(open_own_file_at(folder.get(), "../file", O_RDONLY).error(), "not a regular file");
}

TEST(UniqueFdTest, OwnsOneDescriptor) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // The plain number is kept so that the descriptor can be asked about after its owner is gone.
  const int read_end = pipe_fds[0];
  {
    UniqueFd a(read_end);
    UniqueFd b(std::move(a));
    // The moved-from object must be empty, or both destructors would close the same number.
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), read_end);
    UniqueFd c;
    c = std::move(b);
    EXPECT_EQ(c.get(), read_end);
    // F_GETFD gives -1 for a closed descriptor, which makes it a test of being open that changes
    // nothing.
    EXPECT_NE(::fcntl(read_end, F_GETFD), -1);
  }
  EXPECT_EQ(::fcntl(read_end, F_GETFD), -1);  // closed with its last owner
  UniqueFd w(pipe_fds[1]);
  const int released = w.release();
  EXPECT_FALSE(w);
  EXPECT_NE(::fcntl(released, F_GETFD), -1);  // release does not close
  // reset() with a number takes ownership again; without one it closes what is held. Nothing here
  // opens another descriptor before the last check, which could otherwise find the number in use
  // again.
  w.reset(released);
  w.reset();
  EXPECT_EQ(::fcntl(released, F_GETFD), -1);
}

}  // namespace
}  // namespace quarn
