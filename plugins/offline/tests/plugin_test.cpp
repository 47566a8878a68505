// The offline commands as the pages call them, through the framework on the headless backend,
// against real SQLite files under a temporary home.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>

#include "quarn/base/json.h"
#include "quarn/fw/acl.h"
#include "quarn/fw/headless/headless.h"
#include "module_scope.h"
#include "quarn/dispatch/thread_dispatcher.h"
#include "quarn/offline/offline_module.h"
#include "quarn/offline/plugin.h"
#include "quarn/offline/store_ops.h"
#include "quarn/offline/stores.h"
#include "quarn/testing/matchers.h"
#include "test_support.h"

namespace quarn::offline {
namespace {

using quarn::testing::IsOk;

using namespace testing;
using fw::InvokeResponse;

// Commands are addressed as plugin name, a bar, then the command: full("store_get") gives
// "plugin:quarn-offline|store_get". The command table itself holds the bare names.
std::string full(const std::string& command) { return "plugin:quarn-offline|" + command; }

// Builds the expected answer from the framework's own text functions, so a test pins which key is
// reported and for which command, not the wording of the message.
std::string missing(const std::string& command, const std::string& key) {
  return fw::invalid_args_text(full(command), key, fw::missing_key_reason(full(command), key));
}

// Each test gets its own temporary home, clock and app. The member order matters: headless_ comes
// last, so the app goes away before the module, the clock and the folder it was built over. The
// module is installed while the fixture is constructed, hence before SetUp builds the plugin, and
// the former one comes back when the fixture is destroyed.
class OfflinePlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.now = 10'000;
    fw::Builder builder;
    // A table managed before the plugin's setup stays: it brings the test's clock.
    builder.plugin(fw::Plugin{"test-clock",
                              [this](const fw::App& app) {
                                // The stores read their time from clock_, so a test moves time by
                                // assigning clock_.now between two calls.
                                app.manage_shared(std::make_shared<Stores>(clock_.clock()));
                                return Status{};
                              },
                              [](const fw::Invoke&, std::string_view) { return false; }});
    // Registered after "test-clock": the first Stores managed is the one kept, so with the order
    // reversed the commands would run on another clock than the test's.
    builder.plugin(offline_plugin(Paths::under_home(tmp_.path())));
    builder.access_check(fw::allow_all_for_tests());
    auto headless = fw::headless::Headless::create(builder);
    // A fatal check ends SetUp here, so headless_ is filled only from a successful create.
    ASSERT_THAT(headless, IsOk());
    headless_.emplace(std::move(*headless));
  }
  // Drops the app while clock_, module_ and tmp_ are still alive.
  void TearDown() override { headless_.reset(); }

  // Arguments go through JSON text as on the wire (numbers then read back as the parser types them).
  InvokeResponse call(const std::string& command, const Json& args) {
    auto parsed = parse_json(args.dump());
    EXPECT_THAT(parsed, IsOk());
    return headless_->call("main", full(command), std::move(*parsed));
  }
  // The answer's JSON text; fails the test on an error answer.
  std::string ok(const std::string& command, Json args) {
    // EXPECT rather than ASSERT, because a gtest fatal check can't be used in a function that
    // returns a value. After a wrong kind the text is still returned, and the caller's comparison
    // runs as well.
    auto r = call(command, std::move(args));
    EXPECT_EQ(r.kind, InvokeResponse::Kind::kJson) << command << ": " << r.text;
    return r.text;
  }
  // The mirror of ok(): returns the error text and fails the test if the command succeeded.
  std::string err(const std::string& command, Json args) {
    auto r = call(command, std::move(args));
    EXPECT_EQ(r.kind, InvokeResponse::Kind::kError) << command << " answered " << r.text;
    return r.text;
  }
  // Spelled out by hand instead of taken from Paths, so the tests also pin where the files land
  // under the home. Its parent is the app data folder that the ownership tests replace.
  fs::path offline_root() const {
    return tmp_.path() / "Library" / "Application Support" / "com.quarnhaven.app" / "offline";
  }
  // The same object the commands work on, which lets a test fail inside the lock and then watch
  // what the commands answer.
  Stores& stores() { return headless_->app().state<Stores>(); }

