/*
 * Drives the device key store in two ways: through the entry quarn_vault_device_keys, which
 * replies by callback, and through the device_key_store functions called directly on a keychain. A
 * ScopedModule decides which keychain the entry reaches. A test scripts statuses or plants items
 * in a FakeKeychain, sends an op through call(), then checks both the reply and what the fake
 * recorded. A reply is a flag and a text, where a failure carries its message and a missing item
 * is a successful "null".
 */
#include <gtest/gtest.h>

#include <memory>

#include "quarn/keychain/fake_keychain.h"
#include "quarn/vault/native.h"
#include "quarn/testing/matchers.h"
#include "support/vault_fixture.h"

namespace quarn::vault {
namespace {

using quarn::testing::IsOk;

using keychain::FakeKeychain;
using keychain::Op;

struct Answer {
  int calls = 0;
  bool ok = false;
  std::string text;
};

// The lambda captures nothing, so the reply reaches the local Answer through ctx. That relies on
// the entry replying before it returns, and the count check catches a missing reply as well as a
// repeated one.
Answer call(const char* op, const char* account = "", const char* value = "") {
  Answer a;
  quarn_vault_device_keys(op, account, value, &a, [](void* ctx, bool ok, const char* text) {
    auto* out = static_cast<Answer*>(ctx);
    ++out->calls;
    out->ok = ok;
    out->text = text;
  });
  EXPECT_EQ(a.calls, 1) << op;
  return a;
}

class DeviceKeyStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeKeychain> kc_ = std::make_shared<FakeKeychain>();
  // Must stay below kc_: members are initialised in declaration order, and the module is built
  // from that pointer. Sharing it lets a test script and inspect the same keychain the entry uses.
  testing::ScopedModule module_{VaultFacilities{.keychain = kc_}};
};

TEST_F(DeviceKeyStoreTest, AvailableStatusTable) {
  struct Case {
    keychain::OSStatus add;
    bool ok;
    std::string text;
  };
  // Success and duplicate both mean the keychain can be used. A missing entitlement is a proper
  // answer of "false", not an error, while the other two statuses fail with their number in the
  // text.
  const Case cases[] = {
      {keychain::kSuccess, true, "true"},
      {keychain::kDuplicateItem, true, "true"},
      {keychain::kMissingEntitlement, true, "false"},
      {keychain::kInteractionNotAllowed, false, "keychain error -25308"},
      {keychain::kUserCanceled, false, "keychain error -128"},
  };
  for (const auto& c : cases) {
    // One fake serves the whole table, so without this the second case would count six calls
    // instead of three.
    kc_->clear_calls();
    kc_->script(Op::kAdd, c.add);
    Answer a = call("available");
    EXPECT_EQ(a.ok, c.ok) << c.add;
    EXPECT_EQ(a.text, c.text) << c.add;
    // Delete, add, delete again, whatever the add said; no probe item stays.
    auto calls = kc_->calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].op, Op::kRemove);
    EXPECT_EQ(calls[1].op, Op::kAdd);
    EXPECT_EQ(calls[2].op, Op::kRemove);
    EXPECT_EQ(calls[1].query.account, "probe");
    EXPECT_TRUE(kc_->items().empty());
  }
}

TEST_F(DeviceKeyStoreTest, LeftoverProbeIsDeletedFirst) {
  // The planted item sits under the probe's own query, so an add made before the removal would
  // meet it. Call 0 is the removal and call 1 the add.
  kc_->put({device_key_store::query("probe"), {0x01}, keychain::Accessibility::kWhenUnlocked});
  Answer a = call("available");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.text, "true");
  EXPECT_EQ(kc_->calls()[1].status, keychain::kSuccess);  // the add did not meet a duplicate
  EXPECT_TRUE(kc_->items().empty());
}

TEST_F(DeviceKeyStoreTest, GetSetClear) {
  Answer none = call("get", "acct");
  EXPECT_TRUE(none.ok);
  EXPECT_EQ(none.text, "null");

  const char* secret = R"({"sign":"c2lnbg","link":"bGluaw"})";
  Answer set = call("set", "acct", secret);
  EXPECT_TRUE(set.ok);
  EXPECT_EQ(set.text, "null");
  Answer got = call("get", "acct");
  EXPECT_TRUE(got.ok);
  EXPECT_EQ(got.text, secret);
  EXPECT_EQ(call("get", "other").text, "null");

  // Looks at the stored item itself, since the reply to "get" shows none of its attributes. Not
  // synchronizable and this-device-only together keep the keys from reaching another device.
  auto item = kc_->find(device_key_store::query("acct"));
  ASSERT_TRUE(item);
  EXPECT_EQ(item->query.service, "com.quarnhaven.vault.device");
  EXPECT_FALSE(item->query.synchronizable);
  EXPECT_TRUE(item->query.data_protection_keychain);
  EXPECT_EQ(item->accessibility, keychain::Accessibility::kAfterFirstUnlockThisDeviceOnly);

  // A second set replaces the item rather than failing as a duplicate.
  EXPECT_TRUE(call("set", "acct", "second").ok);
  EXPECT_EQ(call("get", "acct").text, "second");
  EXPECT_EQ(kc_->items().size(), 1u);

  // The second pass finds nothing to remove and must still succeed, so clearing can be repeated.
  for (int i = 0; i < 2; ++i) {
    Answer cleared = call("clear", "acct");
    EXPECT_TRUE(cleared.ok);
    EXPECT_EQ(cleared.text, "null");
  }
  EXPECT_EQ(call("get", "acct").text, "null");
}

