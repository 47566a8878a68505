/*
 * Checks how a 32-byte X25519 private key is kept in the keychain, with fakes standing in for the
 * bundle and the keychain. The bundle's Info value decides the access group, the group becomes
 * part of the item query, and reading, creating and loading all use that query. Loading reads
 * first and creates a key when none is found; an add that meets a duplicate turns into a second
 * read, so that racing creators end with the same key. The tests either place items in the fake or
 * script the status of one operation, then compare the answer with what is left stored.
 */
#include <gtest/gtest.h>

#include <thread>

#include "quarn/base/build_settings.h"
#include "quarn/base/crypto.h"
#include "quarn/bundle/fake_bundle.h"
#include "quarn/keychain/fake_keychain.h"
#include "quarn/push/push_key.h"
#include "quarn/testing/matchers.h"

namespace quarn::push {
namespace {

using quarn::testing::IsOk;

using keychain::Accessibility;
using keychain::FakeKeychain;
using keychain::Op;

// RFC 7748 section 6.1.
constexpr const char* kAlicePrivate = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
constexpr const char* kAlicePublic = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
// The second pair plays the key of another process in the racing test, where it must be
// distinguishable from a freshly made one.
constexpr const char* kBobPrivate = "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
constexpr const char* kBobPublic = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";

Bytes hex(const char* text) { return hex_decode(text).value(); }

// The span is built with a literal length of 32, so the text must hold 64 hex digits; fewer would
// make it read past the decoded bytes.
SecretKey key_from_hex(const char* text) {
  auto bytes = hex(text);
  return SecretKey(std::span<const std::uint8_t, 32>(bytes.data(), 32));
}

// The default protection differs from the one createKey stores with, so a load that changes the
// protection leaves a visible trace.
keychain::Item stored_item(const bundle::BundleInfo& bundle, Bytes data,
                           Accessibility accessibility = Accessibility::kWhenUnlocked) {
  return keychain::Item{PushKey::item(bundle), std::move(data), accessibility};
}

TEST(PushKeyCrypto, PublicKeyOfKnownPrivateKeys) {
  EXPECT_EQ(hex_encode(*x25519_public_key(key_from_hex(kAlicePrivate))), kAlicePublic);
  EXPECT_EQ(hex_encode(*x25519_public_key(key_from_hex(kBobPrivate))), kBobPublic);
}

TEST(PushKeyGroup, InfoValueIsUsedOnlyWhenItFullyMatches) {
  // Built from the build's own team prefix, so the table does not depend on which team the build
  // is set up for.
  const std::string fallback = std::string(build::kTeamPrefix) + ".com.quarnhaven.shared";
  struct Case {
    std::optional<Json> value;
    std::string expected;
  };
  // A value is accepted when it is a text of ten capital letters or digits followed by exactly
  // ".com.quarnhaven.shared". A number, or an array that holds a valid text, is not converted or
  // unwrapped; it counts as no match.
  const Case cases[] = {
      {std::nullopt, fallback},
      {Json("ABCDEFGH12.com.quarnhaven.shared"), "ABCDEFGH12.com.quarnhaven.shared"},
      {Json("Q2X7LM4RTB.com.quarnhaven.shared"), "Q2X7LM4RTB.com.quarnhaven.shared"},
      {Json("q2x7lm4rtb.com.quarnhaven.shared"), fallback},    // lower-case prefix
      {Json("Q2X7LM4RT.com.quarnhaven.shared"), fallback},     // nine characters
      {Json("XQ2X7LM4RTB.com.quarnhaven.shared"), fallback},   // eleven characters
      {Json("Q2X7LM4RTB.com.quarnhaven.shared.x"), fallback},  // trailing text
      {Json("Q2X7LM4RTB.com.quarnhaven.shared\n"), fallback},  // trailing line break
      {Json("Q2X7LM4RTBxcomxquarnhavenxshared"), fallback},    // dots are literal
      {Json("ABCDEFGH12.com.quarnhaven.app"), fallback},
      {Json(""), fallback},
      {Json(1234567890), fallback},
      {Json::array({"ABCDEFGH12.com.quarnhaven.shared"}), fallback},
  };
  for (const auto& c : cases) {
    bundle::FakeBundle bundle;
    if (c.value) bundle.set_info(std::string(kKeychainGroupInfoKey), *c.value);
    EXPECT_EQ(PushKey::accessGroup(bundle), c.expected) << (c.value ? c.value->dump() : "absent");
    EXPECT_EQ(PushKey::item(bundle).access_group, c.expected);
    // The fallback may itself equal one of the accepted values, so comparing the result with it is
    // not enough. For the lower-case row the result is the fallback and the Info value differs, so
    // no group may be reported; a row whose Info value equals the fallback must still report one.
    EXPECT_EQ(bundle_keychain_group(bundle).has_value(), c.expected != fallback || (c.value && *c.value == fallback));
  }
}

TEST(PushKeyItem, QueryAttributes) {
  bundle::FakeBundle bundle;
  bundle.set_info(std::string(kKeychainGroupInfoKey), "ABCDEFGH12.com.quarnhaven.shared");
  auto query = PushKey::item(bundle);
  EXPECT_EQ(query.service, "com.quarnhaven.push");
  EXPECT_EQ(query.account, "x25519");
  EXPECT_EQ(query.access_group, "ABCDEFGH12.com.quarnhaven.shared");
  // On macOS, access groups belong to the data protection keychain and not to the older file-based
  // one. A synchronizable item could travel to other devices through iCloud Keychain.
  EXPECT_TRUE(query.data_protection_keychain);
  EXPECT_FALSE(query.synchronizable);
}

// A copy answer: status, and data of data_len bytes (the RFC 7748 key for 32; -1 for no data).
keychain::CopyResult copy_answer(keychain::OSStatus status, int data_len) {
  keychain::CopyResult result;
  result.status = status;
  if (data_len == 32) result.data = hex(kAlicePrivate);
  // A length of 0 gives data that is present but empty, which is a different answer from -1, where
  // no data is set at all.
  if (data_len >= 0 && data_len != 32) result.data = Bytes(static_cast<size_t>(data_len), 7);
  return result;
}

TEST(PushKeySecret, StatusTable) {
  bundle::FakeBundle bundle;
  struct Case {
    const char* name;
    keychain::OSStatus status;
    int data_len;
    bool expect_failure;
    bool expect_key;
  };
  // Success with data of the wrong length, or with none, counts as "no key", just as "not found"
  // does. The other statuses are failures and must come back unchanged, so that a refused read is
  // not mistaken for a missing key.
  const Case cases[] = {
      {"32 bytes", keychain::kSuccess, 32, false, true},
      {"16 bytes", keychain::kSuccess, 16, false, false},
      {"33 bytes", keychain::kSuccess, 33, false, false},
      {"empty", keychain::kSuccess, 0, false, false},
      {"success without data", keychain::kSuccess, -1, false, false},
      {"not found", keychain::kItemNotFound, -1, false, false},
      {"missing entitlement", keychain::kMissingEntitlement, -1, true, false},
      {"interaction not allowed", keychain::kInteractionNotAllowed, -1, true, false},
      {"user cancelled", keychain::kUserCanceled, -1, true, false},
  };
  for (const auto& c : cases) {
    FakeKeychain chain;
    chain.script_copy(copy_answer(c.status, c.data_len));
    auto result = PushKey::secret(chain, bundle);
    ASSERT_EQ(!result.ok(), c.expect_failure) << c.name;
    if (c.expect_failure) {
      EXPECT_EQ(result.error().status, c.status) << c.name;
      // A failed result has no value, so the checks below do not apply to it.
      continue;
    }
    ASSERT_EQ(result.value().has_value(), c.expect_key) << c.name;
    if (c.expect_key) {
      EXPECT_EQ(*result.value(), key_from_hex(kAlicePrivate)) << c.name;
    }
    // Reading takes exactly one keychain call, with the same query that PushKey::item builds.
    ASSERT_EQ(chain.calls().size(), 1u);
    EXPECT_EQ(chain.calls()[0].query, PushKey::item(bundle)) << c.name;
  }
}

TEST(PushKeySecret, ReadsOnlyTheItemOfTheSharedGroup) {
  bundle::FakeBundle bundle;
  FakeKeychain chain;
  auto other = stored_item(bundle, hex(kAlicePrivate));
  // The item differs from the wanted one only in its group, so a lookup that ignored the group
  // would find it. The right outcome is a success without a key, not a failure.
  other.query.access_group = "OTHERGROUP.com.quarnhaven.shared";
  chain.put(other);
  auto result = PushKey::secret(chain, bundle);
  ASSERT_THAT(result, IsOk());
  EXPECT_FALSE(result.value().has_value());
}

TEST(PushKeyFailure, DescriptionCarriesTheSignedStatus) {
  // The first two numbers are the Security framework's codes for a missing entitlement and a
  // duplicate item. The sign has to survive the formatting.
  EXPECT_EQ(Failure{-34018}.description(), "keychain error -34018");
  EXPECT_EQ(Failure{-25299}.description(), "keychain error -25299");
  EXPECT_EQ(Failure{7}.description(), "keychain error 7");
}

TEST(PushKeyCreate, StoresAFreshKeyWithTheRightProtection) {
  bundle::FakeBundle bundle;
  FakeKeychain chain;
  auto first = PushKey::createKey(chain, bundle);
  ASSERT_THAT(first, IsOk());
  auto stored = chain.find(PushKey::item(bundle));
  ASSERT_TRUE(stored.has_value());
  // This protection lets the key be read while the device is locked, once it has been unlocked
  // after a restart, and keeps it from moving to another device through a backup.
  EXPECT_EQ(stored->accessibility, Accessibility::kAfterFirstUnlockThisDeviceOnly);
  EXPECT_EQ(stored->query.access_group, PushKey::accessGroup(bundle));
  // The size is checked first because the three-iterator std::equal below takes as many bytes from
  // the returned key as the stored data has.
  ASSERT_EQ(stored->data.size(), 32u);
  EXPECT_TRUE(std::equal(stored->data.begin(), stored->data.end(), first.value().bytes().begin()));

  // A second creation finds the first key stored and answers it.
  auto second = PushKey::createKey(chain, bundle);
  ASSERT_THAT(second, IsOk());
  EXPECT_EQ(second.value(), first.value());
  EXPECT_EQ(chain.items().size(), 1u);
}

TEST(PushKeyCreate, AddStatusTable) {
  bundle::FakeBundle bundle;
  struct Case {
    const char* name;
    keychain::OSStatus add;
    keychain::OSStatus reread;  // copy answer after a duplicate
    int reread_len;
    keychain::OSStatus expected_failure;  // 0: success with the re-read key
  };
  // A duplicate leads to a read of the stored item, and that read decides the outcome. With 32
  // bytes the stored key is answered. With 16 bytes, or when the item has gone, there is no key to
  // give and the duplicate status itself is reported. If the read fails, its own status replaces
  // the duplicate one.
  const Case cases[] = {
      {"duplicate, stored key", keychain::kDuplicateItem, keychain::kSuccess, 32, 0},
      {"duplicate, stored 16 bytes", keychain::kDuplicateItem, keychain::kSuccess, 16, keychain::kDuplicateItem},
      {"duplicate, gone again", keychain::kDuplicateItem, keychain::kItemNotFound, -1, keychain::kDuplicateItem},
      {"duplicate, read fails", keychain::kDuplicateItem, keychain::kInteractionNotAllowed, -1,
       keychain::kInteractionNotAllowed},
      {"missing entitlement", keychain::kMissingEntitlement, 0, -2, keychain::kMissingEntitlement},
      {"not available", keychain::kNotAvailable, 0, -2, keychain::kNotAvailable},
  };
  for (const auto& c : cases) {
    FakeKeychain chain;
    chain.script(Op::kAdd, c.add);
    // A length of -2 marks the rows where no second read is expected, so no copy answer is
    // scripted for them.
    if (c.reread_len >= -1) chain.script_copy(copy_answer(c.reread, c.reread_len));
    auto result = PushKey::createKey(chain, bundle);
    if (c.expected_failure == 0) {
      ASSERT_THAT(result, IsOk()) << c.name;
      EXPECT_EQ(result.value(), key_from_hex(kAlicePrivate)) << c.name;
    } else {
      ASSERT_THAT(result, ::testing::Not(IsOk())) << c.name;
      EXPECT_EQ(result.error().status, c.expected_failure) << c.name;
    }
    if (c.reread_len == -2) {
      EXPECT_EQ(chain.calls().size(), 1u) << c.name;  // no read after other failures
    }
  }
}

TEST(PushKeyLoad, StoredKeyAnswersItsPublicKeyAndIsReprotected) {
  bundle::FakeBundle bundle;
  FakeKeychain chain;
  // Stored with the weaker-matching protection on purpose: the load has to change it and leave the
  // data alone.
  chain.put(stored_item(bundle, hex(kAlicePrivate), Accessibility::kWhenUnlocked));
  auto result = PushKey::loadPublicKey(chain, bundle);
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(hex_encode(*result), kAlicePublic);
  auto stored = chain.find(PushKey::item(bundle));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->data, hex(kAlicePrivate));
  EXPECT_EQ(stored->accessibility, Accessibility::kAfterFirstUnlockThisDeviceOnly);
  EXPECT_EQ(chain.items().size(), 1u);
}

TEST(PushKeyLoad, IgnoresAFailedReprotection) {
  bundle::FakeBundle bundle;
  FakeKeychain chain;
  chain.put(stored_item(bundle, hex(kAlicePrivate)));
  // The key has already been read when the protection is updated, so a refused update must not
  // cost the caller the public key.
  chain.script(Op::kUpdate, keychain::kInteractionNotAllowed);
  auto result = PushKey::loadPublicKey(chain, bundle);
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(hex_encode(*result), kAlicePublic);
}

TEST(PushKeyLoad, CreatesAKeyWhenNoneIsStored) {
  bundle::FakeBundle bundle;
  FakeKeychain chain;
  auto result = PushKey::loadPublicKey(chain, bundle);
  ASSERT_THAT(result, IsOk());
  auto stored = chain.find(PushKey::item(bundle));
  ASSERT_TRUE(stored.has_value());
  auto key = SecretKey(std::span<const std::uint8_t, 32>(stored->data.data(), 32));
  // The answer has to be derived from the bytes that were stored, not from a key that was
  // generated and then lost.
  EXPECT_EQ(*result, *x25519_public_key(key));
  // The next load answers the same key.
  auto again = PushKey::loadPublicKey(chain, bundle);
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(*again, *result);
}

TEST(PushKeyLoad, FailureTexts) {
  bundle::FakeBundle bundle;
  {
    FakeKeychain chain;  // a 16-byte value reads as no key and blocks every creation
    chain.put(stored_item(bundle, Bytes(16, 9)));
    auto result = PushKey::loadPublicKey(chain, bundle);
    ASSERT_THAT(result, ::testing::Not(IsOk()));
    // The load finds no usable key and tries to create one, the add meets the 16-byte item, the
    // second read again gives no key, and so the duplicate status -25299 is reported. The odd item
    // is left as it was, not overwritten.
    EXPECT_EQ(result.error(), "keychain error -25299");
    EXPECT_EQ(chain.find(PushKey::item(bundle))->data, Bytes(16, 9));
  }
  {
    FakeKeychain chain;
    chain.script(Op::kCopyMatching, keychain::kMissingEntitlement);
    auto result = PushKey::loadPublicKey(chain, bundle);
    ASSERT_THAT(result, ::testing::Not(IsOk()));
    // A failed read is reported with its own status; only a read that succeeds without a key leads
    // to a creation.
    EXPECT_EQ(result.error(), "keychain error -34018");
  }
}

TEST(PushKeyLoad, RacingCreationsEndWithTheFirstStoredKey) {
  bundle::FakeBundle bundle;
  FakeKeychain chain;
  // Another process stores its key between our read and our add.
  const Bytes theirs = hex(kBobPrivate);
  bool staged = false;
  chain.set_before_call([&](Op op, const keychain::Query&) {
    // The first read has already found nothing when this runs. Storing the other key just before
    // the add makes that add a duplicate, and the flag limits this to the first add.
    if (op == Op::kAdd && !staged) {
      staged = true;
      chain.put(stored_item(bundle, theirs, Accessibility::kAfterFirstUnlockThisDeviceOnly));
    }
  });
  auto result = PushKey::loadPublicKey(chain, bundle);
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(hex_encode(*result), kBobPublic);
  EXPECT_EQ(chain.items().size(), 1u);
}

TEST(PushKeyLoad, ConcurrentLoadsAgreeOnOneKey) {
  bundle::FakeBundle bundle;
  FakeKeychain chain;
  constexpr int kThreads = 8;
  std::vector<std::optional<PublicKey>> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto r = PushKey::loadPublicKey(chain, bundle);
      // The vector has its full size before the threads start and each thread writes only its own
      // slot, so the results need no lock. They are read after every thread has been joined.
      if (r.ok()) results[i] = *r;
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(chain.items().size(), 1u);
  auto stored = chain.items()[0].data;
  // The expected key comes from the single stored item, so threads that lost the race must have
  // dropped their own key and answered the winner's.
  auto expected = *x25519_public_key(SecretKey(std::span<const std::uint8_t, 32>(stored.data(), 32)));
  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, expected);
  }
}

}  // namespace
}  // namespace quarn::push
