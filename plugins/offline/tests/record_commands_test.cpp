/*
 * Runs the record functions directly on a RecordStore, without the plugin or its lock, and checks
 * each result against the database row and the blob file. The fixture opens one store per test in
 * a temporary folder, with a clock and file operations the test controls. Most tests put a value,
 * disturb the row, the file or the next write, and then look at what a get returns. The rule
 * behind them is that row and file agree: a failed put leaves the previous value readable, and a
 * record whose file no longer fits is dropped.
 */
#include <gtest/gtest.h>

#include "quarn/offline/commands.h"
#include "test_support.h"

namespace quarn::offline {
namespace {

using namespace testing;

// ops_ and clock_ are declared before store_ and so outlive the store that was opened with them.
class RecordCommands : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }
  void reopen() {
    // The old store is let go before the same folder is opened again, so there are never two at
    // once.
    store_.reset();
    auto opened = open_store(tmp_.path(), clock_.clock(), ops_);
    ASSERT_TRUE(opened.ok()) << opened.error();
    store_.emplace(std::move(*opened));
  }
  RecordStore& store() { return *store_; }
  // Gives the first row only. "<no row>" keeps an empty result apart from a row holding SQL NULL,
  // which reads "NULL".
  std::string column(const std::string& sql) {
    auto rows = query_column(store(), sql);
    return rows.empty() ? "<no row>" : rows.front();
  }
  fs::path blob(const std::string& table, const std::string& key) {
    return blob_path(store(), table, key);
  }

  TempDir tmp_;
  ManualClock clock_;
  ScriptedFileOps ops_;
  std::optional<RecordStore> store_;
};

TEST_F(RecordCommands, SizeThresholdDecidesRowOrBlob) {
  struct Case {
    std::size_t size;
    bool in_blob;
  };
  // The limit itself still goes into the row; one byte more goes to a file, and the row then holds
  // NULL with the true size in "bytes".
  for (const Case c : {Case{0, false}, Case{kMaxInlineBytes, false},
                       Case{kMaxInlineBytes + 1, true}}) {
    SCOPED_TRACE(c.size);
    const std::string key = "k" + std::to_string(c.size);
    const Bytes value = pattern_bytes(c.size);
    ASSERT_TRUE(store_put(store(), "t", key, value, false).ok());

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
      // The file is written under a ".tmp" name and renamed when complete, so no temporary remains
      // after a successful put.
      EXPECT_FALSE(fs::exists(blob("t", key).string() + ".tmp"));
    }
    auto got = store_get(store(), "t", key);
    ASSERT_TRUE(got.ok()) << got.error();
    ASSERT_TRUE(got->has_value());  // an empty value is not "no record"
    EXPECT_EQ(**got, value);
  }
}

TEST_F(RecordCommands, PutMovesTheValueBetweenRowAndBlob) {
  const Bytes big = pattern_bytes(kMaxInlineBytes + 10, 1);
  const Bytes small = pattern_bytes(10, 2);
  ASSERT_TRUE(store_put(store(), "t", "k", small, false).ok());
  ASSERT_TRUE(store_put(store(), "t", "k", big, false).ok());
  EXPECT_EQ(column("SELECT typeof(value) FROM records"), "null");
  EXPECT_TRUE(fs::exists(blob("t", "k")));

  const Bytes big2 = pattern_bytes(kMaxInlineBytes + 20, 3);
  // Large over large: the file is replaced at the same path, and its size shows that the new value
  // is there.
  ASSERT_TRUE(store_put(store(), "t", "k", big2, false).ok());
  EXPECT_EQ(fs::file_size(blob("t", "k")), big2.size());

  // Back to a small value: the row takes it over and the file, now without a use, is removed.
  ASSERT_TRUE(store_put(store(), "t", "k", small, false).ok());
  EXPECT_FALSE(fs::exists(blob("t", "k")));
  EXPECT_EQ(column("SELECT typeof(value) FROM records"), "blob");
  auto got = store_get(store(), "t", "k");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(**got, small);
}

