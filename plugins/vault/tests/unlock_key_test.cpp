// The unlock key and the module's command entry, over fake keychain, keys, prompts and log.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "quarn/base/base64url.h"
#include "quarn/dispatch/virtual_scheduler.h"
#include "quarn/enclave/fake_key_store.h"
#include "quarn/keychain/fake_keychain.h"
#include "quarn/local_auth/fake_local_auth.h"
#include "quarn/local_auth/no_owner_auth.h"
#include "quarn/logging/memory_log.h"
#include "quarn/testing/matchers.h"
#include "quarn/vault/native.h"
#include "quarn/vault/unlock_key.h"
#include "support/vault_fixture.h"

namespace quarn::vault {
namespace {

using enclave::FakeKeyStore;
using enclave::KeyError;
using enclave::KeyOp;
using local_auth::FakeLocalAuthentication;
using logging::Level;
using quarn::testing::IsOk;

// The application tag as Bytes, the type the fake key store's map is keyed by, so tests can look
// the key pair up directly.
const Bytes kTag(unlock_key::kApplicationTag.begin(), unlock_key::kApplicationTag.end());

// Makes a 64-byte secret, the length the command entry demands. Byte i is seed + 3i, so seed 1
// gives 1, 4, 7 and ends at 190, and another seed gives a secret that differs in every byte.
Bytes secret_bytes(std::uint8_t seed = 1) {
  Bytes b(64);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(seed + i * 3);
  return b;
}

// Holds one set of shared fakes and a module built over them. Tests act through store() or the
// command entry, then look at the fakes to see what was really written, deleted, prompted or
// logged.
class UnlockKey : public ::testing::Test {
 protected:
  // Hands out the same shared fakes on every call, so a second module built inside a test works on
  // the same keychain, keys, prompts, queue and log as the fixture's own.
  VaultFacilities facilities() {
    return VaultFacilities{.keychain = keychain_, .enclave_keys = keys_, .local_auth = auth_, .dispatcher = scheduler_,
                           .logging = log_};
  }
  // The module's unlock key, the one its command entry uses.
  const unlock_key::UnlockKey& store() const { return module_.module().unlock_key(); }

  // Asks the fake keychain rather than the unlock key, so a test can tell a deleted blob from a
  // get that merely failed.
  bool blob_stored() const { return keychain_->find(unlock_key::sealed_query()).has_value(); }
  bool key_stored() const { return keys_->keys().count(kTag) > 0; }

