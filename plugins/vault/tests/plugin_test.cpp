// The "quarn-vault" commands as the vault page calls them: through the framework on the headless
// backend, against real files under a temporary home folder handed to the plugin.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "quarn/base/base64url.h"
#include "quarn/base/files.h"
#include "quarn/base/json.h"
#include "quarn/base/unique_fd.h"
#include "quarn/dispatch/thread_dispatcher.h"
#include "quarn/enclave/fake_key_store.h"
#include "quarn/fw/headless/headless.h"
#include "quarn/keychain/fake_keychain.h"
#include "quarn/local_auth/fake_local_auth.h"
#include "quarn/logging/memory_log.h"
#include "quarn/testing/files.h"
#include "quarn/testing/scoped_env.h"
#include "quarn/testing/temp_dir.h"
#include "quarn/vault/ble_state.h"
#include "quarn/vault/ble_transport.h"
#include "quarn/vault/device_keys.h"
#include "quarn/vault/plugin.h"
#include "quarn/testing/matchers.h"
#include "support/vault_fixture.h"

namespace quarn::vault {
namespace {

using quarn::testing::IsOk;

namespace fs = std::filesystem;
using fw::InvokeResponse;

std::string full(const std::string& command) { return "plugin:quarn-vault|" + command; }

std::string missing(const std::string& command, const std::string& key) {
  return fw::invalid_args_text(full(command), key, fw::missing_key_reason(full(command), key));
}

// Hands top and all below it to uid 65534, as if another user of the machine had made them.
void give_to_another_user(const fs::path& top) {
  ASSERT_EQ(::lchown(top.c_str(), 65534, 65534), 0);
  for (const auto& entry : fs::recursive_directory_iterator(top)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0) << entry.path();
  }
}

// Everything below top (links not followed): each name with its content, link target or mode, to
// see that nothing there was read into a change or written.
std::map<std::string, std::string> snapshot(const fs::path& top) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(top)) {
    const auto name = fs::relative(entry.path(), top).string();
    struct stat st {};
    EXPECT_EQ(::lstat(entry.path().c_str(), &st), 0) << entry.path();
    std::string what = std::to_string(st.st_uid) + " " + std::to_string(st.st_mode) + " ";
    if (entry.is_symlink()) {
      what += "-> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      what += quarn::testing::read_file(entry.path());
    }
    out[name] = what;
  }
  return out;
}

// The transport as the plugin sees it: counts the calls and answers scripted figures.
struct TransportLog {
  static inline std::atomic<int> starts{0}, stops{0}, nudges{0};
  static inline std::atomic<std::uint32_t> nearby{0}, radio{0};
  static BleTransport fake() {
    BleTransport t;
    t.start = [] { ++starts; };
    t.stop = [] { ++stops; };
    t.nudge = [] { ++nudges; };
    t.nearby = [] { return nearby.load(); };
    t.radio = [] { return radio.load(); };
    return t;
  }
  static void reset() {
    starts = stops = nudges = 0;
    nearby = radio = 0;
  }
};

class VaultPlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    // The plugin is handed its folders: a HOME elsewhere must not draw anything to it.
    home_.emplace("HOME", (tmp_.path() / "not-this-home").string());
    TransportLog::reset();
    build();
  }
  void TearDown() override {
    headless_.reset();
    stop_ble_sync();
    {
      auto state = ble_state_lock();
      *state = BleState{};
    }
    EXPECT_FALSE(fs::exists(tmp_.path() / "not-this-home"));
    home_.reset();
  }

  void build() { build_with(Paths::under_home(tmp_.path())); }
  void build_with(const Paths& paths) {
    headless_.reset();
    fw::Builder builder;
    builder.plugin(vault_plugin(paths, TransportLog::fake()));
    builder.access_check(fw::allow_all_for_tests());
    auto headless = fw::headless::Headless::create(builder);
    ASSERT_THAT(headless, IsOk());
    headless_.emplace(std::move(*headless));
  }

  // Arguments go through JSON text as on the wire.
  InvokeResponse call(const std::string& command, const Json& args = Json::object()) {
    auto parsed = parse_json(args.dump());
    EXPECT_THAT(parsed, IsOk());
    return headless_->call("vault", full(command), std::move(*parsed));
  }
  std::string ok(const std::string& command, const Json& args = Json::object()) {
    auto r = call(command, args);
    EXPECT_EQ(r.kind, InvokeResponse::Kind::kJson) << command << ": " << r.text;
    return r.text;
  }
  std::string err(const std::string& command, const Json& args = Json::object()) {
    auto r = call(command, args);
    EXPECT_EQ(r.kind, InvokeResponse::Kind::kError) << command << " answered " << r.text;
    return r.text;
  }

  fs::path vault_root() const { return tmp_.path() / "Library" / "Application Support" / "com.quarnhaven.app" / "vault"; }
  fs::path account_dir(const std::string& account = "acct") const { return vault_root() / account; }

  quarn::testing::TempDir tmp_;
  std::optional<testing::KeychainOff> keychain_off_{std::in_place};
  std::optional<quarn::testing::ScopedEnv> home_;
  std::optional<fw::headless::Headless> headless_;
};

TEST_F(VaultPlugin, NamesOutsideTheTableAreLeftToTheFramework) {
  // Granted but not served: the framework's own answer. Names match exactly.
  for (const std::string name : {"autofill_set", "Note", "unlock_key", "ble_start "}) {
    EXPECT_EQ(err(name), fw::command_not_found_text(full(name))) << name;
  }
  EXPECT_EQ(vault_command_table().find("Note"), nullptr);
  ASSERT_NE(vault_command_table().find("unlock_key_get"), nullptr);
  EXPECT_EQ(vault_command_table().find("unlock_key_get")->runs, fw::Runs::kTask);
  EXPECT_EQ(vault_command_table().find("note")->runs, fw::Runs::kInline);
}

