#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "quarn/offline/store_ops.h"
#include "quarn/testing/matchers.h"
#include "test_support.h"

namespace quarn::offline {
namespace {

using quarn::testing::IsOk;

using namespace testing;

class RecordOps : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }
  void reopen() {
    store_.reset();
    auto opened = open_store(tmp_.path(), clock_.clock(), ops_);
    ASSERT_THAT(opened, IsOk());
    store_.emplace(std::move(*opened));
  }
  RecordStore& store() { return *store_; }
  std::string column(const std::string& sql) {
    auto rows = query_column(store(), sql);
    return rows.empty() ? "<no row>" : rows.front();
  }
  fs::path blob(const std::string& table, const std::string& key) {
    return blob_path(store(), table, key);
  }
  // The record's value in table "t", none for no record; an error fails the test.
  std::optional<Bytes> value(const std::string& key) {
    auto got = store_get(store(), "t", key);
    EXPECT_THAT(got, IsOk());
    return got.value_or(std::nullopt);
  }

  TempDir tmp_;
  ManualClock clock_;
  ScriptedFileOps ops_;
  std::optional<RecordStore> store_;
};

TEST_F(RecordOps, SizeThresholdDecidesRowOrBlob) {
  struct Case {
    std::size_t size;
    bool in_blob;
  };
  for (const Case c : {Case{0, false}, Case{kMaxInlineBytes, false},
                       Case{kMaxInlineBytes + 1, true}}) {
    SCOPED_TRACE(c.size);
    const std::string key = "k" + std::to_string(c.size);
    const Bytes value = pattern_bytes(c.size);
    ASSERT_THAT(store_put(store(), "t", key, value, false), IsOk());

    const std::string where = " FROM records WHERE tbl = 't' AND key = '" + key + "'";
    EXPECT_EQ(column("SELECT typeof(value)" + where), c.in_blob ? "null" : "blob");
    EXPECT_EQ(column("SELECT bytes" + where), std::to_string(c.size));
    EXPECT_EQ(column("SELECT length(value)" + where),
              c.in_blob ? "NULL" : std::to_string(c.size));
    EXPECT_EQ(fs::exists(blob("t", key)), c.in_blob);
    if (c.in_blob) {
      EXPECT_EQ(mode_of(blob("t", key)), 0600u);
      EXPECT_EQ(mode_of(tmp_.path() / "blobs"), 0700u);
      EXPECT_EQ(fs::file_size(blob("t", key)), c.size);
      EXPECT_FALSE(fs::exists(blob("t", key).string() + ".tmp"));
    }
    auto got = store_get(store(), "t", key);
    ASSERT_THAT(got, IsOk());
    ASSERT_TRUE(got->has_value());  // an empty value is not "no record"
    EXPECT_EQ(**got, value);
  }
}

TEST_F(RecordOps, PutMovesTheValueBetweenRowAndBlob) {
  const Bytes big = pattern_bytes(kMaxInlineBytes + 10, 1);
  const Bytes small = pattern_bytes(10, 2);
  ASSERT_THAT(store_put(store(), "t", "k", small, false), IsOk());
  ASSERT_THAT(store_put(store(), "t", "k", big, false), IsOk());
  EXPECT_EQ(column("SELECT typeof(value) FROM records"), "null");
  EXPECT_TRUE(fs::exists(blob("t", "k")));

  const Bytes big2 = pattern_bytes(kMaxInlineBytes + 20, 3);
  ASSERT_THAT(store_put(store(), "t", "k", big2, false), IsOk());
  EXPECT_EQ(fs::file_size(blob("t", "k")), big2.size());

  ASSERT_THAT(store_put(store(), "t", "k", small, false), IsOk());
  EXPECT_FALSE(fs::exists(blob("t", "k")));
  EXPECT_EQ(column("SELECT typeof(value) FROM records"), "blob");
  auto got = store_get(store(), "t", "k");
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(**got, small);
}