  std::shared_ptr<keychain::FakeKeychain> keychain_ = std::make_shared<keychain::FakeKeychain>();
  std::shared_ptr<FakeKeyStore> keys_ = std::make_shared<FakeKeyStore>();
  std::shared_ptr<FakeLocalAuthentication> auth_ = std::make_shared<FakeLocalAuthentication>();
  std::shared_ptr<logging::MemoryLogSink> log_ = std::make_shared<logging::MemoryLogSink>();
  std::shared_ptr<dispatch::VirtualScheduler> scheduler_ = dispatch::VirtualScheduler::create();
  // Must stay the last member: its initializer calls facilities(), which reads the five pointers
  // above, and members are initialised in the order they are declared.
  testing::ScopedModule module_{facilities()};
};

// A secret is kept in two halves, a sealed blob in the keychain and a key pair in the key store.
// Set writes both without a prompt, and get prompts once before it opens the blob.
TEST_F(UnlockKey, SetThenGetInTheSecureEnclave) {
  ASSERT_THAT(store().set(secret_bytes()), IsOk());
  EXPECT_TRUE(blob_stored());
  auto blob = keychain_->find(unlock_key::sealed_query());
  EXPECT_EQ(blob->accessibility, keychain::Accessibility::kWhenPasscodeSetThisDeviceOnly);
  EXPECT_EQ(blob->data.size(), enclave::kEciesOverhead + 64);  // sealed, never the plain bytes
  auto stored = keys_->keys().at(kTag);
  EXPECT_TRUE(stored.in_secure_enclave);
  EXPECT_EQ(stored.access.flags, 0x40000008u);
  EXPECT_EQ(stored.access.accessibility, keychain::Accessibility::kWhenPasscodeSetThisDeviceOnly);
  auto records = log_->records();
  // One record per key made, which also shows that a successful set logs nothing else.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::kInfo);
  EXPECT_EQ(records[0].subsystem, "com.quarnhaven.app");
  EXPECT_EQ(records[0].category, "vault-unlock");
  EXPECT_EQ(records[0].message, "made the unlock key in the Secure Enclave");

  auto opened = store().get("Unlock your vault");
  ASSERT_THAT(opened, IsOk()) << opened.error().text();
  EXPECT_EQ(*opened, secret_bytes());
  ASSERT_EQ(auth_->prompts().size(), 1u);
  EXPECT_EQ(auth_->prompts()[0].reason, "Unlock your vault");
  EXPECT_EQ(auth_->prompts()[0].policy, local_auth::Policy::kDeviceOwnerAuthenticationWithBiometrics);
}

// When the enclave refuses, set still succeeds with a software key. The fallback is logged as an
// error with the refusal's description, and the secret opens the same way afterwards.
TEST_F(UnlockKey, SoftwareKeyWhenTheSecureEnclaveRefuses) {
  keys_->set_secure_enclave(false, "the enclave is busy");
  ASSERT_THAT(store().set(secret_bytes()), IsOk());
  EXPECT_FALSE(keys_->keys().at(kTag).in_secure_enclave);
  EXPECT_EQ(keys_->keys().at(kTag).access.flags, 0x40000008u);  // the same access control
  auto records = log_->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::kError);
  EXPECT_EQ(records[0].message,
            "no Secure Enclave key (the enclave is busy); made a software key under the same access control");
  EXPECT_EQ(store().get("r").value(), secret_bytes());

