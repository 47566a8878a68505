// The account key: the native module's entry and texts, the key pair and key file on fake keys and
// prompts, the file steps failing one by one, the Linux facilities, and the plug-in's key commands.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <filesystem>
#include <mutex>
#include <thread>

#include "quarn/base/base64url.h"
#include "quarn/base/json.h"
#include "quarn/bundle/fake_bundle.h"
#include "quarn/dispatch/virtual_scheduler.h"
#include "quarn/enclave/fake_key_store.h"
#include "quarn/enclave/keychain_key_store.h"
#include "quarn/fw/acl.h"
#include "quarn/fw/bridge.h"
#include "quarn/fw/headless/headless.h"
#include "quarn/keychain/fake_keychain.h"
#include "quarn/local_auth/fake_local_auth.h"
#include "quarn/local_auth/no_owner_auth.h"
#include "quarn/offline/account_key.h"
#include "quarn/offline/key_commands.h"
#include "quarn/offline/offline_module.h"
#include "quarn/offline/plugin.h"
#include "quarn/dispatch/thread_dispatcher.h"
#include "module_scope.h"
#include "test_support.h"
#include "quarn/testing/bounded_call.h"
#include "quarn/testing/files.h"
#include "quarn/testing/scripted_file_ops.h"
#include "quarn/testing/temp_dir.h"
#include "quarn/testing/matchers.h"

namespace quarn::offline {
namespace {

using quarn::testing::IsOk;

namespace fs = std::filesystem;
using enclave::FakeKeyStore;
using enclave::KeyError;
using enclave::KeyOp;
using local_auth::FakeLocalAuthentication;
using local_auth::Policy;
using testing::ScriptedFileOps;
using Step = testing::ScriptedFileOps::Step;

// Runs the account key from the C entry down to single file steps, on fake keys, prompts and a
// temporary folder. Most cases call the entry through the bridge and compare one string, the JSON
// answer or "!" and the error; a few use the raw callback, to see its thread and count, or
// AccountKeys directly, to pass in failing file steps. Failures queued on the fakes are used up by
// the calls that follow, so the order of lines within a test matters. The last fixture puts the
// plug-in on top and calls as a page does.
Bytes account_key(std::uint8_t seed = 7) {
  Bytes b(32);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(seed + i * 5);
  return b;
}

Bytes file_bytes(const fs::path& path) {
  std::string text = testing::read_file(path);
  return Bytes(text.begin(), text.end());
}

// Builds the tag as offline_key does, because the fake store keeps its pairs by tag.
Bytes tag_of(const std::string& account) {
  std::string tag = std::string(kKeyTagPrefix) + account;
  return Bytes(tag.begin(), tag.end());
}

// The answer of one raw call of the entry, and the thread it came on.
struct RawAnswer {
  bool ok = false;
  std::string text;
  std::thread::id thread;
};

// Shared by the calling thread and the one that answers; mu guards both answer and calls. The
// count shows a second answer, which the optional alone would hide.
struct RawWait {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<RawAnswer> answer;
  int calls = 0;
};

// The text is copied before returning, as the pointer need not outlive the callback. Notifying
// under the lock matters: the waiter owns this object on its stack and cannot wake and leave
// before the lock is let go.
void raw_done(void* ctx, bool ok, const char* text) {
  auto* wait = static_cast<RawWait*>(ctx);
  std::lock_guard lock(wait->mu);
  ++wait->calls;
  wait->answer = RawAnswer{ok, text, std::this_thread::get_id()};
  wait->cv.notify_all();
}

RawAnswer raw_call(const char* op, const std::string& json) {
  RawWait wait;
  quarn_offline_call(op, json.c_str(), &wait, raw_done);
  std::unique_lock lock(wait.mu);
  // The predicate also covers an answer that came before the wait began.
  EXPECT_TRUE(wait.cv.wait_for(lock, std::chrono::seconds(10), [&] { return wait.answer.has_value(); }));
  // A second answer would land here shortly after the first.
  lock.unlock();
  // The lock is open during the pause, or a second callback would block on it and go uncounted.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  lock.lock();
  EXPECT_EQ(wait.calls, 1);
  return wait.answer.value_or(RawAnswer{});
}

// A module over fakes with a real thread dispatcher, installed for the length of a test. Members
// are built in the order declared: the fakes, then the AccountKeys that holds them, then the
// installed module. Moving scoped_ up would hand it pointers that are not yet set.
class AccountKey : public ::testing::Test {
 protected:
  AccountKey() : scoped_(std::make_shared<OfflineModule>(account_keys_, dispatcher_)) {}

  // The parent folder is not named offline, so the account folder is checked from itself down.
  // AnotherUsersFolderIsNeverUsed builds its own paths for the longer check.
  Json args(const std::string& account = "acct") {
    return Json{{"account", account}, {"dir", (tmp_.path() / account).string()}};
  }
  Json seal_args(const std::string& ak, const std::string& account = "acct") {
    Json a = args(account);
    a["ak"] = ak;
    return a;
  }
  // Through the bridge, as the plug-in calls it: the answer as compact JSON text, or "!" + error.
  std::string native(const std::string& op, const Json& a) {
    // The bridge returns once the answer is in, so a test can look at the fakes straight after.
    auto answer = fw::bridge_call(&quarn_offline_call, op, a);
    if (!answer.ok()) return "!" + answer.error();
    return to_compact_json(answer.value());
  }
  std::string seal(const Bytes& key, const std::string& account = "acct") {
    return native("key_seal", seal_args(base64url_encode(key), account));
  }
  fs::path dir(const std::string& account = "acct") const { return tmp_.path() / account; }

