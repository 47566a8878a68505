#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "quarn/offline/store_ops.h"
#include "quarn/offline/stores.h"
#include "quarn/testing/bounded_call.h"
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

constexpr auto kDeadline = std::chrono::seconds(20);

Status put_value(Stores& stores, const fs::path& dir, const std::string& account, const std::string& key,
                 const Bytes& value) {
  return with_store<void>(stores, dir, account,
                          [&](RecordStore& s) { return store_put(s, "t", key, value, false); });
}

Result<std::optional<Bytes>> get_value(Stores& stores, const fs::path& dir, const std::string& account,
                                       const std::string& key) {
  return with_store<std::optional<Bytes>>(stores, dir, account,
                                          [&](RecordStore& s) { return store_get(s, "t", key); });
}

// Starts `bad` on a thread of its own and runs `good` while it is under way, each with a bounded wait.
// The FIFOs are freed only once bad's (longer) wait is over, so a good call stuck behind it is seen
// as such first; nothing stays blocked. Expects both in time.
void both_answer_in_time(const std::function<void()>& bad, const std::function<void()>& good,
                         const std::vector<fs::path>& fifos) {
  std::atomic<bool> bad_in_time{false};
  std::thread runner([&] {
    bad_in_time = quarn::testing::returns_within(bad, kDeadline + std::chrono::seconds(5), fifos);
  });
  // A head start: were the bad call to block holding a lock every account shares, the good one would
  // wait behind it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const bool good_in_time = quarn::testing::returns_within(good, kDeadline, {});
  runner.join();
  EXPECT_TRUE(bad_in_time) << "the call on the planted file did not answer";
  EXPECT_TRUE(good_in_time) << "the other account did not answer meanwhile";
}

// The store's own files and the ones SQLite opens beside the database by name: anything but a regular
// file there answers at once (never waiting for a FIFO's peer, never following a link), and another
// account's commands go on meanwhile and after.
TEST(Stores, ANonFileAtTheDatabaseAnswersAtOnceAndOtherAccountsGoOn) {
  struct Case {
    const char* file;
    Plant how;
  };
  const Case cases[] = {
      {"cache.sqlite", Plant::kFifo},           {"cache.sqlite", Plant::kFifoWithReader},
      {"cache.sqlite", Plant::kLink},           {"cache.sqlite-wal", Plant::kFifo},
      {"cache.sqlite-shm", Plant::kLink},       {"cache.sqlite-journal", Plant::kFifoWithReader},
  };
  const Bytes value = pattern_bytes(16);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ", " + plant_name(c.how));
    TempDir tmp;
    Stores stores;
    const auto bad_dir = tmp.path() / "offline" / "bad";
    const auto good_dir = tmp.path() / "offline" / "good";
    fs::create_directories(bad_dir);
    write_file(tmp.path() / "victim", "precious");
    const auto planted = bad_dir / c.file;
    UniqueFd reader = plant(planted, c.how, tmp.path() / "victim");
    const std::vector<fs::path> fifos = {planted};

    std::optional<Status> bad;
    std::optional<Result<std::optional<Bytes>>> good;
    both_answer_in_time([&] { bad = put_value(stores, bad_dir, "bad", "k", value); },
                        [&] {
                          if (put_value(stores, good_dir, "good", "k", value)) {
                            good = get_value(stores, good_dir, "good", "k");
                          }
                        },
                        fifos);
    ASSERT_TRUE(bad.has_value());
    ASSERT_THAT(*bad, ::testing::Not(IsOk()));
    EXPECT_EQ(bad->error(), "not a regular file");
    ASSERT_TRUE(good.has_value());
    ASSERT_THAT(*good, IsOk());
    EXPECT_EQ(**good, value);

    // Still refused, and still no harm to the other account after.
    std::optional<Status> again;
    ASSERT_TRUE(quarn::testing::returns_within([&] { again = put_value(stores, bad_dir, "bad", "k", value); },
                                               kDeadline, fifos));
    EXPECT_EQ(again->error(), "not a regular file");
    EXPECT_THAT(put_value(stores, good_dir, "good", "k2", value), IsOk());
    EXPECT_EQ(read_file(tmp.path() / "victim"), "precious");
    EXPECT_EQ(fs::symlink_status(planted).type(),
              c.how == Plant::kLink ? fs::file_type::symlink : fs::file_type::fifo);
  }
}