  // A refusal without a description logs "?".
  log_->clear();
  keys_->set_secure_enclave(false, std::nullopt);
  // This set runs over the key from the first one. The log was emptied before it, so record 0
  // below belongs to this call.
  ASSERT_THAT(store().set(secret_bytes()), IsOk());
  EXPECT_EQ(log_->records().at(0).message,
            "no Secure Enclave key (?); made a software key under the same access control");
}

// Both attempts fail here, the enclave one and then the software one. The error carries the
// software failure's description after "making the key: ", and with no key made there is neither a
// blob nor a log record.
TEST_F(UnlockKey, NeitherKeyCanBeMade) {
  keys_->set_secure_enclave(false);
  keys_->fail_create(KeyOp::kCreateSoftware, KeyError{enclave::kParam, "no room"});
  auto failure = store().set(secret_bytes());
  ASSERT_THAT(failure, ::testing::Not(IsOk()));
  EXPECT_EQ(failure.error().text(), "making the key: no room");
  EXPECT_FALSE(blob_stored());
  EXPECT_TRUE(log_->records().empty());
}

// The first set succeeds so that the second has something to replace. When the second one's blob
// cannot be added, the earlier secret is gone as well: a set that fails at this stage does not go
// back to the old value, and get then finds nothing.
TEST_F(UnlockKey, FailedBlobAddDeletesTheNewKeyAndLeavesNothing) {
  ASSERT_THAT(store().set(secret_bytes(1)), IsOk());
  keychain_->script(keychain::Op::kAdd, keychain::kInteractionNotAllowed);
  auto failure = store().set(secret_bytes(2));
  ASSERT_THAT(failure, ::testing::Not(IsOk()));
  EXPECT_EQ(failure.error().text(), "keychain error -25308");
  EXPECT_FALSE(blob_stored());
  EXPECT_FALSE(key_stored());
  EXPECT_EQ(store().get("r").error().text(), "no key");
}

TEST_F(UnlockKey, SetTwiceReplacesKeyAndBlob) {
  ASSERT_THAT(store().set(secret_bytes(1)), IsOk());
  auto first_key = keys_->keys().at(kTag).private_scalar;
  ASSERT_THAT(store().set(secret_bytes(2)), IsOk());
  // A different private scalar shows that set makes a new key pair instead of sealing the new
  // secret to the old one.
  EXPECT_NE(keys_->keys().at(kTag).private_scalar, first_key);
  EXPECT_EQ(keychain_->items().size(), 1u);
  EXPECT_EQ(store().get("r").value(), secret_bytes(2));
}

// Prompt failures: nothing is deleted, and the key survives for the next attempt.
TEST_F(UnlockKey, PromptFailuresByCode) {
  // One failed prompt and the error text get must give for it.
  struct Case {
    long code;
    std::string domain;
    std::string description;
    std::string expected;
  };
  // The four cancel codes share the text "cancelled" and lose their description. Other failures
  // keep it, and the code is appended for errors of the local authentication domain:
  // kAuthenticationFailed ends in "(-1)", while code 7 from another domain shows no number.
  const std::vector<Case> cases = {
      {local_auth::kUserCancel, std::string(local_auth::kErrorDomain), "Canceled by user.", "cancelled"},
      {local_auth::kUserFallback, std::string(local_auth::kErrorDomain), "Fallback.", "cancelled"},
      {local_auth::kSystemCancel, std::string(local_auth::kErrorDomain), "System.", "cancelled"},
      {local_auth::kAppCancel, std::string(local_auth::kErrorDomain), "App.", "cancelled"},
      {local_auth::kAuthenticationFailed, std::string(local_auth::kErrorDomain), "Application retry limit exceeded.",
       "not recognised: Application retry limit exceeded. (-1)"},
      {local_auth::kBiometryLockout, std::string(local_auth::kErrorDomain), "Biometry is locked out.",
       "not recognised: Biometry is locked out. (-8)"},
      {7, "NSOSStatusErrorDomain", "Something else.", "not recognised: Something else."},
  };
  // Set once for the whole table, so each row also relies on the rows before it having deleted
  // nothing.
  ASSERT_THAT(store().set(secret_bytes()), IsOk());
  for (const auto& c : cases) {
    auth_->queue_failure(c.code, c.description, c.domain);
    auto opened = store().get("r");
    ASSERT_THAT(opened, ::testing::Not(IsOk())) << c.code;
    EXPECT_EQ(opened.error().text(), c.expected) << c.code;
    EXPECT_TRUE(blob_stored()) << c.code;
    EXPECT_TRUE(key_stored()) << c.code;
  }
  // A prompt can fail without giving any error; the text then has "?" where the description would
  // be.
  auth_->queue_outcome(local_auth::PromptResult{false, std::nullopt});
  EXPECT_EQ(store().get("r").error().text(), "not recognised: ?");
  // With no outcome queued the fake prompt succeeds, and the secret still opens after eight failed
  // attempts.
  EXPECT_EQ(store().get("r").value(), secret_bytes());
}

// Get looks for the blob before it prompts, so a user with no stored secret is not asked for
// anything.
TEST_F(UnlockKey, NothingStoredMeansNoKeyWithoutAPrompt) {
  EXPECT_EQ(store().get("r").error().text(), "no key");
  EXPECT_TRUE(auth_->prompts().empty());
}

// The blob is there but its key pair is gone, which get finds out after the prompt has succeeded.
// A blob without its key can never be opened, so get deletes it, and the next get stops at the
// missing blob.
TEST_F(UnlockKey, MissingKeyPairDeletesTheBlob) {
  ASSERT_THAT(store().set(secret_bytes()), IsOk());
  keys_->forget_all();
  EXPECT_EQ(store().get("r").error().text(), "no key");
  EXPECT_EQ(auth_->prompts().size(), 1u);
  EXPECT_FALSE(blob_stored());
  EXPECT_EQ(store().get("r").error().text(), "no key");
  EXPECT_EQ(auth_->prompts().size(), 1u);  // no second prompt
}

// Here the prompt succeeds and the decryption fails. A cancel says nothing about the stored data,
// so both halves stay. A decode error means the blob cannot be opened with this key, so both are
// deleted and the caller hears "no key", as if nothing had been set.
TEST_F(UnlockKey, DecryptCancelKeepsEverythingOtherFailuresForgetIt) {
  ASSERT_THAT(store().set(secret_bytes()), IsOk());
  keys_->fail_decrypt(KeyError{enclave::kUserCanceled, "Canceled"});
  EXPECT_EQ(store().get("r").error().text(), "cancelled");
  EXPECT_TRUE(blob_stored());
  EXPECT_TRUE(key_stored());
  keys_->fail_decrypt(KeyError{enclave::kDecode, "bad data"});
  EXPECT_EQ(store().get("r").error().text(), "no key");
  EXPECT_FALSE(blob_stored());
  EXPECT_FALSE(key_stored());
}

// A lookup that fails with a status is not the same as a key that is missing. The key may still be
// there, so get reports the status number and leaves both halves in place, unlike the missing key
// pair above.
TEST_F(UnlockKey, KeyLookupErrorIsReportedAndDeletesNothing) {
  ASSERT_THAT(store().set(secret_bytes()), IsOk());
  keys_->script_status(KeyOp::kCopy, keychain::kInteractionNotAllowed);
  EXPECT_EQ(store().get("r").error().text(), "keychain error -25308");
  EXPECT_TRUE(blob_stored());
  EXPECT_TRUE(key_stored());
}

// The two answers are independent: "on" tells whether a secret is stored, while "available" needs
// biometrics that can be evaluated and then a probe item that the keychain accepts.
TEST_F(UnlockKey, StatusAsksBiometricsFirstThenProbes) {
  auto status = store().status();
  EXPECT_TRUE(status.available);
  EXPECT_FALSE(status.on);
  EXPECT_FALSE(keychain_->find(unlock_key::probe_query()).has_value());  // the probe does not stay

  ASSERT_THAT(store().set(secret_bytes()), IsOk());
  auth_->set_can_evaluate(local_auth::Policy::kDeviceOwnerAuthenticationWithBiometrics, false);
  // The first status and the set have already used the keychain, so their calls are dropped and
  // the loop below sees just this status. It must not touch the probe account once biometrics have
  // said no.
  keychain_->clear_calls();
  status = store().status();
  EXPECT_FALSE(status.available);
  EXPECT_TRUE(status.on);
  for (const auto& call : keychain_->calls()) EXPECT_NE(call.query.account, "probe");

  auth_->set_can_evaluate(local_auth::Policy::kDeviceOwnerAuthenticationWithBiometrics, true);
  // Biometrics pass again, but the probe cannot be added, which is enough to make the unlock key
  // unavailable.
  keychain_->script(keychain::Op::kAdd, keychain::kMissingEntitlement);
  EXPECT_FALSE(store().status().available);
}

TEST_F(UnlockKey, ClearWhenNothingIsStoredIsFine) {
  // Nothing is stored yet; clear has no result to report and must leave the store usable for the
  // set that follows.
  store().clear();
  ASSERT_THAT(store().set(secret_bytes()), IsOk());
  store().clear();
  EXPECT_FALSE(blob_stored());
  EXPECT_FALSE(key_stored());
}

// On Linux there is no biometry: the unlock key reports itself unavailable and no prompt succeeds.
TEST_F(UnlockKey, LinuxReportsItselfUnavailable) {
  auto linux_auth = local_auth::linux_local_authentication();
  // The unlock key takes a bare pointer to the authentication, so linux_auth is declared first and
  // outlives it.
  const unlock_key::UnlockKey linux_key(*keychain_, *keys_, linux_auth.get(), logging::Logger());
  keychain_->clear_calls();
  EXPECT_FALSE(linux_key.status().available);
  for (const auto& call : keychain_->calls()) EXPECT_NE(call.query.account, "probe");
  // Set needs no prompt and so works even without biometry. Get is where it fails, and the blob is
  // kept as after other prompt failures.
  ASSERT_THAT(linux_key.set(secret_bytes()), IsOk());
  auto opened = linux_key.get("r");
  ASSERT_THAT(opened, ::testing::Not(IsOk()));
  EXPECT_EQ(opened.error().text(), "not recognised: Biometry is not available on this device. (-6)");
  EXPECT_TRUE(blob_stored());
}

// Without prompts the key is never opened, and the module answers at once.
TEST_F(UnlockKey, NoLocalAuthenticationNeverOpensTheKey) {
  // A null authentication stands for no prompts at all. Get still checks for the blob first, so it
  // says "no key" before the set and reports the missing authentication after it.
  const unlock_key::UnlockKey no_prompts(*keychain_, *keys_, nullptr, logging::Logger());
  EXPECT_FALSE(no_prompts.status().available);
  EXPECT_EQ(no_prompts.get("r").error().text(), "no key");
  ASSERT_THAT(no_prompts.set(secret_bytes()), IsOk());
  EXPECT_EQ(no_prompts.get("r").error().text(), "not recognised: local authentication is not available");
  EXPECT_TRUE(auth_->prompts().empty());
  EXPECT_TRUE(blob_stored());
}

// ---- the command entry -----------------------------------------------------------------------------

struct Answer {
  // Counts the replies, so a test can tell a call that is still waiting (0) from one answered
  // exactly once.
  int calls = 0;
  bool ok = false;
  std::string text;
};

// The reply callback given to the command entry; ctx is the Answer to fill. The text is copied
// into a string, so the Answer does not depend on how long the pointer stays good.
void record(void* ctx, bool ok, const char* text) {
  auto* answer = static_cast<Answer*>(ctx);
  ++answer->calls;
  answer->ok = ok;
  answer->text = text;
}

Answer call(const std::string& command, const std::string& json) {
  Answer answer;
  quarn_vault_call(command.c_str(), json.c_str(), &answer, &record);
  return answer;
}

using VaultCall = UnlockKey;

TEST_F(VaultCall, SecretTextsAcceptedAndRefused) {
  Bytes key = secret_bytes(9);
  // Bytes fb ef be split into four 6-bit groups of 62, which is "+" in standard base64, and ff ff
  // ff into four groups of 63, which is "/". The two alphabets differ in just these characters, so
  // the standard row really tests the other alphabet.
  for (std::size_t i = 0; i < 6; ++i) key[i] = i < 3 ? Bytes{0xfb, 0xef, 0xbe}[i] : 0xff;  // "++++////"
  std::string url = base64url_encode(key);
  std::string standard = base64_encode(key);
  // 64 bytes are 512 bits, which take 86 characters of 6 bits; padding would bring the text to 88.
  ASSERT_EQ(url.size(), 86u);
  ASSERT_EQ(standard.substr(0, 8), "++++////");
  struct Case {
    std::string secret;
    bool accepted;
  };
  // Padding and either alphabet are accepted. A wrong length, a space or line break inside the
  // text and a character outside the alphabet are refused, all with the same message.
  const std::vector<Case> cases = {
      {url, true},
      {url + "==", true},
      {standard, true},
      {"", false},
      {base64url_encode(Bytes(63, 1)), false},
      {base64url_encode(Bytes(65, 1)), false},
      {url.substr(0, 40) + " " + url.substr(40), false},
      {url.substr(0, 40) + "\n" + url.substr(40), false},
      {url.substr(0, 85) + "*", false},
  };
  for (const auto& c : cases) {
    // Emptied for each row, so that an accepted secret cannot be one left by an earlier row and a
    // refused one must leave no blob.
    store().clear();
    auto answer = call("unlock_key_set", Json{{"secret", c.secret}}.dump());
    EXPECT_EQ(answer.calls, 1) << c.secret;
    if (c.accepted) {
      EXPECT_TRUE(answer.ok) << c.secret << ": " << answer.text;
      EXPECT_EQ(answer.text, "null");
      EXPECT_EQ(store().get("r").value(), key);
    } else {
      EXPECT_FALSE(answer.ok) << c.secret;
      EXPECT_EQ(answer.text, "the unlock key is 64 bytes") << c.secret;
      EXPECT_FALSE(blob_stored());
    }
  }
}

// Arguments are checked before anything stored is touched. A missing member, a wrong type, an
// array, text that is not JSON and a secret that is too short all leave the earlier secret
// readable, whereas a set that fails while storing loses it.
TEST_F(VaultCall, RefusedSetLeavesTheEarlierKey) {
  ASSERT_TRUE(call("unlock_key_set", Json{{"secret", base64url_encode(secret_bytes(3))}}.dump()).ok);
  for (const std::string& json : {std::string("{}"), std::string("{\"secret\":5}"), std::string("[1]"),
                                  std::string("not json"), Json{{"secret", "abc"}}.dump()}) {
    auto answer = call("unlock_key_set", json);
    EXPECT_EQ(answer.calls, 1);
    EXPECT_FALSE(answer.ok) << json;
  }
  EXPECT_EQ(call("unlock_key_set", "{}").text, "missing member `secret`");
  EXPECT_EQ(store().get("r").value(), secret_bytes(3));
}

TEST_F(VaultCall, GetAnswersFromTheUserInitiatedQueue) {
  // The extra member "other" is ignored rather than refused.
  ASSERT_TRUE(call("unlock_key_set", Json{{"secret", base64url_encode(secret_bytes(4))}, {"other", 1}}.dump()).ok);
  auto answer = call("unlock_key_get", Json{{"reason", "Unlock"}}.dump());
  EXPECT_EQ(answer.calls, 0);  // not before the entry returned
  EXPECT_TRUE(auth_->prompts().empty());
  // Runs the queued get, with its prompt and decryption, on this thread; without it no answer
  // would come.
  scheduler_->run_until_idle();
  ASSERT_EQ(answer.calls, 1);
  ASSERT_TRUE(answer.ok) << answer.text;
  auto parsed = Json::parse(answer.text);
  std::string secret = parsed.at("secret").get<std::string>();
  // Set accepts padding and the standard alphabet, but get answers in unpadded base64url.
  EXPECT_EQ(secret.find_first_of("=+/"), std::string::npos);
  EXPECT_EQ(*base64url_decode(secret), secret_bytes(4));
  EXPECT_EQ(auth_->prompts().at(0).reason, "Unlock");
}

TEST_F(VaultCall, GetFailuresAndUndecodableArguments) {
  auto missing = call("unlock_key_get", "{}");
  EXPECT_EQ(missing.calls, 1);  // before the entry returned, without a prompt
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.text, "missing member `reason`");
  // Bad arguments are answered directly and put nothing on the queue.
  EXPECT_EQ(scheduler_->pending(), 0u);

