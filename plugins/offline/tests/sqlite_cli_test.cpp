// Reads the store's database with the sqlite3 command-line tool while the store keeps it open.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "quarn/offline/store_ops.h"
#include "quarn/testing/matchers.h"
#include "quarn/testing/subprocess.h"
#include "test_support.h"

namespace quarn::offline {
namespace {

using quarn::testing::IsOk;

using namespace testing;

// Runs the sqlite3 tool on db with one SQL text given through standard input; answers its output,
// with any complaint it wrote after it.
std::string sqlite_cli(const fs::path& db, const std::string& sql) {
  auto outcome = quarn::testing::Subprocess::run(
      {.argv = {"sqlite3", "-batch", "-noheader", "-separator", "|", db.string()}, .stdin_text = sql},
      std::chrono::seconds(60));
  EXPECT_THAT(outcome, quarn::testing::Succeeded());
  if (!outcome.ok()) return "<" + outcome.error() + ">";
  return outcome->out + outcome->err;
}

TEST(SqliteCli, SeesSchemaJournalModeAndRows) {
  TempDir tmp;
  ManualClock clock;
  clock.now = 1234;
  const auto dir = tmp.path() / "offline" / "acct";
  auto store = open_store(dir, clock.clock());
  ASSERT_THAT(store, IsOk());
  ASSERT_THAT(store_put(*store, "mail", "m1", {1, 2, 3}, true), IsOk());
  ASSERT_THAT(store_put(*store, "mail", "empty", {}, false), IsOk());
  clock.now = 2000;
  ASSERT_THAT(store_put(*store, "drive", "big", pattern_bytes(kMaxInlineBytes + 1), false), IsOk());

  const auto db = dir / "cache.sqlite";
  // SQLite keeps the statement without its IF NOT EXISTS.
  std::string stored = kSchemaSql;
  stored.erase(stored.find("IF NOT EXISTS "), 14);
  EXPECT_EQ(sqlite_cli(db, "SELECT sql FROM sqlite_master WHERE name = 'records';"), stored + "\n");
  EXPECT_EQ(sqlite_cli(db, "PRAGMA journal_mode;"), "wal\n");
  EXPECT_EQ(sqlite_cli(db, "SELECT count(*) FROM sqlite_master;"), "2\n");  // table + its key index
  EXPECT_EQ(sqlite_cli(db,
                       "SELECT tbl, key, typeof(value), hex(value), bytes, pinned, touched "
                       "FROM records ORDER BY tbl, key;"),
            "drive|big|null||1048577|0|2000\n"
            "mail|empty|blob||0|0|1234\n"
            "mail|m1|blob|010203|3|1|1234\n");
  EXPECT_TRUE(fs::exists(dir / "cache.sqlite-wal"));

  // A row written by another client is read back by the store.
  sqlite_cli(db, "INSERT INTO records VALUES ('mail', 'cli', x'ff00', 2, 0, 1);");
  auto got = store_get(*store, "mail", "cli");
  ASSERT_THAT(got, IsOk());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, (Bytes{0xff, 0x00}));
}

}  // namespace
}  // namespace quarn::offline
