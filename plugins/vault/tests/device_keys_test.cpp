/*
 * Checks how a device's private keys move between the device.json record and the keychain item of
 * its account. Saving, loading and deleting go through the device keys entry into the fixture's
 * FakeKeychain, and the tests then look at the file and the item separately. Other tests put stub
 * entries in place to produce odd replies. A file-only flag keeps the keychain out of it
 * altogether. The probe that yields this flag remembers its answer beyond a single test, so the
 * fixture resets it before and after each one.
 */
#include <gtest/gtest.h>
#include <unistd.h>
#include <sodium.h>

#include <memory>

#include "quarn/base/base64url.h"
#include "quarn/keychain/fake_keychain.h"
#include "quarn/vault/device_keys.h"
#include "quarn/vault/files.h"
#include "quarn/testing/files.h"
#include "quarn/testing/temp_dir.h"
#include "quarn/testing/matchers.h"
#include "support/vault_fixture.h"

namespace quarn::vault {
namespace {

using quarn::testing::IsOk;

using keychain::FakeKeychain;
using keychain::Op;
using quarn::testing::read_file;
using quarn::testing::write_file;
using quarn::testing::TempDir;

struct DeviceKeys {
  std::string sign_public, sign_private, link_public, link_private;
};

DeviceKeys make_keys() {
  // sodium_init answers 1 when the library was already set up, which is normal once an earlier
  // fixture has run, so just a negative value is a failure.
  EXPECT_GE(sodium_init(), 0);
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  unsigned char lpk[32], lsk[32];
  randombytes_buf(lsk, sizeof lsk);
  crypto_scalarmult_base(lpk, lsk);
  // The private signing key is 64 bytes because libsodium keeps the 32-byte seed and the public
  // key together in it. Both link keys are 32 bytes, the public one computed from the random
  // private one.
  return {base64url_encode(std::span<const std::uint8_t>(pk, 32)), base64url_encode(std::span<const std::uint8_t>(sk, 64)),
          base64url_encode(std::span<const std::uint8_t>(lpk, 32)), base64url_encode(std::span<const std::uint8_t>(lsk, 32))};
}

// Without private keys this is what device.json should hold once the keys are in the keychain;
// with them it is the full record. The "extra" entry shows that unrelated fields survive stripping
// and merging.
Json record_of(const DeviceKeys& k, bool with_private) {
  Json r = {{"id", "dev-1"}, {"name", "Laptop"}, {"extra", {{"kept", true}}},
            {"sign", {{"publicKey", k.sign_public}}}, {"link", {{"publicKey", k.link_public}}}};
  if (with_private) {
    r["sign"]["privateKey"] = k.sign_private;
    r["link"]["privateKey"] = k.link_private;
  }
  return r;
}

// Reads the item straight from the fake, so a test sees the stored bytes and not what the loading
// code makes of them. "(none)" can't be mistaken for stored keys, which are JSON text.
std::string item_text(FakeKeychain& kc, const std::string& account) {
  auto item = kc.find(device_key_store::query(account));
  if (!item) return "(none)";
  return std::string(item->data.begin(), item->data.end());
}

class DeviceKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_keychain_probe();
    // The account folder comes from the plugin's checked walk; the store makes none.
    fs::create_directories(dir());
  }
  void TearDown() override {
    reset_keychain_probe();
    // Takes away a stub entry that a test may have left, so the installed entry answers again in
    // the next test.
    set_device_keys_entry(nullptr);
  }
  // The last part of the path, "acct", doubles as the account name under which the keychain item
  // is kept.
  fs::path dir() const { return tmp_.path() / "vault" / "acct"; }
  Json device_file() const { return Json::parse(read_file(dir() / "device.json")); }

  TempDir tmp_;
  std::shared_ptr<FakeKeychain> kc_ = std::make_shared<FakeKeychain>();
  testing::ScopedModule module_{VaultFacilities{.keychain = kc_}};
  DeviceKeys keys_ = make_keys();
};