// Each command reads its arguments in a fixed order and answers the first one that is missing or
// wrong, before it looks at any folder.
TEST_F(VaultPlugin, TheFirstBadArgumentInReadingOrderIsAnswered) {
  const Json bad_cuts = {{"d", -1}};
  struct Case {
    std::string command;
    Json args;
    std::string expected_key;  // the argument named by the answer
  };
  const std::vector<Case> cases = {
      {"set_identity", Json::object(), "account"},
      {"set_identity", {{"account", "acct"}}, "identity"},
      {"append", {{"records", 5}}, "account"},
      {"append", {{"account", "acct"}, {"records", 5}}, "records"},
      {"set_peers", {{"account", 3}, {"peers", 3}}, "account"},
      {"set_peers", {{"account", "acct"}, {"peers", 3}}, "peers"},
      {"set_cuts", {{"account", "acct"}, {"cuts", bad_cuts}}, "cuts"},
      {"sync_open", {{"initiator", true}}, "account"},
      {"sync_open", {{"account", "acct"}, {"initiator", "yes"}}, "initiator"},
      {"pair_open", {{"psk", "x"}, {"joiner", true}}, "account"},
      {"pair_open", {{"account", "a/b"}, {"joiner", true}}, "psk"},
      {"pair_open", {{"account", "a/b"}, {"psk", "x"}}, "joiner"},
      {"session_feed", {{"frame", "AA"}}, "session"},
      {"session_feed", {{"session", 1}}, "frame"},
  };
  for (const auto& c : cases) {
    std::string answer = err(c.command, c.args);
    EXPECT_EQ(answer.find("invalid args `" + c.expected_key + "`"), 0u) << c.command << " " << c.args.dump() << ": "
                                                                          << answer;
  }
  // Readable arguments with an account outside the rule: the account is what is refused.
  EXPECT_EQ(err("append", {{"account", "a/b"}, {"records", Json::array()}}), "invalid account");
  EXPECT_FALSE(fs::exists(vault_root()));
}

// Without an app data folder (no home) no account has a folder, and Bluetooth is not set up.
TEST_F(VaultPlugin, WithoutAnAppDataFolderAccountsAreAnUnknownPath) {
  {
    auto state = ble_state_lock();
    *state = BleState{};
  }
  build_with(Paths{});
  EXPECT_EQ(err("identity", {{"account", "acct"}}), "unknown path");
  EXPECT_EQ(err("set_peers", {{"account", "acct"}, {"peers", Json::array()}}), "unknown path");
  EXPECT_EQ(err("ble_start", {{"account", "acct"}}), "Bluetooth not set up");
  EXPECT_EQ(TransportLog::starts, 0);
  EXPECT_EQ(ok("note", {{"text", "x"}}), "null");
}

TEST_F(VaultPlugin, NoteReadsItsTextAndKeepsNothing) {
  EXPECT_EQ(ok("note", {{"text", ""}}), "null");
  EXPECT_EQ(err("note"), missing("note", "text"));
  EXPECT_FALSE(fs::exists(vault_root()));
}

TEST_F(VaultPlugin, EmptyAccountReadsAsNothing) {
  EXPECT_EQ(ok("identity", {{"account", "acct"}}), "null");
  EXPECT_EQ(ok("device", {{"account", "acct"}}), "null");
  EXPECT_EQ(ok("records", {{"account", "acct"}}), "[]");
  EXPECT_FALSE(fs::exists(account_dir()));  // reading makes no folder
}

TEST_F(VaultPlugin, AccountCommandsRefuseBadAccounts) {
  const Json each[] = {
      {{"c", "identity"}},
      {{"c", "set_identity"}, {"identity", {{"id", "v"}, {"genesis", "g"}}}},
      {{"c", "device"}},
      {{"c", "set_device"}, {"device", Json::object()}},
      {{"c", "records"}},
      {{"c", "append"}, {"records", Json::array()}},
      {{"c", "delete"}},
      {{"c", "set_peers"}, {"peers", Json::array()}},
      {{"c", "set_cuts"}, {"cuts", Json::object()}},
      {{"c", "sync_open"}, {"initiator", true}},
      {{"c", "pair_open"}, {"psk", base64url_encode(Bytes(32, 7))}, {"joiner", true}},
      {{"c", "ble_start"}},
  };
  ok("set_peers", {{"account", "acct"}, {"peers", Json::array()}});  // the vault folder exists
  for (const std::string& bad : {std::string(65, 'a'), std::string("a.b"), std::string(".."), std::string("")}) {
    for (Json args : each) {
      std::string command = args["c"];
      args.erase("c");
      args["account"] = bad;
      EXPECT_EQ(err(command, args), "invalid account") << command << " " << bad;
    }
  }
  // An argument of the wrong kind is the reader's refusal, before the account is looked at.
  auto wrong = err("identity", {{"account", 5}});
  EXPECT_NE(wrong.find("invalid args `account` for command `plugin:quarn-vault|identity`"), std::string::npos) << wrong;
}

TEST_F(VaultPlugin, PeersAndCutsFiles) {
  EXPECT_EQ(ok("set_peers", {{"account", "acct"}, {"peers", Json::array()}}), "null");
  EXPECT_EQ(quarn::testing::read_file(account_dir() / "peers.json"), "[]");
  ok("set_peers", {{"account", "acct"}, {"peers", {"b", "a", "b", "not base64 at all"}}});
  EXPECT_EQ(quarn::testing::read_file(account_dir() / "peers.json"), R"(["b","a","b","not base64 at all"])");
  EXPECT_EQ(quarn::testing::mode_of(account_dir() / "peers.json"), 0600u);

  EXPECT_EQ(ok("set_cuts", {{"account", "acct"}, {"cuts", Json::object()}}), "null");
  EXPECT_EQ(quarn::testing::read_file(account_dir() / "cuts.json"), "{}");
  ok("set_cuts", {{"account", "acct"}, {"cuts", {{"zed", 3}, {"abe", 18446744073709551615ull}}}});
  const std::string written = R"({"abe":18446744073709551615,"zed":3})";
  EXPECT_EQ(quarn::testing::read_file(account_dir() / "cuts.json"), written);
  for (const Json& bad : {Json(1.5), Json(-1), Json("3"), Json(nullptr)}) {
    auto text = err("set_cuts", {{"account", "acct"}, {"cuts", {{"a", 1}, {"b", bad}}}});
    EXPECT_NE(text.find("invalid args `cuts`"), std::string::npos) << text;
    EXPECT_EQ(quarn::testing::read_file(account_dir() / "cuts.json"), written);  // nothing written
  }
  // The cuts are read before the account.
  EXPECT_NE(err("set_cuts", {{"account", "a.b"}, {"cuts", {{"a", -1}}}}).find("invalid args"), std::string::npos);
}