  testing::TempDir tmp_;
  std::shared_ptr<FakeKeyStore> keys_ = std::make_shared<FakeKeyStore>();
  std::shared_ptr<FakeLocalAuthentication> auth_ = std::make_shared<FakeLocalAuthentication>();
  std::shared_ptr<bundle::FakeBundle> bundle_ = std::make_shared<bundle::FakeBundle>();
  std::shared_ptr<AccountKeys> account_keys_ = std::make_shared<AccountKeys>(keys_, auth_, bundle_);
  std::shared_ptr<dispatch::Dispatcher> dispatcher_ = std::make_shared<dispatch::ThreadDispatcher>();
  ScopedOfflineModule scoped_;
};

TEST_F(AccountKey, SealArgumentTable) {
  const std::string good = base64url_encode(account_key());
  // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters, and no padding is
  // written.
  ASSERT_EQ(good.size(), 43u);
  struct Case {
    std::optional<Json> ak;  // absent: no "ak" at all
    std::string answer;
  };
  // The two error texts tell the stages apart. Characters outside the alphabet and undecodable
  // lengths give "invalid ak"; a text that decodes to the wrong size gives the length message, and
  // that includes the empty one, which decodes to 0 bytes.
  const std::vector<Case> cases = {
      {std::nullopt, "!invalid ak"},
      {Json(nullptr), "!invalid ak"},
      {Json(""), "!the account key must be 32 bytes"},
      {Json(good + "="), "!invalid ak"},                                   // padded
      {Json(good.substr(0, 42) + "+"), "!invalid ak"},                     // standard alphabet
      {Json(good.substr(0, 41)), "!invalid ak"},                           // 41 = 4k + 1: undecodable
      {Json(base64url_encode(Bytes(33, 1))), "!the account key must be 32 bytes"},  // 44 chars
      {Json(base64url_encode(Bytes(31, 1))), "!the account key must be 32 bytes"},
      {Json(good), "null"},
  };
  for (const auto& c : cases) {
    Json a = args();
    // Left out altogether for the first case, which is not the same input as the explicit null of
    // the second.
    if (c.ak) a["ak"] = *c.ak;
    EXPECT_EQ(native("key_seal", a), c.answer) << a.dump();
  }
  // Only the good one reached the key lock and made a key pair.
  EXPECT_EQ(keys_->creates().size(), 1u);
}

TEST_F(AccountKey, SealLeavesA113ByteKeyFileAndFreshFolder) {
  ASSERT_EQ(seal(account_key()), "null");
  // 32 bytes of key and 81 of sealing overhead; a change of format shows here first.
  EXPECT_EQ(fs::file_size(dir() / "key"), 113u);
  EXPECT_EQ(testing::mode_of(dir() / "key"), 0600u);
  EXPECT_EQ(testing::mode_of(dir()), 0700u);
  EXPECT_FALSE(fs::exists(dir() / "key.tmp"));
  // The key pair: Secure Enclave, biometry or passcode, private key usage, under the account's tag.
  auto stored = keys_->keys();
  ASSERT_EQ(stored.count(tag_of("acct")), 1u);
  EXPECT_TRUE(stored.at(tag_of("acct")).in_secure_enclave);
  // Written as a plain number, so that a change to any of the flag constants fails here.
  EXPECT_EQ(stored.at(tag_of("acct")).access.flags, 0x40004018u);
  EXPECT_EQ(stored.at(tag_of("acct")).access.accessibility, keychain::Accessibility::kWhenPasscodeSetThisDeviceOnly);
  // The file opens with that key.
  auto plain = enclave::ecies_decrypt(stored.at(tag_of("acct")).private_scalar, file_bytes(dir() / "key"));
  ASSERT_THAT(plain, IsOk());
  // Decrypting with the stored scalar skips the prompt and unseal, so this checks what seal wrote
  // and nothing else.
  EXPECT_EQ(*plain, account_key());
}

TEST_F(AccountKey, LeftoverTemporaryIsReplaced) {
  fs::create_directories(dir());
  // The write opens its temporary with O_EXCL, so without the unlink before it this leftover would
  // block each later seal.
  testing::write_file(dir() / "key.tmp", "left by a failed write");
  ASSERT_EQ(seal(account_key()), "null");
  EXPECT_FALSE(fs::exists(dir() / "key.tmp"));
  EXPECT_EQ(fs::file_size(dir() / "key"), 113u);

  // A link left in its place is removed, never written through.
  const fs::path elsewhere = tmp_.path() / "elsewhere";
  testing::write_file(elsewhere, "untouched");
  // Unlinking takes the link away, not its target, and the new temporary is a fresh file that is
  // then renamed to key.
  fs::create_symlink(elsewhere, dir() / "key.tmp");
  ASSERT_EQ(seal(account_key(9)), "null");
  EXPECT_EQ(testing::read_file(elsewhere), "untouched");
  EXPECT_FALSE(fs::is_symlink(dir() / "key"));
}

TEST_F(AccountKey, StateMachine) {
  // Neither: no prompt for a missing file; drop is fine.
  EXPECT_EQ(native("key_unseal", args()), "!none");
  // The file is looked for before the owner is asked, so a missing one costs no prompt.
  EXPECT_TRUE(auth_->prompts().empty());
  EXPECT_EQ(native("key_drop", args()), "null");

  // Status makes the key pair.
  EXPECT_EQ(native("key_status", args()), R"({"biometry":"touch","sealed":false,"supported":true})");
  // One pair and no key file: a status is enough to make the pair.
  EXPECT_EQ(keys_->keys().size(), 1u);

  // Sealed: the prompt with its reason, then the key back.
  ASSERT_EQ(seal(account_key()), "null");
  // The answer is JSON text, hence the quotes around the encoded key.
  const std::string expected = "\"" + base64url_encode(account_key()) + "\"";
  EXPECT_EQ(native("key_unseal", args()), expected);
  ASSERT_EQ(auth_->prompts().size(), 1u);
  EXPECT_EQ(auth_->prompts()[0].policy, Policy::kDeviceOwnerAuthentication);
  EXPECT_EQ(auth_->prompts()[0].reason, "unlock your account");
  // Sealing again replaces the file with the same key pair.
  ASSERT_EQ(seal(account_key(3)), "null");
  // Both seals went to the pair that the status made.
  EXPECT_EQ(keys_->creates().size(), 1u);
  EXPECT_EQ(native("key_unseal", args()), "\"" + base64url_encode(account_key(3)) + "\"");

  // Prompt outcomes.
  auth_->queue_failure(local_auth::kUserCancel);
  EXPECT_EQ(native("key_unseal", args()), "!cancelled");
  // A prompt that neither succeeded nor gave an error is answered like a cancel.
  auth_->queue_outcome(local_auth::PromptResult{false, std::nullopt});
  EXPECT_EQ(native("key_unseal", args()), "!cancelled");
  // With no biometry enrolled, asking again would not help, so the answer is invalidated and not
  // cancelled.
  auth_->queue_failure(local_auth::kBiometryNotEnrolled);
  EXPECT_EQ(native("key_unseal", args()), "!invalidated");

  // Key file only: the key pair is gone.
  keys_->forget_all();
  // The prompt succeeds here; it is the lookup after it that finds no pair.
  EXPECT_EQ(native("key_unseal", args()), "!invalidated");
  // This status finds no pair and makes a second one. The old file still counts as sealed, though
  // the new pair cannot open it; the seal below replaces it.
  EXPECT_EQ(native("key_status", args()), R"({"biometry":"touch","sealed":true,"supported":true})");
  EXPECT_EQ(keys_->creates().size(), 2u);
  ASSERT_EQ(seal(account_key(4)), "null");
  EXPECT_EQ(native("key_unseal", args()), "\"" + base64url_encode(account_key(4)) + "\"");

  // Drop returns to neither, twice over.
  EXPECT_EQ(native("key_drop", args()), "null");
  // The second drop finds neither file nor pair, and both absences count as done.
  EXPECT_EQ(native("key_drop", args()), "null");
  EXPECT_FALSE(fs::exists(dir() / "key"));
  EXPECT_TRUE(keys_->keys().empty());
  EXPECT_EQ(native("key_unseal", args()), "!none");
}

TEST_F(AccountKey, UnsealFailures) {
  ASSERT_EQ(seal(account_key()), "null");
  const Bytes good_file = file_bytes(dir() / "key");

  // The failure comes from the decryption itself, after a prompt that went well, and its code is
  // mapped through the keychain's table.
  keys_->fail_decrypt(KeyError{enclave::kUserCanceled, "cancelled"});
  EXPECT_EQ(native("key_unseal", args()), "!cancelled");
  // Scripts the key lookup, which comes after the prompt. The next status, -1, has no case of its
  // own and shows up as a number.
  keys_->script_status(KeyOp::kCopy, keychain::kInteractionNotAllowed);
  EXPECT_EQ(native("key_unseal", args()), "!cancelled");
  keys_->script_status(KeyOp::kCopy, -1);
  EXPECT_EQ(native("key_unseal", args()), "!keychain error -1");

  // Altered bytes do not open.
  Bytes altered = good_file;
  // Index 80 lies past the 65 bytes of the point, so the point stays valid and it is the sealed
  // content that fails to open.
  altered[80] ^= 1;
  testing::write_file(dir() / "key", std::string(altered.begin(), altered.end()));
  EXPECT_EQ(native("key_unseal", args()), "!invalidated");

  // A file that opens to anything but 32 bytes.
  auto stored = keys_->keys().at(tag_of("acct"));
  auto pub = enclave::p256_public_key(stored.private_scalar);
  ASSERT_THAT(pub, IsOk());
  // Sealed correctly to the right pair, so the decryption succeeds and the size check alone turns
  // the 33 bytes down.
  auto long_key = enclave::ecies_encrypt(*pub, Bytes(33, 2));
  ASSERT_THAT(long_key, IsOk());
  testing::write_file(dir() / "key", std::string(long_key->begin(), long_key->end()));
  EXPECT_EQ(native("key_unseal", args()), "!invalidated");

  // A link in the key file's place is not followed.
  fs::remove(dir() / "key");
  testing::write_file(tmp_.path() / "other", std::string(good_file.begin(), good_file.end()));
  fs::create_symlink(tmp_.path() / "other", dir() / "key");
  // Counted first, so that the check below shows the link was refused before the owner was asked.
  auto prompts = auth_->prompts().size();
  EXPECT_EQ(native("key_unseal", args()), "!reading the key file: not a regular file");
  EXPECT_EQ(auth_->prompts().size(), prompts);
}

// Anything but a regular file at the key file's name answers at once and is never followed (nor is
// another account held up); a seal replaces it, and one at the temporary's name, with a fresh file.
TEST_F(AccountKey, ANonFileAtTheKeyFileAnswersAtOnce) {
  // Opening a pipe with nobody at the other end can block for good; the deadline turns such a hang
  // into a failed check.
  constexpr auto kDeadline = std::chrono::seconds(20);
  const Bytes ak = account_key();
  // A second account, sealed up front, shows that a bad entry in one folder does not hold up the
  // others.
  ASSERT_EQ(seal(ak, "good"), "null");
  const std::string good_key = "\"" + base64url_encode(ak) + "\"";
  const fs::path victim = tmp_.path() / "victim";
  for (const auto how : {testing::Plant::kFifo, testing::Plant::kFifoWithReader, testing::Plant::kLink}) {
    SCOPED_TRACE(testing::plant_name(how));
    fs::remove_all(dir());
    fs::create_directories(dir());
    testing::write_file(victim, "precious");
    // Held to the end of the round, so that what was planted stays as it was set up while the
    // calls below run.
    auto key_reader = testing::plant(dir() / "key", how, victim);
    std::string unsealed;
    std::string status;
    std::string other;
    EXPECT_TRUE(quarn::testing::returns_within(
        [&] {
          unsealed = native("key_unseal", args());
          status = native("key_status", args());
          other = native("key_unseal", args("good"));
        },
        kDeadline, {dir() / "key"}));
    EXPECT_EQ(unsealed, "!reading the key file: not a regular file");
    // Sealed is true although nothing can be read: the status looks at the name alone and does not
    // open it.
    EXPECT_EQ(status, R"({"biometry":"touch","sealed":true,"supported":true})");
    EXPECT_EQ(other, good_key);

    std::string sealed;
    // The rename puts the new file over the name, whatever stood there, without opening the old
    // entry.
    EXPECT_TRUE(quarn::testing::returns_within([&] { sealed = seal(account_key(3)); }, kDeadline, {dir() / "key"}));
    EXPECT_EQ(sealed, "null");
    EXPECT_EQ(fs::symlink_status(dir() / "key").type(), fs::file_type::regular);

    auto temp_reader = testing::plant(dir() / "key.tmp", how, victim);
    EXPECT_TRUE(quarn::testing::returns_within([&] { sealed = seal(account_key(5)); }, kDeadline, {dir() / "key.tmp"}));
    EXPECT_EQ(sealed, "null");
    // Asked through symlink_status, because a plain exists follows links and would miss a dangling
    // one.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir() / "key.tmp")));
    EXPECT_EQ(native("key_unseal", args()), "\"" + base64url_encode(account_key(5)) + "\"");
    // The link's target still has its own text after an unseal and two seals went past it.
    EXPECT_EQ(testing::read_file(victim), "precious");
  }
}

// The account folder is <app data>/offline/<account>: another user's folder there, or at offline/ or
// the app data folder, is neither read nor written, and accounts outside it keep their keys.
TEST_F(AccountKey, AnotherUsersFolderIsNeverUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user (uid 65534)";
  const fs::path app = tmp_.path() / "app";
  // These folders do sit under offline/, so the check starts at the app folder and takes in each
  // level below it.
  auto in_app = [&](const std::string& account) {
    return Json{{"account", account}, {"dir", (app / "offline" / account).string()}};
  };
  struct Case {
    fs::path foreign;
    bool others_work;
  };
  // A foreign account folder stops that account alone. A foreign offline/ or app folder lies on
  // the path of each account, so the other one is refused as well.
  const Case cases[] = {{app / "offline" / "acct", true}, {app / "offline", false}, {app, false}};
  const std::string ak = base64url_encode(account_key());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.foreign.string());
    fs::remove_all(app);
    // Runs after remove_all, so each round has one foreign folder and nothing left over from the
    // round before.
    testing::give_away(c.foreign);
    // The message names the foreign folder itself, not the account folder that was asked for.
    const std::string refused = "!folder " + c.foreign.string() + " not owned by this user";
    Json with_ak = in_app("acct");
    with_ak["ak"] = ak;
    EXPECT_EQ(native("key_seal", with_ak), refused);
    EXPECT_EQ(native("key_unseal", in_app("acct")), refused);
    EXPECT_EQ(native("key_drop", in_app("acct")), refused);
    // A refused folder reads as no key file, so the status still succeeds; the pair lives in the
    // key store, and the folder has no say in it.
    EXPECT_EQ(native("key_status", in_app("acct")), R"({"biometry":"touch","sealed":false,"supported":true})");
    EXPECT_TRUE(fs::is_empty(c.foreign));
    // Still open to everyone: the mode was not tightened on a folder that belongs to someone else.
    EXPECT_EQ(testing::mode_of(c.foreign), 0777u);

