#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include "quarn/vault/accept.h"
#include "quarn/vault/records.h"
#include "quarn/testing/files.h"
#include "quarn/testing/matchers.h"
#include "quarn/testing/scripted_file_ops.h"
#include "quarn/testing/temp_dir.h"
#include "support/vault_fixture.h"

namespace quarn::vault {
namespace {

using quarn::testing::IsOk;

using testing::Device;
using testing::key_record;
using testing::make_device;
using testing::ops_record;
using quarn::testing::TempDir;

constexpr const char* kVault = "vault-1";

std::string ids(const std::vector<Json>& records) {
  std::string out;
  for (const auto& r : records) {
    auto id = record_id(r);
    out += (out.empty() ? "" : " ") + id->d + "." + std::to_string(id->s);
  }
  return out;
}

// The receiving device "me", writers "ga" (genesis), "wa" and "wb", and "lz", introduced late.
class AcceptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    me_ = make_device(tmp_.path(), "me");
    ga_ = make_device(tmp_.path(), "ga");
    wa_ = make_device(tmp_.path(), "wa");
    wb_ = make_device(tmp_.path(), "wb");
    lz_ = make_device(tmp_.path(), "a-late");
    me_.write_identity(kVault, "ga.1");
    genesis_ = key_record(ga_, kVault, 1, {{"ga", &ga_.sign}, {"wa", &wa_.sign}, {"me", &me_.sign}});
    session_.account_dir = me_.dir;
  }

  // Accepts the batch on "me" holding `stored`; answers the log afterwards.
  std::string accept(const std::vector<Json>& stored, const std::vector<Json>& batch) {
    me_.write_records(stored);
    session_.received = 0;
    auto st = accept_records(session_, Json(batch));
    EXPECT_THAT(st, IsOk());
    return ids(me_.records());
  }

  Json op(const Device& d, std::uint64_t s) { return ops_record(d, kVault, s, d.id + " body " + std::to_string(s)); }

  TempDir tmp_;
  testing::KeychainOff keychain_off_;
  Device me_, ga_, wa_, wb_, lz_;
  Json genesis_;
  Session session_;
};