// A small put removes the record's blob file before it writes the row: when the removal fails, the row
// is not written and the put answers the removal's error.
TEST_F(RecordOps, SmallPutWhoseBlobRemovalFailsWritesNoRow) {
  struct Case {
    const char* name;
    std::optional<Bytes> previous;  // in the row before the put; none: no record
  };
  const std::vector<Case> cases = {{"no record", std::nullopt}, {"value in the row", pattern_bytes(7, 4)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = c.name;
    if (c.previous) {
      ASSERT_THAT(store_put(store(), "t", key, *c.previous, true), IsOk());
    }
    // A folder where the blob file would be: unlink answers EISDIR.
    fs::create_directories(blob("t", key));

    auto st = store_put(store(), "t", key, pattern_bytes(5), false);
    ASSERT_THAT(st, ::testing::Not(IsOk()));
    EXPECT_EQ(st.error(), "Is a directory (os error 21)");
    auto got = store_get(store(), "t", key);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(*got, c.previous);
    const std::string where = " FROM records WHERE tbl = 't' AND key = '" + key + "'";
    EXPECT_EQ(column("SELECT pinned" + where), c.previous ? "1" : "<no row>");
    fs::remove(blob("t", key));
  }
}

// The blob goes first, so a row write that fails afterwards leaves a record whose value was in that
// file without it: the next get finds it broken and drops it.
TEST_F(RecordOps, FailedSmallPutOverABlobLosesTheBlobNotTheRowFirst) {
  const Bytes big = pattern_bytes(kMaxInlineBytes + 1);
  ASSERT_THAT(store_put(store(), "t", "k", big, false), IsOk());
  exec_sql(store(),
           "CREATE TRIGGER refuse BEFORE INSERT ON records BEGIN "
           "SELECT RAISE(ABORT, 'writes refused'); END");

  auto st = store_put(store(), "t", "k", pattern_bytes(5), false);
  ASSERT_THAT(st, ::testing::Not(IsOk()));
  EXPECT_EQ(st.error(), "writes refused");
  EXPECT_FALSE(fs::exists(blob("t", "k")));
  EXPECT_EQ(column("SELECT typeof(value) FROM records"), "null");  // the old row, untouched

  exec_sql(store(), "DROP TRIGGER refuse");
  auto got = store_get(store(), "t", "k");
  ASSERT_THAT(got, IsOk());
  EXPECT_FALSE(got->has_value());
  EXPECT_EQ(column("SELECT count(*) FROM records"), "0");
}

// The blobs folder is reached once and kept: whatever is put at its path later (another folder, a
// link to one) is never used, and the blobs stay in the folder the store checked, wherever it went. A
// folder removed behind the store's back is let go: the next large put makes one at the path again.
TEST_F(RecordOps, BlobsStayInTheFolderTheStoreReached) {
  const Bytes big = pattern_bytes(kMaxInlineBytes + 1);
  const Bytes big2 = pattern_bytes(kMaxInlineBytes + 2, 5);
  const Bytes small = pattern_bytes(4);
  const fs::path blobs = tmp_.path() / "blobs";
  const fs::path moved = tmp_.path() / "moved";
  const fs::path other = tmp_.path() / "other";
  struct Case {
    const char* name;
    bool link;  // a link to another folder at the path, instead of a folder
  };
  for (const Case c : {Case{"folder at the path", false}, Case{"link at the path", true}}) {
    SCOPED_TRACE(c.name);
    reopen();
    const std::string key = c.name;
    ASSERT_THAT(store_put(store(), "t", key, big, false), IsOk());
    const auto name = blob("t", key).filename();
    fs::rename(blobs, moved);
    fs::create_directory(other);
    if (c.link) {
      fs::create_directory_symlink(other, blobs);
    } else {
      fs::rename(other, blobs);
    }
    const fs::path at_path = c.link ? other : blobs;

    EXPECT_EQ(value(key), big);
    ASSERT_THAT(store_put(store(), "t", "second", big2, false), IsOk());
    EXPECT_EQ(fs::file_size(moved / blob("t", "second").filename()), big2.size());
    ASSERT_THAT(store_put(store(), "t", key, small, false), IsOk());
    EXPECT_FALSE(fs::exists(moved / name));
    EXPECT_THAT(store_delete(store(), "t", "second"), IsOk());
    EXPECT_TRUE(fs::is_empty(moved));
    EXPECT_TRUE(fs::is_empty(at_path));
    EXPECT_EQ(value(key), small);
    fs::remove_all(moved);
    fs::remove_all(other);
    fs::remove(blobs);
  }

  reopen();
  ASSERT_THAT(store_put(store(), "t", "k", big, false), IsOk());
  fs::remove_all(blobs);
  // No folder at all: a small put has nothing to remove, a get finds the record broken.
  ASSERT_THAT(store_put(store(), "t", "small", small, false), IsOk());
  EXPECT_EQ(value("k"), std::nullopt);
  // The removed folder's successor at the path (it may even get the inode number back) is used.
  fs::create_directory(blobs);
  ASSERT_THAT(store_put(store(), "t", "k", big2, false), IsOk());
  EXPECT_EQ(fs::file_size(blob("t", "k")), big2.size());
  EXPECT_EQ(value("k"), big2);
  fs::remove_all(blobs);
  ASSERT_THAT(store_put(store(), "t", "k", big, false), IsOk());
  EXPECT_EQ(mode_of(blobs), 0700u);
  EXPECT_EQ(value("k"), big);
  ASSERT_THAT(store_put(store(), "t", "k", small, false), IsOk());
  EXPECT_TRUE(fs::is_empty(blobs));
}

// A failed blob write keeps the old row and leaves the temporary (the next large put replaces it); the
// blob's writes and syncs go through the store's FileOps.
TEST_F(RecordOps, FailedBlobWriteLeavesTheRowAndTheTemporary) {
  const Bytes small = pattern_bytes(3);
  ASSERT_THAT(store_put(store(), "t", "k", small, true), IsOk());
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"sync fails", [&] { ops_.fail(Step::kFsync, EIO); }, "Input/output error (os error 5)"},
      {"write fails", [&] { ops_.fail(Step::kWrite, ENOSPC); }, "No space left on device (os error 28)"},
      // A folder at the blob's name: the rename over it fails.
      {"rename fails", [&] { fs::create_directories(blob("t", "k") / "inner"); }, "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto st = store_put(store(), "t", "k", pattern_bytes(kMaxInlineBytes + 1), false);
    ASSERT_THAT(st, ::testing::Not(IsOk()));
    EXPECT_EQ(st.error(), c.error);
    EXPECT_FALSE(fs::is_regular_file(blob("t", "k")));
    EXPECT_TRUE(fs::exists(blob("t", "k").string() + ".tmp"));
    EXPECT_EQ(column("SELECT pinned FROM records"), "1");
    EXPECT_EQ(value("k"), small);
    fs::remove_all(blob("t", "k"));
  }

  // The next large put replaces the leftover temporary; the blob and then its folder are synced.
  const Bytes big = pattern_bytes(kMaxInlineBytes + 1, 9);
  const int fsyncs = ops_.calls(Step::kFsync);
  ASSERT_THAT(store_put(store(), "t", "k", big, false), IsOk());
  EXPECT_FALSE(fs::exists(blob("t", "k").string() + ".tmp"));
  EXPECT_EQ(value("k"), big);
  EXPECT_EQ(ops_.calls(Step::kFsync), fsyncs + 2);
}

