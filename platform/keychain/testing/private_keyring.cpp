#include "quarn/keychain/private_keyring.h"

#include <signal.h>

#include <chrono>
#include <thread>

#include "quarn/keychain/secret_service_keychain.h"

namespace quarn::keychain::testing {
namespace {

using quarn::testing::Subprocess;

// The probe item the readiness checks add and remove.
const Item kProbe{Query{"com.quarnhaven.keyring-probe", "probe", std::nullopt, true, false}, Bytes{1},
                  Accessibility::kWhenUnlocked};

}  // namespace

Item kept_item() {
  return Item{Query{"com.quarnhaven.keyring-kept", "kept", std::nullopt, true, false}, Bytes{7, 7},
              Accessibility::kWhenUnlocked};
}

bool PrivateKeyring::installed() {
  return quarn::testing::PrivateBus::installed() && Subprocess::available("gnome-keyring-daemon");
}

std::string PrivateKeyring::start(KeyringState state) {
  if (address_.empty()) {
    if (auto problem = start_bus(); !problem.empty()) return problem;
  }
  if (state_ == state && keychain_) return "";
  stop_daemon();
  state_.reset();
  std::string problem;
  const std::string data = home_.path().string();
  switch (state) {
    case KeyringState::kUnlocked:
      problem = start_daemon(data + "/unlocked", true);
      break;
    case KeyringState::kNoCollection:
      problem = start_daemon(data + "/empty", false);
      break;
    case KeyringState::kLocked: {
      // A first daemon makes the login keyring on disk; the second finds it and, with no password,
      // keeps it locked. A fresh folder each time, so the kept item is the only one.
      const std::string folder = data + "/locked-" + std::to_string(++locked_runs_);
      problem = start_daemon(folder, true);
      if (problem.empty()) {
        if (OSStatus added = keychain_->add(kept_item()); added != kSuccess) {
          problem = "cannot store the kept item: " + std::to_string(added);
        }
      }
      stop_daemon();
      if (problem.empty()) problem = start_daemon(folder, false);
      break;
    }
  }
  if (problem.empty()) state_ = state;
  return problem;
}

std::string PrivateKeyring::start_bus() {
  // The private bus has no service activation: otherwise an early call makes the bus start a keyring
  // daemon of its own, in the wrong home, that takes the name before ours does.
  auto bus = quarn::testing::PrivateBus::start();
  if (!bus.ok()) return bus.error();
  bus_.emplace(std::move(*bus));
  address_ = bus_->address();
  env_.emplace_back(quarn::testing::PrivateBus::kAddressVariable, address_);
  return "";
}

std::string PrivateKeyring::start_daemon(const std::string& data_home, bool unlock) {
  const std::string home = home_.path().string();
  Subprocess::Options options{.argv = {"gnome-keyring-daemon", "--foreground", "--components=secrets"},
                              .env = {{"HOME", home},
                                      {"XDG_RUNTIME_DIR", home},
                                      {"XDG_DATA_HOME", data_home},
                                      {"DBUS_SESSION_BUS_ADDRESS", address_},
                                      {"DISPLAY", std::nullopt},
                                      {"WAYLAND_DISPLAY", std::nullopt}},
                              .out = Subprocess::Output::kInherit,
                              .err = Subprocess::Output::kInherit};
  // The password, when unlocking, comes on standard input.
  if (unlock) {
    options.argv.push_back("--unlock");
    options.stdin_text = "test";
  }
  auto daemon = Subprocess::start(std::move(options));
  if (!daemon.ok()) return "cannot start gnome-keyring-daemon: " + daemon.error();
  daemon_.emplace(std::move(*daemon));

  // Until the daemon has claimed its name (and, when unlocking, made its collection), opening fails or
  // nothing can be stored; try again on a fresh open.
  for (int i = 0; i < 100; ++i) {
    auto opened = open_secret_service_keychain();
    if (opened.ok()) {
      if (!unlock) {
        keychain_ = *opened;
        return "";
      }
      if ((*opened)->add(kProbe) == kSuccess && (*opened)->remove(kProbe.query) == kSuccess) {
        keychain_ = *opened;
        return "";
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return "the keyring daemon did not come up";
}

void PrivateKeyring::stop_daemon() {
  keychain_.reset();
  if (daemon_) {
    // Asked to end, so it leaves its keyring files whole for the next daemon in the same folder.
    daemon_->send_signal(SIGTERM);
    (void)daemon_->wait(std::chrono::seconds(30));
    daemon_.reset();
  }
}

PrivateKeyring::~PrivateKeyring() { stop_daemon(); }

}  // namespace quarn::keychain::testing
