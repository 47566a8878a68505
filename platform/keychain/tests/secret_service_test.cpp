// The Secret Service backend against a private session bus and keyring daemon started for the test.
#include "quarn/keychain/secret_service_keychain.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <optional>
#include <string>
#include <thread>

#include "quarn/testing/files.h"
#include "quarn/testing/scoped_env.h"
#include "quarn/testing/temp_dir.h"

namespace quarn::keychain {
namespace {

using quarn::testing::ScopedEnv;

bool have(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// A session bus and an unlocked keyring daemon of our own, in a private home, for the whole suite:
// the process keeps its first session bus connection, so one bus serves every test.
class PrivateKeyring {
 public:
  // Empty when the keychain is up; otherwise why not.
  std::string start() {
    const std::string home = home_.path().string();
    env_.emplace_back("HOME", home);
    env_.emplace_back("XDG_RUNTIME_DIR", home);
    env_.emplace_back("XDG_DATA_HOME", home + "/data");

    // A bus without service activation: otherwise an early probe makes the bus start a second,
    // locked keyring daemon that takes the name before ours does.
    const auto config = home_ / "bus.conf";
    testing::write_file(config,
                        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                        "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>\n"
                        "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                        "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    FILE* bus = popen(("dbus-daemon --config-file=" + config.string() + " --fork --print-address=1 --print-pid=1").c_str(),
                      "r");
    if (bus == nullptr) return "cannot start dbus-daemon";
    char address[512] = {}, pid[64] = {};
    bool read = fgets(address, sizeof address, bus) != nullptr && fgets(pid, sizeof pid, bus) != nullptr;
    pclose(bus);
    if (!read) return "dbus-daemon gave no address";
    std::string addr(address);
    addr.erase(addr.find_last_not_of('\n') + 1);
    bus_pid_ = std::stoi(pid);
    env_.emplace_back("DBUS_SESSION_BUS_ADDRESS", addr);

    int in[2];
    if (pipe(in) != 0) return "pipe failed";
    keyring_pid_ = fork();
    if (keyring_pid_ < 0) return "fork failed";
    if (keyring_pid_ == 0) {
      dup2(in[0], 0);
      close(in[1]);
      execlp("gnome-keyring-daemon", "gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    bool unlocked = write(in[1], "test", 4) == 4;
    close(in[1]);
    if (!unlocked) return "cannot hand the keyring its password";

    // Until the daemon has claimed its name and unlocked its collection, opening fails or the store
    // is unusable; try again on a fresh open.
    for (int i = 0; i < 100; ++i) {
      auto opened = open_secret_service_keychain();
      if (opened.ok() && (*opened)->copy_matching(Query{"probe.service", "x", std::nullopt, true, false}).status ==
                             kItemNotFound) {
        keychain_ = *opened;
        return "";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "the keyring daemon did not come up";
  }

  ~PrivateKeyring() {
    keychain_.reset();
    if (keyring_pid_ > 0) {
      kill(keyring_pid_, SIGTERM);
      waitpid(keyring_pid_, nullptr, 0);
    }
    if (bus_pid_ > 0) kill(bus_pid_, SIGTERM);
  }

  std::shared_ptr<Keychain> keychain() const { return keychain_; }

 private:
  testing::TempDir home_{"quarn-keyring"};
  std::deque<ScopedEnv> env_;
  pid_t bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
  std::shared_ptr<Keychain> keychain_;
};

class SecretServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!have("dbus-daemon") || !have("gnome-keyring-daemon")) {
      problem_ = new std::string("skip: no dbus-daemon or keyring daemon");
      return;
    }
    keyring_ = new PrivateKeyring();
    problem_ = new std::string(keyring_->start());
  }
  static void TearDownTestSuite() {
    delete keyring_;
    keyring_ = nullptr;
    delete problem_;
    problem_ = nullptr;
  }
  void SetUp() override {
    if (problem_->rfind("skip: ", 0) == 0) GTEST_SKIP() << problem_->substr(6);
    ASSERT_EQ(*problem_, "");
    keychain_ = keyring_->keychain();
  }

  static inline PrivateKeyring* keyring_ = nullptr;
  static inline std::string* problem_ = nullptr;
  std::shared_ptr<Keychain> keychain_;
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
  ASSERT_TRUE(second.ok()) << second.error();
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

TEST(SecretServiceUnreachable, OpeningFailsWithTheReasonAndTheLazyKeychainIsUnusable) {
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quarn-bus");
  auto kc = open_secret_service_keychain();
  ASSERT_FALSE(kc.ok());
  EXPECT_EQ(kc.error().rfind("secret service: ", 0), 0u) << kc.error();

  auto lazy = secret_service_keychain_on_first_use();
  Query q{"s", "a", std::nullopt, true, false};
  EXPECT_EQ(lazy->add(Item{q, Bytes{1}, Accessibility::kWhenUnlocked}), kMissingEntitlement);
  EXPECT_EQ(lazy->copy_matching(q).status, kMissingEntitlement);
  EXPECT_EQ(lazy->remove(q), kMissingEntitlement);
}

}  // namespace
}  // namespace quarn::keychain