TEST_F(VaultPlugin, DeviceIdentityRecordsAndDelete) {
  EXPECT_EQ(err("set_device", {{"account", "acct"}, {"device", "text"}}), "invalid device");
  Json device = {{"id", "d1"}, {"name", "Mac"}, {"sign", {{"publicKey", "P"}, {"privateKey", "S"}}}};
  EXPECT_EQ(ok("set_device", {{"account", "acct"}, {"device", device}}), "null");
  // The keychain is off here: the record is kept whole and given back as stored.
  EXPECT_EQ(parse_json(ok("device", {{"account", "acct"}})).value(), device);

  EXPECT_EQ(err("set_identity", {{"account", "acct"}, {"identity", {{"id", "v"}}}}), "invalid identity");
  ok("set_identity", {{"account", "acct"}, {"identity", {{"id", "v"}, {"genesis", "d1.1"}, {"name", "N"}}}});
  EXPECT_EQ(ok("identity", {{"account", "acct"}}), R"({"genesis":"d1.1","id":"v","name":"N"})");

  auto not_list = err("append", {{"account", "acct"}, {"records", {{"d", "x"}}}});
  EXPECT_EQ(not_list, fw::invalid_args_text(full("append"), "records", "invalid type: map, expected a sequence"));
  EXPECT_EQ(err("append", {{"account", "acct"}, {"records", {{{"d", "x"}}}}}), "invalid record");

  EXPECT_EQ(ok("delete", {{"account", "acct"}}), "null");
  EXPECT_FALSE(fs::exists(account_dir()));
  EXPECT_EQ(ok("delete", {{"account", "acct"}}), "null");  // nothing left to delete is no error
}

// Every command that takes an account, with arguments it would otherwise accept.
std::vector<std::pair<std::string, Json>> account_commands(const std::string& account) {
  const Json identity = {{"id", "v"}, {"genesis", "d1.1"}};
  const std::vector<std::pair<std::string, Json>> each = {
      {"identity", Json::object()},
      {"set_identity", {{"identity", identity}}},
      {"device", Json::object()},
      {"set_device", {{"device", {{"id", "d1"}}}}},
      {"records", Json::object()},
      {"append", {{"records", Json::array({{{"d", "d1"}, {"s", 2}}})}}},
      {"delete", Json::object()},
      {"set_peers", {{"peers", Json::array({"mine"})}}},
      {"set_cuts", {{"cuts", {{"d1", 1}}}}},
      {"sync_open", {{"initiator", true}}},
      {"pair_open", {{"psk", base64url_encode(Bytes(32, 7))}, {"joiner", true}}},
      {"ble_start", Json::object()},
  };
  std::vector<std::pair<std::string, Json>> out;
  for (auto [command, args] : each) {
    args["account"] = account;
    out.emplace_back(command, args);
  }
  return out;
}

// An account folder another user made in our vault folder is never read, written or removed; the
// other accounts go on working.
TEST_F(VaultPlugin, AnotherUsersAccountFolderIsNeitherReadNorWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user (uid 65534)";
  ok("set_peers", {{"account", "acct"}, {"peers", Json::array()}});
  const fs::path planted = account_dir("mallory");
  quarn::testing::write_file(planted / "identity.json", R"({"genesis":"m.1","id":"theirs"})");
  quarn::testing::write_file(planted / "records.jsonl", "{\"d\":\"m\",\"s\":1}\n");
  quarn::testing::write_file(planted / "peers.json", R"(["theirs"])");
  give_to_another_user(planted);
  const auto before = snapshot(planted);

  const std::string refused = "folder " + planted.string() + " not owned by this user";
  for (const auto& [command, args] : account_commands("mallory")) {
    EXPECT_EQ(err(command, args), refused) << command;
  }
  EXPECT_EQ(snapshot(planted), before);
  EXPECT_FALSE(fs::exists(vault_root() / "ble-account"));
  EXPECT_FALSE(ble_state_lock()->ble_account_dir);
  EXPECT_EQ(TransportLog::starts, 0);

  ok("set_identity", {{"account", "acct"}, {"identity", {{"id", "v"}, {"genesis", "d1.1"}}}});
  EXPECT_EQ(ok("identity", {{"account", "acct"}}), R"({"genesis":"d1.1","id":"v"})");
  EXPECT_EQ(ok("records", {{"account", "acct"}}), "[]");
}