TEST_F(DeviceKeysTest, ProbeAnswersAndCaching) {
  struct Case {
    keychain::OSStatus add;
    std::optional<bool> file_only;  // absent: an error
    std::string error;
  };
  // The result is the probe's answer turned round: a usable keychain gives false, a missing
  // entitlement gives true.
  const Case cases[] = {
      {keychain::kSuccess, false, ""},
      {keychain::kDuplicateItem, false, ""},
      {keychain::kMissingEntitlement, true, ""},
      {keychain::kInteractionNotAllowed, std::nullopt, "keychain error -25308"},
  };
  for (const auto& c : cases) {
    reset_keychain_probe();
    kc_->clear_calls();
    kc_->script(Op::kAdd, c.add);
    auto first = secrets_in_file_only();
    if (c.file_only) {
      ASSERT_THAT(first, IsOk());
      EXPECT_EQ(*first, *c.file_only);
      // Remembered: the keychain is not asked again, even when it would now answer otherwise.
      kc_->script(Op::kAdd, keychain::kInteractionNotAllowed);
      auto second = secrets_in_file_only();
      ASSERT_THAT(second, IsOk());
      EXPECT_EQ(*second, *c.file_only);
      // One probe is three calls: remove, add, remove. Still three after the second question means
      // that it was answered from memory.
      EXPECT_EQ(kc_->calls().size(), 3u);
      // The refusal scripted above was never used up, so it is dropped before the next case
      // scripts its own status.
      kc_->clear_scripts();
    } else {
      ASSERT_THAT(first, ::testing::Not(IsOk()));
      EXPECT_EQ(first.error(), c.error);
      // Errors are not remembered: the next call probes again.
      auto second = secrets_in_file_only();
      ASSERT_THAT(second, IsOk());
      EXPECT_FALSE(*second);
      // Two probes of three calls each. The scripted status served just the first add, so the
      // second probe succeeds and reports a usable keychain.
      EXPECT_EQ(kc_->calls().size(), 6u);
    }
  }
}

// Stand-in entries for the native store.
int g_entry_calls = 0;
// An entry is a plain function and its ctx belongs to the caller, so the stubs keep their count
// and reply text in globals. The tests that check the count set it to zero first.
const char* g_entry_answer = "maybe";

void answering_entry(const char*, const char*, const char*, void* ctx, DeviceKeysReply done) {
  ++g_entry_calls;
  done(ctx, true, g_entry_answer);
}

// Returns without ever calling done, which the caller has to notice by itself.
void silent_entry(const char*, const char*, const char*, void*, DeviceKeysReply) { ++g_entry_calls; }

// The two replies differ in both flag and text, so a caller that kept the first, or mixed the two,
// would show it.
void twice_entry(const char*, const char*, const char*, void* ctx, DeviceKeysReply done) {
  done(ctx, false, "first");
  done(ctx, true, "second");
}

TEST_F(DeviceKeysTest, UnexpectedProbeAnswerIsAnErrorAndNotRemembered) {
  g_entry_calls = 0;
  g_entry_answer = "maybe";
  set_device_keys_entry(&answering_entry);
  auto first = secrets_in_file_only();
  ASSERT_THAT(first, ::testing::Not(IsOk()));
  EXPECT_EQ(first.error(), "the keychain answered maybe");
  g_entry_answer = "false";
  auto second = secrets_in_file_only();
  ASSERT_THAT(second, IsOk());
  EXPECT_TRUE(*second);
  EXPECT_TRUE(*secrets_in_file_only());
  // Three questions but two calls: "maybe" was refused and asked again, then "false" was
  // remembered and served the third question.
  EXPECT_EQ(g_entry_calls, 2);
}