  TempDir tmp_;
  ManualClock clock_;
  // No key facilities: the module finds and makes no key.
  ScopedOfflineModule module_{std::make_shared<OfflineModule>(std::make_shared<AccountKeys>(nullptr, nullptr, nullptr),
                                                              std::make_shared<dispatch::ThreadDispatcher>())};
  std::optional<fw::headless::Headless> headless_;
};

TEST_F(OfflinePlugin, RecordCommandsRoundTripThroughRealFiles) {
  // One byte more than a row may hold, so this value goes to a file under blobs while "small"
  // stays in the database.
  const Bytes big = pattern_bytes(kMaxInlineBytes + 1);
  // "AQID" is the base64url text of the three bytes 1, 2, 3. A put has nothing to report and
  // answers null.
  EXPECT_EQ(ok("store_put", {{"account", "acct"}, {"table", "mail"}, {"key", "small"},
                             {"value", "AQID"}, {"pinned", true}}),
            "null");
  EXPECT_EQ(ok("store_put", {{"account", "acct"}, {"table", "mail"}, {"key", "big"},
                             {"value", base64url_encode(big)}, {"pinned", false}}),
            "null");
  EXPECT_EQ(ok("store_put", {{"account", "acct"}, {"table", "mail"}, {"key", "empty"},
                             {"value", ""}, {"pinned", false}}),
            "null");
  const auto dir = offline_root() / "acct";
  // Folder and database are open to their owner alone, whatever the umask of the process running
  // the test.
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "cache.sqlite"), 0600u);

  EXPECT_EQ(ok("store_get", {{"account", "acct"}, {"table", "mail"}, {"key", "small"}}),
            R"("AQID")");
  EXPECT_EQ(ok("store_get", {{"account", "acct"}, {"table", "mail"}, {"key", "big"}}),
            "\"" + base64url_encode(big) + "\"");
  EXPECT_EQ(ok("store_get", {{"account", "acct"}, {"table", "mail"}, {"key", "empty"}}), R"("")");
  // A key that was never stored answers null, not an error.
  EXPECT_EQ(ok("store_get", {{"account", "acct"}, {"table", "mail"}, {"key", "none"}}), "null");

  struct KeysCase {
    Json args;
    std::string answer;
  };
  // The keys come back sorted, not in the order of the puts (small, big, empty). A null prefix
  // means the same as leaving it out, and a table without records gives an empty list instead of
  // an error.
  for (const auto& c : std::vector<KeysCase>{
           {{{"account", "acct"}, {"table", "mail"}}, R"(["big","empty","small"])"},
           {{{"account", "acct"}, {"table", "mail"}, {"prefix", nullptr}}, R"(["big","empty","small"])"},
           {{{"account", "acct"}, {"table", "mail"}, {"prefix", ""}}, R"(["big","empty","small"])"},
           {{{"account", "acct"}, {"table", "mail"}, {"prefix", "s"}}, R"(["small"])"},
           {{{"account", "acct"}, {"table", "other"}}, "[]"}}) {
    EXPECT_EQ(ok("store_keys", c.args), c.answer) << c.args.dump();
  }

  EXPECT_EQ(ok("store_delete", {{"account", "acct"}, {"table", "mail"}, {"key", "big"}}), "null");
  // The second delete finds nothing and still succeeds, so a page may repeat it.
  EXPECT_EQ(ok("store_delete", {{"account", "acct"}, {"table", "mail"}, {"key", "big"}}), "null");
  EXPECT_EQ(ok("store_get", {{"account", "acct"}, {"table", "mail"}, {"key", "big"}}), "null");
  // Deleting the large record removed its file too; the blobs folder itself stays.
  EXPECT_TRUE(fs::is_empty(dir / "blobs"));
}

