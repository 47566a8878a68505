/*
 * Exercises key stores by the round trip a caller makes: create a key, seal bytes to its public
 * half with ecies_encrypt, look the key up by tag with an authentication context, and decrypt.
 * KeychainKeyStore runs over a FakeKeychain, so the tests can look at the stored item, plant a
 * foreign one or script a status beneath the store. FakeKeyStore takes its scripts directly, and
 * the unavailable store needs none.
 */
#include <gtest/gtest.h>

#include "quarn/enclave/fake_key_store.h"
#include "quarn/enclave/keychain_key_store.h"
#include "quarn/keychain/fake_keychain.h"
#include "quarn/local_auth/fake_local_auth.h"
#include "quarn/testing/matchers.h"

namespace quarn::enclave {
namespace {

using quarn::testing::IsOk;

const Bytes kTag = {'t', 'a', 'g'};
constexpr local_auth::Policy kBio = local_auth::Policy::kDeviceOwnerAuthenticationWithBiometrics;

// By default the key's use is tied to biometry; passing kPrivateKeyUsage alone gives one that
// needs no prompt.
KeyAttributes attributes(bool secure_enclave, std::uint32_t flags = kPrivateKeyUsage | kBiometryCurrentSet) {
  KeyAttributes a;
  a.secure_enclave = secure_enclave;
  a.application_tag = kTag;
  a.access = AccessControl{keychain::Accessibility::kWhenPasscodeSetThisDeviceOnly, flags};
  return a;
}

// A context whose biometric prompt has succeeded, and one that has not been asked.
std::shared_ptr<local_auth::AuthContext> passed_context(local_auth::FakeLocalAuthentication& la) {
  auto context = la.make_context();
  context->evaluate(kBio, "test", [](local_auth::PromptResult) {});
  // EXPECT rather than ASSERT, since gtest's fatal assertions need a function returning void. The
  // check also relies on the fake settling the prompt before evaluate returns.
  EXPECT_TRUE(context->evaluated(kBio));
  return context;
}

TEST(KeychainKeyStore, NoSecureEnclaveAndSoftwareKeysKeptInTheKeychain) {
  auto kc = std::make_shared<keychain::FakeKeychain>();
  KeychainKeyStore store(kc);
  // An enclave request is refused outright, not downgraded to a software key, and leaves the
  // keychain empty.
  auto refused = store.create_random_key(attributes(true));
  EXPECT_EQ(refused.key, nullptr);
  EXPECT_EQ(refused.error.code, kUnimplemented);
  EXPECT_TRUE(kc->items().empty());

  auto made = store.create_random_key(attributes(false));
  ASSERT_NE(made.key, nullptr) << made.error.text();
  EXPECT_FALSE(made.key->in_secure_enclave());
  auto item = kc->find(KeychainKeyStore::query_for(kTag));
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->accessibility, keychain::Accessibility::kWhenPasscodeSetThisDeviceOnly);
  // The access flags lead the stored data in big-endian order: 0x40000008 becomes 40 00 00 08,
  // which leaves 32 of the 36 bytes. The check of the found key's flags below shows that they
  // survive the lookup.
  ASSERT_EQ(item->data.size(), 36u);
  EXPECT_EQ(Bytes(item->data.begin(), item->data.begin() + 4), (Bytes{0x40, 0x00, 0x00, 0x08}));

  // What the made key's public half seals, the stored key opens, with a context that passed biometry.
  auto sealed = ecies_encrypt(*made.key->public_key(), Bytes{1, 2, 3});
  ASSERT_THAT(sealed, IsOk());
  auto la = std::make_shared<local_auth::FakeLocalAuthentication>();
  auto found = store.copy_key(kTag, passed_context(*la));
  ASSERT_EQ(found.status, keychain::kSuccess);
  auto opened = found.key->decrypt(*sealed);
  ASSERT_TRUE(opened.plain.has_value()) << opened.error.text();
  EXPECT_EQ(*opened.plain, (Bytes{1, 2, 3}));
  EXPECT_EQ(found.key->access().flags, 0x40000008u);