    Json other = in_app("other");
    other["ak"] = ak;
    if (c.others_work) {
      EXPECT_EQ(native("key_seal", other), "null");
      EXPECT_EQ(native("key_unseal", in_app("other")), "\"" + ak + "\"");
    } else {
      EXPECT_EQ(native("key_seal", other), refused);
    }
  }
}

// Calls AccountKeys directly, without module or queue. The first rows vary what the prompt side
// reports; the rest varies what the key store can make, each under an account of its own so that
// no earlier pair is found.
TEST_F(AccountKey, StatusTable) {
  struct Case {
    bool biometrics;
    bool owner;
    local_auth::BiometryType type;
    std::string biometry;
  };
  // The third row has usable biometrics without a type and falls back to the passcode. In the
  // fourth the type is set but the policy is not usable, so the type is not looked at.
  for (const auto& c : std::vector<Case>{{true, true, local_auth::BiometryType::kFaceID, "face"},
                                         {true, true, local_auth::BiometryType::kTouchID, "touch"},
                                         {true, true, local_auth::BiometryType::kNone, "passcode"},
                                         {false, true, local_auth::BiometryType::kTouchID, "passcode"},
                                         {false, false, local_auth::BiometryType::kNone, "none"}}) {
    auth_->set_can_evaluate(Policy::kDeviceOwnerAuthenticationWithBiometrics, c.biometrics);
    auth_->set_can_evaluate(Policy::kDeviceOwnerAuthentication, c.owner);
    auth_->set_biometry_type(c.type);
    auto status = account_keys_->read_status(offline_key("acct", dir()));
    EXPECT_EQ(status.biometry, c.biometry);
    // All rows use one account, so the pair made in the first is found again in the others. That
    // is why the last row, with no way to ask the owner, is still supported.
    EXPECT_TRUE(status.supported) << c.biometry;
  }

  // No Secure Enclave: a keychain key under the same access control.
  keys_->set_secure_enclave(false);
  // The owner policy is still off from the last row, so this relies on the fake's refusal not
  // being the passcode-not-set error, which would stop the creation.
  EXPECT_TRUE(account_keys_->read_status(offline_key("other", dir("other"))).supported);
  EXPECT_FALSE(keys_->keys().at(tag_of("other")).in_secure_enclave);

  // Neither kind can be made.
  keys_->fail_create(KeyOp::kCreateSoftware, KeyError{enclave::kParam, "no"});
  // The Secure Enclave is already off, so with the software kind failing too both tries are used
  // up.
  EXPECT_FALSE(account_keys_->read_status(offline_key("third", dir("third"))).supported);

  // A lookup that fails makes no key.
  auto creates = keys_->creates().size();
  // A refused lookup is not the same as a missing item: it ends the call before any creation, as
  // the unchanged count shows.
  keys_->script_status(KeyOp::kCopy, keychain::kMissingEntitlement);
  EXPECT_FALSE(account_keys_->read_status(offline_key("fourth", dir("fourth"))).supported);
  EXPECT_EQ(keys_->creates().size(), creates);
}