TEST_F(DeviceKeysTest, DeviceKeysCallAnswers) {
  set_device_keys_entry(&silent_entry);
  EXPECT_EQ(device_keys_call("get", "acct", "").error(), "the keychain gave no answer");
  set_device_keys_entry(&twice_entry);
  EXPECT_EQ(device_keys_call("get", "acct", "").value(), "second");  // a later answer replaces
  set_device_keys_entry(nullptr);
  // The explicit length keeps the nul inside the view. The entry takes C strings, where this
  // account would end at the nul and become "ac", a different account, so the call is refused.
  // Positions count from zero.
  EXPECT_EQ(device_keys_call("get", std::string_view("ac\0ct", 5), "").error(),
            "nul byte found in provided data at position: 2");
  EXPECT_EQ(device_keys_call("set", "acct", std::string_view("\0", 1)).error(),
            "nul byte found in provided data at position: 0");
  EXPECT_EQ(device_keys_call("nope", "", "").error(), "unknown op nope");
  // Neither the refused texts nor the unknown op got as far as the keychain.
  EXPECT_TRUE(kc_->calls().empty());
}

// The module installs its entry when set as the program's; a test's entry goes ahead of it.
TEST_F(DeviceKeysTest, InstalledEntryAnswersUnlessATestEntryIsSet) {
  g_entry_calls = 0;
  g_entry_answer = "installed";
  install_device_keys_entry(&answering_entry);
  EXPECT_EQ(device_keys_call("get", "acct", "").value(), "installed");
  set_device_keys_entry(&twice_entry);
  EXPECT_EQ(device_keys_call("get", "acct", "").value(), "second");
  // Setting an entry hands back the one it replaces, here the stub, and null lets the installed
  // entry answer again.
  EXPECT_EQ(set_device_keys_entry(nullptr), &twice_entry);
  EXPECT_EQ(device_keys_call("get", "acct", "").value(), "installed");
  install_device_keys_entry(nullptr);
  EXPECT_EQ(device_keys_call("get", "acct", "").error(), "the keychain gave no answer");
  // The installed stub answered before the test entry was set and again after it was removed;
  // twice_entry does not count its calls.
  EXPECT_EQ(g_entry_calls, 2);
  // TearDown clears just the test entry, so the module's own entry is installed again here.
  install_device_keys_entry(&quarn_vault_device_keys);
  EXPECT_EQ(device_keys_call("nope", "", "").error(), "unknown op nope");
}

TEST_F(DeviceKeysTest, SecretsTextForms) {
  EXPECT_EQ(secrets_to_text(Secrets("S", "L")), R"({"sign":"S","link":"L"})");
  struct Case {
    const char* text;
    std::optional<Secrets> secrets;
    std::string error;
  };
  // An object may hold its fields in any order and unknown ones are ignored, while an array must
  // be exactly sign then link. A repeated field is an error at the top level only: the double
  // "link" inside "x" passes.
  const Case cases[] = {
      {R"({"sign":"S","link":"L"})", Secrets("S", "L"), ""},
      {R"({"link":"L","sign":"S","other":[1]})", Secrets("S", "L"), ""},
      {R"(["S","L"])", Secrets("S", "L"), ""},
      {R"({"sign":"S"})", std::nullopt, "missing field `link`"},
      {R"({"sign":"S","link":"L","sign":"T"})", std::nullopt, "duplicate field `sign`"},
      {R"({"sign":"S","link":"L","x":{"link":1,"link":2}})", Secrets("S", "L"), ""},
      {R"({"sign":1,"link":"L"})", std::nullopt, "invalid type: expected a string for `sign`"},
      {R"(["S"])", std::nullopt, "invalid length 1, expected 2 texts"},
      {R"(["S","L","X"])", std::nullopt, "invalid length 3, expected 2 texts"},
      {R"("S")", std::nullopt, "invalid type: expected an object or an array of two texts"},
  };
  for (const auto& c : cases) {
    auto got = secrets_from_text(c.text);
    if (c.secrets) {
      ASSERT_THAT(got, IsOk()) << c.text << ": " << got.error();
      EXPECT_EQ(*got, *c.secrets) << c.text;
    } else {
      ASSERT_THAT(got, ::testing::Not(IsOk())) << c.text;
      EXPECT_EQ(got.error(), c.error) << c.text;
    }
  }
  EXPECT_THAT(secrets_from_text("{"), ::testing::Not(IsOk()));
}