TEST_F(OfflinePlugin, UsageEvictionPinningRetentionAndDeleteAll) {
  // Sizes count decoded bytes, not text: four base64url characters make 3 bytes, six make 4, two
  // make 1 and eight make 6. The sum is 14, of which "news" has 13.
  auto put = [&](const std::string& table, const std::string& key, const std::string& value,
                 bool pinned) {
    EXPECT_EQ(ok("store_put", {{"account", "a1"}, {"table", table}, {"key", key},
                               {"value", value}, {"pinned", pinned}}),
              "null");
  };
  // The clock is set before each group of puts, because eviction goes by the time a record was
  // last touched.
  clock_.now = 1000;
  put("news", "n1", "AAAA", false);  // 3 bytes
  clock_.now = 2000;
  put("news", "n2", "AAAAAA", false);  // 4 bytes
  put("tree", "root", "AA", false);     // 1 byte, protected
  clock_.now = 3000;
  put("news", "n3", "AAAAAAAA", true);  // 6 bytes, pinned

  EXPECT_EQ(ok("store_usage", {{"account", "a1"}}), R"({"bytes":14,"by_table":{"news":13,"tree":1}})");
  // The answer counts the records matching the prefix, changed or not: only n3 was pinned before,
  // yet all three are counted.
  EXPECT_EQ(ok("store_set_pinned",
               {{"account", "a1"}, {"table", "news"}, {"prefix", "n"}, {"pinned", false}}),
            "3");
  // Pins n3 again, so the evictions below have one pinned record to pass over.
  EXPECT_EQ(ok("store_set_pinned",
               {{"account", "a1"}, {"table", "news"}, {"prefix", "n3"}, {"pinned", true}}),
            "1");

  // Age 1500 at 3000: cutoff 1500, so n1 (1000) is old; n2 (2000) stays as the store is then within
  // the 11-byte budget.
  EXPECT_EQ(ok("store_evict", {{"account", "a1"}, {"cap", 11}, {"maxAgeMs", 1500}}),
            R"([{"table":"news","key":"n1"}])");
  // No record is too old under the largest age, so the cap alone drives this round. A cap of 0
  // can't be met: n2 goes, while pinned n3 (6 bytes) and the protected "tree" record (1 byte)
  // stay, which leaves the 7 bytes checked next.
  EXPECT_EQ(ok("store_evict", {{"account", "a1"}, {"cap", 0}, {"maxAgeMs", UINT64_MAX}}),
            R"([{"table":"news","key":"n2"}])");
  EXPECT_EQ(ok("store_usage", {{"account", "a1"}}), R"({"bytes":7,"by_table":{"news":6,"tree":1}})");

  // Retain drops every record of the table whose key isn't in the list. Pinning doesn't help here:
  // n3 survived both evictions and goes now.
  EXPECT_EQ(ok("store_retain", {{"account", "a1"}, {"table", "news"}, {"keep", Json::array()}}),
            "null");
  EXPECT_EQ(ok("store_keys", {{"account", "a1"}, {"table", "news"}}), "[]");

  EXPECT_EQ(ok("store_delete_all", {{"account", "a1"}}), "null");
  EXPECT_FALSE(fs::exists(offline_root() / "a1"));
  // The folder is already gone, and deleting it again is no error.
  EXPECT_EQ(ok("store_delete_all", {{"account", "a1"}}), "null");
  // Asking for the usage opens the store anew, so the folder and an empty database are back after
  // this call. The account isn't blocked by having been deleted.
  EXPECT_EQ(ok("store_usage", {{"account", "a1"}}), R"({"bytes":0,"by_table":{}})");
  EXPECT_TRUE(fs::exists(offline_root() / "a1" / "cache.sqlite"));
}

