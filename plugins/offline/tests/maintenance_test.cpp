/*
 * Checks the upkeep functions of an SQLite-backed record store: usage totals, eviction by age and
 * byte budget, trimming a table to a key list, and pinning by prefix. Most tests seed rows through
 * raw SQL, call one store function, then read the table back to see which rows are left. Time
 * comes from a manual clock held at 1000, so each row's age is exact. The failure tests pin down
 * that deletion goes row by row, without rolling back what was already removed.
 */
#include <gtest/gtest.h>

#include <climits>

#include "quarn/offline/store_ops.h"
#include "quarn/testing/matchers.h"
#include "test_support.h"

namespace quarn::offline {
namespace {

using quarn::testing::IsOk;

using namespace testing;

// Fields follow the column order of the records table, except that the blob column between key and
// bytes is left out and inserted as empty.
struct Row {
  std::string tbl;
  std::string key;
  std::int64_t bytes;
  int pinned;
  std::int64_t touched;
};

class Maintenance : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.now = 1000;
    auto opened = open_store(tmp_.path(), clock_.clock());
    ASSERT_THAT(opened, IsOk());
    store_.emplace(std::move(*opened));
  }
  RecordStore& store() { return *store_; }
  // Bypasses store_put so that a row can claim any size, pin state or touch time, even a negative
  // length. Table and key are pasted into the SQL literal unescaped, so they must not contain a
  // single quote.
  void insert(const std::vector<Row>& rows) {
    for (const auto& r : rows) {
      exec_sql(store(), "INSERT INTO records VALUES ('" + r.tbl + "', '" + r.key + "', x'', " +
                            std::to_string(r.bytes) + ", " + std::to_string(r.pinned) + ", " +
                            std::to_string(r.touched) + ")");
    }
  }
  std::vector<std::string> remaining() {
    return query_column(store(), "SELECT tbl || '/' || key FROM records ORDER BY tbl, key");
  }

  TempDir tmp_;
  ManualClock clock_;
  // Declared last so that it is destroyed first, while the directory and clock it was opened with
  // still exist. It is optional because opening can fail and happens only in SetUp.
  std::optional<RecordStore> store_;
};

// Total 755 bytes; 155 of them in candidates.
const std::vector<Row> kFixture = {
    {"a", "old", 10, 0, 100},  {"B", "tie", 20, 0, 500},   {"a", "tie", 30, 0, 500},
    {"a", "Tie", 5, 0, 500},   {"a", "edge", 40, 0, 900},  {"a", "new", 50, 0, 1000},
    {"a", "pin", 100, 1, 0},   {"tree", "t", 200, 0, 0},   {"outbox", "o", 300, 0, 0},
};

// Pinned rows and the tree and outbox tables count too: "a" is 10+30+5+40+50+100 = 235. Tables
// come out in byte order, so "B" precedes "a".
TEST_F(Maintenance, UsageCountsEveryRecordPerTable) {
  auto empty = table_usage(store());
  ASSERT_THAT(empty, IsOk());
  EXPECT_EQ(to_compact_json(usage_to_json(*empty)), R"({"bytes":0,"by_table":{}})");

  insert(kFixture);
  auto usage = table_usage(store());
  ASSERT_THAT(usage, IsOk());
  EXPECT_EQ(to_compact_json(usage_to_json(*usage)),
            R"({"bytes":755,"by_table":{"B":20,"a":235,"outbox":300,"tree":200}})");
}

// INT64_MAX + 1 does not fit SQLite's signed 64-bit sum, and the error must reach the caller
// instead of a wrapped total.
TEST_F(Maintenance, UsageReportsSqliteOverflow) {
  insert({{"a", "x", INT64_MAX, 0, 1}, {"a", "y", 1, 0, 1}});
  auto usage = table_usage(store());
  ASSERT_THAT(usage, ::testing::Not(IsOk()));
  EXPECT_EQ(usage.error(), "integer overflow");
}

