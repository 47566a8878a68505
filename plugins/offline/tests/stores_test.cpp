#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "quarn/offline/store_ops.h"
#include "quarn/offline/stores.h"
#include "quarn/testing/matchers.h"
#include "test_support.h"

namespace quarn::offline {
namespace {

using quarn::testing::IsOk;

using namespace testing;

Result<int> count_records(Stores& stores, const fs::path& dir, const std::string& account) {
  return with_store<int>(stores, dir, account, [](RecordStore& s) -> Result<int> {
    const auto rows = query_column(s, "SELECT count(*) FROM records");
    return rows.size() == 1 ? std::stoi(rows[0]) : -1;
  });
}

TEST(AccountDir, RefusesAnythingButTheIdentifierRule) {
  const fs::path app = "/data/app";
  for (const std::string& bad : {std::string(), std::string(65, 'a'), std::string("a.b"),
                                std::string("a/b"), std::string(".."), std::string("ä")}) {
    auto dir = account_dir_in(app, bad);
    ASSERT_THAT(dir, ::testing::Not(IsOk())) << bad;
    EXPECT_EQ(dir.error(), "invalid account");
  }
  auto ok = account_dir_in(app, std::string(64, 'Z'));
  ASSERT_THAT(ok, IsOk());
  EXPECT_EQ(*ok, app / "offline" / std::string(64, 'Z'));
}

TEST(Stores, OpensOnceAndAgainAfterDeleteAll) {
  TempDir tmp;
  ScriptedFileOps ops;
  Stores stores(now_ms, ops);
  const auto dir = tmp.path() / "offline" / "acct";

  auto put = with_store<int>(stores, dir, "acct", [](RecordStore& s) -> Result<int> {
    QUARN_TRY_STATUS(store_put(s, "t", "k", pattern_bytes(kMaxInlineBytes + 1), false));
    return 0;
  });
  ASSERT_THAT(put, IsOk());
  ASSERT_EQ(count_records(stores, dir, "acct").value_or(-2), 1);
  EXPECT_EQ(count_ending_with(ops.opened_paths(), "cache.sqlite"), 1);
  // The blob went through the table's FileOps.
  EXPECT_EQ(count_ending_with(ops.opened_paths(), ".tmp"), 1);

  auto removed = stores.locked<int>([&](LockedStores& table) -> Result<int> {
    EXPECT_TRUE(table.has_store("acct"));
    QUARN_TRY_STATUS(store_delete_all(table, "acct", dir));
    EXPECT_FALSE(table.has_store("acct"));
    return 0;
  });
  ASSERT_THAT(removed, IsOk());
  EXPECT_FALSE(fs::exists(dir));

  // The next command opens a fresh, empty store.
  ASSERT_EQ(count_records(stores, dir, "acct").value_or(-2), 0);
  EXPECT_EQ(count_ending_with(ops.opened_paths(), "cache.sqlite"), 2);
  EXPECT_TRUE(fs::exists(dir / "cache.sqlite"));
}

TEST(Stores, DeleteAllOfAMissingFolderOrALinkedOne) {
  TempDir tmp;
  Stores stores;
  const auto dir = tmp.path() / "offline" / "acct";
  auto st = stores.locked<int>([&](LockedStores& table) -> Result<int> {
    QUARN_TRY_STATUS(store_delete_all(table, "acct", dir));
    return 0;
  });
  EXPECT_THAT(st, IsOk());

  // A link in place of the folder goes itself; what it points at stays.
  fs::create_directories(tmp.path() / "real");
  write_file(tmp.path() / "real" / "keep", "x");
  fs::create_directories(dir.parent_path());
  fs::create_directory_symlink(tmp.path() / "real", dir);
  auto linked = stores.locked<int>([&](LockedStores& table) -> Result<int> {
    QUARN_TRY_STATUS(store_delete_all(table, "acct", dir));
    return 0;
  });
  ASSERT_THAT(linked, IsOk());
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir)));
  EXPECT_EQ(read_file(tmp.path() / "real" / "keep"), "x");
}

TEST(Stores, FailedOpenLeavesNoEntryAndIsRetried) {
  TempDir tmp;
  Stores stores;
  write_file(tmp.path() / "offline", "in the way");
  const auto dir = tmp.path() / "offline" / "acct";
  auto first = count_records(stores, dir, "acct");
  ASSERT_THAT(first, ::testing::Not(IsOk()));
  EXPECT_EQ(first.error(), "File exists (os error 17)");
  auto has = stores.locked<bool>([](LockedStores& t) -> Result<bool> { return t.has_store("acct"); });
  EXPECT_FALSE(*has);

  fs::remove(tmp.path() / "offline");
  EXPECT_EQ(count_records(stores, dir, "acct").value_or(-2), 0);
}

TEST(Stores, AFailureInsideBreaksTheLockForGood) {
  TempDir tmp;
  Stores stores;
  const auto dir = tmp.path() / "acct";
  ASSERT_THAT(count_records(stores, dir, "acct"), IsOk());

  auto boom = with_store<int>(stores, dir, "acct",
                              [](RecordStore&) -> Result<int> { throw std::runtime_error("boom"); });
  ASSERT_THAT(boom, ::testing::Not(IsOk()));
  EXPECT_EQ(boom.error(), "task failed: boom");
  EXPECT_TRUE(stores.poisoned());

  bool ran = false;
  for (const char* account : {"acct", "other"}) {
    auto after = with_store<int>(stores, tmp.path() / account, account,
                                 [&](RecordStore&) -> Result<int> { ran = true; return 0; });
    ASSERT_THAT(after, ::testing::Not(IsOk()));
    EXPECT_EQ(after.error(), kPoisonedLock);
  }
  EXPECT_FALSE(ran);
  EXPECT_FALSE(fs::exists(tmp.path() / "other"));
}

TEST(Stores, CommandsOfDifferentAccountsNeverOverlap) {
  TempDir tmp;
  Stores stores;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  auto work = [&](const std::string& account) {
    for (int i = 0; i < 20; ++i) {
      auto r = with_store<int>(stores, tmp.path() / account, account, [&](RecordStore&) -> Result<int> {
        const int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        --inside;
        return 0;
      });
      EXPECT_THAT(r, IsOk());
    }
  };
  std::thread a(work, "a");
  std::thread b(work, "b");
  a.join();
  b.join();
  EXPECT_EQ(most.load(), 1);
}

}  // namespace
}  // namespace quarn::offline
