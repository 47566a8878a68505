/*
 * Checks the exact text that vault signatures cover, the reading of device keys from a key record,
 * and what verify_record refuses. The record tests sign an ops record with a fresh key and see it
 * verify. They then change the vault, the public key or an id member while the signature stays as
 * it was.
 */
#include <gtest/gtest.h>

#include <string>

#include "quarn/base/base64url.h"
#include "quarn/vault/verify.h"
#include "support/vault_fixture.h"

namespace quarn::vault {
namespace {

using testing::Device;
using testing::ops_record;

constexpr const char* kVault = "vault-1";

TEST(SignedText, Layout) {
  // The text has a NUL after its prefix, so the length is passed explicitly: 19 characters, the
  // NUL and 13 more make 33.
  EXPECT_EQ(key_signed_text("v", "A", 12, "Ym9keQ"), std::string("quarn-sig:vault-key\0v|A|12|Ym9keQ", 33));
  EXPECT_EQ(ops_signed_text("v", "A", 3, "k|x", "b"), std::string("quarn-sig:vault-ops\0v|A|3|k|x|b", 31));
}

TEST(KeyRecordDevices, ReadsTheBody) {
  auto body = [](const std::string& json) { return Json{{"b", base64url_encode(json)}}; };
  auto devices = key_record_devices(
      body(R"({"devices":[{"id":"A","sign":"AQID"},{"id":5,"sign":"AQID"},{"id":"B","sign":"@@"},{"id":"C","sign":"BA"}]})"));
  // An entry with a non-text id or an undecodable key is skipped by itself, so A and C remain out
  // of four.
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].id, "A");
  EXPECT_EQ(devices[0].sign, (Bytes{1, 2, 3}));
  EXPECT_EQ(find_device_key(devices, "C"), Bytes{4});
  EXPECT_FALSE(find_device_key(devices, "B"));
  // A body that is not the expected object, or cannot be decoded, gives an empty list rather than
  // an error.
  EXPECT_TRUE(key_record_devices(body("[]")).empty());
  EXPECT_TRUE(key_record_devices(Json{{"b", "!!"}}).empty());
  EXPECT_TRUE(key_record_devices(Json{{"b", 3}}).empty());
}

TEST(VerifyRecord, RefusesInvalidPublicKeys) {
  auto key = testing::make_sign_key();
  Device d;
  d.id = "A";
  d.sign = key;
  Json r = ops_record(d, kVault, 1, "body");
  EXPECT_TRUE(verify_record(r, kVault, key.public_key));
  EXPECT_FALSE(verify_record(r, "vault-2", key.public_key));
  EXPECT_FALSE(verify_record(r, kVault, Bytes(key.public_key.begin(), key.public_key.end() - 1)));
  // The identity point (a small-order key) is refused whatever the signature.
  Bytes identity(32, 0);
  identity[0] = 1;
  EXPECT_FALSE(verify_record(r, kVault, identity));
}

// The signed id is read as the store reads a record's id: "d" a text and "s" a non-negative integer.
// Each variant keeps the signature made over s = 3, so only a lax reading would let it through.
TEST(VerifyRecord, TheSignedIdMustBeATextAndANonNegativeInteger) {
  auto key = testing::make_sign_key();
  Device d;
  d.id = "A";
  d.sign = key;
  const Json signed_record = ops_record(d, kVault, 3, "body");
  ASSERT_TRUE(verify_record(signed_record, kVault, key.public_key));
  // The same number held as an unsigned JSON integer must still verify.
  Json as_unsigned = signed_record;
  as_unsigned["s"] = std::uint64_t{3};
  EXPECT_TRUE(verify_record(as_unsigned, kVault, key.public_key));
  struct Case {
    const char* name;
    const char* member;
    Json value;
  };
  // A null value here tells the loop to erase the member, not to set it to null.
  const Case cases[] = {
      {"s as a text", "s", "3"},
      {"s as a float", "s", 3.0},
      {"s negative", "s", -3},
      {"s missing", "s", nullptr},
      {"d not a text", "d", Json::array({"A"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json r = signed_record;
    if (c.value.is_null()) {
      r.erase(c.member);
    } else {
      r[c.member] = c.value;
    }
    EXPECT_FALSE(verify_record(r, kVault, key.public_key));
  }
  EXPECT_FALSE(verify_record(Json::array(), kVault, key.public_key));
}

}  // namespace
}  // namespace quarn::vault