// A vault folder another user made first, with a Bluetooth account whose peers would turn sync on:
// the setup takes no account from it, no command goes into it, and stopping removes nothing there.
TEST_F(VaultPlugin, AnotherUsersVaultFolderGivesNoBluetoothAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user (uid 65534)";
  quarn::testing::write_file(vault_root() / "ble-account", "acct");
  quarn::testing::write_file(account_dir() / "identity.json", R"({"genesis":"m.1","id":"theirs"})");
  quarn::testing::write_file(account_dir() / "peers.json", R"(["theirs"])");
  give_to_another_user(vault_root());
  const auto before = snapshot(vault_root());
  build();
  EXPECT_FALSE(ble_state_lock()->ble_account_dir);
  EXPECT_EQ(parse_json(ok("ble_status")).value()["on"], false);

  const std::string refused = "folder " + vault_root().string() + " not owned by this user";
  for (const std::string account : {"acct", "other"}) {
    for (const auto& [command, args] : account_commands(account)) {
      EXPECT_EQ(err(command, args), refused) << command << " " << account;
    }
  }
  EXPECT_EQ(ok("ble_stop"), "null");
  EXPECT_EQ(snapshot(vault_root()), before);
  EXPECT_EQ(TransportLog::starts, 0);
  EXPECT_EQ(ok("note", {{"text", "x"}}), "null");

  // Our own vault folder naming an account folder another user planted in it: no account either.
  fs::remove_all(vault_root());
  quarn::testing::write_file(vault_root() / "ble-account", "acct");
  quarn::testing::write_file(account_dir() / "peers.json", R"(["theirs"])");
  give_to_another_user(account_dir());
  build();
  EXPECT_FALSE(ble_state_lock()->ble_account_dir);
  EXPECT_EQ(parse_json(ok("ble_status")).value()["on"], false);
}

// Data moved elsewhere: the user's own link to a folder of the user's own, at an account's place or
// at the vault folder's, is used like the folder itself, and stays a link.
TEST_F(VaultPlugin, TheUsersOwnLinkToTheirOwnFolderIsFollowed) {
  const fs::path moved = tmp_.path() / "moved";
  quarn::testing::write_file(moved / "acct" / "identity.json", R"({"genesis":"m.1","id":"mine"})");
  ASSERT_EQ(::chmod((moved / "acct").c_str(), 0755), 0);
  fs::create_directories(vault_root());
  fs::create_directory_symlink(moved / "acct", account_dir());
  EXPECT_EQ(ok("identity", {{"account", "acct"}}), R"({"genesis":"m.1","id":"mine"})");
  EXPECT_EQ(ok("set_peers", {{"account", "acct"}, {"peers", {"p"}}}), "null");
  EXPECT_EQ(quarn::testing::read_file(moved / "acct" / "peers.json"), R"(["p"])");
  EXPECT_EQ(quarn::testing::mode_of(moved / "acct"), 0700u);
  EXPECT_TRUE(fs::is_symlink(account_dir()));

  fs::remove(account_dir());
  fs::remove(vault_root());
  fs::create_directory_symlink(moved, vault_root());
  EXPECT_EQ(ok("identity", {{"account", "acct"}}), R"({"genesis":"m.1","id":"mine"})");
  EXPECT_EQ(ok("set_cuts", {{"account", "new"}, {"cuts", Json::object()}}), "null");
  EXPECT_EQ(quarn::testing::read_file(moved / "new" / "cuts.json"), "{}");
  EXPECT_TRUE(fs::is_symlink(vault_root()));
}

// A link another user made, or one of ours reaching another user's folder, is refused at an account's
// place and at the vault folder's, and nothing goes through it.
TEST_F(VaultPlugin, ALinkOfAnotherUserOrToTheirFolderIsNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a link or a folder to another user (uid 65534)";
  const fs::path mine = tmp_.path() / "mine";
  const fs::path theirs = tmp_.path() / "theirs";
  quarn::testing::write_file(mine / "identity.json", R"({"genesis":"m.1","id":"mine"})");
  quarn::testing::write_file(theirs / "identity.json", R"({"genesis":"t.1","id":"theirs"})");
  give_to_another_user(theirs);
  struct Case {
    const char* what;
    fs::path target;
    bool link_is_theirs;
  };
  const Case cases[] = {
      {"their link to my folder", mine, true},
      {"my link to their folder", theirs, false},
  };
  for (const auto& c : cases) {
    for (bool at_vault : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (at_vault ? " as the vault folder" : " as an account folder"));
      fs::remove_all(vault_root());
      const fs::path link = at_vault ? vault_root() : account_dir();
      fs::create_directories(link.parent_path());
      fs::create_directory_symlink(c.target, link);
      if (c.link_is_theirs) {
        ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
      }
      const auto before = snapshot(c.target);
      // Deleting an account removes a link in its place itself: that is no going through it.
      for (const auto& [command, args] : account_commands("acct")) {
        if (command == "delete") continue;
        EXPECT_EQ(err(command, args), "folder " + link.string() + " not owned by this user") << command;
      }
      EXPECT_EQ(snapshot(c.target), before);
      EXPECT_TRUE(fs::is_symlink(link));
      EXPECT_FALSE(fs::exists(vault_root() / "ble-account"));
    }
  }
}

// delete of an account whose folder's place holds a link removes the link, never what it reaches nor
// anything in it, and still clears the account's keychain item.
TEST_F(VaultPlugin, DeleteRemovesALinkInTheAccountsPlace) {
  keychain_off_.reset();
  auto kc = std::make_shared<keychain::FakeKeychain>();
  testing::ScopedModule module(VaultFacilities{.keychain = kc});
  reset_keychain_probe();
  const fs::path mine = tmp_.path() / "elsewhere";
  quarn::testing::write_file(mine / "identity.json", R"({"genesis":"m.1","id":"kept"})");
  quarn::testing::write_file(mine / "inner" / "records.jsonl", "{\"d\":\"m\",\"s\":1}\n");
  const fs::path theirs = tmp_.path() / "theirs";
  quarn::testing::write_file(theirs / "peers.json", R"(["theirs"])");
  const bool root = ::geteuid() == 0;
  if (root) give_to_another_user(theirs);
  struct Case {
    const char* name;
    fs::path target;
  };
  const Case cases[] = {
      {"a folder of ours holding files", mine},
      {"another user's folder", theirs},
      {"nothing", tmp_.path() / "missing"},
  };
  const auto mine_before = snapshot(mine);
  const auto theirs_before = snapshot(theirs);
  fs::create_directories(vault_root());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.target == theirs && !root) continue;  // needs root to hand a folder to uid 65534
    fs::create_directory_symlink(c.target, account_dir());
    ASSERT_THAT(store_device_secrets("acct", Secrets("S", "L")), IsOk());
    EXPECT_EQ(ok("delete", {{"account", "acct"}}), "null");
    EXPECT_FALSE(fs::exists(fs::symlink_status(account_dir())));
    EXPECT_FALSE(kc->find(device_key_store::query("acct")).has_value());
    EXPECT_EQ(snapshot(mine), mine_before);
    EXPECT_EQ(snapshot(theirs), theirs_before);
  }
  EXPECT_TRUE(fs::exists(vault_root()));
  reset_keychain_probe();
}

