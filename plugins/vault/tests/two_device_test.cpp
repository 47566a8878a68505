// A pairing and then a sync between two devices, each its own application with its own vault window:
// the frames go from one page's answers into the other page's calls, as the pages would carry them.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quarn/base/base64url.h"
#include "quarn/base/json.h"
#include "quarn/fw/headless/headless.h"
#include "quarn/testing/files.h"
#include "quarn/testing/temp_dir.h"
#include "quarn/vault/ble_state.h"
#include "quarn/vault/plugin.h"
#include "quarn/testing/matchers.h"
#include "support/vault_fixture.h"

namespace quarn::vault {
namespace {

using quarn::testing::IsOk;

namespace fs = std::filesystem;
constexpr const char* kVault = "family-vault";

Json device_record(const testing::Device& d) {
  return {{"id", d.id},
          {"name", "device " + d.id},
          {"sign", {{"publicKey", d.sign.public_text()}, {"privateKey", base64url_encode(d.sign.secret_key)}}},
          {"link", {{"publicKey", d.link_public_text()}, {"privateKey", base64url_encode(d.link.private_key)}}}};
}

// One device: an application of its own with its home folder, handed to its plugin, so the two
// applications keep separate vault folders in one process.
class DevicePage {
 public:
  explicit DevicePage(fs::path home) : home_(std::move(home)) {
    fw::Builder builder;
    builder.plugin(vault_plugin(Paths::under_home(home_)));
    builder.access_check(fw::allow_all_for_tests());
    auto headless = fw::headless::Headless::create(builder);
    EXPECT_THAT(headless, IsOk());
    headless_.emplace(std::move(*headless));
  }

  Json ok(const std::string& command, const Json& args = Json::object()) {
    auto r = headless_->call("vault", "plugin:quarn-vault|" + command, parse_json(args.dump()).value());
    EXPECT_EQ(r.kind, fw::InvokeResponse::Kind::kJson) << command << ": " << r.text;
    auto parsed = parse_json(r.text);
    return parsed ? *parsed : Json();
  }

  fs::path account_dir() const { return home_ / "Library" / "Application Support" / "com.quarnhaven.app" / "vault" / "acct"; }