// The same for the blob files: a blob's path answers at once when read; a temporary in the way of a
// large put is replaced, never written through.
TEST(Stores, ANonFileAtABlobAnswersAtOnceAndOtherAccountsGoOn) {
  const Bytes big = pattern_bytes(kMaxInlineBytes + 1);
  for (const Plant how : {Plant::kFifo, Plant::kFifoWithReader, Plant::kLink}) {
    SCOPED_TRACE(plant_name(how));
    TempDir tmp;
    Stores stores;
    const auto bad_dir = tmp.path() / "offline" / "bad";
    const auto good_dir = tmp.path() / "offline" / "good";
    write_file(tmp.path() / "victim", "precious");
    ASSERT_THAT(put_value(stores, bad_dir, "bad", "k", big), IsOk());
    fs::path blob;
    ASSERT_THAT((with_store<void>(stores, bad_dir, "bad", [&](RecordStore& s) -> Status {
                  blob = blob_path(s, "t", "k");
                  return {};
                })),
                IsOk());
    const fs::path temp = blob.string() + ".tmp";
    UniqueFd blob_reader = plant(blob, how, tmp.path() / "victim");
    UniqueFd temp_reader = plant(temp, how, tmp.path() / "victim");
    const std::vector<fs::path> fifos = {blob, temp};

    std::optional<Result<std::optional<Bytes>>> read;
    std::optional<Status> good;
    both_answer_in_time([&] { read = get_value(stores, bad_dir, "bad", "k"); },
                        [&] { good = put_value(stores, good_dir, "good", "k", big); }, fifos);
    ASSERT_TRUE(read.has_value());
    ASSERT_THAT(*read, ::testing::Not(IsOk()));
    EXPECT_EQ(read->error(), "not a regular file");
    ASSERT_TRUE(good.has_value());
    EXPECT_THAT(*good, IsOk());

    // A large put goes through the temporary in the way and replaces what stands at the blob's path.
    std::optional<Status> put;
    ASSERT_TRUE(quarn::testing::returns_within([&] { put = put_value(stores, bad_dir, "bad", "k", big); },
                                               kDeadline, fifos));
    EXPECT_THAT(*put, IsOk());
    EXPECT_EQ(fs::symlink_status(blob).type(), fs::file_type::regular);
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
    EXPECT_EQ(read_file(tmp.path() / "victim"), "precious");
    auto back = get_value(stores, bad_dir, "bad", "k");
    ASSERT_THAT(back, IsOk());
    EXPECT_EQ(**back, big);
    auto other = get_value(stores, good_dir, "good", "k");
    ASSERT_THAT(other, IsOk());
    EXPECT_EQ(**other, big);
  }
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
  // The blob's writes went through the table's FileOps: the blob and its folder were synced.
  EXPECT_EQ(ops.calls(Step::kFsync), 2);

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

// The folders a store keeps open go with it: after a removal, blobs are written into, read from and
// removed in the account's new folder, never in the removed one.
TEST(Stores, AfterDeleteAllBlobsGoToTheNewFolder) {
  TempDir tmp;
  Stores stores;
  const auto dir = tmp.path() / "offline" / "acct";
  const Bytes big = pattern_bytes(kMaxInlineBytes + 1);
  const Bytes big2 = pattern_bytes(kMaxInlineBytes + 3, 2);
  fs::path blob;
  ASSERT_THAT(put_value(stores, dir, "acct", "k", big), IsOk());
  ASSERT_THAT((with_store<void>(stores, dir, "acct", [&](RecordStore& s) -> Status {
                blob = blob_path(s, "t", "k");
                return {};
              })),
              IsOk());
  auto delete_all = [&] {
    return stores.locked<int>([&](LockedStores& table) -> Result<int> {
      QUARN_TRY_STATUS(store_delete_all(table, "acct", dir));
      return 0;
    });
  };
  ASSERT_THAT(delete_all(), IsOk());
  ASSERT_FALSE(fs::exists(dir));

  ASSERT_THAT(put_value(stores, dir, "acct", "k", big2), IsOk());
  EXPECT_EQ(fs::file_size(blob), big2.size());
  EXPECT_EQ(get_value(stores, dir, "acct", "k").value_or(std::nullopt), big2);
  ASSERT_THAT(put_value(stores, dir, "acct", "k", pattern_bytes(2)), IsOk());
  EXPECT_FALSE(fs::exists(blob));

  // Removed with its blobs folder in use, then made again by a small put only: a large put after it
  // makes the blobs folder anew.
  ASSERT_THAT(put_value(stores, dir, "acct", "k", big), IsOk());
  ASSERT_THAT(delete_all(), IsOk());
  ASSERT_THAT(put_value(stores, dir, "acct", "small", pattern_bytes(2)), IsOk());
  ASSERT_FALSE(fs::exists(blob.parent_path()));
  ASSERT_THAT(put_value(stores, dir, "acct", "k", big2), IsOk());
  EXPECT_EQ(fs::file_size(blob), big2.size());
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