TEST_F(AcceptTest, OrderingAndPasses) {
  Json intro = key_record(wa_, kVault, 2, {{"a-late", &lz_.sign}});
  struct Case {
    const char* name;
    std::vector<Json> stored;
    std::vector<Json> batch;
    std::string log;
    std::uint64_t received;
  };
  const Case cases[] = {
      {"out of order in one batch", {genesis_}, {op(wa_, 3), op(wa_, 1), op(wa_, 2)}, "ga.1 wa.1 wa.2 wa.3", 3},
      {"a gap accepts nothing", {genesis_}, {op(wa_, 2), op(wa_, 3)}, "ga.1", 0},
      {"held already", {genesis_, op(wa_, 1)}, {op(wa_, 1), op(wa_, 2)}, "ga.1 wa.1 wa.2", 1},
      {"genesis on an empty joiner", {}, {op(wa_, 1), genesis_, op(ga_, 2)}, "ga.1 ga.2 wa.1", 3},
      {"writer no key record lists", {genesis_}, {op(wb_, 1)}, "ga.1", 0},
      // "a-late" sorts before "wa", whose key record wa.2 introduces it in the same batch.
      {"device introduced later in the batch", {genesis_, op(wa_, 1)}, {op(lz_, 2), op(lz_, 1), intro},
       "ga.1 wa.1 wa.2 a-late.1 a-late.2", 3},
      {"own records never come back", {genesis_}, {op(me_, 1)}, "ga.1", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(accept(c.stored, c.batch), c.log);
    EXPECT_EQ(session_.received, c.received);
  }
}

TEST_F(AcceptTest, RecordsThatDoNotVerifyAreDropped) {
  auto with = [&](Json r, const char* member, Json value) {
    r[member] = std::move(value);
    return r;
  };
  Json good = op(wa_, 1);
  Bytes sig = base64url_decode(good["sig"].get<std::string>()).value();
  std::string sig63 = base64url_encode(std::span<const std::uint8_t>(sig.data(), 63));
  Json other_vault = testing::resign(op(wa_, 1), wa_.sign, "vault-2");
  Json signed_by_other = testing::resign(op(wa_, 1), wb_.sign, kVault);
  Json big = testing::resign(with(op(wa_, 1), "b", std::string(kMaxRecordBytes, 'x')), wa_.sign, kVault);
  struct Case {
    const char* name;
    Json record;
  };
  const Case cases[] = {
      {"body changed", with(good, "b", "other body")},
      {"k changed", with(good, "k", "k2")},
      {"k missing", [&] { Json r = good; r.erase("k"); return r; }()},
      {"kind changed", with(good, "t", "key")},
      {"unknown kind", with(good, "t", "note")},
      {"body not a text", with(good, "b", 5)},
      {"63-byte signature", with(good, "sig", sig63)},
      {"padded signature", with(good, "sig", good["sig"].get<std::string>() + "==")},
      {"signed for another vault", other_vault},
      {"signed by another device", signed_by_other},
      {"over 262,144 bytes", big},
      {"s not an integer", with(good, "s", "1")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(accept({genesis_}, {c.record}), "ga.1");
    EXPECT_EQ(session_.received, 0u);
  }
  EXPECT_EQ(accept({genesis_}, {good}), "ga.1 wa.1");
}

TEST_F(AcceptTest, FirstListedKeyStays) {
  // wa.1 lists wb with wa's own key; ga.2 then lists wb with its real key. The earlier listing wins.
  Json first = key_record(wa_, kVault, 1, {{"wb", &wa_.sign}});
  Json second = key_record(ga_, kVault, 2, {{"wb", &wb_.sign}});
  EXPECT_EQ(accept({genesis_, first, second}, {op(wb_, 1)}), "ga.1 wa.1 ga.2");
  Json forged = testing::resign(op(wb_, 1), wa_.sign, kVault);
  EXPECT_EQ(accept({genesis_, first, second}, {forged}), "ga.1 wa.1 ga.2 wb.1");
  // Acceptance order counts the same way: ga.2 comes before wa.1 in the batch's order.
  EXPECT_EQ(accept({genesis_}, {first, second, op(wb_, 1)}), "ga.1 ga.2 wa.1 wb.1");
}

TEST_F(AcceptTest, CutsHideRecords) {
  quarn::testing::write_file(me_.dir / "cuts.json", R"({"wa":1})");
  EXPECT_EQ(accept({genesis_}, {op(wa_, 1), op(wa_, 2)}), "ga.1 wa.1");
}

TEST_F(AcceptTest, IdentityFailures) {
  me_.write_records({genesis_});
  std::filesystem::remove(me_.dir / "identity.json");
  EXPECT_EQ(accept_records(session_, Json::array({op(wa_, 1)})).error(), "no vault here");
  quarn::testing::write_file(me_.dir / "identity.json", R"({"id":"vault-1"})");
  EXPECT_EQ(accept_records(session_, Json::array({op(wa_, 1)})).error(), "invalid identity");
  me_.write_identity(kVault, "ga.1");
  // Anything but an array is an empty batch.
  EXPECT_THAT(accept_records(session_, Json("records")), IsOk());
}

TEST_F(AcceptTest, TwoSessionsTakingTheSameBatch) {
  // A page-carried and a Bluetooth sync deliver the same records at once: each lands once.
  std::vector<Json> batch;
  for (std::uint64_t s = 1; s <= 60; ++s) batch.push_back(op(wa_, s));
  for (int round = 0; round < 5; ++round) {
    me_.write_records({genesis_});
    Session one, two;
    one.account_dir = two.account_dir = me_.dir;
    Status r1, r2;
    std::thread t1([&] { r1 = accept_records(one, Json(batch)); });
    std::thread t2([&] { r2 = accept_records(two, Json(batch)); });
    t1.join();
    t2.join();
    ASSERT_THAT(r1, IsOk());
    ASSERT_THAT(r2, IsOk());
    EXPECT_EQ(one.received + two.received, 60u);
    EXPECT_EQ(me_.records().size(), 61u);
    EXPECT_EQ(me_.record_lines().size(), 61u);
  }
}

// One session takes several records messages: what it appended itself counts for the next one, and
// records another writer appended to the log in between are seen, not appended a second time.
TEST_F(AcceptTest, LaterBatchesSeeTheLogAsItStands) {
  me_.write_records({genesis_});
  ASSERT_TRUE(accept_records(session_, Json::array({op(wa_, 1)})).ok());
  ASSERT_TRUE(accept_records(session_, Json::array({op(wa_, 2)})).ok());
  EXPECT_EQ(ids(me_.records()), "ga.1 wa.1 wa.2");

  {
    std::ofstream log(me_.dir / "records.jsonl", std::ios::app | std::ios::binary);
    log << to_compact_json(op(wa_, 3)) << "\n";
  }
  ASSERT_TRUE(accept_records(session_, Json::array({op(wa_, 3), op(wa_, 4)})).ok());
  EXPECT_EQ(ids(me_.records()), "ga.1 wa.1 wa.2 wa.3 wa.4");
  EXPECT_EQ(me_.record_lines().size(), 5u);

  // A log replaced by another one (here: back to the genesis alone) is read again as well.
  me_.write_records({genesis_});
  ASSERT_TRUE(accept_records(session_, Json::array({op(wa_, 1)})).ok());
  EXPECT_EQ(ids(me_.records()), "ga.1 wa.1");
  EXPECT_EQ(session_.received, 4u);
}

// The append goes through the session's file operations: a write or a sync that fails there fails the
// acceptance, counts nothing, and the same batch taken again afterwards lands exactly once.
TEST_F(AcceptTest, AFailingWriteOrSyncFailsTheAcceptanceCleanly) {
  using Step = quarn::testing::ScriptedFileOps::Step;
  struct Case {
    const char* name;
    Step step;
    int err;
  };
  const Case cases[] = {{"write", Step::kWrite, ENOSPC}, {"sync", Step::kFsync, EIO}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    me_.write_records({genesis_});
    quarn::testing::ScriptedFileOps ops;
    Session session;
    session.account_dir = me_.dir;
    session.deps.files = &ops;
    // A first batch leaves the session with a log it trusts.
    ASSERT_THAT(accept_records(session, Json::array({op(wa_, 1)})), quarn::testing::IsOk());

    ops.fail(c.step, c.err, 1, "records.jsonl");
    EXPECT_THAT(accept_records(session, Json::array({op(wa_, 2), op(wa_, 3)})),
                quarn::testing::IsError(os_error_text(c.err)));
    EXPECT_EQ(ops.calls(c.step), 2);
    EXPECT_EQ(session.received, 1u);

    ASSERT_THAT(accept_records(session, Json::array({op(wa_, 2), op(wa_, 3)})), quarn::testing::IsOk());
    EXPECT_EQ(ids(me_.records()), "ga.1 wa.1 wa.2 wa.3");
    EXPECT_EQ(me_.record_lines().size(), 4u);
  }
}

}  // namespace
}  // namespace quarn::vault