TEST_F(OfflinePlugin, ArgumentErrorsComeFromTheReaderAndTouchNothing) {
  // Full name of the command, for the case below whose expected text is written out.
  const std::string put = full("store_put");
  struct Case {
    std::string command;
    Json args;
    std::string error;  // exact, or the start of it when prefix_only
    bool prefix_only = false;
  };
  // Each row has one faulty argument and otherwise valid ones, so the answer can only come from
  // that one. Note the difference in "prefix": store_set_pinned demands a string and refuses null,
  // whereas store_keys takes null but not a number.
  const std::vector<Case> cases = {
      {"store_put", {{"account", "acct"}, {"table", "t"}, {"key", "k"}, {"value", "AA"}},
       missing("store_put", "pinned")},
      {"store_get", {{"table", "t"}, {"key", "k"}}, missing("store_get", "account")},
      {"store_put",
       {{"account", "acct"}, {"table", "t"}, {"key", "k"}, {"value", "AA"}, {"pinned", 1}},
       fw::invalid_args_text(put, "pinned", "invalid type: integer `1`, expected a boolean")},
      {"store_evict", {{"account", "acct"}, {"cap", -1}, {"maxAgeMs", 0}},
       fw::invalid_args_text(full("store_evict"), "cap", "invalid value: integer `-1`, expected u64")},
      {"store_evict", {{"account", "acct"}, {"cap", 1}, {"maxAgeMs", 1.5}},
       fw::invalid_args_text(full("store_evict"), "maxAgeMs", ""), true},
      {"store_evict", {{"account", "acct"}, {"cap", 1}}, missing("store_evict", "maxAgeMs")},
      {"store_set_pinned", {{"account", "acct"}, {"table", "t"}, {"pinned", true}},
       missing("store_set_pinned", "prefix")},
      {"store_set_pinned", {{"account", "acct"}, {"table", "t"}, {"prefix", nullptr}, {"pinned", true}},
       fw::invalid_args_text(full("store_set_pinned"), "prefix", "invalid type: null, expected a string")},
      {"store_set_pinned", {{"account", "acct"}, {"table", "t"}, {"prefix", ""}, {"pinned", "true"}},
       fw::invalid_args_text(full("store_set_pinned"), "pinned", ""), true},
      {"store_retain", {{"account", "acct"}, {"table", "t"}, {"keep", {"a", 1}}},
       fw::invalid_args_text(full("store_retain"), "keep", ""), true},
      {"store_keys", {{"account", "acct"}, {"table", "t"}, {"prefix", 3}},
       fw::invalid_args_text(full("store_keys"), "prefix", ""), true},
  };
  for (const auto& c : cases) {
    const std::string text = err(c.command, c.args);
    // Where the wording of the reason is left open, the answer must begin with the text for that
    // command and key and go on after it, so a reason is present.
    if (c.prefix_only) {
      EXPECT_TRUE(text.starts_with(c.error) && text.size() > c.error.size()) << text;
    } else {
      EXPECT_EQ(text, c.error);
    }
  }
  // No case got as far as opening a store, which would have created this folder.
  EXPECT_FALSE(fs::exists(offline_root()));

  // A raw byte payload has no named arguments, so the command reports the first one it wants,
  // "account", with the reason meant for byte payloads.
  auto bytes = headless_->call_bytes("main", full("store_usage"), Bytes{1, 2});
  EXPECT_EQ(bytes.kind, InvokeResponse::Kind::kError);
  EXPECT_EQ(bytes.text, fw::invalid_args_text(full("store_usage"), "account",
                                              fw::bytes_payload_reason(full("store_usage"), "account")));
}

TEST_F(OfflinePlugin, ValueTextErrorsAreTheCodecsAndComeBeforeTheAccount) {
  struct Case {
    std::string value;
    std::string error;
  };
  // The alphabet is the URL one without padding. "+" is symbol 43 at offset 2 and isn't in it.
  // Five characters leave one over after a group of four, too few for a byte. In "AB" the two
  // characters carry 12 bits for one byte; "B" (66) sets one of the four spare bits, which must be
  // zero.
  for (const auto& c : std::vector<Case>{{"AA==", "Invalid padding"},
                                         {"AB+/", "Invalid symbol 43, offset 2."},
                                         {"AAAAA", "Invalid input length: 5"},
                                         {"AB", "Invalid last symbol 66, offset 1."}}) {
    // The invalid account gives the same codec error as the valid one, which shows that the value
    // is decoded before the account is looked at.
    for (const char* account : {"acct", "bad/account"}) {
      EXPECT_EQ(err("store_put", {{"account", account}, {"table", "t"}, {"key", "k"},
                                  {"value", c.value}, {"pinned", false}}),
                c.error)
          << c.value;
    }
  }
  EXPECT_FALSE(fs::exists(offline_root()));
}