TEST_F(AccountKey, DropFailures) {
  ASSERT_EQ(seal(account_key()), "null");
  ScriptedFileOps ops;
  // Scripted through the ops argument, which the bridge has no way to pass; hence the direct call.
  ops.fail(Step::kUnlink, EACCES);
  auto dropped = account_keys_->drop(offline_key("acct", dir()), ops);
  ASSERT_THAT(dropped, ::testing::Not(IsOk()));
  EXPECT_EQ(dropped.error().text(), "removing the key file: Permission denied");
  EXPECT_EQ(keys_->keys().size(), 1u);  // the key pair stays

  // The file is removed before this failure, but the pair remains. The last drop in this test then
  // finds no file, deletes the pair and succeeds.
  keys_->script_status(KeyOp::kDelete, keychain::kMissingEntitlement);
  EXPECT_EQ(native("key_drop", args()), "!unsupported");
  keys_->script_status(KeyOp::kDelete, keychain::kParam);
  EXPECT_EQ(native("key_drop", args()), "!keychain error -50");
  EXPECT_EQ(native("key_drop", args()), "null");
}

TEST_F(AccountKey, KeyFileStepsFailing) {
  // Any bytes will do, as write_key_file does not look at what it stores.
  const Bytes sealed(113, 0x5a);
  const Bytes older(113, 0x11);
  fs::create_directories(dir());
  // The older file must come through each failure below unchanged.
  testing::write_file(dir() / "key", std::string(older.begin(), older.end()));
  struct Case {
    Step step;
    int err;
    // Zero means that the step fails with err; any other value shortens the write and leaves err
    // unused.
    std::size_t write_limit;
    std::string text;
  };
  // A write cut to 100 of 113 bytes sets no errno, so it is reported as EIO. The open's text has
  // "(os error 13)" because it comes from open_own_file; the others are worded by write_key_file.
  for (const auto& c : std::vector<Case>{{Step::kOpen, EACCES, 0, "writing the key file: Permission denied (os error 13)"},
                                         {Step::kWrite, ENOSPC, 0, "writing the key file: No space left on device"},
                                         {Step::kWrite, 0, 100, "writing the key file: Input/output error"},
                                         {Step::kFsync, EIO, 0, "writing the key file: Input/output error"},
                                         {Step::kRename, EXDEV, 0, "writing the key file: Invalid cross-device link"}}) {
    ScriptedFileOps ops;
    if (c.write_limit != 0) {
      ops.limit_writes(c.write_limit);
    } else {
      ops.fail(c.step, c.err);
    }
    auto written = write_key_file(dir(), sealed, ops);
    ASSERT_THAT(written, ::testing::Not(IsOk())) << c.text;
    EXPECT_EQ(written.error().text(), c.text);
    // The temporary goes on each path, the failed open included, where there was none to begin
    // with.
    EXPECT_FALSE(fs::exists(dir() / "key.tmp")) << c.text;
    EXPECT_EQ(file_bytes(dir() / "key"), older) << c.text;
  }
  // The folder cannot be made under a file.
  testing::write_file(tmp_.path() / "plain", "x");
  auto written = write_key_file(tmp_.path() / "plain" / "acct", sealed);
  ASSERT_THAT(written, ::testing::Not(IsOk()));
  // The folder's error is passed on as it is, without the "writing the key file" prefix, since no
  // file step was reached.
  EXPECT_EQ(written.error().text(), "File exists (os error 17)");
}