// A write command that refuses its input makes no folder: the vault folder and the account's are made
// only by the writer, once every check has passed, through the checked walk (private from the start).
TEST_F(VaultPlugin, RefusedWritesMakeNoFolders) {
  struct Case {
    std::string command;
    Json args;
    std::string answer;
  };
  const Json device = {{"id", "d1"}, {"sign", {{"publicKey", "P"}, {"privateKey", "S"}}}};
  const std::vector<Case> refused = {
      {"set_identity", {{"identity", {{"genesis", "d1.1"}}}}, "invalid identity"},
      {"set_identity", {{"identity", {{"id", "v"}}}}, "invalid identity"},
      {"set_identity", {{"identity", {{"id", 1}, {"genesis", "d1.1"}}}}, "invalid identity"},
      {"set_identity", {{"identity", "v"}}, "invalid identity"},
      {"set_device", {{"device", "text"}}, "invalid device"},
      {"set_device", {{"device", Json::array({device})}}, "invalid device"},
      {"append", {{"records", Json::array({{{"d", "d1"}}})}}, "no vault on this device"},
      {"append", {{"records", Json::array({{{"d", "d1"}, {"s", 1}}})}}, "no vault on this device"},
      {"set_peers", {{"peers", Json::array({1})}}, ""},
      {"set_cuts", {{"cuts", {{"d1", -1}}}}, ""},
  };
  auto check_all = [&](const fs::path& must_stay_missing) {
    for (const auto& c : refused) {
      Json args = c.args;
      args["account"] = "acct";
      std::string answer = err(c.command, args);
      if (!c.answer.empty()) {
        EXPECT_EQ(answer, c.answer) << c.command << " " << args.dump();
      } else {
        EXPECT_EQ(answer.find("invalid args"), 0u) << c.command << ": " << answer;
      }
      EXPECT_FALSE(fs::exists(fs::symlink_status(must_stay_missing))) << c.command << " " << args.dump();
    }
  };
  check_all(vault_root());
  // With the vault folder there (another account's), the account's own folder is not made either.
  EXPECT_EQ(ok("set_peers", {{"account", "other"}, {"peers", Json::array()}}), "null");
  check_all(account_dir());

  // Each writer, given what it accepts, makes the account's folder (owner-only) and its file.
  const std::vector<Case> accepted = {
      {"set_identity", {{"identity", {{"id", "v"}, {"genesis", "d1.1"}}}}, "identity.json"},
      {"set_device", {{"device", device}}, "device.json"},
      {"set_peers", {{"peers", Json::array({"p"})}}, "peers.json"},
      {"set_cuts", {{"cuts", {{"d1", 1}}}}, "cuts.json"},
  };
  fs::remove_all(vault_root());
  for (const auto& c : accepted) {
    const std::string account = "new-" + c.command;
    Json args = c.args;
    args["account"] = account;
    EXPECT_EQ(ok(c.command, args), "null") << c.command;
    EXPECT_EQ(quarn::testing::mode_of(vault_root()), 0700u) << c.command;
    EXPECT_EQ(quarn::testing::mode_of(account_dir(account)), 0700u) << c.command;
    EXPECT_TRUE(fs::is_regular_file(account_dir(account) / c.answer)) << c.command;
  }
  // With an identity there, records go in.
  EXPECT_EQ(ok("append", {{"account", "new-set_identity"}, {"records", Json::array({{{"d", "d1"}, {"s", 1}}})}}), "null");
  EXPECT_EQ(ok("records", {{"account", "new-set_identity"}}), R"([{"d":"d1","s":1}])");
}

// Folders of ours that others could enter are made private, then used.
TEST_F(VaultPlugin, LooseFoldersOfOursAreTightenedAndUsed) {
  fs::create_directories(account_dir());
  const fs::path folders[] = {vault_root().parent_path(), vault_root(), account_dir()};
  for (const auto& folder : folders) ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  EXPECT_EQ(ok("identity", {{"account", "acct"}}), "null");
  for (const auto& folder : folders) EXPECT_EQ(quarn::testing::mode_of(folder), 0700u) << folder;
  for (const auto& folder : folders) ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  EXPECT_EQ(ok("set_peers", {{"account", "acct"}, {"peers", {"p"}}}), "null");
  for (const auto& folder : folders) EXPECT_EQ(quarn::testing::mode_of(folder), 0700u) << folder;
  EXPECT_EQ(quarn::testing::read_file(account_dir() / "peers.json"), R"(["p"])");
  // A folder made by a command is private from the start.
  EXPECT_EQ(ok("set_cuts", {{"account", "new"}, {"cuts", Json::object()}}), "null");
  EXPECT_EQ(quarn::testing::mode_of(account_dir("new")), 0700u);
}