// A leftover temporary lends the blob neither its mode nor, as a link, its target.
TEST_F(RecordOps, LeftoverTemporaryIsReplacedNotReused) {
  fs::create_directories(tmp_.path() / "blobs");
  const fs::path temp = blob("t", "k").string() + ".tmp";
  write_file(temp, "stale");
  ASSERT_EQ(::chmod(temp.c_str(), 0666), 0);
  const Bytes big = pattern_bytes(kMaxInlineBytes + 1);
  ASSERT_THAT(store_put(store(), "t", "k", big, false), IsOk());
  EXPECT_EQ(mode_of(blob("t", "k")), 0600u);

  write_file(tmp_.path() / "victim", "untouched");
  fs::create_symlink(tmp_.path() / "victim", temp);
  ASSERT_THAT(store_put(store(), "t", "k", pattern_bytes(kMaxInlineBytes + 1, 3), false), IsOk());
  EXPECT_EQ(read_file(tmp_.path() / "victim"), "untouched");
  EXPECT_FALSE(fs::is_symlink(blob("t", "k")));
  EXPECT_EQ(mode_of(blob("t", "k")), 0600u);
  EXPECT_EQ(**store_get(store(), "t", "k"), pattern_bytes(kMaxInlineBytes + 1, 3));
}

// A link another user planted at blobs/ would lead every blob read, write and removal out of the
// store, even to a folder of ours; a file there is no folder either. Each is looked at when the store
// opens, as after a restart.
TEST_F(RecordOps, ABlobsFolderLinkOfAnotherUserOrAFileIsRefused) {
  const Bytes big = pattern_bytes(kMaxInlineBytes + 1);
  ASSERT_THAT(store_put(store(), "t", "old", big, false), IsOk());
  ASSERT_THAT(store_put(store(), "t", "kept", big, false), IsOk());
  const fs::path elsewhere = tmp_.path() / "elsewhere";
  fs::rename(tmp_.path() / "blobs", elsewhere);

  write_file(tmp_.path() / "blobs", "x");
  reopen();
  const std::string not_folder = (tmp_.path() / "blobs").string() + " is not a folder";
  EXPECT_EQ(store_put(store(), "t", "big", big, false).error(), not_folder);
  // The row goes before the file: a key without a record keeps the two kept above intact.
  EXPECT_EQ(store_delete(store(), "t", "none").error(), not_folder);
  fs::remove(tmp_.path() / "blobs");

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a link to another user (uid 65534)";
  fs::create_directory_symlink(elsewhere, tmp_.path() / "blobs");
  ASSERT_EQ(::lchown((tmp_.path() / "blobs").c_str(), 65534, 65534), 0);
  reopen();
  const std::string refused = "folder " + (tmp_.path() / "blobs").string() + " not owned by this user";
  const auto outside = [&](const char* key) { return elsewhere / blob("t", key).filename(); };

  EXPECT_EQ(store_put(store(), "t", "new", big, false).error(), refused);
  EXPECT_FALSE(fs::exists(outside("new")));
  EXPECT_EQ(store_get(store(), "t", "kept").error(), refused);
  EXPECT_EQ(store_delete(store(), "t", "old").error(), refused);
  EXPECT_EQ(store_put(store(), "t", "kept", pattern_bytes(3), false).error(), refused);
  EXPECT_EQ(read_file(outside("old")), std::string(big.begin(), big.end()));
  EXPECT_EQ(read_file(outside("kept")), std::string(big.begin(), big.end()));
}