TEST(AccountKeyErrors, KeychainErrorTable) {
  struct Case {
    keychain::OSStatus status;
    std::string text;
  };
  // The last two have no case of their own and fall to the default, which gives the number.
  for (const auto& c : std::vector<Case>{{-34018, "unsupported"},
                                         {-26275, "invalidated"},
                                         {-25308, "cancelled"},
                                         {-25293, "cancelled"},
                                         {-128, "cancelled"},
                                         {-25300, "keychain error -25300"},
                                         {-50, "keychain error -50"}}) {
    EXPECT_EQ(keychain_error(c.status).text(), c.text) << c.status;
  }
}

TEST(AccountKeyErrors, AuthErrorTable) {
  struct Case {
    std::string domain;
    long code;
    std::string text;
  };
  // The domain is looked at before the code: -128 reads as cancelled because it is a keychain
  // status, and 4 in a domain without a mapping is just written out with it.
  for (const auto& c : std::vector<Case>{{"LAErrorDomain", -5, "invalidated"},
                                         {"LAErrorDomain", -6, "invalidated"},
                                         {"LAErrorDomain", -7, "invalidated"},
                                         {"LAErrorDomain", -1, "cancelled"},
                                         {"LAErrorDomain", -2, "cancelled"},
                                         {"LAErrorDomain", -8, "cancelled"},
                                         {"NSOSStatusErrorDomain", -26275, "invalidated"},
                                         {"NSOSStatusErrorDomain", -128, "cancelled"},
                                         {"NSOSStatusErrorDomain", -4, "keychain error -4"},
                                         {"NSCocoaErrorDomain", 4, "NSCocoaErrorDomain error 4"}}) {
    EXPECT_EQ(map_auth_error(c.domain, c.code).text(), c.text) << c.domain << " " << c.code;
  }
}