TEST_F(OfflinePlugin, InvalidAccountsTouchNoFolderAndNoLock) {
  // With the lock broken, an invalid account still answers "invalid account": it never got there.
  auto boom = with_store<int>(stores(), offline_root() / "x", "x",
                              [](RecordStore&) -> Result<int> { throw std::runtime_error("boom"); });
  // The exception doesn't leave with_store: it comes back as an error result, and the lock counts
  // as poisoned from then on.
  ASSERT_THAT(boom, ::testing::Not(IsOk()));
  // Clears what opening "x" left on disk, so that the final check speaks only of the commands in
  // the loop.
  fs::remove_all(offline_root());

  // Names that can't be an account: 65 characters is too long, and neither a dot nor a slash is
  // allowed. The account becomes a folder name, so a slash would otherwise lead to another level.
  for (const std::string& account :
       {std::string(), std::string(65, 'a'), std::string("a.b"), std::string("a/b")}) {
    EXPECT_EQ(err("store_usage", {{"account", account}}), "invalid account") << account;
    // The deleting command has to refuse as well, before it removes anything.
    EXPECT_EQ(err("store_delete_all", {{"account", account}}), "invalid account") << account;
  }
  EXPECT_FALSE(fs::exists(offline_root()));
}

TEST_F(OfflinePlugin, AFailureInsideTheLockPoisonsEveryStoreCommand) {
  // Opens the store while the lock is still good, so the account's folder exists and the check
  // after the loop can show that it was kept.
  EXPECT_EQ(ok("store_usage", {{"account", "acct"}}), R"({"bytes":0,"by_table":{}})");
  // The callback runs with the lock held, so its exception breaks the lock for every later store
  // command, not just for this account.
  auto boom = with_store<int>(stores(), offline_root() / "acct", "acct",
                              [](RecordStore&) -> Result<int> { throw std::runtime_error("boom"); });
  ASSERT_THAT(boom, ::testing::Not(IsOk()));

  // One object with the arguments of all store commands together. Keys a command doesn't read are
  // ignored, so each one passes its argument checks and gets as far as the lock.
  const Json args = {{"account", "acct"}, {"table", "t"}, {"key", "k"}, {"value", "AA"},
                     {"pinned", false}, {"prefix", "p"}, {"keep", Json::array()},
                     {"cap", 0}, {"maxAgeMs", 0}};
  // Walks the real command table, so a store command added later is tested without a change here.
  for (const auto& command : offline_command_table().rows()) {
    if (command.name.starts_with("key_")) continue;
    EXPECT_EQ(err(std::string(command.name), args), kPoisonedLock) << command.name;
  }
  EXPECT_TRUE(fs::exists(offline_root() / "acct"));  // delete_all did nothing either
  // The key commands never take the lock (the module here has no keys: the key is unsupported).
  EXPECT_EQ(ok("key_status", {{"account", "acct"}}),
            R"({"supported":false,"sealed":false,"biometry":"none","expires_at":null})");
}

TEST_F(OfflinePlugin, FailedOpenIsAnsweredAndRetried) {
  // The parent must exist first, so a plain file can take the place of the account's folder.
  fs::create_directories(offline_root());
  write_file(offline_root() / "acct", "in the way");
  EXPECT_EQ(err("store_usage", {{"account", "acct"}}), (offline_root() / "acct").string() + " is not a folder");
  fs::remove(offline_root() / "acct");
  // With the file gone the same account opens normally: a failed open isn't remembered in the
  // table of stores.
  EXPECT_EQ(ok("store_usage", {{"account", "acct"}}), R"({"bytes":0,"by_table":{}})");
}

TEST_F(OfflinePlugin, OnlyTheTableNamesMatch) {
  // Near misses: one letter too many, one too few, and a capital. A match by prefix or without
  // regard to case would let some of them through.
  for (const std::string name : {"store_gets", "store_ge", "Store_get", "key_statuss", "Key_seal", "store_delete_al"}) {
    auto r = call(name, {{"account", "acct"}});
    EXPECT_EQ(r.kind, InvokeResponse::Kind::kError) << name;
    EXPECT_EQ(r.text, fw::command_not_found_text(full(name))) << name;
    EXPECT_EQ(offline_command_table().find(name), nullptr) << name;
  }
  // Compares addresses, so find must return the table's own row and not merely one with an equal
  // name. Two rows with the same name would fail here too.
  for (const auto& c : offline_command_table().rows()) EXPECT_EQ(offline_command_table().find(c.name), &c);
  EXPECT_FALSE(fs::exists(offline_root()));
}