TEST_F(RecordCommands, FailedSmallPutOverABlobKeepsThePreviousValue) {
  const Bytes big = pattern_bytes(kMaxInlineBytes + 1);
  ASSERT_TRUE(store_put(store(), "t", "k", big, false).ok());
  // Makes SQLite refuse the row of the next put while reads go on working.
  exec_sql(store(),
           "CREATE TRIGGER refuse BEFORE INSERT ON records BEGIN "
           "SELECT RAISE(ABORT, 'writes refused'); END");

  auto st = store_put(store(), "t", "k", pattern_bytes(5), false);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "writes refused");
  // The old file may be removed only after the new row is in. The other way round, this failure
  // would leave a row without its value.
  ASSERT_TRUE(fs::exists(blob("t", "k")));

  exec_sql(store(), "DROP TRIGGER refuse");
  auto got = store_get(store(), "t", "k");
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, big);
}

TEST_F(RecordCommands, FailedBlobWriteLeavesTheRowAndTheTemporary) {
  const Bytes small = pattern_bytes(3);
  ASSERT_TRUE(store_put(store(), "t", "k", small, true).ok());

  struct Case {
    // Points to the field of ScriptedFileOps that makes one step fail; it holds the errno to
    // report, and 0 lets the step succeed.
    int ScriptedFileOps::*step;
    int err;
    std::string text;
  };
  for (const auto& c :
       {Case{&ScriptedFileOps::fail_write, ENOSPC, "No space left on device (os error 28)"},
        Case{&ScriptedFileOps::fail_fsync, EIO, "Input/output error (os error 5)"},
        Case{&ScriptedFileOps::fail_rename, EACCES, "Permission denied (os error 13)"}}) {
    SCOPED_TRACE(c.text);
    ops_.*c.step = c.err;
    auto st = store_put(store(), "t", "k", pattern_bytes(kMaxInlineBytes + 1), false);
    // Reset before any check, so that a failed one can't carry the fault into later steps.
    ops_.*c.step = 0;
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), c.text);
    EXPECT_FALSE(fs::exists(blob("t", "k")));
    EXPECT_TRUE(fs::exists(blob("t", "k").string() + ".tmp"));
    // The first put pinned the record and the failing one asks for unpinned, so a 1 shows that the
    // row wasn't touched.
    EXPECT_EQ(column("SELECT pinned FROM records"), "1");
    auto got = store_get(store(), "t", "k");
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(**got, small);
  }
  // The next large put truncates and reuses the leftover temporary.
  const Bytes big = pattern_bytes(kMaxInlineBytes + 1, 9);
  ASSERT_TRUE(store_put(store(), "t", "k", big, false).ok());
  EXPECT_FALSE(fs::exists(blob("t", "k").string() + ".tmp"));
  EXPECT_EQ(**store_get(store(), "t", "k"), big);
}

TEST_F(RecordCommands, LinkedTemporaryIsRefusedAndItsTargetKept) {
  fs::create_directories(tmp_.path() / "blobs");
  write_file(tmp_.path() / "victim", "untouched");
  // A link waits where the temporary would be created. Opening it must fail instead of following
  // it, or the value would overwrite "victim".
  fs::create_symlink(tmp_.path() / "victim", blob("t", "k").string() + ".tmp");
  auto st = store_put(store(), "t", "k", pattern_bytes(kMaxInlineBytes + 1), false);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(read_file(tmp_.path() / "victim"), "untouched");
  // The file comes before the row, so a put that fails on the file adds no record.
  EXPECT_EQ(column("SELECT count(*) FROM records"), "0");
}