  auto none = call("unlock_key_get", Json{{"reason", "r"}}.dump());
  scheduler_->run_until_idle();
  EXPECT_EQ(none.calls, 1);
  EXPECT_EQ(none.text, "no key");

  ASSERT_TRUE(call("unlock_key_set", Json{{"secret", base64url_encode(secret_bytes())}}.dump()).ok);
  auth_->queue_failure(local_auth::kUserCancel, "Canceled by user.");
  auto cancelled = call("unlock_key_get", Json{{"reason", "r"}}.dump());
  scheduler_->run_until_idle();
  EXPECT_FALSE(cancelled.ok);
  EXPECT_EQ(cancelled.text, "cancelled");
}

// Status and clear do not read their argument, so text that is not JSON does no harm. Command
// names must match exactly, including case, and an unknown name is repeated in the error.
TEST_F(VaultCall, StatusClearAndUnknownNames) {
  for (const std::string& json : {std::string("{}"), std::string("not json at all")}) {
    auto status = call("unlock_key_status", json);
    EXPECT_TRUE(status.ok);
    EXPECT_EQ(Json::parse(status.text), (Json{{"available", true}, {"on", false}}));
    auto cleared = call("unlock_key_clear", json);
    EXPECT_TRUE(cleared.ok);
    EXPECT_EQ(cleared.text, "null");
  }
  for (const std::string& name : {std::string("Unlock_key_status"), std::string("unlock_key"), std::string("")}) {
    auto answer = call(name, "{}");
    EXPECT_EQ(answer.calls, 1);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, "unknown command " + name);
  }
  // Invalid UTF-8 in the name comes back with U+FFFD in its place.
  EXPECT_EQ(call("bad\xff", "{}").text, "unknown command bad\xef\xbf\xbd");
}