TEST_F(DeviceKeysTest, RecordHelpers) {
  Json full = record_of(keys_, true);
  auto secrets = parse_secrets(full);
  ASSERT_TRUE(secrets);
  EXPECT_EQ(secrets->sign, keys_.sign_private);
  EXPECT_EQ(secrets->link, keys_.link_private);
  EXPECT_FALSE(parse_secrets(record_of(keys_, false)));
  // One private key without the other yields no secrets at all, so a half pair is never passed on.
  Json only_sign = record_of(keys_, false);
  only_sign["sign"]["privateKey"] = keys_.sign_private;
  EXPECT_FALSE(parse_secrets(only_sign));

  EXPECT_EQ(strip_private_keys(full), record_of(keys_, false));
  EXPECT_EQ(merge_private_keys(record_of(keys_, false), *secrets), full);
  // Merging puts an object in place of a "sign" that is not one and creates the missing "link". A
  // record that is not an object itself comes back unchanged.
  Json odd = {{"sign", "not an object"}};
  EXPECT_EQ(merge_private_keys(odd, Secrets("S", "L")),
            Json::parse(R"({"sign":{"privateKey":"S"},"link":{"privateKey":"L"}})"));
  EXPECT_EQ(merge_private_keys(Json::array(), Secrets("S", "L")), Json::array());

  EXPECT_TRUE(secrets_match_device(full, *secrets));
  DeviceKeys other = make_keys();
  // One wrong half is enough for a mismatch, even though the link key is the right one.
  EXPECT_FALSE(secrets_match_device(full, Secrets(other.sign_private, keys_.link_private)));
  // The public signing key decodes properly but has 32 bytes where a private one has 64, so it
  // must be turned down by length.
  EXPECT_FALSE(secrets_match_device(full, Secrets(keys_.sign_public, keys_.link_private)));  // 32 bytes
  EXPECT_FALSE(secrets_match_device(Json::object(), *secrets));

  EXPECT_EQ(device_field(full, "/id").value(), "dev-1");
  EXPECT_EQ(device_field(full, "/link/publicKey").value(), keys_.link_public);
  // In turn: a missing field, an object, a boolean, a path without its leading slash, and a step
  // into a text. Anything but a text at the path gives the same error, with the path in it.
  for (const char* bad : {"/nope", "/extra", "/extra/kept", "no-slash", "/sign/publicKey/x"}) {
    EXPECT_EQ(device_field(full, bad).error(), std::string("device.json lacks ") + bad);
  }

  struct DirCase {
    const char* dir;
    const char* account;  // nullptr: "invalid account"
  };
  // A trailing slash does not change the account. The root and ".." name no folder of their own,
  // and 0xff is not valid UTF-8.
  const DirCase dirs[] = {{"/v/acct", "acct"}, {"/v/acct/", "acct"}, {"acct", "acct"},
                          {"/", nullptr},      {"/v/..", nullptr},   {"/v/\xff", nullptr}};
  for (const auto& d : dirs) {
    auto got = account_of_dir(d.dir);
    if (d.account) {
      EXPECT_EQ(got.value(), d.account) << d.dir;
    } else {
      EXPECT_EQ(got.error(), "invalid account") << d.dir;
    }
  }
}

TEST_F(DeviceKeysTest, SaveStoresTheExactItemTextAndStripsTheFile) {
  ASSERT_THAT(save_device_record(dir(), record_of(keys_, true), false), IsOk());
  // Compared as text and not as parsed JSON, so a change in field order or spacing fails here:
  // sign comes first and there are no spaces.
  EXPECT_EQ(item_text(*kc_, "acct"),
            "{\"sign\":\"" + keys_.sign_private + "\",\"link\":\"" + keys_.link_private + "\"}");
  EXPECT_EQ(read_file(dir() / "device.json"), json_to_bytes(record_of(keys_, false)));

  auto loaded = load_device_secrets(dir(), false);
  ASSERT_TRUE(loaded.ok() && *loaded);
  EXPECT_EQ(**loaded, record_of(keys_, true));

  // Both ways of writing the file refuse a record that is not an object.
  EXPECT_EQ(save_device_record(dir(), Json::array(), false).error(), "invalid device");
  EXPECT_EQ(write_device_file(dir(), Json("x")).error(), "invalid device");
}