TEST_F(RecordCommands, GetDropsARecordWhoseBlobIsMissingOrOfTheWrongLength) {
  struct Case {
    const char* name;
    std::optional<std::size_t> file_size;  // none: the file is removed
  };
  // The record says kMaxInlineBytes + 1 bytes, so the two files are one byte short and one byte
  // long.
  for (const auto& c : {Case{"missing", std::nullopt}, Case{"shorter", kMaxInlineBytes},
                        Case{"longer", kMaxInlineBytes + 2}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store_put(store(), "t", c.name, pattern_bytes(kMaxInlineBytes + 1), false).ok());
    const auto path = blob("t", c.name);
    if (c.file_size) {
      const Bytes other = pattern_bytes(*c.file_size);
      write_file(path, std::string(other.begin(), other.end()));
    } else {
      fs::remove(path);
    }
    auto got = store_get(store(), "t", c.name);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_FALSE(got->has_value());
    // A file of the wrong length is deleted together with its row, so nothing is left over without
    // a record.
    EXPECT_FALSE(fs::exists(path));
    auto keys = store_keys(store(), "t", std::nullopt);
    ASSERT_TRUE(keys.ok());
    EXPECT_TRUE(keys->empty());
  }
}

TEST_F(RecordCommands, GetReportsAnUnreadableBlobAndKeepsTheRecord) {
  ASSERT_TRUE(store_put(store(), "t", "k", pattern_bytes(kMaxInlineBytes + 1), false).ok());
  fs::remove(blob("t", "k"));
  // A folder in place of the file gives a read error, which differs from a missing file: the value
  // may still be there, so the error is reported and the row kept.
  fs::create_directory(blob("t", "k"));
  auto got = store_get(store(), "t", "k");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "Is a directory (os error 21)");
  EXPECT_EQ(column("SELECT count(*) FROM records"), "1");
}

TEST_F(RecordCommands, GetTouchesPutReplacesWholeRow) {
  clock_.now = 100;
  ASSERT_TRUE(store_put(store(), "t", "k", pattern_bytes(4), true).ok());
  EXPECT_EQ(column("SELECT touched || ',' || pinned FROM records"), "100,1");

  clock_.now = 250;
  // Reading counts as use: the get moves "touched" from 100 to 250, the time by which eviction
  // judges age.
  ASSERT_TRUE(store_get(store(), "t", "k").ok());
  EXPECT_EQ(column("SELECT touched FROM records"), "250");

  clock_.now = 300;
  // Looking for an absent key answers no value and adds no row.
  auto absent = store_get(store(), "t", "nope");
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->has_value());
  EXPECT_EQ(column("SELECT count(*) FROM records"), "1");

  // A clock beyond the signed range is stored capped.
  clock_.now = UINT64_MAX;
  ASSERT_TRUE(store_put(store(), "t", "k", pattern_bytes(4), false).ok());
  // SQLite integers are signed 64-bit, so the largest time that fits is 2^63 - 1. The second put
  // also cleared the pin set by the first.
  EXPECT_EQ(column("SELECT touched || ',' || pinned FROM records"), "9223372036854775807,0");
}

TEST_F(RecordCommands, DeleteOfAnAbsentRecordSucceeds) {
  EXPECT_TRUE(store_delete(store(), "t", "nope").ok());
  ASSERT_TRUE(store_put(store(), "t", "k", pattern_bytes(kMaxInlineBytes + 1), false).ok());
  ASSERT_TRUE(store_delete(store(), "t", "k").ok());
  EXPECT_FALSE(fs::exists(blob("t", "k")));
  EXPECT_FALSE(store_get(store(), "t", "k")->has_value());
}

TEST_F(RecordCommands, StatementErrorsCarrySqliteMessages) {
  // Dropped after opening, so the statements of the commands themselves fail and SQLite's own
  // message must come through unchanged.
  exec_sql(store(), "DROP TABLE records");
  auto got = store_get(store(), "t", "k");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "no such table: records");
  auto keys = store_keys(store(), "t", std::nullopt);
  ASSERT_FALSE(keys.ok());
  EXPECT_EQ(keys.error(), "no such table: records");
}

}  // namespace
}  // namespace quarn::offline
