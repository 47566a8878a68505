// The Secret Service backend against a private session bus and keyring daemon started for the test.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "quarn/keychain/keychain.h"

namespace quarn::keychain {
namespace {

bool have(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have("dbus-daemon") || !have("gnome-keyring-daemon")) GTEST_SKIP() << "no dbus-daemon or keyring daemon";
    char home_tmpl[] = "/tmp/quarn-keyring-XXXXXX";
    ASSERT_NE(mkdtemp(home_tmpl), nullptr);
    home_ = home_tmpl;
    setenv("HOME", home_.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", home_.c_str(), 1);
    setenv("XDG_DATA_HOME", (home_ + "/data").c_str(), 1);

    // A bus without service activation: otherwise an early probe makes the bus start a second,
    // locked keyring daemon that takes the name before ours does.
    const std::string config = home_ + "/bus.conf";
    {
      FILE* f = fopen(config.c_str(), "w");
      ASSERT_NE(f, nullptr);
      fputs("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>\n"
            "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
            "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n",
            f);
      fclose(f);
    }
    FILE* bus = popen(("dbus-daemon --config-file=" + config + " --fork --print-address=1 --print-pid=1").c_str(), "r");
    ASSERT_NE(bus, nullptr);
    char address[512] = {}, pid[64] = {};
    ASSERT_NE(fgets(address, sizeof address, bus), nullptr);
    ASSERT_NE(fgets(pid, sizeof pid, bus), nullptr);
    pclose(bus);
    std::string addr(address);
    addr.erase(addr.find_last_not_of('\n') + 1);
    bus_pid_ = std::stoi(pid);
    setenv("DBUS_SESSION_BUS_ADDRESS", addr.c_str(), 1);

    int in[2];
    ASSERT_EQ(pipe(in), 0);
    keyring_pid_ = fork();
    ASSERT_GE(keyring_pid_, 0);
    if (keyring_pid_ == 0) {
      dup2(in[0], 0);
      close(in[1]);
      execlp("gnome-keyring-daemon", "gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    ASSERT_EQ(write(in[1], "test", 4), 4);
    close(in[1]);

    set_system_keychain(nullptr);
    for (int i = 0; i < 50; ++i) {
      keychain_ = system_keychain();
      // Until the daemon has claimed its name the store is unusable; try again on a fresh open.
      if (keychain_->copy_matching(Query{"probe.service", "x", std::nullopt}).status != kMissingEntitlement) break;
      set_system_keychain(nullptr);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  void TearDown() override {
    set_system_keychain(nullptr);
    keychain_.reset();
    if (keyring_pid_ > 0) {
      kill(keyring_pid_, SIGTERM);
      waitpid(keyring_pid_, nullptr, 0);
    }
    if (bus_pid_ > 0) kill(bus_pid_, SIGTERM);
    if (!home_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(home_, ec);
    }
  }

  std::string home_;
  pid_t bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
  std::shared_ptr<Keychain> keychain_;
};

TEST_F(SecretServiceTest, ItemsBehaveLikeTheSystemStore) {
  ASSERT_TRUE(keychain_);
  Query q{"com.quarnhaven.push", "x25519", "Q2X7LM4RTB.com.quarnhaven.shared"};
  EXPECT_EQ(keychain_->copy_matching(q).status, kItemNotFound);
  EXPECT_EQ(keychain_->remove(q), kItemNotFound);

  Item item{q, Bytes{1, 2, 0, 3}, Accessibility::kWhenUnlocked};
  ASSERT_EQ(keychain_->add(item), kSuccess);
  EXPECT_EQ(keychain_->add(item), kDuplicateItem);
  auto got = keychain_->copy_matching(q);
  ASSERT_EQ(got.status, kSuccess);
  EXPECT_EQ(got.data, (Bytes{1, 2, 0, 3}));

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

  EXPECT_EQ(keychain_->update(q, Changes{Bytes{9}, Accessibility::kAfterFirstUnlockThisDeviceOnly}), kSuccess);
  EXPECT_EQ(keychain_->copy_matching(q).data, Bytes{9});
  EXPECT_EQ(keychain_->update(other_group, Changes{Bytes{8}, std::nullopt}), kItemNotFound);

  EXPECT_EQ(keychain_->remove(q), kSuccess);
  EXPECT_EQ(keychain_->copy_matching(q).status, kItemNotFound);
}

TEST(SecretServiceUnreachable, KeychainReportsItselfUnusable) {
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quarn-bus", 1);
  set_system_keychain(nullptr);
  auto kc = system_keychain();
  EXPECT_EQ(kc->add(Item{Query{"s", "a", std::nullopt}, Bytes{1}, Accessibility::kWhenUnlocked}), kMissingEntitlement);
  EXPECT_EQ(kc->copy_matching(Query{"s", "a", std::nullopt}).status, kMissingEntitlement);
  set_system_keychain(nullptr);
}

}  // namespace
}  // namespace quarn::keychain