TEST_F(DeviceKeysTest, SaveWithoutBothKeysDeletesTheItem) {
  ASSERT_THAT(save_device_record(dir(), record_of(keys_, true), false), IsOk());
  Json only_sign = record_of(keys_, false);
  only_sign["sign"]["privateKey"] = keys_.sign_private;
  // A lone private key counts as no keys: the item saved before is deleted, and the sign key is
  // stripped from the file as well, so it is kept in neither place.
  ASSERT_THAT(save_device_record(dir(), only_sign, false), IsOk());
  EXPECT_EQ(item_text(*kc_, "acct"), "(none)");
  EXPECT_EQ(device_file(), record_of(keys_, false));
}

TEST_F(DeviceKeysTest, SaveFailureLeavesTheFileAlone) {
  write_file(dir() / "device.json", "{\"old\":true}");
  // The keychain comes before the file. Were the stripped file written first, a failing add would
  // leave the private keys stored nowhere.
  kc_->script(Op::kAdd, keychain::kInteractionNotAllowed);
  EXPECT_EQ(save_device_record(dir(), record_of(keys_, true), false).error(), "keychain error -25308");
  EXPECT_EQ(read_file(dir() / "device.json"), "{\"old\":true}");
}

TEST_F(DeviceKeysTest, FileOnlyKeepsKeysInTheFileAndNeverAsksTheKeychain) {
  ASSERT_THAT(save_device_record(dir(), record_of(keys_, true), true), IsOk());
  EXPECT_EQ(device_file(), record_of(keys_, true));
  auto loaded = load_device_secrets(dir(), true);
  ASSERT_TRUE(loaded.ok() && *loaded);
  EXPECT_EQ(**loaded, record_of(keys_, true));
  // With the flag set, clearing succeeds without doing anything in the keychain, as the empty call
  // list below confirms.
  EXPECT_THAT(clear_device_secrets(true, "acct"), IsOk());
  EXPECT_TRUE(kc_->calls().empty());
}

TEST_F(DeviceKeysTest, MissingEntitlementMeansFileOnlyEndToEnd) {
  kc_->script(Op::kAdd, keychain::kMissingEntitlement, -1);
  auto file_only = secrets_in_file_only();
  ASSERT_THAT(file_only, IsOk());
  ASSERT_TRUE(*file_only);
  ASSERT_THAT(save_device_record(dir(), record_of(keys_, true), *file_only), IsOk());
  EXPECT_EQ(device_file(), record_of(keys_, true));
  // The file holds the private keys in this mode, so only its owner may read or write it.
  EXPECT_EQ(quarn::testing::mode_of(dir() / "device.json"), 0600u);
}

TEST_F(DeviceKeysTest, LoadMigratesKeysFromTheFile) {
  write_file(dir() / "device.json", json_to_bytes(record_of(keys_, true)));
  // Loading also writes here: keys found in the file go to the keychain, the file is rewritten
  // without them, and the caller still gets the full record.
  auto loaded = load_device_secrets(dir(), false);
  ASSERT_TRUE(loaded.ok() && *loaded) << loaded.error();
  EXPECT_EQ(**loaded, record_of(keys_, true));
  EXPECT_EQ(device_file(), record_of(keys_, false));
  EXPECT_EQ(secrets_from_text(item_text(*kc_, "acct")).value(), Secrets(keys_.sign_private, keys_.link_private));
}

TEST_F(DeviceKeysTest, MigrationFailingAtTheStoreKeepsKeysInTheFile) {
  const std::string original = json_to_bytes(record_of(keys_, true));
  write_file(dir() / "device.json", original);
  // Storing starts by removing the old item, so this stops the migration at its first keychain
  // step, before anything is added or the file is touched.
  kc_->script(Op::kRemove, keychain::kInteractionNotAllowed);
  EXPECT_EQ(load_device_secrets(dir(), false).error(), "keychain error -25308");
  EXPECT_EQ(read_file(dir() / "device.json"), original);
  EXPECT_EQ(item_text(*kc_, "acct"), "(none)");
}