TEST_F(AccountKey, AccessGroupTable) {
  // The bundle has no value yet, which gives the same answer as one of the wrong form.
  EXPECT_EQ(account_keys_->access_group(), std::nullopt);
  // Each refused text breaks one part of the pattern: lower case, nine characters instead of ten,
  // something after the end, and another character where a dot belongs. The number is turned down
  // before any matching.
  for (const auto& [value, group] : std::vector<std::pair<Json, std::optional<std::string>>>{
           {Json("ABCDE12345.com.quarnhaven.shared"), "ABCDE12345.com.quarnhaven.shared"},
           {Json("abcde12345.com.quarnhaven.shared"), std::nullopt},
           {Json("ABCDE1234.com.quarnhaven.shared"), std::nullopt},
           {Json("ABCDE12345.com.quarnhaven.shared.x"), std::nullopt},
           {Json("ABCDE12345Xcom.quarnhaven.shared"), std::nullopt},
           {Json(12), std::nullopt}}) {
    bundle_->set_info(std::string(kAccessGroupKey), value);
    EXPECT_EQ(account_keys_->access_group(), group) << value.dump();
  }
}

// Uses the raw entry because the bridge takes a Json value and could not send text that does not
// parse.
TEST_F(AccountKey, EntryTexts) {
  struct Case {
    const char* op;
    std::string json;
    bool ok;
    std::string text;
  };
  const std::string a = args().dump();
  // The arguments are decoded before the command is looked at, so the unknown commands carry good
  // ones to get that far. An ak of 5 fails in that decoding and gives "bad arguments", not
  // "invalid ak"; a field nobody asks for is ignored.
  for (const auto& c : std::vector<Case>{
           {"Key_Status", a, false, "unknown command Key_Status"},
           {"key_statuses", a, false, "unknown command key_statuses"},
           {"key_status", "not json", false, "bad arguments"},
           {"key_status", "[]", false, "bad arguments"},
           {"key_status", R"({"account":"acct"})", false, "bad arguments"},
           {"key_status", R"({"account":1,"dir":"/x"})", false, "bad arguments"},
           {"key_seal", R"({"account":"a","dir":"/x","ak":5})", false, "bad arguments"},
           {"key_status", R"({"account":"acct","dir":")" + dir().string() + R"(","stray":1})", true,
            R"({"biometry":"touch","sealed":false,"supported":true})"},
       }) {
    auto answer = raw_call(c.op, c.json);
    EXPECT_EQ(answer.ok, c.ok) << c.op << " " << c.json;
    EXPECT_EQ(answer.text, c.text) << c.op << " " << c.json;
    // The answer comes from the queue's thread, so a caller must not expect it on its own.
    EXPECT_NE(answer.thread, std::this_thread::get_id());
  }
}

TEST_F(AccountKey, SecretAnswerIsTheKeyBetweenQuotes) {
  ASSERT_EQ(seal(account_key()), "null");
  auto answer = raw_call("key_unseal", args().dump());
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.text, "\"" + base64url_encode(account_key()) + "\"");
  // 43 characters and two quotes; the terminator is not part of the text.
  EXPECT_EQ(answer.text.size(), 45u);
}

// Were the key lock held across the prompt, the seal and drop below would wait for an answer that
// comes after them, and the test would hang.
TEST_F(AccountKey, UnsealWaitsForThePromptWithoutTheKeyLock) {
  ASSERT_EQ(seal(account_key()), "null");
  auth_->hold_prompts(true);
  std::atomic<bool> done{false};
  std::string unsealed;
  std::thread waiter([&] {
    unsealed = native("key_unseal", args());
    done = true;
  });
  // Makes sure that the unseal has reached its prompt; otherwise the other calls might simply run
  // before it.
  ASSERT_TRUE(auth_->wait_for_prompts(1));
  // Seal and drop of another account run meanwhile.
  EXPECT_EQ(seal(account_key(2), "b"), "null");
  EXPECT_EQ(native("key_drop", args("b")), "null");
  // Still waiting, so the two calls above did overlap with the open prompt.
  EXPECT_FALSE(done);
  auth_->release_prompts();
  // Joined before unsealed is read, since the other thread writes it.
  waiter.join();
  EXPECT_EQ(unsealed, "\"" + base64url_encode(account_key()) + "\"");
}

TEST_F(AccountKey, WorkRunsOnTheUserInitiatedQueue) {
  // Runs nothing until told to, which makes the moment between queuing and running visible.
  auto scheduler = dispatch::VirtualScheduler::create();
  ScopedOfflineModule on_scheduler(std::make_shared<OfflineModule>(account_keys_, scheduler));
  RawWait wait;
  std::string json = args().dump();
  quarn_offline_call("key_status", json.c_str(), &wait, raw_done);
  // The texts were copied: the caller's may go at once.
  json.assign(json.size(), 'x');
  // Read without the lock: with this scheduler the callback runs on this thread, inside
  // run_until_idle.
  EXPECT_EQ(wait.calls, 0);
  EXPECT_EQ(scheduler->pending(), 1u);
  scheduler->run_until_idle();
  ASSERT_EQ(wait.calls, 1);
  EXPECT_TRUE(wait.answer->ok);
  EXPECT_EQ(wait.answer->text, R"({"biometry":"touch","sealed":false,"supported":true})");
}

TEST_F(AccountKey, TheEntryReachesTheInstalledModuleOnly) {
  auto other_keys = std::make_shared<FakeKeyStore>();
  // Has a key store of its own, so the creation counts show which module did the work.
  auto other = std::make_shared<OfflineModule>(std::make_shared<AccountKeys>(other_keys, auth_, bundle_), dispatcher_);
  {
    ScopedOfflineModule replaced(other);
    EXPECT_EQ(installed_offline_module(), other);
    EXPECT_EQ(native("key_status", args()), R"({"biometry":"touch","sealed":false,"supported":true})");
    EXPECT_EQ(other_keys->creates().size(), 1u);
    EXPECT_TRUE(keys_->creates().empty());
  }
  // The module before is back.
  EXPECT_NE(installed_offline_module(), other);
  EXPECT_EQ(native("key_status", args()), R"({"biometry":"touch","sealed":false,"supported":true})");
  EXPECT_EQ(keys_->creates().size(), 1u);

  // With no module installed, the entry returns without using its reply, and the reply answers as
  // it goes away. The caller still hears back once.
  ScopedOfflineModule none(nullptr);
  auto answer = raw_call("key_status", args().dump());
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.text, "no answer");
  EXPECT_EQ(keys_->creates().size(), 1u);
}