 private:
  fs::path home_;
  std::optional<fw::headless::Headless> headless_;
};

// Carries frames both ways until neither side has anything to send. Returns each side's events and
// whether it reported done.
struct Carried {
  std::vector<Json> events_a, events_b;
  bool done_a = false, done_b = false;
};
Carried carry(DevicePage& a, std::uint32_t session_a, DevicePage& b, std::uint32_t session_b,
              std::vector<std::string> from_a, std::vector<std::string> from_b = {}) {
  Carried c;
  for (int round = 0; round < 50 && (!from_a.empty() || !from_b.empty()); ++round) {
    std::vector<std::string> next_a, next_b;
    for (const auto& frame : from_a) {
      Json step = b.ok("session_feed", {{"session", session_b}, {"frame", frame}});
      for (const auto& f : step["out"]) next_b.push_back(f);
      for (const auto& e : step["events"]) c.events_b.push_back(e);
      if (step["done"] == true) c.done_b = true;
    }
    for (const auto& frame : from_b) {
      Json step = a.ok("session_feed", {{"session", session_a}, {"frame", frame}});
      for (const auto& f : step["out"]) next_a.push_back(f);
      for (const auto& e : step["events"]) c.events_a.push_back(e);
      if (step["done"] == true) c.done_a = true;
    }
    from_a = std::move(next_a);
    from_b = std::move(next_b);
  }
  return c;
}

std::vector<std::string> texts(const Json& list) { return list.get<std::vector<std::string>>(); }

TEST(TwoDevices, PairThenSyncThroughTheirPages) {
  quarn::testing::TempDir tmp;
  testing::KeychainOff keychain_off;
  testing::Device a = testing::make_device(tmp.path() / "keys", "dev-a");
  testing::Device j = testing::make_device(tmp.path() / "keys", "dev-j");
  DevicePage page_a(tmp.path() / "home-a");
  DevicePage page_j(tmp.path() / "home-j");

  // Device A holds the vault; J has only its own device record.
  Json genesis = testing::key_record(a, kVault, 1, {{a.id, &a.sign}, {j.id, &j.sign}});
  Json identity = {{"id", kVault}, {"genesis", "dev-a.1"}, {"name", "Family"}};
  page_a.ok("set_device", {{"account", "acct"}, {"device", device_record(a)}});
  page_a.ok("set_identity", {{"account", "acct"}, {"identity", identity}});
  page_a.ok("append", {{"account", "acct"}, {"records", {genesis, testing::ops_record(a, kVault, 2, "a2")}}});
  page_j.ok("set_device", {{"account", "acct"}, {"device", device_record(j)}});
  EXPECT_EQ(page_j.ok("identity", {{"account", "acct"}}), Json());

  // Pairing: J joins with the code's key; A accepts once it has seen J's device.
  std::string psk = base64url_encode(Bytes(32, 0x3c));
  Json joiner = page_j.ok("pair_open", {{"account", "acct"}, {"psk", psk}, {"joiner", true}});
  Json acceptor = page_a.ok("pair_open", {{"account", "acct"}, {"psk", psk}, {"joiner", false}});
  EXPECT_EQ(acceptor["out"], Json::array());
  auto handshake = carry(page_j, joiner["session"], page_a, acceptor["session"], texts(joiner["out"]));
  ASSERT_EQ(handshake.events_b.size(), 1u);
  EXPECT_EQ(handshake.events_b[0]["t"], "device");
  EXPECT_EQ(handshake.events_b[0]["device"]["id"], "dev-j");
  EXPECT_FALSE(handshake.done_a);

  Json accepted = page_a.ok("pair_accept", {{"session", acceptor["session"]}});
  EXPECT_EQ(accepted["done"], true);
  EXPECT_EQ(accepted["events"], Json::array());
  auto joined = carry(page_a, acceptor["session"], page_j, joiner["session"], texts(accepted["out"]));
  EXPECT_TRUE(joined.done_b);
  ASSERT_EQ(joined.events_b.size(), 1u);
  EXPECT_EQ(joined.events_b[0], (Json{{"received", 2}, {"t", "paired"}}));
  EXPECT_EQ(page_j.ok("identity", {{"account", "acct"}}), identity);
  EXPECT_EQ(page_j.ok("records", {{"account", "acct"}}), page_a.ok("records", {{"account", "acct"}}));

  // Now peers: A writes one more record and the two sync, A opening.
  page_a.ok("set_peers", {{"account", "acct"}, {"peers", {j.link_public_text()}}});
  page_j.ok("set_peers", {{"account", "acct"}, {"peers", {a.link_public_text()}}});
  page_a.ok("append", {{"account", "acct"}, {"records", {testing::ops_record(a, kVault, 3, "a3")}}});
  page_j.ok("append", {{"account", "acct"}, {"records", {testing::ops_record(j, kVault, 1, "j1")}}});
  Json opener = page_a.ok("sync_open", {{"account", "acct"}, {"initiator", true}});
  Json answerer = page_j.ok("sync_open", {{"account", "acct"}, {"initiator", false}});
  auto synced = carry(page_a, opener["session"], page_j, answerer["session"], texts(opener["out"]));
  EXPECT_TRUE(synced.done_a);
  EXPECT_TRUE(synced.done_b);
  EXPECT_EQ(synced.events_a, (std::vector<Json>{{{"received", 1}, {"sent", 1}, {"t", "synced"}}}));
  EXPECT_EQ(synced.events_b, (std::vector<Json>{{{"received", 1}, {"sent", 1}, {"t", "synced"}}}));
  Json records_a = page_a.ok("records", {{"account", "acct"}});
  Json records_j = page_j.ok("records", {{"account", "acct"}});
  EXPECT_EQ(records_a.size(), 4u);
  std::multiset<std::string> lines_a, lines_j;
  for (const auto& r : records_a) lines_a.insert(to_compact_json(r));
  for (const auto& r : records_j) lines_j.insert(to_compact_json(r));
  EXPECT_EQ(lines_a, lines_j);
  // Both sessions are gone once done.
  EXPECT_EQ(page_a.ok("session_close", {{"session", opener["session"]}}), Json());
}

}  // namespace
}  // namespace quarn::vault