// A folder at a blob's name, or at its temporary's, is no file of ours: a large put answers so, leaves
// the folder as it was, and the record keeps its earlier value.
TEST_F(RecordOps, AFolderAtABlobOrItsTemporaryIsNotARegularFile) {
  const Bytes before = pattern_bytes(kMaxInlineBytes + 1, 1);
  const Bytes after = pattern_bytes(kMaxInlineBytes + 1, 2);
  for (bool at_temp : {false, true}) {
    SCOPED_TRACE(at_temp ? "folder at the temporary" : "folder at the blob");
    const std::string key = at_temp ? "temp" : "blob";
    if (at_temp) {
      ASSERT_THAT(store_put(store(), "t", key, before, false), IsOk());
    }
    const fs::path folder = at_temp ? fs::path(blob("t", key).string() + ".tmp") : blob("t", key);
    write_file(folder / "inside", "kept");
    auto st = store_put(store(), "t", key, after, false);
    ASSERT_THAT(st, ::testing::Not(IsOk()));
    EXPECT_EQ(st.error(), "not a regular file");
    EXPECT_EQ(read_file(folder / "inside"), "kept");
    auto got = store_get(store(), "t", key);
    if (at_temp) {
      ASSERT_THAT(got, IsOk());
      EXPECT_EQ(*got, std::optional<Bytes>(before));
    } else {
      EXPECT_EQ(column("SELECT count(*) FROM records WHERE key = 'blob'"), "0");
    }
  }
}