TEST(OfflineModuleParts, BothAreRequired) {
  // AccountKeys accepts nulls, so this is a valid object, and the second throw can come from
  // nothing but the missing dispatcher.
  auto keys = std::make_shared<AccountKeys>(nullptr, nullptr, nullptr);
  EXPECT_THROW(OfflineModule(nullptr, std::make_shared<dispatch::ThreadDispatcher>()), std::invalid_argument);
  EXPECT_THROW(OfflineModule(keys, nullptr), std::invalid_argument);
}

TEST_F(AccountKey, NulInTheCommandNeverReachesTheModule) {
  // The length is given because a literal would otherwise end at the NUL: 4 characters, the NUL
  // and 6 more make 11, and the NUL sits at position 4.
  auto answer = fw::bridge_call(&quarn_offline_call, std::string_view("key_\0status", 11), args());
  ASSERT_THAT(answer, ::testing::Not(IsOk()));
  EXPECT_EQ(answer.error(), "nul byte found in provided data at position: 4");
  EXPECT_TRUE(keys_->creates().empty());
}

// The program's own facilities on Linux: keys kept by the keychain, and no owner authentication.
TEST(AccountKeyLinux, NoOwnerAuthentication) {
  testing::TempDir tmp;
  // The keychain itself would work here. It is the missing owner authentication that makes
  // passcode_set false, and so no pair is even tried.
  auto keys = std::make_shared<AccountKeys>(
      std::make_shared<enclave::KeychainKeyStore>(std::make_shared<keychain::FakeKeychain>()),
      local_auth::linux_local_authentication(), nullptr);
  ScopedOfflineModule scoped(std::make_shared<OfflineModule>(keys, std::make_shared<dispatch::ThreadDispatcher>()));
  Json a = {{"account", "acct"}, {"dir", (tmp.path() / "acct").string()}};
  auto call = [](const std::string& op, const Json& args) {
    auto answer = fw::bridge_call(&quarn_offline_call, op, args);
    return answer.ok() ? to_compact_json(answer.value()) : "!" + answer.error();
  };
  EXPECT_EQ(call("key_status", a), R"({"biometry":"none","sealed":false,"supported":false})");
  Json sealing = a;
  sealing["ak"] = base64url_encode(account_key());
  EXPECT_EQ(call("key_seal", sealing), "!unsupported");
  // The seal failed before its file step, so nothing was written.
  EXPECT_FALSE(fs::exists(tmp.path() / "acct" / "key"));
  // No file is found before the question of a prompt comes up, so the answer is none and not
  // invalidated.
  EXPECT_EQ(call("key_unseal", a), "!none");
  // A key file from elsewhere: the prompt cannot be shown, the key is out of reach.
  fs::create_directories(tmp.path() / "acct");
  // The content does not matter: the unseal stops at the prompt and does not get to decrypt it.
  testing::write_file(tmp.path() / "acct" / "key", std::string(113, 'x'));
  EXPECT_EQ(call("key_status", a), R"({"biometry":"none","sealed":true,"supported":false})");
  EXPECT_EQ(call("key_unseal", a), "!invalidated");
  // Dropping asks nobody, so a stray file can be removed even where it cannot be opened.
  EXPECT_EQ(call("key_drop", a), "null");
  EXPECT_FALSE(fs::exists(tmp.path() / "acct" / "key"));
}

// Covers how the module's answer is rebuilt for the page: fields are found by name and written in
// a fixed order, unknown ones are dropped, and a missing expires_at becomes null. Any other field
// that is missing or has the wrong type is an error that names it.
TEST(KeyStatusAnswer, Table) {
  struct Case {
    std::string native;
    std::string answer;  // "!" + error
  };
  for (const auto& c : std::vector<Case>{
           {R"({"biometry":"face","sealed":true,"supported":true})",
            R"({"supported":true,"sealed":true,"biometry":"face","expires_at":null})"},
           {R"({"biometry":"none","sealed":false,"supported":false,"expires_at":null,"x":1})",
            R"({"supported":false,"sealed":false,"biometry":"none","expires_at":null})"},
           {R"({"biometry":"none","sealed":false,"supported":false,"expires_at":17})",
            R"({"supported":false,"sealed":false,"biometry":"none","expires_at":17})"},
           {R"({"biometry":"none","sealed":false,"supported":false,"expires_at":-1})",
            "!invalid type: field `expires_at`, expected u64"},
           {R"({"biometry":"none","supported":false})", "!missing field `sealed`"},
           {R"({"sealed":false,"supported":false})", "!missing field `biometry`"},
           {R"({"biometry":"none","sealed":"no","supported":false})",
            "!invalid type: field `sealed`, expected a boolean"},
           {R"("text")", "!invalid type: expected struct KeyStatus"}}) {
    auto parsed = parse_json(c.native);
    ASSERT_THAT(parsed, IsOk());
    auto answer = key_status_answer(*parsed);
    EXPECT_EQ(answer.ok() ? answer.value() : "!" + answer.error(), c.answer) << c.native;
  }
}