TEST_F(DeviceKeyStoreTest, FailuresAndOddAnswers) {
  struct Case {
    const char* name;
    std::function<void(FakeKeychain&)> script;
    const char* op;
    std::string text;
  };
  // "set" removes before it adds, so a failure of either step becomes its reply. A copy that
  // succeeds without data is an error too, and shows the success status, 0.
  const std::vector<Case> cases = {
      {"get fails", [](FakeKeychain& k) { k.script(Op::kCopyMatching, keychain::kInteractionNotAllowed); }, "get",
       "keychain error -25308"},
      {"get success without data", [](FakeKeychain& k) { k.script_copy({keychain::kSuccess, std::nullopt}); },
       "get", "keychain error 0"},
      {"set delete fails", [](FakeKeychain& k) { k.script(Op::kRemove, keychain::kMissingEntitlement); }, "set",
       "keychain error -34018"},
      {"set add fails", [](FakeKeychain& k) { k.script(Op::kAdd, keychain::kDuplicateItem); }, "set",
       "keychain error -25299"},
      {"clear fails", [](FakeKeychain& k) { k.script(Op::kRemove, keychain::kUserCanceled); }, "clear",
       "keychain error -128"},
      {"op differs in case", {}, "Get", "unknown op Get"},
      {"empty op", {}, "", "unknown op "},
  };
  for (const auto& c : cases) {
    kc_->clear_scripts();
    // The cases about op names give no script, and calling an empty std::function would throw.
    if (c.script) c.script(*kc_);
    Answer a = call(c.op, "acct", "v");
    EXPECT_FALSE(a.ok) << c.name;
    EXPECT_EQ(a.text, c.text) << c.name;
  }
}

TEST_F(DeviceKeyStoreTest, GetReplacesInvalidUtf8) {
  kc_->put({device_key_store::query("acct"), {'a', 0xff, 'b'}, keychain::Accessibility::kWhenUnlocked});
  // 0xff can't occur in UTF-8, so it comes back as U+FFFD, the bytes ef bf bd. The literal is
  // split because a "b" straight after \xbd would be read as part of the hex escape.
  EXPECT_EQ(call("get", "acct").text, "a\xef\xbf\xbd" "b");
}

TEST(DeviceKeyStore, WithoutKeychainEntitlementTheStoreIsUnavailable) {
  testing::ScopedModule none(VaultFacilities{.keychain = keychain::unavailable_keychain()});
  Answer a = call("available");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.text, "false");
  EXPECT_EQ(call("get", "acct").text, "keychain error -34018");
}

// The entry reaches the module set last; once none is set, one without a keychain answers.
TEST(DeviceKeyStore, TheEntryReachesTheModuleThatIsSet) {
  auto first = std::make_shared<FakeKeychain>();
  auto second = std::make_shared<FakeKeychain>();
  {
    testing::ScopedModule outer(VaultFacilities{.keychain = first});
    ASSERT_TRUE(call("set", "acct", "one").ok);
    {
      testing::ScopedModule inner(VaultFacilities{.keychain = second});
      EXPECT_EQ(call("get", "acct").text, "null");
      ASSERT_TRUE(call("set", "acct", "two").ok);
    }
    // Leaving the inner scope brings the outer module back, so "one" is read from the first
    // keychain while "two" stays in the second.
    EXPECT_EQ(call("get", "acct").text, "one");
    EXPECT_TRUE(second->find(device_key_store::query("acct")).has_value());
  }
  EXPECT_EQ(call("available").text, "false");
  EXPECT_EQ(call("get", "acct").text, "keychain error -34018");
}

// The store's operations on a keychain given to them, without any module.
TEST(DeviceKeyStore, OperationsUseTheKeychainTheyAreGiven) {
  FakeKeychain kc;
  ASSERT_THAT(device_key_store::set(kc, "acct", Bytes{'x'}), IsOk());
  auto got = device_key_store::get(kc, "acct");
  ASSERT_THAT(got, IsOk());
  // Two dereferences: the first opens the result, the second the optional inside it, which tells a
  // missing item from an error.
  EXPECT_EQ(**got, Bytes{'x'});
  EXPECT_EQ(device_key_store::run(kc, "get", "acct", "").value(), "x");
  ASSERT_THAT(device_key_store::clear(kc, "acct"), IsOk());
  EXPECT_TRUE(kc.items().empty());
  EXPECT_EQ(device_key_store::available(kc).value(), true);
}

}  // namespace
}  // namespace quarn::vault