// Anything but a regular file where the vault keeps a file of its own answers "not a regular file",
// and nothing there or behind it changes. A name the writer replaces whole (by a rename) takes the
// place of a link or a FIFO, so only a folder refuses those writes.
TEST_F(VaultPlugin, WhatIsNotARegularFileAtAVaultFileIsRefused) {
  enum class Plant { kLink, kFolder, kFifo };
  struct Case {
    std::string name;
    Plant plant;
    std::string command;
    Json args;
    bool in_vault_folder = false;
  };
  const Json identity = {{"id", "v"}, {"genesis", "d1.1"}};
  const Json record = Json::array({{{"d", "d1"}, {"s", 1}}});
  std::vector<Case> cases;
  for (Plant plant : {Plant::kLink, Plant::kFolder, Plant::kFifo}) {
    cases.push_back({"identity.json", plant, "identity", Json::object()});
    cases.push_back({"records.jsonl", plant, "records", Json::object()});
    cases.push_back({"records.jsonl", plant, "append", {{"records", record}}});
    cases.push_back({"device.json", plant, "device", Json::object()});
  }
  for (const char* name : {"identity.json", "identity.tmp"}) {
    cases.push_back({name, Plant::kFolder, "set_identity", {{"identity", identity}}});
  }
  for (const char* name : {"device.json", "device.tmp"}) {
    cases.push_back({name, Plant::kFolder, "set_device", {{"device", {{"id", "d1"}}}}});
  }
  for (const char* name : {"peers.json", "peers.tmp"}) {
    cases.push_back({name, Plant::kFolder, "set_peers", {{"peers", Json::array({"p"})}}});
  }
  cases.push_back({"ble-account", Plant::kFolder, "ble_start", Json::object(), true});

  const fs::path elsewhere = tmp_.path() / "elsewhere";
  for (const auto& c : cases) {
    const char* plant_names[] = {"link", "folder", "FIFO"};
    SCOPED_TRACE(c.name + " as a " + plant_names[static_cast<int>(c.plant)] + ", " + c.command);
    fs::remove_all(tmp_.path() / "Library");
    fs::remove_all(elsewhere);
    ASSERT_THAT(make_own_dir(vault_root().parent_path(), "vault/acct"), IsOk());
    quarn::testing::write_file(elsewhere / "target", "the user's own");
    if (c.name != "identity.json") quarn::testing::write_file(account_dir() / "identity.json", identity.dump());
    const fs::path at = (c.in_vault_folder ? vault_root() : account_dir()) / c.name;
    switch (c.plant) {
      case Plant::kLink:
        fs::create_symlink(elsewhere / "target", at);
        break;
      case Plant::kFolder:
        quarn::testing::write_file(at / "inside", "kept");
        break;
      case Plant::kFifo:
        ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
        break;
    }
    const auto before = snapshot(tmp_.path());
    Json args = c.args;
    args["account"] = "acct";
    EXPECT_EQ(err(c.command, args), "not a regular file");
    auto after = snapshot(tmp_.path());
    // The vault's writer may leave its temporary behind on a failed rename (the next write replaces it).
    if (c.name.ends_with(".json") && c.command.starts_with("set_")) {
      after.erase(fs::relative(at, tmp_.path()).replace_extension("tmp").string());
    }
    EXPECT_EQ(after, before);
  }
}

class VaultSessions : public VaultPlugin {
 protected:
  void SetUp() override {
    VaultPlugin::SetUp();
    fs::create_directories(account_dir());
    me_ = testing::make_device(tmp_.path() / "devices", "me");
    fs::copy_file(me_.dir / "device.json", account_dir() / "device.json");
    me_.dir = account_dir();
  }
  testing::Device me_;
};

TEST_F(VaultSessions, OpeningAnswersInDeclaredOrder) {
  auto responder = ok("sync_open", {{"account", "acct"}, {"initiator", false}});
  EXPECT_EQ(responder, R"({"session":1,"out":[]})");
  auto initiator = parse_ordered_json(ok("sync_open", {{"account", "acct"}, {"initiator", true}})).value();
  EXPECT_EQ(initiator.begin().key(), "session");
  EXPECT_EQ(initiator["session"], 2);
  ASSERT_EQ(initiator["out"].size(), 1u);
  EXPECT_EQ(base64url_decode(initiator["out"][0].get<std::string>())->size(), 50u);  // the offer
}

TEST_F(VaultSessions, PairingKeyIsCheckedBeforeTheAccount) {
  Bytes key(32, 0x5a);
  std::string text = base64url_encode(key);
  ASSERT_EQ(text.size(), 43u);
  auto joiner = parse_ordered_json(ok("pair_open", {{"account", "acct"}, {"psk", text}, {"joiner", true}})).value();
  EXPECT_EQ(joiner["out"].size(), 1u);
  EXPECT_EQ(ok("pair_open", {{"account", "acct"}, {"psk", text}, {"joiner", false}}), R"({"session":2,"out":[]})");
  for (const std::string& bad : {text + "=", base64url_encode(Bytes(16, 1)), std::string("")}) {
    EXPECT_EQ(err("pair_open", {{"account", "acct"}, {"psk", bad}, {"joiner", true}}), "invalid pairing key") << bad;
  }
  EXPECT_EQ(err("pair_open", {{"account", "a.b"}, {"psk", "short"}, {"joiner", true}}), "invalid pairing key");
}

TEST_F(VaultSessions, BadFrameLeavesTheSession) {
  ok("sync_open", {{"account", "acct"}, {"initiator", false}});  // session 1, waiting for an offer
  // A padded frame: the decoder's error, and the session is still there.
  auto padded = err("session_feed", {{"session", 1}, {"frame", "AAAA="}});
  EXPECT_EQ(padded, base64url_decode("AAAA=").error());
  // It then takes a frame, which fails in the session (a 3-byte offer) and removes it.
  EXPECT_NE(err("session_feed", {{"session", 1}, {"frame", "AAAA"}}), "no such session");
  EXPECT_EQ(err("session_feed", {{"session", 1}, {"frame", "AAAA"}}), "no such session");
  EXPECT_EQ(err("session_feed", {{"session", 77}, {"frame", "AAAA"}}), "no such session");
  EXPECT_EQ(ok("session_close", {{"session", 77}}), "null");
  auto bad_id = err("session_feed", {{"session", -1}, {"frame", "AAAA"}});
  EXPECT_NE(bad_id.find("invalid args `session`"), std::string::npos) << bad_id;
}