// The key commands as the pages call them.
class KeyCommands : public AccountKey {
 protected:
  // The base constructor has already installed the module over the fakes, so the plug-in built
  // here reaches those and not the machine's own keychain.
  void SetUp() override {
    fw::Builder builder;
    builder.plugin(offline_plugin(Paths::under_home(tmp_.path())));
    builder.access_check(fw::allow_all_for_tests());
    auto headless = fw::headless::Headless::create(builder);
    ASSERT_THAT(headless, IsOk());
    headless_.emplace(std::move(*headless));
  }
  // Ends the app while the installed module and the temporary folder are still there.
  void TearDown() override { headless_.reset(); }
  // Gives a page's answer in the same form as native(), so both levels compare alike.
  std::string page(const std::string& command, const Json& a) {
    auto r = headless_->call("main", "plugin:quarn-offline|" + command, a);
    return r.kind == fw::InvokeResponse::Kind::kJson ? r.text : "!" + r.text;
  }
  // Spelled out instead of taken from Paths, so a change of the on-disk layout fails here.
  fs::path account_dir_path() const {
    return tmp_.path() / "Library" / "Application Support" / "com.quarnhaven.app" / "offline" / "acct";
  }
  std::optional<fw::headless::Headless> headless_;
};

TEST_F(KeyCommands, RoundTrip) {
  const Json account = {{"account", "acct"}};
  // The plug-in's own form of the status: its field order differs from the module's, and
  // expires_at is added.
  EXPECT_EQ(page("key_status", account), R"({"supported":true,"sealed":false,"biometry":"touch","expires_at":null})");
  EXPECT_EQ(page("key_unseal", account), "!none");
  const std::string ak = base64url_encode(account_key());
  EXPECT_EQ(page("key_seal", {{"account", "acct"}, {"ak", ak}}), "null");
  // The page gives no folder; the plug-in derived this one from the account name.
  EXPECT_EQ(fs::file_size(account_dir_path() / "key"), 113u);
  EXPECT_EQ(page("key_status", account), R"({"supported":true,"sealed":true,"biometry":"touch","expires_at":null})");
  EXPECT_EQ(page("key_unseal", account), "\"" + ak + "\"");
  EXPECT_EQ(page("key_drop", account), "null");
  EXPECT_FALSE(fs::exists(account_dir_path() / "key"));
}

TEST_F(KeyCommands, RefusalsBeforeTheModule) {
  // An account becomes a folder name, so one with a slash would lead to another level.
  EXPECT_EQ(page("key_status", {{"account", "a/b"}}), "!invalid account");
  EXPECT_EQ(page("key_seal", {{"account", ""}, {"ak", "x"}}), "!invalid account");
  // Looked for as a part of the text, because the rest of the message is not what is being
  // checked.
  auto missing = page("key_seal", {{"account", "acct"}});
  EXPECT_NE(missing.find("missing required key ak"), std::string::npos) << missing;
  EXPECT_EQ(page("key_seal", {{"account", "acct"}, {"ak", "AAAA="}}), "!invalid ak");
  // No pair and no folder: the refused calls left nothing behind.
  EXPECT_TRUE(keys_->creates().empty());
  EXPECT_FALSE(fs::exists(account_dir_path()));
}

// Only a seal that passed every check makes the account's folders; a refused seal, the commands that
// only look, and the store commands refused on their arguments leave offline/ unmade.
TEST_F(KeyCommands, OnlyASealThatPassedItsChecksMakesFolders) {
  // One level above the account, so a command that made just the shared folder would be caught
  // too.
  const fs::path offline = account_dir_path().parent_path();
  const std::string ak = base64url_encode(account_key());
  const Json account = {{"account", "acct"}};
  struct Case {
    const char* name;
    // Runs right before the command, for the case that needs the fake store to fail.
    std::function<void()> arrange;  // may be empty
    std::string command;
    Json args;
    std::string answer;
  };
  // The case without a pair fails both kinds, as a failed Secure Enclave key is followed by a
  // software one. In the value "AB" two characters carry 12 bits for one byte; the 4 left over
  // must be zero, but B stands for 1, so the decoder refuses B, byte 66 at offset 1.
  const std::vector<Case> cases = {
      {"ak outside the alphabet", {}, "key_seal", {{"account", "acct"}, {"ak", "A+/A"}}, "!invalid ak"},
      {"ak of 31 bytes", {}, "key_seal", {{"account", "acct"}, {"ak", base64url_encode(Bytes(31, 1))}},
       "!the account key must be 32 bytes"},
      {"no key pair can be made", [&] { keys_->fail_create(KeyOp::kCreateSecureEnclave, KeyError{}, 1);
                                         keys_->fail_create(KeyOp::kCreateSoftware, KeyError{}, 1); },
       "key_seal", {{"account", "acct"}, {"ak", ak}}, "!unsupported"},
      {"status", {}, "key_status", account,
       R"({"supported":true,"sealed":false,"biometry":"touch","expires_at":null})"},
      {"unseal without a key", {}, "key_unseal", account, "!none"},
      {"drop without a key", {}, "key_drop", account, "null"},
      {"store put of an undecodable value", {}, "store_put",
       {{"account", "acct"}, {"table", "t"}, {"key", "k"}, {"value", "AB"}, {"pinned", false}},
       "!Invalid last symbol 66, offset 1."},
      {"store put of an invalid account", {}, "store_put",
       {{"account", "a.b"}, {"table", "t"}, {"key", "k"}, {"value", "AQID"}, {"pinned", false}},
       "!invalid account"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a pair, so one made by an earlier status cannot hide a creation
    // that should fail.
    keys_->forget_all();
    if (c.arrange) c.arrange();
    EXPECT_EQ(page(c.command, c.args), c.answer);
    // Checked after each case, so that the trace names the command that made the folder.
    EXPECT_FALSE(fs::exists(offline));
  }

  keys_->forget_all();
  // The counterpart to the cases above: the same setup with a good key does make the folders, so
  // their absence there was no accident of the path.
  EXPECT_EQ(page("key_seal", {{"account", "acct"}, {"ak", ak}}), "null");
  // Both levels are closed to other users, not just the one that holds the file.
  EXPECT_EQ(testing::mode_of(offline), 0700u);
  EXPECT_EQ(testing::mode_of(account_dir_path()), 0700u);
  EXPECT_EQ(fs::file_size(account_dir_path() / "key"), 113u);
}

}  // namespace
}  // namespace quarn::offline
