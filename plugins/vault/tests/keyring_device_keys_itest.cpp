// The vault's device keys on the Secret Service keychain the program uses, against a private keyring
// daemon that answers but cannot store anything without a prompt: the probe finds the keychain
// unusable and every command works from device.json.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "quarn/base/json.h"
#include "quarn/fw/headless/headless.h"
#include "quarn/keychain/private_keyring.h"
#include "quarn/keychain/secret_service_keychain.h"
#include "quarn/testing/files.h"
#include "quarn/testing/scoped_env.h"
#include "quarn/testing/temp_dir.h"
#include "quarn/vault/ble_state.h"
#include "quarn/vault/device_keys.h"
#include "quarn/vault/plugin.h"
#include "quarn/testing/matchers.h"
#include "support/vault_fixture.h"

namespace quarn::vault {
namespace {

using quarn::testing::IsOk;

namespace fs = std::filesystem;
using fw::InvokeResponse;
using keychain::testing::KeyringState;
using keychain::testing::PrivateKeyring;

// One bus for the program (the process keeps its first session bus connection); each test puts the
// daemon in its state.
class Keyrings : public ::testing::Environment {
 public:
  static PrivateKeyring* get() {
    if (!keyring_) keyring_ = std::make_unique<PrivateKeyring>();
    return keyring_.get();
  }
  void TearDown() override { keyring_.reset(); }

 private:
  static inline std::unique_ptr<PrivateKeyring> keyring_;
};
[[maybe_unused]] const auto* const kKeyrings = ::testing::AddGlobalTestEnvironment(new Keyrings);

class KeyringCannotStore : public ::testing::TestWithParam<KeyringState> {
 protected:
  void SetUp() override {
    if (!PrivateKeyring::installed()) GTEST_SKIP() << "no dbus-daemon or keyring daemon";
    ASSERT_EQ(Keyrings::get()->start(GetParam()), "");
    home_.emplace("HOME", tmp_.path().string());
    // The keychain the program gives the module: the Secret Service, opened on first use.
    module_.emplace(VaultFacilities{.keychain = keychain::secret_service_keychain_on_first_use()});
    reset_keychain_probe();
    fw::Builder builder;
    builder.plugin(vault_plugin(Paths::under_home(tmp_.path())));
    builder.access_check(fw::allow_all_for_tests());
    auto headless = fw::headless::Headless::create(builder);
    ASSERT_THAT(headless, IsOk());
    headless_.emplace(std::move(*headless));
  }
  void TearDown() override {
    headless_.reset();
    stop_ble_sync();
    reset_keychain_probe();
    module_.reset();
    home_.reset();
  }

  InvokeResponse call(const std::string& command, const Json& args) {
    auto parsed = parse_json(args.dump());
    EXPECT_THAT(parsed, IsOk());
    return headless_->call("vault", "plugin:quarn-vault|" + command, std::move(*parsed));
  }
  // The command's JSON answer; a failure fails the test with its text.
  std::string ok(const std::string& command, const Json& args) {
    auto r = call(command, args);
    EXPECT_EQ(r.kind, InvokeResponse::Kind::kJson) << command << ": " << r.text;
    return r.text;
  }

  fs::path account_dir() const {
    return tmp_.path() / "Library" / "Application Support" / "com.quarnhaven.app" / "vault" / "acct";
  }

  quarn::testing::TempDir tmp_;
  std::optional<quarn::testing::ScopedEnv> home_;
  std::optional<testing::ScopedModule> module_;
  std::optional<fw::headless::Headless> headless_;
};

TEST_P(KeyringCannotStore, DeviceKeysLiveInDeviceJsonAndEveryCommandWorks) {
  auto me = testing::make_device(tmp_.path() / "devices", "me");
  const Json device = parse_json(quarn::testing::read_file(me.dir / "device.json")).value();
  ASSERT_TRUE(parse_secrets(device).has_value());

  EXPECT_EQ(ok("set_device", {{"account", "acct"}, {"device", device}}), "null");
  auto available = secrets_in_file_only();
  ASSERT_THAT(available, IsOk());
  EXPECT_TRUE(*available) << "the probe should find the keychain unusable";
  // The private keys stay in the file, which is the only place that can keep them.
  EXPECT_EQ(parse_json(quarn::testing::read_file(account_dir() / "device.json")).value(), device);
  EXPECT_EQ(parse_json(ok("device", {{"account", "acct"}})).value(), device);

  // Sessions load the keys from the file: the initiator's offer goes out, the joiner's hello too.
  auto sync = parse_json(ok("sync_open", {{"account", "acct"}, {"initiator", true}})).value();
  ASSERT_TRUE(sync.is_object()) << sync.dump();
  EXPECT_EQ(sync["out"].size(), 1u);
  auto pair = parse_json(ok("pair_open", {{"account", "acct"}, {"psk", base64url_encode(Bytes(32, 5))}, {"joiner", true}}))
                  .value();
  ASSERT_TRUE(pair.is_object()) << pair.dump();
  EXPECT_EQ(pair["out"].size(), 1u);
  for (const auto& opened : {sync, pair}) ok("session_close", {{"session", opened["session"]}});

  EXPECT_EQ(ok("delete", {{"account", "acct"}}), "null");
  EXPECT_FALSE(fs::exists(account_dir()));
  // Deleting the vault data directly (as the app's delete_vault does) is no error either.
  EXPECT_THAT(delete_vault_data(account_dir(), *available), IsOk());
}

INSTANTIATE_TEST_SUITE_P(Keyrings, KeyringCannotStore,
                         ::testing::Values(KeyringState::kNoCollection, KeyringState::kLocked),
                         [](const auto& info) {
                           return info.param == KeyringState::kLocked ? std::string("Locked")
                                                                      : std::string("NoCollection");
                         });

}  // namespace
}  // namespace quarn::vault