TEST_F(DeviceKeysTest, MigrationFailingAtTheRewriteKeepsBothAndRetries) {
  const std::string original = json_to_bytes(record_of(keys_, true));
  write_file(dir() / "device.json", original);
  fs::create_directories(dir() / "device.tmp");  // the temporary cannot be opened
  auto failed = load_device_secrets(dir(), false);
  ASSERT_THAT(failed, ::testing::Not(IsOk()));
  EXPECT_EQ(failed.error(), "not a regular file");
  EXPECT_EQ(read_file(dir() / "device.json"), original);
  // The item was stored before the rewrite failed, so the keys are now in both places. That is the
  // harmless order: nothing is lost, and the next load finds keys in the file and migrates again.
  EXPECT_NE(item_text(*kc_, "acct"), "(none)");

  fs::remove(dir() / "device.tmp");
  auto again = load_device_secrets(dir(), false);
  ASSERT_TRUE(again.ok() && *again);
  EXPECT_EQ(**again, record_of(keys_, true));
  EXPECT_EQ(device_file(), record_of(keys_, false));
}

TEST_F(DeviceKeysTest, LoadFromTheKeychain) {
  write_file(dir() / "device.json", json_to_bytes(record_of(keys_, false)));
  // No item: the record as read.
  EXPECT_EQ(load_device_secrets(dir(), false).value(), record_of(keys_, false));

  // An item of another device is neither used nor deleted.
  DeviceKeys other = make_keys();
  // These keys do not belong to the public keys in device.json, so merging them would give a
  // record whose halves disagree.
  ASSERT_THAT(store_device_secrets("acct", Secrets(other.sign_private, other.link_private)), IsOk());
  EXPECT_EQ(load_device_secrets(dir(), false).value(), record_of(keys_, false));
  EXPECT_NE(item_text(*kc_, "acct"), "(none)");

  // The matching item, even in array form, is merged in.
  ASSERT_THAT(device_keys_call("set", "acct", "[\"" + keys_.sign_private + "\",\"" + keys_.link_private + "\"]"), IsOk());
  EXPECT_EQ(load_device_secrets(dir(), false).value(), record_of(keys_, true));

  // An item that can't be parsed is an error, unlike one of another device, which is passed over.
  // The prefix tells the reader that the keychain item is at fault and not device.json.
  ASSERT_THAT(device_keys_call("set", "acct", "{\"sign\":1,\"link\":\"L\"}"), IsOk());
  auto bad = load_device_secrets(dir(), false);
  ASSERT_THAT(bad, ::testing::Not(IsOk()));
  EXPECT_EQ(bad.error(), "the keychain item: invalid type: expected a string for `sign`");

  kc_->script(Op::kCopyMatching, keychain::kInteractionNotAllowed);
  EXPECT_EQ(load_device_secrets(dir(), false).error(), "keychain error -25308");

  // No device.json: absent, and no keychain call.
  kc_->clear_calls();
  auto none = load_device_secrets(tmp_.path() / "vault" / "other", false);
  ASSERT_THAT(none, IsOk());
  EXPECT_FALSE(*none);
  EXPECT_TRUE(kc_->calls().empty());
}