TEST_F(VaultSessions, PairAcceptRules) {
  Bytes key(32, 1);
  // A sync session: nothing to accept, and it is gone afterwards.
  ok("sync_open", {{"account", "acct"}, {"initiator", true}});
  EXPECT_EQ(err("pair_accept", {{"session", 1}}), "nothing to accept");
  EXPECT_EQ(err("session_feed", {{"session", 1}, {"frame", "AAAA"}}), "no such session");
  // An acceptor before its handshake has completed: the same.
  ok("pair_open", {{"account", "acct"}, {"psk", base64url_encode(key)}, {"joiner", false}});
  EXPECT_EQ(err("pair_accept", {{"session", 2}}), "nothing to accept");
  EXPECT_EQ(err("pair_accept", {{"session", 2}}), "no such session");
  // A closed session is gone.
  ok("sync_open", {{"account", "acct"}, {"initiator", false}});
  EXPECT_EQ(ok("session_close", {{"session", 3}}), "null");
  EXPECT_EQ(err("pair_accept", {{"session", 3}}), "no such session");
}

TEST_F(VaultPlugin, BleStartCases) {
  // No vault folder yet: the system's error, nothing written, the transport not started.
  EXPECT_EQ(err("ble_start", {{"account", "acct"}}), os_error_text(ENOENT));
  EXPECT_EQ(TransportLog::starts, 0);
  EXPECT_EQ(err("ble_start", {{"account", "a/b"}}), "invalid account");

  fs::create_directories(account_dir());
  EXPECT_EQ(ok("ble_start", {{"account", "acct"}}), "null");
  EXPECT_EQ(TransportLog::starts, 1);
  EXPECT_EQ(quarn::testing::read_file(vault_root() / "ble-account"), "acct");  // as given, no line end
  EXPECT_EQ(ble_state_lock()->ble_account_dir, account_dir());
  EXPECT_EQ(ok("ble_status"), R"({"nearby":0,"on":false,"radio":"unknown","supported":true})");
  ok("set_peers", {{"account", "acct"}, {"peers", {"junk"}}});
  EXPECT_EQ(ok("ble_status"), R"({"nearby":0,"on":true,"radio":"unknown","supported":true})");

  EXPECT_EQ(ok("ble_nudge"), "null");
  EXPECT_EQ(TransportLog::nudges, 1);
  EXPECT_EQ(ok("ble_stop"), "null");
  EXPECT_EQ(TransportLog::stops, 1);
  EXPECT_FALSE(fs::exists(vault_root() / "ble-account"));
  EXPECT_NE(parse_json(ok("ble_status")).value()["on"], true);
  EXPECT_EQ(ok("ble_stop"), "null");  // nothing left to stop is no error

  // A link planted at the file's place is not followed: its target stays as it was.
  quarn::testing::write_file(tmp_.path() / "elsewhere", "keep");
  fs::create_symlink(tmp_.path() / "elsewhere", vault_root() / "ble-account");
  EXPECT_EQ(err("ble_start", {{"account", "acct"}}), "not a regular file");
  EXPECT_EQ(quarn::testing::read_file(tmp_.path() / "elsewhere"), "keep");
  fs::remove(vault_root() / "ble-account");

  // Without a vault folder from the setup, Bluetooth is not set up.
  ble_state_lock()->base_dir.reset();
  EXPECT_EQ(err("ble_start", {{"account", "acct"}}), "Bluetooth not set up");
}