// Each command reads its arguments in order: with the first n given, the answer names the next one,
// and nothing is touched on disk.
TEST_F(OfflinePlugin, ArgumentsAreCheckedInOrder) {
  // A valid value for every argument any command requires, so the only fault in a call is the
  // argument left out.
  const Json values = {{"account", "acct"}, {"table", "t"}, {"key", "k"}, {"value", "AA"}, {"pinned", false},
                       {"prefix", "p"}, {"keep", Json::array()}, {"cap", 0}, {"maxAgeMs", 0}, {"ak", "x"}};
  // Required arguments only, in reading order. store_keys stops at "table" because its prefix may
  // be absent.
  const std::vector<std::pair<std::string, std::vector<std::string>>> order = {
      {"store_get", {"account", "table", "key"}},
      {"store_put", {"account", "table", "key", "value", "pinned"}},
      {"store_delete", {"account", "table", "key"}},
      {"store_keys", {"account", "table"}},
      {"store_evict", {"account", "cap", "maxAgeMs"}},
      {"store_usage", {"account"}},
      {"store_retain", {"account", "table", "keep"}},
      {"store_set_pinned", {"account", "table", "prefix", "pinned"}},
      {"store_delete_all", {"account"}},
      {"key_status", {"account"}},
      {"key_seal", {"account", "ak"}},
      {"key_unseal", {"account"}},
      {"key_drop", {"account"}},
  };
  std::size_t commands = 0;
  for (const auto& [command, keys] : order) {
    ASSERT_NE(offline_command_table().find(command), nullptr) << command;
    ++commands;
    Json args = Json::object();
    // For store_get, {} is answered with "account", {account} with "table", and {account, table}
    // with "key". The last argument is added but no call follows, so no command ever runs with a
    // complete set.
    for (const auto& key : keys) {
      EXPECT_EQ(err(command, args), missing(command, key)) << command;
      args[key] = values.at(key);
    }
  }
  // Ties the list above to the table: a command added there without its order here fails the test.
  EXPECT_EQ(commands, offline_command_table().rows().size());
  EXPECT_FALSE(fs::exists(offline_root()));
}

// Another user's folder anywhere from the app data folder down is neither entered nor written: the
// commands that need it answer whose it is not, and accounts outside it keep working.
TEST_F(OfflinePlugin, AnotherUsersFolderIsNeverUsed) {
  // Changing the owner of a folder takes root, so under an ordinary user there is nothing to test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user (uid 65534)";
  const fs::path app = offline_root().parent_path();
  struct Case {
    const char* name;
    fs::path (*foreign)(const fs::path& offline, const std::string& account);
    bool reads_refused;  // false: a read of a small record never needs the folder
    // False when the foreign folder lies above all accounts, so a second account is refused as
    // well.
    bool others_work;
  };
  const std::vector<Case> cases = {
      {"account folder", [](const fs::path& o, const std::string& a) { return o / a; }, true, true},
      {"blobs folder", [](const fs::path& o, const std::string& a) { return o / a / "blobs"; }, false, true},
      {"offline folder", [](const fs::path& o, const std::string&) { return o; }, true, false},
      {"app data folder", [](const fs::path& o, const std::string&) { return o.parent_path(); }, true, false},
  };
  const std::string big = base64url_encode(pattern_bytes(kMaxInlineBytes + 1));
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh names each round: the table keeps the stores opened in earlier rounds.
    const std::string mine = "a" + std::to_string(round);
    const std::string other = "b" + std::to_string(round++);
    // Takes away the whole tree of the last round, so the foreign folder is the only odd one in
    // this round.
    fs::remove_all(app);
    const fs::path foreign = c.foreign(offline_root(), mine);
    give_away(foreign);
    // The message names the folder that belongs to someone else, not the account folder the
    // command was after.
    const std::string refused = "folder " + foreign.string() + " not owned by this user";
    auto put = [&](const std::string& account, const std::string& key, const std::string& value) {
      return call("store_put", {{"account", account}, {"table", "t"}, {"key", key}, {"value", value},
                                {"pinned", false}});
    };

    // Both sizes are refused in all four cases. The three bytes of "AQID" would fit in the row,
    // yet the put doesn't go through with a foreign blobs folder either.
    for (const auto& value : {big, std::string("AQID")}) {
      auto r = put(mine, "k", value);
      EXPECT_EQ(r.kind, InvokeResponse::Kind::kError);
      EXPECT_EQ(r.text, refused);
    }
    // Left out for the blobs folder, since a read there can do without it. Deleting such an
    // account is checked after the loop.
    if (c.reads_refused) {
      EXPECT_EQ(err("store_get", {{"account", mine}, {"table", "t"}, {"key", "k"}}), refused);
      EXPECT_EQ(err("store_delete_all", {{"account", mine}}), refused);
    }
    // The refusals left nothing behind in the foreign folder, and the next checks show that its
    // mode and owner are unchanged too.
    EXPECT_TRUE(fs::is_empty(foreign));
    EXPECT_EQ(mode_of(foreign), 0777u);  // theirs is not ours to tighten
    struct stat st {};
    ASSERT_EQ(::lstat(foreign.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);

    if (c.others_work) {
      // The large value makes the second account use its own blobs folder, so all its folders are
      // shown to work.
      EXPECT_EQ(ok("store_put", {{"account", other}, {"table", "t"}, {"key", "k"}, {"value", big},
                                 {"pinned", false}}),
                "null");
      EXPECT_EQ(ok("store_get", {{"account", other}, {"table", "t"}, {"key", "k"}}), "\"" + big + "\"");
    } else {
      EXPECT_EQ(err("store_usage", {{"account", other}}), refused);
    }
  }
  // A blobs folder of another user inside the account's folder keeps the folder from being emptied.
  fs::remove_all(app);
  // Only the innermost folder is foreign here; the account's folder above it is still the user's
  // own.
  give_away(offline_root() / "acct" / "blobs");
  EXPECT_EQ(err("store_delete_all", {{"account", "acct"}}),
            "folder " + (offline_root() / "acct" / "blobs").string() + " not owned by this user");
  EXPECT_TRUE(fs::exists(offline_root() / "acct" / "blobs"));
}