// A get waiting on the queue keeps its module, even once the program has let go of it.
TEST_F(VaultCall, AQueuedGetKeepsItsModule) {
  // A second module over the fixture's fakes, so its get waits on the same scheduler that the test
  // runs by hand.
  auto module = std::make_shared<VaultModule>(facilities());
  auto previous = set_module(module);
  ASSERT_TRUE(call("unlock_key_set", Json{{"secret", base64url_encode(secret_bytes(5))}}.dump()).ok);
  auto answer = call("unlock_key_get", Json{{"reason", "r"}}.dump());
  // The program's hold goes first, then the test's own. After that the queued get is what keeps
  // the module alive until run_until_idle() reaches it.
  set_module(std::move(previous));
  module.reset();
  EXPECT_EQ(answer.calls, 0);
  scheduler_->run_until_idle();
  ASSERT_EQ(answer.calls, 1);
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(*base64url_decode(Json::parse(answer.text).at("secret").get<std::string>()), secret_bytes(5));
}

// Prompts need a queue to wait on: a module given no dispatcher never prompts on the caller's thread.
TEST_F(VaultCall, WithoutADispatcherNoPromptBlocksTheCaller) {
  VaultFacilities no_queue = facilities();
  no_queue.dispatcher = nullptr;
  testing::ScopedModule module(std::move(no_queue));
  ASSERT_TRUE(call("unlock_key_set", Json{{"secret", base64url_encode(secret_bytes())}}.dump()).ok);
  // A held prompt would not finish by itself, so an answer that is already there shows that no
  // prompt was started.
  auth_->hold_prompts(true);
  auto got = call("unlock_key_get", Json{{"reason", "r"}}.dump());
  EXPECT_EQ(got.calls, 1);
  EXPECT_EQ(got.text, "not recognised: local authentication is not available");
  EXPECT_TRUE(auth_->prompts().empty());
  // The set above needed no dispatcher, so a secret is stored and "on" is true although it cannot
  // be opened here.
  EXPECT_EQ(Json::parse(call("unlock_key_status", "{}").text), (Json{{"available", false}, {"on", true}}));
}

// With no module set, a module without facilities answers, every call before the entry returns.
TEST(VaultCallWithoutModule, AnswersAtOnceWithoutPromptsOrKeys) {
  // This is a plain TEST because the fixture's ScopedModule would put a module in place for these
  // calls.
  auto status = call("unlock_key_status", "{}");
  EXPECT_EQ(status.calls, 1);
  // Compared as raw text, which also fixes the compact form and the order of the members.
  EXPECT_EQ(status.text, R"({"available":false,"on":false})");
  auto got = call("unlock_key_get", Json{{"reason", "r"}}.dump());
  EXPECT_EQ(got.calls, 1);
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.text, "no key");
  auto set = call("unlock_key_set", Json{{"secret", base64url_encode(secret_bytes())}}.dump());
  EXPECT_EQ(set.calls, 1);
  EXPECT_FALSE(set.ok);
}

}  // namespace
}  // namespace quarn::vault
