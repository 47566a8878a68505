// Records signed by Python's cryptography package (Ed25519), checked by the vault's verifier.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "quarn/vault/accept.h"
#include "quarn/vault/records.h"
#include "quarn/testing/matchers.h"
#include "quarn/testing/python_peer.h"
#include "quarn/testing/subprocess.h"
#include "quarn/testing/temp_dir.h"
#include "support/vault_fixture.h"

namespace quarn::vault {
namespace {

using quarn::testing::IsOk;

constexpr const char* kVault = "vault-\xc3\xa9|1";  // non-ASCII and the field separator go in as they are

Json run_signer(const Json& plan) {
  auto options = quarn::testing::PythonPeer::file(QUARN_SOURCE_DIR "/plugins/vault/tests/data/sign_records.py");
  options.stdin_text = plan.dump();
  auto outcome = quarn::testing::Subprocess::run(std::move(options), std::chrono::seconds(60));
  EXPECT_THAT(outcome, quarn::testing::Succeeded());
  return outcome.ok() && outcome->succeeded() ? Json::parse(outcome->out) : Json::object();
}

class IndependentSigner : public ::testing::Test {
 protected:
  void SetUp() override {
    me_ = testing::make_device(tmp_.path(), "me");
    me_.write_identity(kVault, "ga.1");
    Json plan = {{"vault", kVault},
                 {"records",
                  {{{"d", "ga"}, {"s", 1}, {"t", "key"}, {"devices", {"ga", "wa"}}},
                   {{"d", "ga"}, {"s", 2}, {"t", "ops"}, {"k", "item|42"}, {"b", "c2VhbGVk"}},
                   {{"d", "wa"}, {"s", 1}, {"t", "key"}, {"devices", {"late"}}},
                   {{"d", "wa"}, {"s", 2}, {"t", "ops"}, {"k", ""}, {"b", "\xe2\x82\xac body"}},
                   {{"d", "late"}, {"s", 1}, {"t", "ops"}, {"k", "k"}, {"b", "x"}}}}};
    signed_ = run_signer(plan);
    session_.account_dir = me_.dir;
  }

  std::vector<Json> records() const { return signed_["records"].get<std::vector<Json>>(); }

  std::string accept(const std::vector<Json>& batch) {
    me_.write_records({});
    session_.received = 0;
    auto st = accept_records(session_, Json(batch));
    EXPECT_THAT(st, IsOk());
    std::string out;
    for (const auto& r : me_.records()) out += (out.empty() ? "" : " ") + r["d"].get<std::string>() + "." + r["s"].dump();
    return out;
  }

  quarn::testing::TempDir tmp_;
  testing::KeychainOff keychain_off_;
  testing::Device me_;
  Json signed_;
  Session session_;
};

TEST_F(IndependentSigner, SignedRecordsAreAccepted) {
  // "late" is known only once wa.1 is in, so it comes in the second pass.
  EXPECT_EQ(accept(records()), "ga.1 ga.2 wa.1 wa.2 late.1");
  EXPECT_EQ(session_.received, 5u);
  // The stored lines are the records as received, keys in ascending order.
  auto stored = me_.records();
  EXPECT_EQ(stored[0], records()[0]);
}

TEST_F(IndependentSigner, TamperedRecordsAreRefused) {
  const auto good = records();
  struct Case {
    const char* name;
    std::size_t index;  // into the signed list
    const char* member;
    Json value;
  };
  const Case cases[] = {
      {"ops body", 1, "b", "c2VhbGVl"},
      {"ops k", 1, "k", "item|43"},
      {"sequence", 1, "s", 3},
      {"writer", 1, "d", "wa"},
      {"kind", 1, "t", "key"},
      {"signature bit", 1, "sig", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto batch = std::vector<Json>{good[0], good[c.index]};
    Json& r = batch[1];
    if (c.value.is_null()) {
      std::string sig = r["sig"].get<std::string>();
      sig[10] = sig[10] == 'A' ? 'B' : 'A';
      r["sig"] = sig;
    } else {
      r[c.member] = c.value;
    }
    EXPECT_EQ(accept(batch), "ga.1");
    EXPECT_EQ(session_.received, 1u);
  }
  // A changed genesis body lists other keys than the ones it was signed over.
  Json genesis = good[0];
  genesis["b"] = base64url_encode(std::string(R"({"devices":[]})"));
  EXPECT_EQ(accept({genesis, good[1]}), "");
  // Signed for another vault.
  me_.write_identity("vault-2", "ga.1");
  EXPECT_EQ(accept(good), "");
}

}  // namespace
}  // namespace quarn::vault