TEST(Eviction, WalkFollowsAgeBudgetAndOrder) {
  constexpr std::uint64_t kHuge = UINT64_MAX;
  struct Case {
    const char* name;
    std::uint64_t cap;
    std::uint64_t max_age;
    std::vector<std::string> evicted;  // "table/key" in deletion order
  };
  // The age cutoff is now minus max_age, compared strictly: 500 gives cutoff 500 and spares rows
  // touched at 500, while 499 gives 501 and takes them. An age of UINT64_MAX must not wrap into a
  // cutoff that evicts. For cap 700 the total falls 755, 745, 725, 720, 690 and the walk stops
  // there, leaving a/edge and a/new.
  const std::vector<Case> cases = {
      {"nothing old, within budget", kHuge, kHuge, {}},
      {"total equal to cap is within budget", 755, kHuge, {}},
      {"one over budget", 754, kHuge, {"a/old"}},
      {"touched equal to cutoff is not old", kHuge, 500, {"a/old"}},
      {"ties by table then key, byte-wise", kHuge, 499, {"a/old", "B/tie", "a/Tie", "a/tie"}},
      {"budget walk stops once under cap", 700, kHuge, {"a/old", "B/tie", "a/Tie", "a/tie"}},
      {"cap zero evicts every candidate only",
       0,
       kHuge,
       {"a/old", "B/tie", "a/Tie", "a/tie", "a/edge", "a/new"}},
      {"max age zero evicts all before now", kHuge, 0, {"a/old", "B/tie", "a/Tie", "a/tie", "a/edge"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Eviction deletes rows, so each case needs its own freshly seeded store.
    TempDir tmp;
    ManualClock clock;
    clock.now = 1000;
    auto store = open_store(tmp.path(), clock.clock());
    ASSERT_THAT(store, IsOk());
    for (const auto& r : kFixture) {
      exec_sql(*store, "INSERT INTO records VALUES ('" + r.tbl + "', '" + r.key + "', x'', " +
                           std::to_string(r.bytes) + ", " + std::to_string(r.pinned) + ", " +
                           std::to_string(r.touched) + ")");
    }
    auto evicted = store_evict(*store, c.cap, c.max_age);
    ASSERT_THAT(evicted, IsOk());
    std::vector<std::string> names;
    for (const auto& e : *evicted) names.push_back(e.table + "/" + e.key);
    EXPECT_EQ(names, c.evicted);
    // Pinned and protected records always survive.
    const auto left = query_column(*store, "SELECT tbl || '/' || key FROM records");
    for (const char* kept : {"a/pin", "tree/t", "outbox/o"}) {
      EXPECT_NE(std::find(left.begin(), left.end(), kept), left.end()) << kept;
    }
    // Catches rows that were deleted without being reported, or reported without being deleted.
    EXPECT_EQ(left.size(), kFixture.size() - c.evicted.size());
  }
}

TEST_F(Maintenance, EvictAnswerShapeAndEmptyStore) {
  auto none = store_evict(store(), 0, 0);
  ASSERT_THAT(none, IsOk());
  EXPECT_EQ(to_compact_json(evicted_to_json(*none)), "[]");

  insert({{"t", "k", 3, 0, 1}});
  auto one = store_evict(store(), 0, UINT64_MAX);
  ASSERT_THAT(one, IsOk());
  EXPECT_EQ(to_compact_json(evicted_to_json(*one)), R"([{"table":"t","key":"k"}])");
}

// Evicting x takes the total from 10 to -40, which must count as 0. That meets the cap of 0, so
// the walk ends before z; a total wrapped to a huge unsigned value would evict z as well.
TEST_F(Maintenance, RunningTotalClampsAtZeroAndRecentZeroByteRecordsStay) {
  // A pinned row with a negative length leaves the measured total (10) below x's 50 bytes.
  insert({{"a", "x", 50, 0, 1}, {"a", "neg", -40, 1, 2}, {"a", "z", 0, 0, 3}});
  auto evicted = store_evict(store(), 0, UINT64_MAX);
  ASSERT_THAT(evicted, IsOk());
  ASSERT_EQ(evicted->size(), 1u);
  EXPECT_EQ((*evicted)[0], (EvictedRecord{"a", "x"}));
  EXPECT_EQ(remaining(), (std::vector<std::string>{"a/neg", "a/z"}));
}

// Rows go oldest first. k1 and k2 have no blob file, and that must not stop the walk; k3 fails on
// its directory, so k4 is never reached.
TEST_F(Maintenance, EvictionFailurePartWayKeepsEarlierDeletions) {
  insert({{"t", "k1", 1, 0, 1}, {"t", "k2", 1, 0, 2}, {"t", "k3", 1, 0, 3}, {"t", "k4", 1, 0, 4}});
  // A blob "file" that cannot be removed: a folder that holds something.
  fs::create_directories(blob_path(store(), "t", "k3") / "inside");

  auto evicted = store_evict(store(), 0, UINT64_MAX);
  ASSERT_THAT(evicted, ::testing::Not(IsOk()));
  EXPECT_EQ(evicted.error(), "Is a directory (os error 21)");
  EXPECT_EQ(remaining(), std::vector<std::string>{"t/k4"});  // k3's row went before its file
  EXPECT_TRUE(fs::exists(blob_path(store(), "t", "k3")));
}

TEST_F(Maintenance, EvictionReportsAReadErrorBeforeDeletingAnything) {
  insert({{"t", "k1", 1, 0, 1}});
  // Text in the bytes column makes this row unreadable as a candidate. k1 is older and would go
  // first, so its survival shows that candidates are read in full before any deletion.
  exec_sql(store(), "INSERT INTO records VALUES ('t', 'k2', x'', 'many', 0, 2)");
  auto evicted = store_evict(store(), 0, UINT64_MAX);
  ASSERT_THAT(evicted, ::testing::Not(IsOk()));
  EXPECT_EQ(evicted.error(), "column 2 is not an integer");
  EXPECT_EQ(remaining().size(), 2u);
}

TEST_F(Maintenance, RetainDeletesUnlistedKeysOfOneTableOnly) {
  // One byte over the inline limit puts the content in a separate file, which must vanish along
  // with the row.
  ASSERT_THAT(store_put(store(), "t", "big", pattern_bytes(kMaxInlineBytes + 1), true), IsOk());
  insert({{"t", "a", 1, 1, 1}, {"t", "B", 1, 0, 1}, {"t", "b", 1, 0, 1}, {"u", "a", 1, 0, 1}});

  struct Case {
    std::vector<std::string> keep;
    std::vector<std::string> left;
  };
  // Each case runs on what the previous one left.
  const std::vector<Case> cases = {
      {{"a", "B", "b", "big", "ghost"}, {"t/B", "t/a", "t/b", "t/big", "u/a"}},
      {{"a", "B", "b", "b"}, {"t/B", "t/a", "t/b", "u/a"}},
      {{"A", "b"}, {"t/b", "u/a"}},  // case matters; pinned "a" goes too
      {{}, {"u/a"}},
  };
  for (const auto& c : cases) {
    ASSERT_THAT(store_retain(store(), "t", c.keep), IsOk());
    EXPECT_EQ(remaining(), c.left);
  }
  EXPECT_FALSE(fs::exists(blob_path(store(), "t", "big")));
}

// With nothing to keep, keys are deleted in order: a goes, b loses its row and then fails on its
// directory, and c is untouched.
TEST_F(Maintenance, RetainFailurePartWayKeepsEarlierDeletions) {
  insert({{"t", "a", 1, 0, 1}, {"t", "b", 1, 0, 1}, {"t", "c", 1, 0, 1}});
  fs::create_directories(blob_path(store(), "t", "b") / "inside");
  auto st = store_retain(store(), "t", {});
  ASSERT_THAT(st, ::testing::Not(IsOk()));
  EXPECT_EQ(st.error(), "Is a directory (os error 21)");
  EXPECT_EQ(remaining(), std::vector<std::string>{"t/c"});
}

TEST_F(Maintenance, SetPinnedByPrefix) {
  insert({{"t", "ab", 1, 0, 7}, {"t", "abc", 1, 0, 7}, {"t", "aB", 1, 0, 7}, {"t", "x", 1, 0, 7},
          {"u", "ab", 1, 0, 7}});
  struct Case {
    std::string table;
    std::string prefix;
    bool pinned;
    std::int64_t count;
    std::string pinned_keys;
  };
  // Matching is case-sensitive, so "ab" skips aB, and an empty prefix matches the whole table.
  // Cases build on each other: "abcd" matches nothing and leaves the earlier pins in place.
  const std::vector<Case> cases = {
      {"t", "ab", true, 2, "t/ab,t/abc"},
      {"t", "ab", true, 2, "t/ab,t/abc"},  // already pinned rows still count
      {"t", "abcd", true, 0, "t/ab,t/abc"},
      {"t", "", true, 4, "t/aB,t/ab,t/abc,t/x"},
      {"t", "", false, 4, ""},
      {"empty", "", true, 0, ""},
  };
  for (const auto& c : cases) {
    auto count = store_set_pinned(store(), c.table, c.prefix, c.pinned);
    ASSERT_THAT(count, IsOk());
    EXPECT_EQ(*count, c.count) << c.prefix;
    auto pinned = query_column(
        store(), "SELECT group_concat(tbl || '/' || key, ',') FROM "
                 "(SELECT tbl, key FROM records WHERE pinned = 1 ORDER BY tbl, key)");
    // group_concat over no rows gives SQL NULL, which arrives here as the text "NULL" and stands
    // for no pinned keys.
    EXPECT_EQ(pinned.front() == "NULL" ? "" : pinned.front(), c.pinned_keys) << c.prefix;
  }
  // Pinning must not refresh the touch time, or it would change a record's place in the eviction
  // order.
  EXPECT_EQ(query_column(store(), "SELECT DISTINCT touched FROM records"),
            std::vector<std::string>{"7"});
}

}  // namespace
}  // namespace quarn::offline