// A link where one of the store's folders should be: the user's own link to a folder of the user's
// own is used as that folder (data moved to another disk); a link another user made is refused, never
// followed, and nothing is written where it points.
TEST_F(OfflinePlugin, OnlyTheUsersOwnLinksInPlaceOfFoldersAreFollowed) {
  const bool root = ::geteuid() == 0;
  const fs::path app = offline_root().parent_path();
  // Outside the app data folder, so what is written through a link can be told apart from what is
  // written in place.
  const fs::path elsewhere = tmp_.path() / "elsewhere";
  struct Case {
    const char* name;
    std::function<fs::path(const std::string&)> link;
    // False skips the check of a second account, because the link then stands above both.
    bool others_work;
  };
  const std::vector<Case> cases = {
      {"account folder", [&](const std::string& a) { return offline_root() / a; }, true},
      {"blobs folder", [&](const std::string& a) { return offline_root() / a / "blobs"; }, true},
      {"offline folder", [&](const std::string&) { return offline_root(); }, false},
      {"app data folder", [&](const std::string&) { return app; }, false},
  };
  const std::string big = base64url_encode(pattern_bytes(kMaxInlineBytes + 1));
  auto put = [&](const std::string& account, const std::string& value) {
    return call("store_put", {{"account", account}, {"table", "t"}, {"key", "k"}, {"value", value},
                              {"pinned", false}});
  };
  int round = 0;
  for (const auto& c : cases) {
    for (bool theirs : {false, true}) {
      if (theirs && !root) continue;  // only root can hand a link to another user (uid 65534)
      SCOPED_TRACE(std::string(c.name) + (theirs ? ", another user's link" : ", our own link"));
      // Fresh names each round: the table keeps the stores opened in earlier rounds.
      const std::string mine = "a" + std::to_string(round);
      const std::string other = "b" + std::to_string(round++);
      const fs::path link = c.link(mine);
      fs::remove_all(app);
      // remove_all on the app folder removes the link but not what it points to, so the target has
      // to be emptied on its own.
      fs::remove_all(elsewhere);
      fs::create_directories(elsewhere);
      // Only the parents are created. The link's own place must stay free, or making the link
      // would fail.
      fs::create_directories(link.parent_path());
      fs::create_directory_symlink(elsewhere, link);
      if (theirs) {
        // lchown changes the link itself. The folder it points to still belongs to the user, so
        // the refusal rests on the owner of the link alone.
        ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
        const std::string refused = "folder " + link.string() + " not owned by this user";
        for (const auto& value : {big, std::string("AQID")}) {
          auto r = put(mine, value);
          EXPECT_EQ(r.kind, InvokeResponse::Kind::kError);
          EXPECT_EQ(r.text, refused);
        }
        EXPECT_TRUE(fs::is_empty(elsewhere));
      } else {
        // A large value passes through all four folders, blobs included, so whichever of them is
        // the link, data must arrive in the target.
        EXPECT_EQ(put(mine, big).text, "null");
        EXPECT_EQ(ok("store_get", {{"account", mine}, {"table", "t"}, {"key", "k"}}), "\"" + big + "\"");
        EXPECT_FALSE(fs::is_empty(elsewhere));
      }
      // The link was neither replaced by a real folder nor removed, whether it was used or
      // refused.
      EXPECT_TRUE(fs::is_symlink(link));
      if (c.others_work) {
        EXPECT_EQ(put(other, big).text, "null");
        EXPECT_EQ(ok("store_get", {{"account", other}, {"table", "t"}, {"key", "k"}}), "\"" + big + "\"");
      }
    }
  }
}

