/*
 * Checks the store's lower layer against a real file system and a real SQLite database: opening a
 * store, creating private files, naming and removing blobs, deleting rows, listing keys and
 * reading the clock. Each test works in its own temporary folder. Tests that need a store open one
 * there and then, where useful, plant rows by raw SQL or files by hand, so the function under test
 * meets a state that no put prepared. Results are read back from the disk or by query, and
 * failures are compared by their exact error text.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <regex>

#include "quarn/offline/record_store.h"
#include "quarn/testing/matchers.h"
#include "test_support.h"

namespace quarn::offline {
namespace {

using quarn::testing::IsOk;

using namespace testing;

TEST(RecordStoreOpen, CreatesFoldersAndDatabaseWithPrivateModes) {
  TempDir tmp;
  const auto dir = tmp.path() / "offline" / "acct-1";
  auto store = open_store(dir);
  ASSERT_THAT(store, IsOk());

  EXPECT_EQ(mode_of(tmp.path() / "offline"), 0700u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "cache.sqlite"), 0600u);
  EXPECT_FALSE(fs::exists(dir / "blobs"));  // made by the first large value only
  EXPECT_EQ(store->dir(), dir);

  // The journal mode is kept in the database file, but synchronous belongs to one connection, so
  // both are asked through the store's own connection.
  EXPECT_EQ(query_column(*store, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  // NORMAL is 1.
  EXPECT_EQ(query_column(*store, "PRAGMA synchronous"), std::vector<std::string>{"1"});
  // SQLite keeps the statement without its IF NOT EXISTS.
  std::string stored = kSchemaSql;
  // 14 is the length of "IF NOT EXISTS " with its trailing space. If the schema lost that phrase,
  // find would give npos and erase would throw.
  stored.erase(stored.find("IF NOT EXISTS "), 14);
  EXPECT_EQ(query_column(*store, "SELECT sql FROM sqlite_master WHERE type = 'table'"),
            std::vector<std::string>{stored});
  // Pins the schema text to the byte: even a changed space fails here, which makes an edit to the
  // table definition a deliberate step.
  EXPECT_EQ(std::string(kSchemaSql).size(), 310u);
}

TEST(RecordStoreOpen, ExistingLooseFolderIsTightenedAndRecordsSurviveReopen) {
  TempDir tmp;
  const auto dir = tmp.path() / "acct";
  fs::create_directory(dir);
  // Set explicitly, since the mode create_directory gives depends on the umask.
  fs::permissions(dir, fs::perms(0755));
  {
    auto store = open_store(dir);
    ASSERT_THAT(store, IsOk());
    // Values go in by position, so this and the other raw inserts here need the table to keep six
    // columns in the same order.
    exec_sql(*store, "INSERT INTO records VALUES ('t', 'k', x'01', 1, 0, 5)");
  }
  auto again = open_store(dir);
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(query_column(*again, "SELECT tbl || '/' || key FROM records"),
            std::vector<std::string>{"t/k"});
}

TEST(RecordStoreOpen, LinkedParentFolderIsFine) {
  // Only a link in place of the database itself is refused; a linked home folder is common.
  TempDir tmp;
  fs::create_directories(tmp.path() / "real");
  fs::create_directory_symlink(tmp.path() / "real", tmp.path() / "home");
  auto store = open_store(tmp.path() / "home" / "acct");
  ASSERT_THAT(store, IsOk());
  EXPECT_TRUE(fs::exists(tmp.path() / "real" / "acct" / "cache.sqlite"));
}

TEST(RecordStoreOpen, FailuresAnswerTheSystemText) {
  TempDir tmp;
  write_file(tmp.path() / "plain", "x");
  // Making a folder below a plain file gives ENOTDIR (20). The expected 17 is EEXIST, the answer
  // for making a folder at the plain file's own path.
  auto under_file = open_store(tmp.path() / "plain" / "acct");
  ASSERT_THAT(under_file, ::testing::Not(IsOk()));
  EXPECT_EQ(under_file.error(), "File exists (os error 17)");

  // A link in place of the database is refused and its target left alone.
  const auto dir = tmp.path() / "acct";
  fs::create_directory(dir);
  write_file(tmp.path() / "elsewhere", "precious");
  fs::create_symlink(tmp.path() / "elsewhere", dir / "cache.sqlite");
  auto linked = open_store(dir);
  ASSERT_THAT(linked, ::testing::Not(IsOk()));
  EXPECT_EQ(linked.error(), "not a regular file");
  EXPECT_EQ(read_file(tmp.path() / "elsewhere"), "precious");

  // Not a database: SQLite's own message.
  const auto junk = tmp.path() / "junk";
  fs::create_directory(junk);
  // The file must not be empty: SQLite takes a file of zero bytes for a new database and would
  // open it.
  write_file(junk / "cache.sqlite", std::string(4096, 'j'));
  auto bad = open_store(junk);
  ASSERT_THAT(bad, ::testing::Not(IsOk()));
  EXPECT_EQ(bad.error(), "file is not a database");
}

// Anything but a regular file at the database's name is refused as such and left as it was.
TEST(RecordStoreOpen, WhatIsNotARegularFileAtTheDatabaseIsRefused) {
  enum class Plant { kLink, kFolder, kFifo };
  for (Plant plant : {Plant::kLink, Plant::kFolder, Plant::kFifo}) {
    SCOPED_TRACE(static_cast<int>(plant));
    TempDir tmp;
    const auto dir = tmp.path() / "acct";
    const auto db = dir / "cache.sqlite";
    fs::create_directory(dir);
    write_file(tmp.path() / "elsewhere", "precious");
    switch (plant) {
      case Plant::kLink:
        fs::create_symlink(tmp.path() / "elsewhere", db);
        break;
      case Plant::kFolder:
        write_file(db / "inside", "kept");
        break;
      case Plant::kFifo:
        // Nobody holds the other end of this FIFO, so an open that waited for one would hang the
        // test rather than fail it.
        ASSERT_EQ(::mkfifo(db.c_str(), 0600), 0);
        break;
    }
    auto store = open_store(dir);
    ASSERT_THAT(store, ::testing::Not(IsOk()));
    EXPECT_EQ(store.error(), "not a regular file");
    EXPECT_EQ(read_file(tmp.path() / "elsewhere"), "precious");
    // symlink_status looks at the link itself; status would follow it and report the regular file
    // behind it.
    const auto type = fs::symlink_status(db).type();
    if (plant == Plant::kLink) {
      EXPECT_EQ(type, fs::file_type::symlink);
    } else if (plant == Plant::kFifo) {
      EXPECT_EQ(type, fs::file_type::fifo);
    } else {
      EXPECT_EQ(read_file(db / "inside"), "kept");
    }
  }
}

TEST(OpenPrivateFile, CreatesPrivateCloseOnExecAndKeepsExistingMode) {
  TempDir tmp;
  const auto path = tmp.path() / "f";
  auto fd = open_private_file(path, false);
  ASSERT_THAT(fd, IsOk());
  EXPECT_NE(fcntl(*fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(mode_of(path), 0600u);
  ASSERT_EQ(::write(*fd, "abc", 3), 3);
  ::close(*fd);

  // Differs from the 0600 given to a new file, so a mode reset on reopening would show.
  fs::permissions(path, fs::perms(0640));
  auto keep = open_private_file(path, false);
  ASSERT_THAT(keep, IsOk());
  ::close(*keep);
  EXPECT_EQ(read_file(path), "abc");
  EXPECT_EQ(mode_of(path), 0640u);

  // With true the existing content is cut to nothing; the two opens above pass false and keep
  // "abc".
  auto cut = open_private_file(path, true);
  ASSERT_THAT(cut, IsOk());
  ::close(*cut);
  EXPECT_EQ(read_file(path), "");
}

TEST(OpenPrivateFile, RefusesALinkAndLeavesItsTargetAlone) {
  TempDir tmp;
  write_file(tmp.path() / "target", "keep me");
  fs::create_symlink(tmp.path() / "target", tmp.path() / "link");
  // Passing true makes the check sharper: had the link been followed, the target would now be
  // empty.
  auto fd = open_private_file(tmp.path() / "link", true);
  ASSERT_THAT(fd, ::testing::Not(IsOk()));
  EXPECT_EQ(fd.error(), "not a regular file");
  EXPECT_EQ(read_file(tmp.path() / "target"), "keep me");
}

TEST(BlobPath, IsTheHexDigestOfTableSlashKey) {
  TempDir tmp;
  auto store = open_store(tmp.path());
  ASSERT_THAT(store, IsOk());
  // sha256("t/k") from sha256sum.
  EXPECT_EQ(blob_path(*store, "t", "k"),
            tmp.path() / "blobs" /
                "87438dde772d065534b528ec5c65b3f8db1514267f368b11118e1fc2579cf366");
  // Empty names still leave the slash, so this is the digest of "/" alone.
  EXPECT_EQ(blob_path(*store, "", ""),
            tmp.path() / "blobs" /
                "8a5edab282632443219e051e4ade2d1d5bbc671c781051bf1437897cbdfea0f1");
  EXPECT_NE(blob_path(*store, "t", "K"), blob_path(*store, "t", "k"));
  EXPECT_EQ(blob_path(*store, "t", "K"), blob_path(*store, "t", "K"));
  const std::regex hex64("[0-9a-f]{64}");
  // regex_match must cover the whole name, so it is exactly 64 lowercase hex digits even for a
  // table with non-ASCII letters.
  EXPECT_TRUE(std::regex_match(blob_path(*store, "Ünï", "KEY").filename().string(), hex64));
}

TEST(RemoveBlob, MissingIsSuccessOtherFailuresAreReported) {
  TempDir tmp;
  EXPECT_THAT(remove_blob(tmp.path() / "nothing"), IsOk());
  write_file(tmp.path() / "file", "x");
  EXPECT_THAT(remove_blob(tmp.path() / "file"), IsOk());
  EXPECT_FALSE(fs::exists(tmp.path() / "file"));
  // The folder must be refused, not emptied: EISDIR is what unlink gives on Linux, and the inner
  // folder would make an rmdir fail with a different error.
  fs::create_directories(tmp.path() / "dir" / "inner");
  auto st = remove_blob(tmp.path() / "dir");
  ASSERT_THAT(st, ::testing::Not(IsOk()));
  EXPECT_EQ(st.error(), "Is a directory (os error 21)");
}

TEST(DeleteRecord, RemovesTheRowAndAnyBlobOfThatName) {
  TempDir tmp;
  auto store = open_store(tmp.path());
  ASSERT_THAT(store, IsOk());
  // The value sits in the row, so nothing in the record points to a blob; the file planted below
  // must go all the same.
  exec_sql(*store, "INSERT INTO records VALUES ('t', 'a', x'01', 1, 0, 5)");
  fs::create_directories(tmp.path() / "blobs");
  write_file(blob_path(*store, "t", "a"), "stray");
  write_file(blob_path(*store, "t", "ghost"), "stray");

  EXPECT_THAT(delete_record(*store, "t", "a"), IsOk());
  EXPECT_TRUE(query_column(*store, "SELECT key FROM records").empty());
  EXPECT_FALSE(fs::exists(blob_path(*store, "t", "a")));
  // No row at all still clears a blob file lying under that name.
  EXPECT_THAT(delete_record(*store, "t", "ghost"), IsOk());
  EXPECT_FALSE(fs::exists(blob_path(*store, "t", "ghost")));
}

TEST(ListKeys, PrefixAndByteOrder) {
  TempDir tmp;
  auto store = open_store(tmp.path());
  ASSERT_THAT(store, IsOk());
  for (const char* key : {"abc", "ab", "aB", "xab", "a", "B", "é"}) {
    exec_sql(*store, std::string("INSERT INTO records VALUES ('t', '") + key + "', x'', 0, 0, 1)");
  }
  // Same key in another table: if the listing ignored the table, "ab" would come back twice.
  exec_sql(*store, "INSERT INTO records VALUES ('other', 'ab', x'', 0, 0, 1)");

  using Keys = std::vector<std::string>;
  struct Case {
    std::optional<std::string> prefix;
    Keys expected;
  };
  // Byte order, not alphabetical: "B" is 0x42 and sorts before "a" (0x61), "aB" comes before "ab"
  // for the same reason, and "é" starts with 0xC3 in UTF-8, above all ASCII.
  const Keys all{"B", "a", "aB", "ab", "abc", "xab", "é"};
  // The prefix "ab" must leave out "aB", which SQLite's LIKE would match by default, and "xab",
  // which holds it further in. An empty prefix lists the same keys as none.
  for (const auto& c : std::vector<Case>{{std::nullopt, all},
                                         {std::string(), all},
                                         {std::string("ab"), {"ab", "abc"}},
                                         {std::string("é"), {"é"}},
                                         {std::string("abcd"), {}}}) {
    auto keys = list_keys(*store, "t", c.prefix);
    ASSERT_THAT(keys, IsOk());
    EXPECT_EQ(*keys, c.expected) << c.prefix.value_or("<none>");
  }
  // A table name without records gives an empty list, not an error.
  auto none = list_keys(*store, "missing", std::nullopt);
  ASSERT_THAT(none, IsOk());
  EXPECT_TRUE(none->empty());
}

TEST(NowMs, FollowsTheWallClock) {
  // std::time drops the fraction of the second, so the bounds are whole seconds around the
  // reading: at 10.4 s, before is 10000, now about 10400 and after 11000.
  const auto before = static_cast<std::uint64_t>(std::time(nullptr)) * 1000;
  const auto now = now_ms();
  const auto after = static_cast<std::uint64_t>(std::time(nullptr) + 1) * 1000;
  EXPECT_GE(now, before);
  EXPECT_LT(now, after);
}

}  // namespace
}  // namespace quarn::offline
