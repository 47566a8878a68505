/*
 * Pins down how the vault handles its files: which account names become folders, how readers tell
 * absent content from refused or malformed content, and how a write replaces a file through a
 * temporary beside it. Tests that touch the disk work inside a TempDir, plant links, FIFOs and
 * folders at names the vault will open, then check both the error text and what is left on disk.
 * ScriptedFileOps is passed in where a test must fail one step or count the calls. A missing file
 * reads as a success with nothing in it, while a refused one is an error.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "quarn/base/unique_fd.h"
#include "quarn/testing/files.h"
#include "quarn/testing/matchers.h"
#include "quarn/testing/scripted_file_ops.h"
#include "quarn/testing/temp_dir.h"
#include "quarn/vault/files.h"

namespace quarn::vault {
namespace {

using quarn::testing::IsOk;

using quarn::testing::mode_of;
using quarn::testing::read_file;
using quarn::testing::ScriptedFileOps;
using quarn::testing::TempDir;
using quarn::testing::write_file;
using Step = ScriptedFileOps::Step;

TEST(VaultFiles, AccountRule) {
  const fs::path base = "/v";
  // Length is bounded at both ends: 64 characters pass here, while the empty name and 65
  // characters fail below.
  for (std::string ok : std::vector<std::string>{"a", "A_b-9", std::string(64, 'z')}) {
    auto dir = vault_account_dir(base, ok);
    ASSERT_THAT(dir, IsOk()) << ok;
    EXPECT_EQ(*dir, base / ok);
  }
  // Dots are refused anywhere in the name, which covers ".." as well as "a.b". The last two
  // entries hold the non-ASCII bytes of an accented letter and a trailing newline, which a loose
  // pattern match could let through.
  for (std::string bad : std::vector<std::string>{"", std::string(65, 'z'), "a.b", "..", "a/b", "a b", "caf\xc3\xa9", "a\n"}) {
    auto dir = vault_account_dir(base, bad);
    ASSERT_THAT(dir, ::testing::Not(IsOk())) << bad;
    EXPECT_EQ(dir.error(), "invalid account");
  }
}

// The account rule comes first; a missing folder is made only when asked, and privately.
TEST(VaultFiles, OwnAccountDir) {
  TempDir tmp;
  const fs::path base = tmp.path() / "app" / "vault";
  // Both modes must refuse a bad name before touching the disk; the check after the loop finds
  // that not even "app" was made.
  for (auto how : {OwnDir::kCreate, OwnDir::kIfExists}) {
    EXPECT_EQ(own_account_dir(base, "a/b", how).error(), "invalid account");
    EXPECT_EQ(own_account_dir(base, "..", how).error(), "invalid account");
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "app"));
  // With kIfExists a missing folder is still a success: the caller gets the path it would have,
  // and nothing is created on the way.
  auto missing = own_account_dir(base, "acct", OwnDir::kIfExists);
  ASSERT_THAT(missing, IsOk());
  EXPECT_EQ(*missing, base / "acct");
  EXPECT_FALSE(fs::exists(tmp.path() / "app"));
  auto made = own_account_dir(base, "acct", OwnDir::kCreate);
  ASSERT_THAT(made, IsOk());
  EXPECT_EQ(*made, base / "acct");
  // Three levels were missing, and each one has to come out private, not just the account folder
  // at the end.
  for (const auto& folder : {tmp.path() / "app", base, base / "acct"}) EXPECT_EQ(mode_of(folder), 0700u) << folder;

  // The base folder's descriptor is for the files kept beside the accounts.
  auto dir = open_vault_base(base, OwnDir::kIfExists);
  ASSERT_THAT(dir, IsOk());
  ASSERT_TRUE(*dir);
  write_file(base / "ble-account", "acct");
  // Nobody ever writes to this FIFO, so a reader that opened it in blocking mode would hang the
  // test instead of failing it.
  ASSERT_EQ(::mkfifo((base / "fifo").c_str(), 0600), 0);
  fs::create_symlink(base / "ble-account", base / "link");
  EXPECT_EQ(read_own_file_at(dir->get(), "ble-account").value(), std::optional<std::string>("acct"));
  EXPECT_EQ(read_own_file_at(dir->get(), "none").value(), std::nullopt);
  // "acct" is the account folder made above, so the three names cover a FIFO, a link to a
  // perfectly readable file, and a directory.
  for (const std::string name : {"fifo", "link", "acct"}) {
    auto refused = read_own_file_at(dir->get(), name);
    ASSERT_THAT(refused, ::testing::Not(IsOk())) << name;
    EXPECT_EQ(refused.error(), "not a regular file") << name;
  }
  // A missing base is a success holding an empty descriptor, so callers must test the descriptor
  // as well as the result.
  EXPECT_FALSE(open_vault_base(tmp.path() / "none" / "vault", OwnDir::kIfExists).value());
}

TEST(VaultFiles, ReadJsonFile) {
  TempDir tmp;
  auto missing = read_json_file(tmp.path() / "nope.json");
  ASSERT_THAT(missing, IsOk());
  // The result is ok but its optional is empty; an existing file of zero bytes, next, is an error
  // instead.
  EXPECT_FALSE(*missing);

  write_file(tmp.path() / "empty.json", "");
  auto empty = read_json_file(tmp.path() / "empty.json");
  ASSERT_THAT(empty, ::testing::Not(IsOk()));
  EXPECT_FALSE(empty.error().empty());

  write_file(tmp.path() / "v.json", "  \n[1, {\"b\": 2}] \n");
  auto v = read_json_file(tmp.path() / "v.json");
  ASSERT_TRUE(v.ok() && *v);
  // The first dereference opens the result, the second the optional. Whitespace around the
  // document is accepted.
  EXPECT_EQ(**v, Json::parse("[1,{\"b\":2}]"));

  // A folder, a FIFO or a link where a file should be is a read error, not "absent"; the FIFO is
  // refused without waiting for a writer.
  fs::create_directory(tmp.path() / "dir.json");
  ASSERT_EQ(::mkfifo((tmp.path() / "fifo.json").c_str(), 0600), 0);
  fs::create_symlink(tmp.path() / "v.json", tmp.path() / "link.json");
  const std::pair<const char*, const char*> refused[] = {
      {"dir.json", "not a regular file"},
      {"fifo.json", "not a regular file"},
      {"link.json", "not a regular file"},
  };
  for (const auto& [name, error] : refused) {
    auto r = read_json_file(tmp.path() / name);
    ASSERT_THAT(r, ::testing::Not(IsOk())) << name;
    EXPECT_EQ(r.error(), error) << name;
  }
  // A document followed by a NUL and more is no document.
  write_file(tmp.path() / "nul.json", std::string("{\"id\":\"x\"}\0junk", 15));
  // The explicit length 15 is 10 bytes of JSON, the NUL and 4 of "junk". Without it the string
  // would end at the NUL and the file would hold a valid document.
  EXPECT_THAT(read_json_file(tmp.path() / "nul.json"), ::testing::Not(IsOk()));
}

// The id is handed back as whatever JSON value it is, so 7 stays a number. An array that merely
// contains "id" has no such key, and an absent document gives an absent id.
TEST(VaultFiles, IdentityId) {
  EXPECT_EQ(identity_id(Json::parse(R"({"id":"v1","genesis":"g"})")), Json("v1"));
  EXPECT_EQ(identity_id(Json::parse(R"({"id":7})")), Json(7));
  EXPECT_FALSE(identity_id(Json::parse(R"({"genesis":"g"})")));
  EXPECT_FALSE(identity_id(Json::parse(R"(["id"])")));
  EXPECT_FALSE(identity_id(std::nullopt));
}

TEST(VaultFiles, ReadPeersShapes) {
  struct Case {
    const char* content;  // nullptr: no file
    std::vector<std::string> peers;
  };
  // One wrong element empties the whole list: ["a",1,"b"] yields no peers, not "a" and "b". Valid
  // JSON of the wrong shape counts as no peers, just like a missing file.
  const Case cases[] = {
      {nullptr, {}},
      {R"(["a","b"])", {"a", "b"}},
      {R"({"a":"b"})", {}},
      {R"(["a",1,"b"])", {}},
      {R"("a")", {}},
      {"[]", {}},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    if (c.content) write_file(tmp.path() / "peers.json", c.content);
    auto peers = read_peers(tmp.path());
    ASSERT_THAT(peers, IsOk()) << (c.content ? c.content : "(none)");
    EXPECT_EQ(*peers, c.peers) << (c.content ? c.content : "(none)");
  }
  TempDir tmp;
  write_file(tmp.path() / "peers.json", "[\"a\",");
  // Text that does not parse is an error, unlike the wrong shapes above, so a cut-off file is not
  // taken for an empty peer list.
  EXPECT_THAT(read_peers(tmp.path()), ::testing::Not(IsOk()));
}

// The two quotes count towards the size: n = 5 gives "xxx" with its quotes. n must be at least 2,
// or the unsigned subtraction wraps.
std::string json_text_of_size(std::size_t n) { return "\"" + std::string(n - 2, 'x') + "\""; }

// A bad line costs only itself: it is skipped and the lines around it still count. The result
// stays ok, so callers get no sign that something was dropped.
TEST(VaultFiles, ReadRecordsLinesAndLimits) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<Json> expected;
  };
  // The value behind a line of exactly kMaxRecordLine bytes, since its text adds two quotes. The
  // limit leaves out the newline, as the case at the limit is followed by one and still read.
  const Json big = Json(std::string(kMaxRecordLine - 2, 'x'));
  const std::vector<Case> cases = {
      {"bad middle line", "{\"a\":1}\nnot json\n[2]\n", {Json::parse("{\"a\":1}"), Json::parse("[2]")}},
      {"last line without newline", "1\n2", {Json(1), Json(2)}},
      {"empty lines and CRLF", "\n1\r\n\n\"s\"\r\n", {Json(1), Json("s")}},
      {"line at the limit", json_text_of_size(kMaxRecordLine) + "\n3\n", {big, Json(3)}},
      {"line one past the limit", json_text_of_size(kMaxRecordLine + 1) + "\n3\n", {Json(3)}},
      {"long line last, no newline", "3\n" + json_text_of_size(kMaxRecordLine + 1), {Json(3)}},
      {"huge line dropped, reading goes on", "1\n" + std::string(3 * kMaxRecordLine, '[') + "\n2\n",
       {Json(1), Json(2)}},
      {"half-written last line", "1\n{\"a\":", {Json(1)}},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    write_file(tmp.path() / "records.jsonl", c.content);
    auto records = read_records(tmp.path());
    ASSERT_THAT(records, IsOk()) << c.name;
    EXPECT_EQ(*records, c.expected) << c.name;
  }
  TempDir tmp;
  auto none = read_records(tmp.path());
  ASSERT_THAT(none, IsOk());
  EXPECT_TRUE(none->empty());
  // The same temporary folder gave an empty list a moment ago; now that something other than a
  // file has the name, the answer must turn into an error.
  fs::create_directory(tmp.path() / "records.jsonl");
  EXPECT_EQ(read_records(tmp.path()).error(), "not a regular file");
  TempDir fifo;
  ASSERT_EQ(::mkfifo((fifo.path() / "records.jsonl").c_str(), 0600), 0);
  EXPECT_EQ(read_records(fifo.path()).error(), "not a regular file");
  TempDir link;
  write_file(link.path() / "elsewhere.jsonl", "1\n");
  // The target holds a valid record, so only the link itself can be the reason for refusing.
  fs::create_symlink(link.path() / "elsewhere.jsonl", link.path() / "records.jsonl");
  EXPECT_EQ(read_records(link.path()).error(), "not a regular file");
}

// A log padded with blank and junk lines is read on every sync step: each line must cost little (no
// parser exception per line), and the records between them come back in order.
TEST(VaultFiles, ReadRecordsThroughALogPaddedWithJunk) {
  TempDir tmp;
  std::string log;
  std::vector<Json> expected;
  // Each round adds 500 + 250 + 250 + 100 = 1100 lines without a record and then one record, so
  // 200 rounds give 220,000 junk lines around 200 records, about 1.25 MB.
  for (int i = 0; i < 200; ++i) {
    for (int j = 0; j < 500; ++j) log += "\n";
    for (int j = 0; j < 250; ++j) log += " \t\r\n";
    for (int j = 0; j < 250; ++j) log += "not json {\n";
    // These lines start with a complete object, so a reader that stopped after the first value
    // would wrongly return them as records.
    for (int j = 0; j < 100; ++j) log += "{\"id\":\"x\"} trailing\n";
    log += "{\"seq\":" + std::to_string(i) + "}\r\n";
    expected.push_back(Json{{"seq", i}});
  }
  write_file(tmp.path() / "records.jsonl", log);
  auto records = read_records(tmp.path());
  ASSERT_THAT(records, IsOk());
  EXPECT_EQ(*records, expected);
}

TEST(VaultFiles, TempNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"/v/a/identity.json", "/v/a/identity.tmp"}, {"/v/a/peers.json", "/v/a/peers.tmp"},
      {"/v/a/device.json", "/v/a/device.tmp"},     {"/v/a/cuts.json", "/v/a/cuts.tmp"},
      {"/v/a/noext", "/v/a/noext.tmp"},            {"/v/a/x.tar.gz", "/v/a/x.tar.tmp"},
  };
  // Only the last extension is swapped, so x.tar.gz becomes x.tar.tmp, and a name without one
  // gains .tmp. The temporary stays in the target's folder, which keeps the rename within one
  // directory.
  for (const auto& [path, temp] : cases) EXPECT_EQ(temp_path_for(path), fs::path(temp)) << path;
}

// A missing account folder is made by the writer through own_account_dir, private to the user.
TEST(VaultFiles, WriteJsonAtomicWritesIntoACheckedFolderAndLeavesNoTemp) {
  TempDir tmp;
  const fs::path base = tmp.path() / "app" / "vault";
  const fs::path dir = base / "acct";
  ASSERT_TRUE(write_json_atomic(dir / "device.json", Json::parse(R"({"z":1,"a":[true,null],"m":"é"})")).ok());
  // Keys come out sorted (z, a, m becomes a, m, z), without spaces, and the accented letter stays
  // as UTF-8 rather than an escape.
  EXPECT_EQ(read_file(dir / "device.json"), "{\"a\":[true,null],\"m\":\"é\",\"z\":1}");
  EXPECT_EQ(mode_of(dir / "device.json"), 0600u);
  // Other users must not list the account names.
  EXPECT_EQ(mode_of(base), 0700u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_FALSE(fs::exists(dir / "device.tmp"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Listing the folder also catches a temporary left under some other name than device.tmp.
  EXPECT_EQ(names, std::vector<std::string>{"device.json"});

  // Replacing keeps the last value.
  ASSERT_THAT(write_json_atomic(dir / "device.json", Json::array()), IsOk());
  EXPECT_EQ(read_file(dir / "device.json"), "[]");
}

// The walk that makes a missing folder refuses what every command refuses; a folder that is there is
// written into as the caller resolved it, and nothing above it is looked at or tightened.
TEST(VaultFiles, WriteJsonAtomicMakesOnlyAMissingFolderThroughTheCheckedWalk) {
  TempDir tmp;
  const fs::path app = tmp.path() / "app";
  fs::create_directories(app);
  // The folder name "a.b" breaks the account rule, and the refusal comes before "vault", its
  // missing parent, is made.
  auto bad_name = write_json_atomic(app / "vault" / "a.b" / "peers.json", Json::array());
  ASSERT_THAT(bad_name, ::testing::Not(IsOk()));
  EXPECT_EQ(bad_name.error(), "invalid account");
  EXPECT_FALSE(fs::exists(app / "vault"));

  const fs::path loose = tmp.path() / "loose";
  fs::create_directories(loose);
  // Both folders get a mode looser than the 0700 used for new ones. The write must succeed and
  // leave the two modes as they are.
  ASSERT_EQ(::chmod(loose.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  ASSERT_THAT(write_json_atomic(loose / "cuts.json", Json::object()), IsOk());
  EXPECT_EQ(read_file(loose / "cuts.json"), "{}");
  EXPECT_EQ(mode_of(loose), 0755u);
  EXPECT_EQ(mode_of(tmp.path()), 0755u);

  // The checks above have already run by now; without root only the ownership part is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user (uid 65534)";
  fs::create_directories(app / "vault");
  ASSERT_EQ(::chown((app / "vault").c_str(), 65534, 65534), 0);
  // Root could create the folder here regardless of the owner, so the refusal has to come from the
  // ownership check and not from a permission error.
  auto theirs = write_json_atomic(app / "vault" / "acct" / "peers.json", Json::array());
  ASSERT_THAT(theirs, ::testing::Not(IsOk()));
  EXPECT_EQ(theirs.error(), "folder " + (app / "vault").string() + " not owned by this user");
  EXPECT_FALSE(fs::exists(app / "vault" / "acct"));
}

TEST(VaultFiles, WriteJsonAtomicNoParent) {
  // A bare file name has an empty parent path, so there is no folder to write into; the current
  // directory is not assumed.
  auto st = write_json_atomic("device.json", Json::object());
  ASSERT_THAT(st, ::testing::Not(IsOk()));
  EXPECT_EQ(st.error(), "no parent");
}

// The failure table of the atomic writer lives with base's writer; here only that the vault's FileOps
// reaches it, for the file and for the folder sync.
TEST(VaultFiles, WriteJsonAtomicGoesThroughTheGivenFileOps) {
  TempDir tmp;
  write_file(tmp.path() / "cuts.json", "{\"old\":1}");
  ScriptedFileOps ops;
  // The rename is the step that puts new content in place, so when it fails the target must still
  // hold the old value.
  ops.fail(Step::kRename, EXDEV);
  auto st = write_json_atomic(tmp.path() / "cuts.json", Json::parse(R"({"new":2})"), ops);
  ASSERT_THAT(st, ::testing::Not(IsOk()));
  EXPECT_EQ(st.error(), "Invalid cross-device link (os error 18)");
  EXPECT_EQ(read_file(tmp.path() / "cuts.json"), "{\"old\":1}");
  EXPECT_TRUE(fs::exists(tmp.path() / "cuts.tmp"));  // left for the next write to replace

  ScriptedFileOps passing;
  ASSERT_TRUE(write_json_atomic(tmp.path() / "cuts.json", Json::parse(R"({"new":2})"), passing).ok());
  EXPECT_EQ(read_file(tmp.path() / "cuts.json"), "{\"new\":2}");
  // The temporary is opened first and the folder second; one fsync for each makes the two counted
  // below. The temporary left by the failed write above does not get in the way.
  EXPECT_EQ(passing.opened_paths(),
            (std::vector<std::string>{(tmp.path() / "cuts.tmp").string(), tmp.path().string()}));
  EXPECT_EQ(passing.calls(Step::kFsync), 2);
}

// A leftover temporary (another mode, or a link planted at its name) never shapes the new file.
TEST(VaultFiles, LeftoverTemporaryIsReplacedNotReused) {
  TempDir tmp;
  const fs::path acct = tmp.path() / "a";
  write_file(acct / "device.tmp", "{\"stale\":1}");
  // A creation mode has no effect on a file that already exists, so writing into this leftover
  // would keep 0644. Finding 0600 afterwards shows the file was made anew.
  ASSERT_EQ(::chmod((acct / "device.tmp").c_str(), 0644), 0);
  ASSERT_TRUE(write_json_atomic(acct / "device.json", Json::parse(R"({"k":1})")).ok());
  EXPECT_EQ(mode_of(acct / "device.json"), 0600u);
  EXPECT_EQ(read_file(acct / "device.json"), "{\"k\":1}");

  write_file(tmp.path() / "victim", "keep");
  write_file(acct / "peers.json", "[]");
  // Writing through this link would overwrite "victim", and renaming the link itself would turn
  // peers.json into a link; the checks below rule out both.
  fs::create_symlink(tmp.path() / "victim", acct / "peers.tmp");
  ASSERT_THAT(write_json_atomic(acct / "peers.json", Json::array({"k"})), IsOk());
  EXPECT_EQ(read_file(tmp.path() / "victim"), "keep");
  EXPECT_EQ(read_file(acct / "peers.json"), "[\"k\"]");
  EXPECT_FALSE(fs::is_symlink(acct / "peers.json"));
}

// Every close goes through the FileOps the file was opened with, exactly once per descriptor.
TEST(VaultFiles, FileHandleClosesThroughItsFileOpsOnce) {
  TempDir tmp;
  ScriptedFileOps ops;
  {
    auto first = open_for_write(tmp.path() / "a", true, ops);
    ASSERT_THAT(first, quarn::testing::IsOk());
    FileHandle moved(std::move(*first));
    EXPECT_EQ(first->fd(), -1);
    auto second = open_for_write(tmp.path() / "b", true, ops);
    ASSERT_THAT(second, quarn::testing::IsOk());
    // Taken before the move, because a handle that has been moved from reports -1.
    const int second_fd = second->fd();
    moved = std::move(*second);  // the first descriptor is closed here
    EXPECT_EQ(ops.calls(Step::kClose), 1);
    EXPECT_EQ(moved.fd(), second_fd);
  }
  // Three handles went out of scope, but two of them had been moved from, so only the second
  // descriptor was still open to close.
  EXPECT_EQ(ops.calls(Step::kClose), 2);

  // A failed close is reported and not repeated when the handle goes.
  ops.fail(Step::kClose, EIO);
  {
    auto file = open_for_write(tmp.path() / "c", true, ops);
    ASSERT_THAT(file, quarn::testing::IsOk());
    EXPECT_EQ(file->close().error(), os_error_text(EIO));
    // The handle gives up its descriptor even when close fails. Closing the same number again
    // could hit a file opened since, so a later close does nothing and reports success.
    EXPECT_EQ(file->fd(), -1);
    EXPECT_THAT(file->close(), quarn::testing::IsOk());
  }
  EXPECT_EQ(ops.calls(Step::kClose), 3);
}

// The second argument picks append (true) or truncate (false). Handles are closed, by hand or by
// leaving the scope, before the file is read back.
TEST(VaultFiles, OpenForWriteAppendTruncateModeAndLinks) {
  TempDir tmp;
  const fs::path p = tmp.path() / "records.jsonl";
  {
    auto f = open_for_write(p, true);
    ASSERT_THAT(f, IsOk());
    ASSERT_THAT(write_all_fd(f->fd(), "1\n"), IsOk());
  }
  EXPECT_EQ(mode_of(p), 0600u);
  {
    auto f = open_for_write(p, true);
    ASSERT_THAT(write_all_fd(f->fd(), "2\n"), IsOk());
    EXPECT_THAT(f->close(), IsOk());
  }
  EXPECT_EQ(read_file(p), "1\n2\n");
  {
    auto f = open_for_write(p, false);
    ASSERT_THAT(write_all_fd(f->fd(), "3\n"), IsOk());
  }
  EXPECT_EQ(read_file(p), "3\n");

  write_file(tmp.path() / "victim", "keep");
  fs::create_symlink(tmp.path() / "victim", tmp.path() / "link.jsonl");
  auto linked = open_for_write(tmp.path() / "link.jsonl", true);
  ASSERT_THAT(linked, ::testing::Not(IsOk()));
  EXPECT_EQ(linked.error(), "not a regular file");
  EXPECT_EQ(read_file(tmp.path() / "victim"), "keep");

  // Parent folders are not made at this level; the system's own error comes back.
  auto missing_dir = open_for_write(tmp.path() / "no" / "x", false);
  ASSERT_THAT(missing_dir, ::testing::Not(IsOk()));
  EXPECT_EQ(missing_dir.error(), "No such file or directory (os error 2)");
}

// Neither mode blocks on a FIFO or writes into one, whether a reader waits or not.
TEST(VaultFiles, OpenForWriteRefusesWhatIsNotARegularFile) {
  TempDir tmp;
  const fs::path fifo = tmp.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Without a reader, a non-blocking open for writing fails by itself; with one it succeeds, and
  // only a check of the file type can refuse it. Both paths must give the same error. The reader
  // closes at the end of each round, so the next starts without one.
  for (bool append : {false, true}) {
    auto alone = open_for_write(fifo, append);
    ASSERT_THAT(alone, ::testing::Not(IsOk()));
    EXPECT_EQ(alone.error(), "not a regular file");
    UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader);
    auto read_side = open_for_write(fifo, append);
    ASSERT_THAT(read_side, ::testing::Not(IsOk())) << append;
    EXPECT_EQ(read_side.error(), "not a regular file");
  }
  auto folder = open_for_write(tmp.path(), false);
  ASSERT_THAT(folder, ::testing::Not(IsOk()));
  EXPECT_EQ(folder.error(), "not a regular file");

  // The mode asked for is the one a new file gets (before the umask), and writes block again.
  const mode_t old_mask = ::umask(022);
  auto wide = open_for_write(tmp.path() / "wide", false, system_file_ops(), 0666);
  ::umask(old_mask);
  ASSERT_THAT(wide, IsOk());
  EXPECT_EQ(::fcntl(wide->fd(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(mode_of(tmp.path() / "wide"), 0644u);
}

}  // namespace
}  // namespace quarn::vault