// Folders of ours left open to others (an older version, a umask) are closed to owner-only on use.
TEST_F(OfflinePlugin, LooseFoldersOfOursAreTightened) {
  const fs::path app = offline_root().parent_path();
  const std::vector<fs::path> folders = {app, offline_root(), offline_root() / "acct",
                                         offline_root() / "acct" / "blobs"};
  for (const auto& folder : folders) {
    fs::create_directories(folder);
    // Set by chmod because the umask takes bits away from the mode of a newly created folder.
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  }
  // The value has to be large: blobs is among the folders checked, and a large value is stored
  // there.
  EXPECT_EQ(ok("store_put", {{"account", "acct"}, {"table", "t"}, {"key", "k"},
                             {"value", base64url_encode(pattern_bytes(kMaxInlineBytes + 1))}, {"pinned", false}}),
            "null");
  for (const auto& folder : folders) EXPECT_EQ(mode_of(folder), 0700u) << folder;
}

// A runtime that no longer takes tasks drops the command unrun; the page learns why at once.
TEST(OfflinePluginShutDown, ARefusedTaskIsAnsweredWithTheReason) {
  TempDir tmp;
  // Declared before the builder and the app, so it outlives both.
  fw::TaskRuntime runtime(fw::TaskRuntime::Options{.workers = 1});
  fw::Builder builder;
  builder.plugin(offline_plugin(Paths::under_home(tmp.path())));
  builder.access_check(fw::allow_all_for_tests());
  builder.task_runtime(runtime);
  auto headless = fw::headless::Headless::create(builder);
  ASSERT_THAT(headless, IsOk());
  // Shut down only now, after the app was created with it, so it is the commands that get refused
  // and not the setup.
  runtime.shutdown();
  for (const std::string command : {"store_get", "store_usage"}) {
    // Holds all that either command requires, so a missing argument can't be the reason for the
    // error.
    auto r = headless->call("main", full(command), Json{{"account", "acct"}, {"table", "t"}, {"key", "k"}});
    EXPECT_EQ(r.kind, InvokeResponse::Kind::kError) << command;
    EXPECT_EQ(r.text, "the task runtime is shut down: " + command + " was not run");
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "Library"));
}

// The plug-in keeps its stores under the app data folder it was given; without one there is none.
TEST(OfflinePluginPaths, WithoutAnAppDataFolderNoStoreIsOpened) {
  fw::Builder builder;
  // Creating the app works without any paths. The lack shows only when a command needs a store,
  // and comes back as that command's error.
  builder.plugin(offline_plugin(Paths{}));
  builder.access_check(fw::allow_all_for_tests());
  auto headless = fw::headless::Headless::create(builder);
  ASSERT_THAT(headless, IsOk());
  auto r = headless->call("main", full("store_usage"), Json{{"account", "acct"}});
  EXPECT_EQ(r.kind, InvokeResponse::Kind::kError);
  EXPECT_EQ(r.text, "unknown path");
}

}  // namespace
}  // namespace quarn::offline
