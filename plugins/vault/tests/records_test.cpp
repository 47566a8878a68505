/*
 * Tests the record log of a vault: choosing records by device and sequence, reading sequence maps
 * and cuts, appending to records.jsonl, following the log with a cache, and writing identity.json.
 * The plain tests work on JSON values and small files, while the AppendTest cases share an account
 * folder that already holds an identity, since an append is refused without one. Records go in
 * either as JSON or as ready text, and both routes must end in the same lines and errors. The
 * `_locked` calls are made with an AccountLogLock held.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "quarn/base/unique_fd.h"

#include "quarn/vault/files.h"
#include "quarn/vault/log_lock.h"
#include "quarn/vault/log_cache.h"
#include "quarn/vault/records.h"
#include "quarn/testing/files.h"
#include "quarn/testing/temp_dir.h"
#include "quarn/testing/matchers.h"
#include "support/vault_fixture.h"

namespace quarn::vault {
namespace {

using quarn::testing::IsOk;

using quarn::testing::read_file;
using quarn::testing::write_file;
using quarn::testing::TempDir;

Json rec(const std::string& d, std::uint64_t s) { return Json{{"d", d}, {"s", s}, {"t", "ops"}}; }

// Renders records as "A.6 A.7" so that one string comparison checks both the choice and the order.
// A record without an id prints as "?", so one that slips through a filter shows up in the result.
std::string ids(const std::vector<Json>& records) {
  std::string out;
  for (const auto& r : records) {
    auto id = record_id(r);
    out += (out.empty() ? "" : " ") + (id ? id->d + "." + std::to_string(id->s) : std::string("?"));
  }
  return out;
}

TEST(RecordsToSend, SeenAndCutsChooseTheRecords) {
  std::vector<Json> log;
  for (std::uint64_t s = 1; s <= 9; ++s) log.push_back(rec("A", s));
  log.push_back(rec("B", 1));
  // A negative sequence and a numeric device give no id. No wanted string below holds a "?", so
  // records_to_send has to leave both out.
  log.push_back(Json{{"d", "B"}, {"s", -1}});
  log.push_back(Json{{"d", 3}, {"s", 2}});
  struct Case {
    const char* name;
    SequenceMap seen;
    Cuts cuts;
    std::string want;
  };
  // The records after the seen number go out, up to and including the cut: with A seen at 5 and
  // cut at 7, A.6 and A.7 pass and A.8 stops. B has neither entry in that case, so B.1 goes too. A
  // seen number past the log's end, like B at 4, leaves nothing to send.
  const Case cases[] = {
      {"seen A at 5", {{"A", 5}, {"B", 1}}, {}, "A.6 A.7 A.8 A.9"},
      {"seen without A", {{"B", 1}}, {}, "A.1 A.2 A.3 A.4 A.5 A.6 A.7 A.8 A.9"},
      {"cut A at 7", {{"A", 5}}, {{"A", 7}}, "A.6 A.7 B.1"},
      {"all seen", {{"A", 9}, {"B", 4}}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids(records_to_send(log, c.seen, c.cuts)), c.want);
    EXPECT_EQ(ids(records_to_send(std::vector<Json>(log), c.seen, c.cuts)), c.want);
  }
}

TEST(Records, IdsAndLatest) {
  EXPECT_FALSE(record_id(Json{{"d", "A"}, {"s", 1.5}}));
  EXPECT_FALSE(record_id(Json{{"d", "A"}, {"s", -2}}));
  EXPECT_FALSE(record_id(Json{{"s", 2}}));
  EXPECT_FALSE(record_id(Json::array()));
  // The largest unsigned 64-bit number must come back exactly; a detour through a signed integer
  // or a double would change it.
  auto id = record_id(Json{{"d", "A"}, {"s", 18446744073709551615ull}});
  ASSERT_TRUE(id);
  EXPECT_EQ(id->s, 18446744073709551615ull);
  // The highest sequence wins, not the last one in the list: A.3 stands although A.1 comes after
  // it. The record of C has no sequence and adds no entry.
  auto latest = latest_by_device({rec("A", 3), rec("A", 1), rec("B", 2), Json{{"d", "C"}}});
  EXPECT_EQ(to_compact_json(latest_json(latest)), R"({"A":3,"B":2})");
}

TEST(Records, SequenceMapsAndCuts) {
  EXPECT_EQ(sequence_map_from_json(Json{{"A", 2}}).value(), (SequenceMap{{"A", 2}}));
  for (const Json& bad : {Json{{"A", -1}}, Json{{"A", "2"}}, Json::array(), Json{{"A", 1.5}}}) {
    SCOPED_TRACE(bad.dump());
    auto map = sequence_map_from_json(bad);
    ASSERT_THAT(map, ::testing::Not(IsOk()));
    // Searching backwards from position 0 can match at the start only, so this checks the prefix
    // and leaves the rest of the message free.
    EXPECT_EQ(map.error().rfind("invalid type: ", 0), 0u) << map.error();
  }
  TempDir tmp;
  // A missing cuts.json means no cuts, and so does well-formed JSON with an unusable number such
  // as -7. Text that does not parse, like the broken-off object further down, is an error instead.
  EXPECT_TRUE(read_cuts(tmp.path())->empty());
  write_file(tmp.path() / "cuts.json", R"({"A":7,"B":0})");
  EXPECT_EQ(read_cuts(tmp.path()).value(), (Cuts{{"A", 7}, {"B", 0}}));
  write_file(tmp.path() / "cuts.json", R"({"A":-7})");
  EXPECT_TRUE(read_cuts(tmp.path())->empty());
  write_file(tmp.path() / "cuts.json", R"({"A":)");
  EXPECT_THAT(read_cuts(tmp.path()), ::testing::Not(IsOk()));
  // The cut itself is still within bounds, so A.8 is beyond a cut at 7 and A.7 is not. B has no
  // cut and therefore no limit.
  EXPECT_TRUE(beyond_cut({{"A", 7}}, rec("A", 8)));
  EXPECT_FALSE(beyond_cut({{"A", 7}}, rec("A", 7)));
  EXPECT_FALSE(beyond_cut({{"A", 7}}, rec("B", 8)));
}

TEST(Records, JsonDiffers) {
  EXPECT_FALSE(json_differs(std::nullopt, std::nullopt));
  EXPECT_TRUE(json_differs(Json("v"), std::nullopt));
  EXPECT_TRUE(json_differs(std::nullopt, Json("v")));
  EXPECT_FALSE(json_differs(Json("v"), Json("v")));
  EXPECT_TRUE(json_differs(Json("1"), Json(1)));
}

// The records as a caller that wrote their compact text once hands them over; none when one has no id.
std::optional<std::vector<RecordText>> texts_of(const std::vector<Json>& records) {
  std::vector<RecordText> out;
  for (const auto& record : records) {
    auto id = record_id(record);
    // One record without an id voids the whole batch, because a RecordText needs one.
    // FailuresWriteNothing then skips the text route for that case.
    if (!id) return std::nullopt;
    out.push_back({*id, to_compact_json(record)});
  }
  return out;
}

Status append_texts(const std::filesystem::path& dir, const std::vector<RecordText>& records) {
  AccountLogLock lock(dir);
  return append_record_texts_locked(dir, records);
}

class AppendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_);
    write_file(dir_ / "identity.json", R"({"id":"v","genesis":"A.1"})");
  }
  // dir_ is built from tmp_, and members are initialised in the order of their declaration, so
  // tmp_ has to stay first.
  TempDir tmp_;
  std::filesystem::path dir_ = tmp_.path() / "acct";
};

TEST_F(AppendTest, WritesSortedLinesInSequence) {
  ASSERT_THAT(append_records(dir_, {}), IsOk());
  EXPECT_TRUE(std::filesystem::exists(dir_ / "records.jsonl"));
  EXPECT_EQ(quarn::testing::mode_of(dir_ / "records.jsonl"), 0600u);
  // The keys go in as s, d, b and must stand in the log as b, d, s, whatever order the caller
  // used.
  OrderedJson unordered = {{"s", 1}, {"d", "A"}, {"b", "x"}};
  ASSERT_TRUE(append_records(dir_, {Json::parse(unordered.dump()), rec("A", 2), rec("B", 1)}).ok());
  EXPECT_EQ(read_file(dir_ / "records.jsonl"),
            "{\"b\":\"x\",\"d\":\"A\",\"s\":1}\n{\"d\":\"A\",\"s\":2,\"t\":\"ops\"}\n{\"d\":\"B\",\"s\":1,\"t\":\"ops\"}\n");
  // Texts written by the caller land as the same lines.
  ASSERT_TRUE(append_texts(dir_, *texts_of({rec("A", 3), rec("C", 1)})).ok());
  EXPECT_EQ(read_file(dir_ / "records.jsonl"),
            "{\"b\":\"x\",\"d\":\"A\",\"s\":1}\n{\"d\":\"A\",\"s\":2,\"t\":\"ops\"}\n{\"d\":\"B\",\"s\":1,\"t\":\"ops\"}\n"
            "{\"d\":\"A\",\"s\":3,\"t\":\"ops\"}\n{\"d\":\"C\",\"s\":1,\"t\":\"ops\"}\n");
}

TEST_F(AppendTest, FailuresWriteNothing) {
  ASSERT_THAT(append_records(dir_, {rec("A", 1)}), IsOk());
  const std::string before = read_file(dir_ / "records.jsonl");
  Json big = rec("A", 2);
  // The padding alone is as long as the limit, so the keys and quotes around it push the record
  // over.
  big["b"] = std::string(kMaxRecordBytes, 'x');
  struct Case {
    const char* name;
    std::vector<Json> records;
    std::string error;
  };
  // A record must be exactly one past the last of its device, and a device new to the log stands
  // at 0, hence "B.2 doesn't follow B.0". Earlier records of the batch count too: A.2 moves A on,
  // so A.4 is compared with A.2. That A.2 was good by itself, yet it must not reach the file.
  const Case cases[] = {
      {"repeat", {rec("A", 1)}, "record A.1 doesn't follow A.1"},
      {"gap", {rec("A", 3)}, "record A.3 doesn't follow A.1"},
      {"new device not from 1", {rec("B", 2)}, "record B.2 doesn't follow B.0"},
      {"later record bad", {rec("A", 2), rec("A", 4)}, "record A.4 doesn't follow A.2"},
      {"no id", {rec("A", 2), Json{{"d", "A"}}}, "invalid record"},
      {"too big", {big}, "record A.2 is too big"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(append_records(dir_, c.records).error(), c.error);
    EXPECT_EQ(read_file(dir_ / "records.jsonl"), before);
    if (auto texts = texts_of(c.records)) {
      EXPECT_EQ(append_texts(dir_, *texts).error(), c.error);
      EXPECT_EQ(read_file(dir_ / "records.jsonl"), before);
    }
  }
  std::filesystem::remove(dir_ / "identity.json");
  EXPECT_EQ(append_records(dir_, {rec("A", 2)}).error(), "no vault on this device");
  EXPECT_EQ(append_texts(dir_, *texts_of({rec("A", 2)})).error(), "no vault on this device");
}

TEST_F(AppendTest, RepairsAMissingLastNewline) {
  // The append has to add the lost newline first, or A.1 and A.2 would run together on one line.
  write_file(dir_ / "records.jsonl", "{\"d\":\"A\",\"s\":1}");
  ASSERT_THAT(append_records(dir_, {rec("A", 2)}), IsOk());
  EXPECT_EQ(read_file(dir_ / "records.jsonl"), "{\"d\":\"A\",\"s\":1}\n{\"d\":\"A\",\"s\":2,\"t\":\"ops\"}\n");
  EXPECT_EQ(read_records(dir_)->size(), 2u);
}

TEST_F(AppendTest, IoFailuresGiveTheSystemText) {
  // Hands the calls on to the system except fsync, which fails with EIO. Even when the bytes were
  // written, the append must report the failed sync.
  struct FailingSync : FileOps {
    int open(const char* p, int f, mode_t m) override { return system_file_ops().open(p, f, m); }
    ssize_t write(int fd, const void* d, size_t n) override { return system_file_ops().write(fd, d, n); }
    int fsync(int) override {
      errno = EIO;
      return -1;
    }
    int close(int fd) override { return system_file_ops().close(fd); }
    int rename(const char* a, const char* b) override { return system_file_ops().rename(a, b); }
    int unlink(const char* p) override { return system_file_ops().unlink(p); }
  } ops;
  EXPECT_EQ(append_records(dir_, {rec("A", 1)}, ops).error(), os_error_text(EIO));
  // remove_all copes whether or not the failed append left a file behind. A directory then takes
  // the log's place.
  std::filesystem::remove_all(dir_ / "records.jsonl");
  std::filesystem::create_directory(dir_ / "records.jsonl");
  auto st = append_records(dir_, {rec("A", 1)});
  ASSERT_THAT(st, ::testing::Not(IsOk()));
  EXPECT_EQ(st.error(), "not a regular file");
}

TEST_F(AppendTest, ConcurrentAppendsNeverRepeatOrInterleave) {
  // Each thread appends the next record of its own device; all race on one log.
  constexpr int kThreads = 6, kEach = 40;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // An append succeeds only if it sees this thread's previous record, so a stale view of the
      // log counts as a failure. The 3000 bytes of padding make long lines, which would show
      // interleaved writes.
      for (int s = 1; s <= kEach; ++s) {
        // A second folder spelling of the same account shares the lock.
        auto dir = t % 2 ? dir_ : dir_ / "." / "";
        if (!append_records(dir, {Json{{"d", "D" + std::to_string(t)}, {"s", s}, {"b", std::string(3000, 'p')}}})) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto records = read_records(dir_);
  ASSERT_THAT(records, IsOk());
  EXPECT_EQ(records->size(), static_cast<std::size_t>(kThreads * kEach));
  auto latest = latest_by_device(*records);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(latest["D" + std::to_string(t)], static_cast<std::uint64_t>(kEach));
}

// The cache is trusted only for the log state it was filled from, and follows only an append that began
// on exactly that state.
TEST_F(AppendTest, LogCacheFollowsOnlyAnAppendOnTheStateItDescribes) {
  ASSERT_THAT(append_records(dir_, {rec("A", 1)}), IsOk());
  const auto first = log_stamp(dir_);
  ASSERT_TRUE(first);
  StoredLogCache cache;
  EXPECT_FALSE(cache.describes(first));
  cache.refill(first, LatestMap{{"A", 1}}, {});
  EXPECT_TRUE(cache.describes(first));
  EXPECT_FALSE(cache.describes(std::nullopt));

  std::optional<AppendStamps> stamps;
  {
    AccountLogLock lock(dir_);
    // The cache's own map supplies the sequence that A.2 must follow, and `stamps` receives the
    // log's state before and after the append.
    ASSERT_THAT(append_records_locked(dir_, {rec("A", 2)}, system_file_ops(), &cache.latest(), &stamps), IsOk());
  }
  ASSERT_TRUE(stamps);
  EXPECT_EQ(stamps->before, *first);
  cache.follow_append(stamps, LatestMap{{"A", 2}}, {{"A", Bytes{1, 2}}});
  const auto second = log_stamp(dir_);
  EXPECT_TRUE(cache.describes(second));
  EXPECT_FALSE(cache.describes(first));
  EXPECT_EQ(cache.latest().at("A"), 2u);
  EXPECT_EQ(cache.keys().at("A"), (Bytes{1, 2}));

  // Another writer's append changes the stamp.
  ASSERT_THAT(append_records(dir_, {rec("B", 1)}), IsOk());
  const auto third = log_stamp(dir_);
  EXPECT_FALSE(cache.describes(third));

  LogStamp elsewhere = *third;
  elsewhere.size += 1;
  struct Case {
    const char* name;
    std::optional<AppendStamps> stamps;
  };
  const Case cases[] = {
      {"began on another state", AppendStamps{elsewhere, *third}},
      {"file changed during the append", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Refilled for each case so that it starts out describing the log. A refused follow must keep
    // A at 2 rather than 9 and also drop the claim on `third`.
    cache.refill(third, LatestMap{{"A", 2}, {"B", 1}}, {});
    cache.follow_append(c.stamps, LatestMap{{"A", 9}}, {});
    EXPECT_FALSE(cache.describes(third));
    EXPECT_EQ(cache.latest().at("A"), 2u);
  }

  // A log without a stamp is never trusted; what was read stays readable.
  cache.refill(std::nullopt, LatestMap{{"C", 7}}, {});
  EXPECT_FALSE(cache.describes(std::nullopt));
  EXPECT_EQ(cache.latest().at("C"), 7u);
  cache.refill(third, {}, {});
  cache.forget();
  EXPECT_FALSE(cache.describes(third));
}

// With the latest records already known (a sync's cache), the log is first looked at for its last
// byte: a FIFO at its place is refused without waiting for a writer, and nothing goes into it.
TEST_F(AppendTest, AFifoAtTheLogsPlaceNeverHoldsAnAppend) {
  const auto log = dir_ / "records.jsonl";
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  // Should the look block after all, a late writer lets it through so the checks below fail instead
  // of the test hanging.
  std::atomic<bool> answered{false};
  std::atomic<bool> rescued{false};
  std::thread rescue([&] {
    for (int i = 0; i < 50 && !answered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (answered) return;
    rescued = true;
    // Opening a FIFO for writing without blocking fails at once when nobody reads, so this cannot
    // hang either. The descriptor closes as the lambda ends.
    UniqueFd late(::open(log.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  });
  const LatestMap latest;
  Status st;
  {
    AccountLogLock lock(dir_);
    st = append_records_locked(dir_, {rec("A", 1)}, system_file_ops(), &latest);
  }
  // Set before the join, so the helper stops at its next look instead of waiting out its 50 rounds
  // of 100 ms. The join comes before the assertions because ASSERT returns early, and destroying a
  // std::thread that is still joinable ends the program.
  answered = true;
  rescue.join();
  EXPECT_FALSE(rescued);
  ASSERT_THAT(st, ::testing::Not(IsOk()));
  EXPECT_EQ(st.error(), "not a regular file");
}

TEST(SetIdentity, ChecksAndReplaces) {
  TempDir tmp;
  auto dir = tmp.path() / "acct";
  std::filesystem::create_directories(dir);
  for (const Json& bad : {Json{{"id", "v"}}, Json{{"id", 1}, {"genesis", "A.1"}}, Json::array()}) {
    EXPECT_EQ(set_identity_core(dir, bad).error(), "invalid identity");
  }
  ASSERT_THAT(set_identity_core(dir, Json{{"id", "v"}, {"genesis", "A.1"}}), IsOk());
  // With the same id the newer identity replaces the older one, so a name can be added later.
  // Another id is refused and the file keeps "v".
  ASSERT_THAT(set_identity_core(dir, Json{{"id", "v"}, {"genesis", "A.1"}, {"name", "Home"}}), IsOk());
  EXPECT_EQ(Json::parse(read_file(dir / "identity.json"))["name"], "Home");
  EXPECT_EQ(set_identity_core(dir, Json{{"id", "w"}, {"genesis", "A.1"}}).error(),
            "this device already holds another vault for the account");
  EXPECT_EQ(Json::parse(read_file(dir / "identity.json"))["id"], "v");
}

}  // namespace
}  // namespace quarn::vault