// A FIFO at the file's place is refused without waiting for a reader, and nothing goes into it: the
// command runs on the page's thread, so a blocking open would freeze the program.
TEST_F(VaultPlugin, BleStartRefusesAFifoWithoutBlocking) {
  fs::create_directories(account_dir());
  const fs::path fifo = vault_root() / "ble-account";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (bool with_reader : {false, true}) {
    SCOPED_TRACE(with_reader ? "a reader waits" : "no reader");
    UniqueFd reader;
    if (with_reader) reader = UniqueFd(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    // Should the open block after all, a late reader lets it through so the checks below fail
    // instead of the test hanging.
    std::atomic<bool> answered{false};
    std::thread rescue([&] {
      for (int i = 0; i < 100 && !answered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (answered) return;
      UniqueFd late(::open(fifo.c_str(), O_RDONLY | O_CLOEXEC));
      while (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    std::string answer = err("ble_start", {{"account", "acct"}});
    answered = true;
    rescue.join();
    EXPECT_EQ(answer, "not a regular file");
    EXPECT_EQ(TransportLog::starts, 0);
    EXPECT_FALSE(ble_state_lock()->ble_account_dir);
    if (with_reader) {
      char byte = 0;
      EXPECT_EQ(::read(reader.get(), &byte, 1), 0);  // no writer left, nothing written
    }
  }
  // The setup reads past it too, leaving the account unset.
  build();
  EXPECT_FALSE(ble_state_lock()->ble_account_dir);
}

TEST_F(VaultPlugin, BleStatusRadioNames) {
  const std::pair<std::uint32_t, std::string> cases[] = {{0, "unknown"}, {1, "unknown"},      {2, "unsupported"},
                                                         {3, "unauthorized"}, {4, "off"}, {5, "on"},
                                                         {6, "unknown"}, {0xffffffff, "unknown"}};
  for (const auto& [state, name] : cases) {
    TransportLog::radio = state;
    TransportLog::nearby = state;
    auto status = parse_json(ok("ble_status")).value();
    EXPECT_EQ(status["radio"], name) << state;
    EXPECT_EQ(status["nearby"], state);
  }
}

TEST_F(VaultPlugin, SetupReadsTheBluetoothAccountAndTellsSyncs) {
  fs::create_directories(vault_root());
  quarn::testing::write_file(vault_root() / "ble-account", " \t acct\xe2\x80\x83\n");
  build();
  EXPECT_EQ(ble_state_lock()->ble_account_dir, account_dir());
  EXPECT_EQ(ble_state_lock()->base_dir, vault_root());
  // Unreadable contents leave the account as it was.
  for (const std::string& bad : {std::string("a.b"), std::string("\xff\xfe"), std::string("")}) {
    quarn::testing::write_file(vault_root() / "ble-account", bad);
    build();
    EXPECT_EQ(ble_state_lock()->ble_account_dir, account_dir()) << bad;
  }

  std::vector<std::string> payloads;
  headless_->app().listen(std::string(kBleEvent), [&](const fw::Event& e) { payloads.push_back(e.payload); });
  {
    auto state = ble_state_lock();
    ASSERT_TRUE(state->on_synced);
    state->on_synced(3, 18446744073709551615ull);
  }
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0], R"({"received":3,"sent":18446744073709551615,"t":"synced"})");
}

// With a usable keychain, the private keys go to the account's keychain item and the file keeps the
// rest; the device command puts them back together.
TEST_F(VaultPlugin, DeviceKeysGoToTheKeychainWhenItIsUsable) {
  keychain_off_.reset();
  auto kc = std::make_shared<keychain::FakeKeychain>();
  testing::ScopedModule module(VaultFacilities{.keychain = kc});
  reset_keychain_probe();
  auto sign = testing::make_sign_key();
  Json device = {{"id", "d1"},
                 {"sign", {{"publicKey", sign.public_text()}, {"privateKey", base64url_encode(sign.secret_key)}}},
                 {"link", {{"publicKey", "L"}, {"privateKey", "K"}}}};
  EXPECT_EQ(ok("set_device", {{"account", "acct"}, {"device", device}}), "null");
  auto file = parse_json(quarn::testing::read_file(account_dir() / "device.json")).value();
  EXPECT_FALSE(file["sign"].contains("privateKey"));
  EXPECT_FALSE(file["link"].contains("privateKey"));
  EXPECT_TRUE(kc->find(device_key_store::query("acct")).has_value());
  EXPECT_EQ(parse_json(ok("device", {{"account", "acct"}})).value(), device);
  EXPECT_EQ(ok("delete", {{"account", "acct"}}), "null");
  EXPECT_FALSE(kc->find(device_key_store::query("acct")).has_value());
  reset_keychain_probe();
}

// ---- the unlock-key commands through the native module --------------------------------------------

class VaultUnlockKey : public VaultPlugin {
 protected:
  void SetUp() override {
    module_.emplace(VaultFacilities{.keychain = keychain_,
                                    .enclave_keys = keys_,
                                    .local_auth = auth_,
                                    .dispatcher = std::make_shared<dispatch::ThreadDispatcher>(),
                                    .logging = std::make_shared<logging::MemoryLogSink>()});
    VaultPlugin::SetUp();
  }
  void TearDown() override {
    VaultPlugin::TearDown();
    module_.reset();
  }
  std::shared_ptr<keychain::FakeKeychain> keychain_ = std::make_shared<keychain::FakeKeychain>();
  std::shared_ptr<enclave::FakeKeyStore> keys_ = std::make_shared<enclave::FakeKeyStore>();
  std::shared_ptr<local_auth::FakeLocalAuthentication> auth_ = std::make_shared<local_auth::FakeLocalAuthentication>();
  std::optional<testing::ScopedModule> module_;
};

TEST_F(VaultUnlockKey, CommandsReachTheUnlockKey) {
  EXPECT_EQ(ok("unlock_key_status"), R"({"available":true,"on":false})");
  EXPECT_EQ(err("unlock_key_get", {{"reason", "Unlock"}}), "no key");
  EXPECT_TRUE(auth_->prompts().empty());

  Bytes key(64);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(255 - i);
  EXPECT_EQ(ok("unlock_key_set", {{"secret", base64url_encode(key)}}), "null");
  EXPECT_EQ(ok("unlock_key_status"), R"({"available":true,"on":true})");
  EXPECT_EQ(ok("unlock_key_get", {{"reason", "Unlock"}}), R"({"secret":")" + base64url_encode(key) + R"("})");
  EXPECT_EQ(auth_->prompts().at(0).reason, "Unlock");

  auth_->queue_failure(local_auth::kUserCancel, "Canceled by user.");
  EXPECT_EQ(err("unlock_key_get", {{"reason", "Unlock"}}), "cancelled");
  EXPECT_EQ(err("unlock_key_set", {{"secret", "short"}}), "the unlock key is 64 bytes");

  EXPECT_EQ(ok("unlock_key_clear"), "null");
  EXPECT_EQ(ok("unlock_key_status"), R"({"available":true,"on":false})");
}

TEST_F(VaultUnlockKey, ReaderRefusalNeverReachesTheModule) {
  keychain_->clear_calls();
  EXPECT_EQ(err("unlock_key_set"), missing("unlock_key_set", "secret"));
  EXPECT_EQ(err("unlock_key_get", {{"reason", 3}}).find("invalid args `reason`"), 0u);
  EXPECT_TRUE(keychain_->calls().empty());
  EXPECT_TRUE(auth_->prompts().empty());
}

TEST_F(VaultUnlockKey, GetWaitsForThePromptWithoutHoldingTheLoop) {
  Bytes key(64, 0x42);
  ok("unlock_key_set", {{"secret", base64url_encode(key)}});
  auth_->hold_prompts(true);
  std::optional<InvokeResponse> answer;
  fw::IpcRequest request;
  request.command = full("unlock_key_get");
  request.window_label = "vault";
  request.invoke_key = headless_->app().invoke_key();
  request.body = Json{{"reason", "later"}};
  headless_->app().dispatch(request, [&](InvokeResponse r) { answer = std::move(r); });
  ASSERT_TRUE(auth_->wait_for_prompts(1));
  // Meanwhile the main thread serves other commands.
  EXPECT_EQ(ok("note", {{"text", "x"}}), "null");
  EXPECT_FALSE(answer.has_value());
  auth_->release_prompts();
  ASSERT_TRUE(headless_->pump_until([&] { return answer.has_value(); }));
  EXPECT_EQ(answer->text, R"({"secret":")" + base64url_encode(key) + R"("})");
}

}  // namespace
}  // namespace quarn::vault
