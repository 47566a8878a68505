#pragma once
// A private session bus with a keyring daemon on it, in a private home, for tests of the Secret
// Service keychain. Nothing of the machine's own session is touched. The process keeps its first
// session bus connection, so one PrivateKeyring serves a whole test program: it names its bus in
// DBUS_SESSION_BUS_ADDRESS while it lives, and start() can put a daemon in another state on it.
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "quarn/keychain/keychain.h"
#include "quarn/testing/private_bus.h"
#include "quarn/testing/scoped_env.h"
#include "quarn/testing/subprocess.h"
#include "quarn/testing/temp_dir.h"

namespace quarn::keychain::testing {

enum class KeyringState {
  kUnlocked,      // a login collection, unlocked, as the default
  kNoCollection,  // no keyring at all yet: making the default collection would take a prompt
  kLocked,        // a login collection as the default, locked, and no prompter to unlock it;
                  // it holds kept_item(), stored while it was unlocked
};

// The item a locked keyring holds.
Item kept_item();

class PrivateKeyring {
 public:
  PrivateKeyring() = default;
  ~PrivateKeyring();
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;

  // True when dbus-daemon and gnome-keyring-daemon are installed.
  static bool installed();

  // Starts the bus on first use, then a daemon in the state (stopping the one running unless it is
  // already in that state). Empty when the daemon answers; otherwise why not.
  std::string start(KeyringState state);

  const std::string& address() const { return address_; }
  // A keychain opened once the daemon answered; dropped when the daemon stops.
  std::shared_ptr<Keychain> keychain() const { return keychain_; }

 private:
  std::string start_bus();
  std::string start_daemon(const std::string& data_home, bool unlock);
  void stop_daemon();

  quarn::testing::TempDir home_{"quarn-keyring"};
  std::optional<quarn::testing::PrivateBus> bus_;
  std::deque<quarn::testing::ScopedEnv> env_;
  std::string address_;
  std::optional<KeyringState> state_;
  int locked_runs_ = 0;
  std::optional<quarn::testing::Subprocess> daemon_;
  std::shared_ptr<Keychain> keychain_;
};

}  // namespace quarn::keychain::testing