TEST_F(DeviceKeysTest, DeleteVaultData) {
  ASSERT_THAT(save_device_record(dir(), record_of(keys_, true), false), IsOk());
  write_file(dir() / "records.jsonl", "1\n");
  ASSERT_THAT(delete_vault_data(dir(), false), IsOk());
  EXPECT_FALSE(fs::exists(dir()));
  EXPECT_EQ(item_text(*kc_, "acct"), "(none)");

  // No folder: the item is still cleared.
  ASSERT_THAT(store_device_secrets("acct", Secrets("S", "L")), IsOk());
  ASSERT_THAT(delete_vault_data(dir(), false), IsOk());
  EXPECT_EQ(item_text(*kc_, "acct"), "(none)");

  // A link in the folder's place goes; what it points at stays.
  write_file(tmp_.path() / "elsewhere" / "keep", "x");
  fs::create_directories(dir().parent_path());
  fs::create_directory_symlink(tmp_.path() / "elsewhere", dir());
  ASSERT_THAT(delete_vault_data(dir(), false), IsOk());
  // symlink_status looks at the link itself. A plain exists would follow it, and would also report
  // a link whose target is gone as absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir())));
  EXPECT_EQ(read_file(tmp_.path() / "elsewhere" / "keep"), "x");

  // A keychain failure is reported after the folder is gone.
  kc_->script(Op::kRemove, keychain::kInteractionNotAllowed);
  EXPECT_EQ(delete_vault_data(dir(), false).error(), "keychain error -25308");
  kc_->clear_calls();
  // With the flag set, the same call succeeds and leaves the keychain out, so a keychain that
  // can't be used does not stop a deletion.
  EXPECT_THAT(delete_vault_data(dir(), true), IsOk());
  EXPECT_TRUE(kc_->calls().empty());

  // The root gives no account name, so the call ends with an error instead of deleting from there.
  EXPECT_EQ(delete_vault_data("/", false).error(), "invalid account");
}

// The whole tree goes, folders below the account's included, and a link anywhere in it is removed as
// itself: what it reaches stays.
TEST_F(DeviceKeysTest, DeleteVaultDataRemovesTheTreeWithoutFollowingLinksInIt) {
  write_file(tmp_.path() / "elsewhere" / "deep" / "keep", "x");
  write_file(dir() / "identity.json", "{}");
  write_file(dir() / "old" / "older" / "records.jsonl", "1\n");
  // One link leads to a folder and sits two levels down, the other leads to a file and sits at the
  // top. A removal that followed either would reach "keep".
  fs::create_directory_symlink(tmp_.path() / "elsewhere", dir() / "old" / "outside");
  fs::create_symlink(tmp_.path() / "elsewhere" / "deep" / "keep", dir() / "keep-link");
  // The trailing slash must not change what is removed: the account's folder goes and its parent
  // stays.
  ASSERT_THAT(delete_vault_data(dir().string() + "/", true), IsOk());
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir())));
  EXPECT_TRUE(fs::exists(dir().parent_path()));
  EXPECT_EQ(read_file(tmp_.path() / "elsewhere" / "deep" / "keep"), "x");
}

// Another user's folder in the account's place is refused and left whole, and so is the account's
// keychain item; a file there is no folder to remove.
TEST_F(DeviceKeysTest, DeleteVaultDataLeavesWhatIsNotOursToRemove) {
  ASSERT_THAT(store_device_secrets("acct", Secrets("S", "L")), IsOk());
  fs::remove(dir());
  write_file(dir(), "not a folder");
  EXPECT_EQ(delete_vault_data(dir(), false).error(), dir().string() + " is not a folder");
  EXPECT_EQ(read_file(dir()), "not a folder");
  // The refusal comes before the keychain step. A folder that is missing still has its item
  // cleared, but one that is refused keeps it, so the account's data and keys stay together.
  EXPECT_EQ(item_text(*kc_, "acct"), R"({"sign":"S","link":"L"})");

  // Giving a folder to another user takes root, so for other users the test stops here, after the
  // checks above have run.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user (uid 65534)";
  fs::remove(dir());
  write_file(dir() / "identity.json", "{}");
  ASSERT_EQ(::chown(dir().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown((dir() / "identity.json").c_str(), 65534, 65534), 0);
  // Root could remove this folder whatever its mode, so its survival shows that the owner is
  // checked and not merely the permissions.
  EXPECT_EQ(delete_vault_data(dir(), false).error(), "folder " + dir().string() + " not owned by this user");
  EXPECT_EQ(read_file(dir() / "identity.json"), "{}");
  EXPECT_EQ(item_text(*kc_, "acct"), R"({"sign":"S","link":"L"})");
}

}  // namespace
}  // namespace quarn::vault
