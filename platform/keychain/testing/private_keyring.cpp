#include "quarn/keychain/private_keyring.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "quarn/keychain/secret_service_keychain.h"
#include "quarn/testing/files.h"

extern char** environ;

namespace quarn::keychain::testing {
namespace {

bool have(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// The probe item the readiness checks add and remove.
const Item kProbe{Query{"com.quarnhaven.keyring-probe", "probe", std::nullopt, true, false}, Bytes{1},
                  Accessibility::kWhenUnlocked};

}  // namespace

Item kept_item() {
  return Item{Query{"com.quarnhaven.keyring-kept", "kept", std::nullopt, true, false}, Bytes{7, 7},
              Accessibility::kWhenUnlocked};
}

bool PrivateKeyring::installed() { return have("dbus-daemon") && have("gnome-keyring-daemon"); }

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
  // A bus without service activation: otherwise an early call makes the bus start a keyring daemon of
  // its own, in the wrong home, that takes the name before ours does.
  const auto config = home_ / "bus.conf";
  quarn::testing::write_file(
      config,
      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
      "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>\n"
      "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
      "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
  FILE* bus =
      popen(("dbus-daemon --config-file=" + config.string() + " --fork --print-address=1 --print-pid=1").c_str(), "r");
  if (bus == nullptr) return "cannot start dbus-daemon";
  char address[512] = {}, pid[64] = {};
  bool read = fgets(address, sizeof address, bus) != nullptr && fgets(pid, sizeof pid, bus) != nullptr;
  pclose(bus);
  if (!read) return "dbus-daemon gave no address";
  address_ = address;
  address_.erase(address_.find_last_not_of('\n') + 1);
  bus_pid_ = std::atoi(pid);
  env_.emplace_back("DBUS_SESSION_BUS_ADDRESS", address_);
  return "";
}

std::string PrivateKeyring::start_daemon(const std::string& data_home, bool unlock) {
  const std::string home = home_.path().string();
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    auto name = entry.substr(0, entry.find('='));
    if (name == "HOME" || name == "XDG_RUNTIME_DIR" || name == "XDG_DATA_HOME" || name == "DBUS_SESSION_BUS_ADDRESS" ||
        name == "DISPLAY" || name == "WAYLAND_DISPLAY") {
      continue;
    }
    env.emplace_back(entry);
  }
  env.push_back("HOME=" + home);
  env.push_back("XDG_RUNTIME_DIR=" + home);
  env.push_back("XDG_DATA_HOME=" + data_home);
  env.push_back("DBUS_SESSION_BUS_ADDRESS=" + address_);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> args = {"gnome-keyring-daemon", "--foreground", "--components=secrets"};
  if (unlock) args.push_back("--unlock");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The password, when unlocking, comes on standard input.
  int in[2];
  if (pipe(in) != 0) return "pipe failed";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  int spawned = posix_spawnp(&keyring_pid_, "gnome-keyring-daemon", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  bool handed = !unlock || write(in[1], "test", 4) == 4;
  close(in[1]);
  if (spawned != 0) {
    keyring_pid_ = -1;
    return "cannot start gnome-keyring-daemon";
  }
  if (!handed) return "cannot hand the keyring its password";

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
  if (keyring_pid_ > 0) {
    kill(keyring_pid_, SIGTERM);
    waitpid(keyring_pid_, nullptr, 0);
    keyring_pid_ = -1;
  }
}

PrivateKeyring::~PrivateKeyring() {
  stop_daemon();
  if (bus_pid_ > 0) kill(bus_pid_, SIGTERM);
}

}  // namespace quarn::keychain::testing