TEST_F(RecordOps, GetDropsARecordWhoseBlobIsMissingOrOfTheWrongLength) {
  struct Case {
    const char* name;
    std::optional<std::size_t> file_size;  // none: the file is removed
  };
  for (const auto& c : {Case{"missing", std::nullopt}, Case{"shorter", kMaxInlineBytes},
                        Case{"longer", kMaxInlineBytes + 2}}) {
    SCOPED_TRACE(c.name);
    ASSERT_THAT(store_put(store(), "t", c.name, pattern_bytes(kMaxInlineBytes + 1), false), IsOk());
    const auto path = blob("t", c.name);
    if (c.file_size) {
      const Bytes other = pattern_bytes(*c.file_size);
      write_file(path, std::string(other.begin(), other.end()));
    } else {
      fs::remove(path);
    }
    auto got = store_get(store(), "t", c.name);
    ASSERT_THAT(got, IsOk());
    EXPECT_FALSE(got->has_value());
    EXPECT_FALSE(fs::exists(path));
    auto keys = store_keys(store(), "t", std::nullopt);
    ASSERT_THAT(keys, IsOk());
    EXPECT_TRUE(keys->empty());
  }
}

// Blob files are ours: anything but a regular file at a blob's path is an error (a FIFO without
// waiting for a writer, a link without following it), and the record stays.
TEST_F(RecordOps, GetReportsAnUnreadableBlobAndKeepsTheRecord) {
  const Bytes big = pattern_bytes(kMaxInlineBytes + 1);
  write_file(tmp_.path() / "planted", std::string(big.begin(), big.end()));
  struct Case {
    const char* name;
    void (*plant)(const fs::path& blob, const fs::path& planted);
    std::string error;
  };
  const Case cases[] = {
      {"folder", [](const fs::path& b, const fs::path&) { fs::create_directory(b); }, "not a regular file"},
      {"fifo", [](const fs::path& b, const fs::path&) { ASSERT_EQ(::mkfifo(b.c_str(), 0600), 0); },
       "not a regular file"},
      {"link", [](const fs::path& b, const fs::path& p) { fs::create_symlink(p, b); }, "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_THAT(store_put(store(), "t", c.name, big, false), IsOk());
    fs::remove(blob("t", c.name));
    c.plant(blob("t", c.name), tmp_.path() / "planted");
    auto got = store_get(store(), "t", c.name);
    ASSERT_THAT(got, ::testing::Not(IsOk()));
    EXPECT_EQ(got.error(), c.error);
    EXPECT_EQ(column("SELECT count(*) FROM records WHERE key = '" + std::string(c.name) + "'"), "1");
  }
}

TEST_F(RecordOps, GetTouchesPutReplacesWholeRow) {
  clock_.now = 100;
  ASSERT_THAT(store_put(store(), "t", "k", pattern_bytes(4), true), IsOk());
  EXPECT_EQ(column("SELECT touched || ',' || pinned FROM records"), "100,1");

  clock_.now = 250;
  ASSERT_THAT(store_get(store(), "t", "k"), IsOk());
  EXPECT_EQ(column("SELECT touched FROM records"), "250");

  clock_.now = 300;
  auto absent = store_get(store(), "t", "nope");
  ASSERT_THAT(absent, IsOk());
  EXPECT_FALSE(absent->has_value());
  EXPECT_EQ(column("SELECT count(*) FROM records"), "1");

  // A clock beyond the signed range is stored capped.
  clock_.now = UINT64_MAX;
  ASSERT_THAT(store_put(store(), "t", "k", pattern_bytes(4), false), IsOk());
  EXPECT_EQ(column("SELECT touched || ',' || pinned FROM records"), "9223372036854775807,0");
}

TEST_F(RecordOps, DeleteOfAnAbsentRecordSucceeds) {
  EXPECT_THAT(store_delete(store(), "t", "nope"), IsOk());
  ASSERT_THAT(store_put(store(), "t", "k", pattern_bytes(kMaxInlineBytes + 1), false), IsOk());
  ASSERT_THAT(store_delete(store(), "t", "k"), IsOk());
  EXPECT_FALSE(fs::exists(blob("t", "k")));
  EXPECT_FALSE(store_get(store(), "t", "k")->has_value());
}

TEST_F(RecordOps, StatementErrorsCarrySqliteMessages) {
  exec_sql(store(), "DROP TABLE records");
  auto got = store_get(store(), "t", "k");
  ASSERT_THAT(got, ::testing::Not(IsOk()));
  EXPECT_EQ(got.error(), "no such table: records");
  auto keys = store_keys(store(), "t", std::nullopt);
  ASSERT_THAT(keys, ::testing::Not(IsOk()));
  EXPECT_EQ(keys.error(), "no such table: records");
}

}  // namespace
}  // namespace quarn::offline