  EXPECT_EQ(store.delete_key(kTag), keychain::kSuccess);
  EXPECT_EQ(store.copy_key(kTag, nullptr).status, keychain::kItemNotFound);
  EXPECT_EQ(store.delete_key(kTag), keychain::kItemNotFound);
}

TEST(KeychainKeyStore, BiometricKeyRefusesWithoutAPassedPrompt) {
  auto kc = std::make_shared<keychain::FakeKeychain>();
  KeychainKeyStore store(kc);
  auto made = store.create_random_key(attributes(false));
  ASSERT_NE(made.key, nullptr);
  auto sealed = ecies_encrypt(*made.key->public_key(), Bytes{9});
  ASSERT_THAT(sealed, IsOk());
  auto la = std::make_shared<local_auth::FakeLocalAuthentication>();
  la->queue_failure(local_auth::kUserCancel);
  auto cancelled = la->make_context();
  cancelled->evaluate(kBio, "x", [](local_auth::PromptResult) {});
  // No context, one never asked, and one whose prompt was cancelled. The lookup succeeds for all
  // three; the refusal comes from decrypt. The null is spelled as a shared_ptr because a braced
  // list needs one element type.
  for (auto context : {std::shared_ptr<local_auth::AuthContext>(), la->make_context(), cancelled}) {
    auto found = store.copy_key(kTag, context);
    ASSERT_EQ(found.status, keychain::kSuccess);
    auto opened = found.key->decrypt(*sealed);
    EXPECT_FALSE(opened.plain.has_value());
    EXPECT_EQ(opened.error.code, kAuthFailed);
  }
  // A key without biometry in its access control needs no prompt.
  KeyAttributes plain_access = attributes(false, kPrivateKeyUsage);
  // A tag of its own keeps this key apart from the biometric one still stored under kTag.
  plain_access.application_tag = {'p'};
  auto free_key = store.create_random_key(plain_access);
  auto sealed_free = ecies_encrypt(*free_key.key->public_key(), Bytes{7});
  auto found = store.copy_key(plain_access.application_tag, nullptr);
  ASSERT_NE(found.key, nullptr);
  EXPECT_TRUE(found.key->decrypt(*sealed_free).plain.has_value());
}

TEST(KeychainKeyStore, KeychainFailuresAreReported) {
  auto kc = std::make_shared<keychain::FakeKeychain>();
  KeychainKeyStore store(kc);
  // Used up by a single add, which stores nothing, so the item put below is the only one under
  // kTag.
  kc->script(keychain::Op::kAdd, keychain::kInteractionNotAllowed);
  auto made = store.create_random_key(attributes(false));
  EXPECT_EQ(made.key, nullptr);
  EXPECT_EQ(made.error.code, keychain::kInteractionNotAllowed);
  EXPECT_EQ(made.error.text(), "keychain error -25308");

  // Three bytes are fewer than the four flag bytes a stored key starts with.
  kc->put(keychain::Item{KeychainKeyStore::query_for(kTag), Bytes{1, 2, 3}, keychain::Accessibility::kWhenUnlocked});
  EXPECT_EQ(store.copy_key(kTag, nullptr).status, keychain::kDecode);  // not a key of ours
  kc->script(keychain::Op::kCopyMatching, keychain::kInteractionNotAllowed);
  EXPECT_EQ(store.copy_key(kTag, nullptr).status, keychain::kInteractionNotAllowed);
}

TEST(FakeKeyStore, SecureEnclaveRefusalAndScriptedFailures) {
  auto store = std::make_shared<FakeKeyStore>();
  auto se = store->create_random_key(attributes(true));
  ASSERT_NE(se.key, nullptr);
  EXPECT_TRUE(se.key->in_secure_enclave());

  store->set_secure_enclave(false, std::nullopt);
  auto refused = store->create_random_key(attributes(true));
  EXPECT_EQ(refused.key, nullptr);
  EXPECT_EQ(refused.error.text(), "?");

  // Fails one software creation; the next succeeds and takes the place under kTag that the enclave
  // key held.
  store->fail_create(KeyOp::kCreateSoftware, KeyError{kParam, "full"});
  EXPECT_EQ(store->create_random_key(attributes(false)).error.text(), "full");
  auto soft = store->create_random_key(attributes(false));
  ASSERT_NE(soft.key, nullptr);
  EXPECT_FALSE(store->keys().at(kTag).in_secure_enclave);
  // Refused and failed attempts count too: enclave made, enclave refused, software failed,
  // software made.
  EXPECT_EQ(store->creates().size(), 4u);

  auto sealed = ecies_encrypt(*soft.key->public_key(), Bytes{5});
  auto la = std::make_shared<local_auth::FakeLocalAuthentication>();
  // Spent on the first decrypt, so the second opens the same sealed bytes.
  store->fail_decrypt(KeyError{kUserCanceled, "cancelled"});
  auto found = store->copy_key(kTag, passed_context(*la));
  EXPECT_EQ(found.key->decrypt(*sealed).error.code, kUserCanceled);
  EXPECT_EQ(*found.key->decrypt(*sealed).plain, Bytes{5});

  store->script_status(KeyOp::kCopy, keychain::kInteractionNotAllowed);
  EXPECT_EQ(store->copy_key(kTag, nullptr).status, keychain::kInteractionNotAllowed);
  store->forget_all();
  EXPECT_EQ(store->copy_key(kTag, nullptr).status, keychain::kItemNotFound);
}

TEST(UnavailableKeyStore, NothingCanBeMadeOrFound) {
  auto store = unavailable_key_store();
  EXPECT_EQ(store->create_random_key(attributes(false)).key, nullptr);
  // A different status from kItemNotFound, so a caller can tell a store it may not use from a
  // missing key.
  EXPECT_EQ(store->copy_key(kTag, nullptr).status, keychain::kMissingEntitlement);
}

}  // namespace
}  // namespace quarn::enclave
