// The Secret Service backend against private session buses and keyring daemons started for the test.
#include "quarn/keychain/secret_service_keychain.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "quarn/keychain/private_keyring.h"
#include "quarn/testing/files.h"
#include "quarn/testing/scoped_env.h"
#include "quarn/testing/temp_dir.h"
#include "quarn/testing/matchers.h"

namespace quarn::keychain {
namespace {

using quarn::testing::IsOk;

using quarn::testing::ScopedEnv;
using testing::KeyringState;
using testing::kept_item;
using testing::PrivateKeyring;

// One bus for the whole program (the process keeps its first session bus connection), with a keyring
// daemon put in the state each test asks for; stopped after the last test.
class Keyrings : public ::testing::Environment {
 public:
  static PrivateKeyring* in(KeyringState state, std::string& problem) {
    if (!PrivateKeyring::installed()) {
      problem = "skip: no dbus-daemon or keyring daemon";
      return nullptr;
    }
    if (!keyring_) keyring_ = std::make_unique<PrivateKeyring>();
    problem = keyring_->start(state);
    return keyring_.get();
  }
  void TearDown() override { keyring_.reset(); }

 private:
  static inline std::unique_ptr<PrivateKeyring> keyring_;
};
[[maybe_unused]] const auto* const kKeyrings = ::testing::AddGlobalTestEnvironment(new Keyrings);

PrivateKeyring* keyring_in(KeyringState state, std::string& problem) { return Keyrings::in(state, problem); }

class KeyringTest {
 protected:
  // False (with the test skipped or failed) when the keyring is not there.
  bool bring_up(KeyringState state) {
    std::string problem;
    keyring_ = keyring_in(state, problem);
    if (problem.rfind("skip: ", 0) == 0) {
      skip_ = problem.substr(6);
      return false;
    }
    EXPECT_EQ(problem, "");
    if (!problem.empty()) return false;
    keychain_ = keyring_->keychain();
    return true;
  }
  PrivateKeyring* keyring_ = nullptr;
  std::shared_ptr<Keychain> keychain_;
  std::string skip_;
};

class SecretServiceTest : public ::testing::Test, protected KeyringTest {
 protected:
  void SetUp() override {
    if (!bring_up(KeyringState::kUnlocked)) {
      if (!skip_.empty()) GTEST_SKIP() << skip_;
      FAIL() << "no keyring";
    }
  }
};

TEST_F(SecretServiceTest, TheLazyKeychainOpensTheServiceOnItsFirstCall) {
  auto lazy = secret_service_keychain_on_first_use();
  Query q{"com.quarnhaven.lazy", "a", std::nullopt, true, false};
  ASSERT_EQ(lazy->add(Item{q, Bytes{4, 2}, Accessibility::kWhenUnlocked}), kSuccess);
  EXPECT_EQ(keychain_->copy_matching(q).data, (Bytes{4, 2}));  // the same store, seen from another connection
  EXPECT_EQ(lazy->remove(q), kSuccess);
}

TEST_F(SecretServiceTest, ItemsBehaveLikeTheSystemStore) {
  Query q{"com.quarnhaven.push", "x25519", "Q2X7LM4RTB.com.quarnhaven.shared", true, false};
  EXPECT_EQ(keychain_->copy_matching(q).status, kItemNotFound);
  EXPECT_EQ(keychain_->remove(q), kItemNotFound);

  Item item{q, Bytes{1, 2, 0, 3}, Accessibility::kWhenUnlocked};
  ASSERT_EQ(keychain_->add(item), kSuccess);
  Item again{q, Bytes{7}, Accessibility::kWhenUnlocked};
  EXPECT_EQ(keychain_->add(again), kDuplicateItem);
  auto got = keychain_->copy_matching(q);
  ASSERT_EQ(got.status, kSuccess);
  EXPECT_EQ(got.data, (Bytes{1, 2, 0, 3}));  // the refused add changed nothing

  // Other group, other keychain: different items. No group: any group.
  Query other_group = q;
  other_group.access_group = "OTHER00000.com.quarnhaven.shared";
  EXPECT_EQ(keychain_->copy_matching(other_group).status, kItemNotFound);
  Query file_keychain = q;
  file_keychain.data_protection_keychain = false;
  EXPECT_EQ(keychain_->copy_matching(file_keychain).status, kItemNotFound);
  Query any_group = q;
  any_group.access_group.reset();
  EXPECT_EQ(keychain_->copy_matching(any_group).status, kSuccess);
  Query synced = q;
  synced.synchronizable = true;
  EXPECT_EQ(keychain_->add(Item{synced, Bytes{1}, Accessibility::kWhenUnlocked}), kParam);

  EXPECT_EQ(keychain_->update(q, Changes{Bytes{9}, Accessibility::kAfterFirstUnlockThisDeviceOnly}), kSuccess);
  EXPECT_EQ(keychain_->copy_matching(q).data, Bytes{9});
  EXPECT_EQ(keychain_->update(other_group, Changes{Bytes{8}, std::nullopt}), kItemNotFound);

  EXPECT_EQ(keychain_->remove(q), kSuccess);
  EXPECT_EQ(keychain_->copy_matching(q).status, kItemNotFound);
}

// Two connections (as two processes would have) adding the same item at once: one wins, the other
// hears kDuplicateItem, and the winner's data is what stays.
TEST_F(SecretServiceTest, ConcurrentAddsOfOneItemGiveOneSuccessAndOneDuplicate) {
  auto second = open_secret_service_keychain();
  ASSERT_THAT(second, IsOk());
  std::shared_ptr<Keychain> connections[2] = {keychain_, *second};

  for (int round = 0; round < 10; ++round) {
    Query q{"com.quarnhaven.race", "account-" + std::to_string(round), "G.shared", true, false};
    std::atomic<int> ready{0};
    OSStatus answers[2] = {kNotAvailable, kNotAvailable};
    auto add = [&](int who) {
      ++ready;
      while (ready.load() < 2) {
      }
      answers[who] = connections[who]->add(Item{q, Bytes{static_cast<std::uint8_t>(who)}, Accessibility::kWhenUnlocked});
    };
    std::thread a(add, 0), b(add, 1);
    a.join();
    b.join();

    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE((answers[0] == kSuccess && answers[1] == kDuplicateItem) ||
                (answers[0] == kDuplicateItem && answers[1] == kSuccess))
        << answers[0] << " " << answers[1];
    const std::uint8_t winner = answers[0] == kSuccess ? 0 : 1;
    for (auto& kc : connections) EXPECT_EQ(kc->copy_matching(q).data, Bytes{winner});
    // Exactly one item: after removing it nothing is left.
    EXPECT_EQ(keychain_->remove(q), kSuccess);
    EXPECT_EQ(keychain_->copy_matching(q).status, kItemNotFound);
  }
}

// Runs body in a fresh copy of this program, which has no session bus connection yet (the process
// keeps its first one); body answers what went wrong, or nothing.
void in_fresh_process(const std::function<std::string()>& body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::string problem = body();
        std::fprintf(stderr, "%s\n", problem.c_str());
        std::_Exit(problem.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The unusable lazy keychain's answers, or what differs.
std::string lazy_keychain_is_unusable() {
  auto lazy = secret_service_keychain_on_first_use();
  Query q{"s", "a", std::nullopt, true, false};
  std::string problem;
  if (OSStatus st = lazy->add(Item{q, Bytes{1}, Accessibility::kWhenUnlocked}); st != kMissingEntitlement) {
    problem += " add " + std::to_string(st);
  }
  if (OSStatus st = lazy->copy_matching(q).status; st != kMissingEntitlement) problem += " copy " + std::to_string(st);
  if (OSStatus st = lazy->remove(q); st != kMissingEntitlement) problem += " remove " + std::to_string(st);
  return problem;
}

TEST(SecretServiceUnreachable, OpeningFailsWithTheReasonAndTheLazyKeychainIsUnusable) {
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quarn-bus");
  in_fresh_process([] {
    auto kc = open_secret_service_keychain();
    if (kc.ok()) return std::string("opened");
    if (kc.error().rfind("secret service: ", 0) != 0) return "reason: " + kc.error();
    return lazy_keychain_is_unusable();
  });
}

// A keyring that answers but has nowhere to keep an item without a prompt: adds are refused as a
// keychain the program may not use, and nothing is found, so that callers fall back to their own
// files and can still delete what they keep.
class CannotStore : public ::testing::TestWithParam<KeyringState>, protected KeyringTest {
 protected:
  void SetUp() override {
    if (!bring_up(GetParam())) {
      if (!skip_.empty()) GTEST_SKIP() << skip_;
      FAIL() << "no keyring";
    }
  }
};

TEST_P(CannotStore, AddsAnswerMissingEntitlementAndNothingIsFound) {
  Query q{"com.quarnhaven.vault.device", "acct", std::nullopt, true, false};
  Item item{q, Bytes{1, 2, 3}, Accessibility::kAfterFirstUnlockThisDeviceOnly};
  EXPECT_EQ(keychain_->add(item), kMissingEntitlement);
  EXPECT_EQ(keychain_->copy_matching(q).status, kItemNotFound);
  EXPECT_EQ(keychain_->update(q, Changes{Bytes{4}, std::nullopt}), kItemNotFound);
  EXPECT_EQ(keychain_->remove(q), kItemNotFound);
  // Still nothing after the refused add: it did not land in the session collection either.
  EXPECT_EQ(keychain_->add(item), kMissingEntitlement);

  auto lazy = secret_service_keychain_on_first_use();
  EXPECT_EQ(lazy->add(item), kMissingEntitlement);
  EXPECT_EQ(lazy->copy_matching(q).status, kItemNotFound);
}

INSTANTIATE_TEST_SUITE_P(Keyrings, CannotStore, ::testing::Values(KeyringState::kNoCollection, KeyringState::kLocked),
                         [](const auto& info) {
                           return info.param == KeyringState::kLocked ? std::string("Locked")
                                                                      : std::string("NoCollection");
                         });

class LockedCollection : public ::testing::Test, protected KeyringTest {
 protected:
  void SetUp() override {
    if (!bring_up(KeyringState::kLocked)) {
      if (!skip_.empty()) GTEST_SKIP() << skip_;
      FAIL() << "no keyring";
    }
  }
};

// An item in the locked collection is never unlocked to reach it: it is not found (the daemon hides
// locked items) or the keychain cannot serve it; never its data, never a failure of the service.
TEST_F(LockedCollection, ItsItemsStayOutOfReach) {
  const Query kept = kept_item().query;
  auto got = keychain_->copy_matching(kept);
  EXPECT_TRUE(got.status == kItemNotFound || got.status == kMissingEntitlement) << got.status;
  EXPECT_EQ(got.data, std::nullopt);
  for (OSStatus st : {keychain_->update(kept, Changes{Bytes{1}, std::nullopt}), keychain_->remove(kept)}) {
    EXPECT_TRUE(st == kItemNotFound || st == kMissingEntitlement) << st;
  }
  EXPECT_EQ(keychain_->add(kept_item()), kMissingEntitlement);
}


// With no session bus named, the keychain launches none (GLib would, given an X display) and is one
// the program may not use.
TEST(SecretServiceBus, NoSessionBusLaunchesNothingAndLeavesTheKeychainUnusable) {
  quarn::testing::TempDir dir("quarn-nobus");
  const auto marker = dir / "launched";
  const auto launcher = dir / "dbus-launch";
  quarn::testing::write_file(launcher, "#!/bin/sh\ntouch '" + marker.string() + "'\nexit 1\n");
  std::filesystem::permissions(launcher, std::filesystem::perms::owner_all);
  const char* path = std::getenv("PATH");
  ScopedEnv search("PATH", dir.path().string() + ":" + (path ? path : "/usr/bin:/bin"));
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().string());
  ScopedEnv display("DISPLAY", ":97");

  in_fresh_process([] {
    auto kc = open_secret_service_keychain();
    if (kc.ok()) return std::string("opened");
    if (kc.error() != "secret service: no session bus") return "reason: " + kc.error();
    return lazy_keychain_is_unusable();
  });
  EXPECT_FALSE(std::filesystem::exists(marker)) << "a session bus was launched";
}

}  // namespace
}  // namespace quarn::keychain
