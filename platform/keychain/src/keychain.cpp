#include "quarn/keychain/keychain.h"

#include <array>
#include <mutex>
#include <utility>

#include "secret_service.h"

namespace quarn::keychain {
namespace {

struct NameOf {
  Accessibility value;
  std::string_view name;
};

constexpr std::array<NameOf, 5> kAccessibilityNames = {{
    {Accessibility::kWhenUnlocked, "when-unlocked"},
    {Accessibility::kAfterFirstUnlock, "after-first-unlock"},
    {Accessibility::kWhenUnlockedThisDeviceOnly, "when-unlocked-this-device-only"},
    {Accessibility::kAfterFirstUnlockThisDeviceOnly, "after-first-unlock-this-device-only"},
    {Accessibility::kWhenPasscodeSetThisDeviceOnly, "when-passcode-set-this-device-only"},
}};

class UnavailableKeychain final : public Keychain {
 public:
  OSStatus add(const Item&) override { return kMissingEntitlement; }
  CopyResult copy_matching(const Query&) override { return {kMissingEntitlement, std::nullopt}; }
  OSStatus update(const Query&, const Changes&) override { return kMissingEntitlement; }
  OSStatus remove(const Query&) override { return kMissingEntitlement; }
};

std::mutex g_mu;
std::shared_ptr<Keychain> g_keychain;

}  // namespace

std::string status_text(OSStatus status) { return "keychain error " + std::to_string(status); }

std::string_view accessibility_name(Accessibility a) {
  for (const auto& n : kAccessibilityNames) {
    if (n.value == a) return n.name;
  }
  return "when-unlocked";
}

std::optional<Accessibility> accessibility_from_name(std::string_view name) {
  for (const auto& n : kAccessibilityNames) {
    if (n.name == name) return n.value;
  }
  return std::nullopt;
}

std::shared_ptr<Keychain> unavailable_keychain() { return std::make_shared<UnavailableKeychain>(); }

std::shared_ptr<Keychain> system_keychain() {
  std::lock_guard lock(g_mu);
  if (!g_keychain) {
    g_keychain = open_secret_service_keychain();
    if (!g_keychain) g_keychain = unavailable_keychain();
  }
  return g_keychain;
}

std::shared_ptr<Keychain> set_system_keychain(std::shared_ptr<Keychain> keychain) {
  std::lock_guard lock(g_mu);
  return std::exchange(g_keychain, std::move(keychain));
}

ScopedSystemKeychain::ScopedSystemKeychain(std::shared_ptr<Keychain> keychain)
    : previous_(set_system_keychain(std::move(keychain))) {}

ScopedSystemKeychain::~ScopedSystemKeychain() { set_system_keychain(std::move(previous_)); }

}  // namespace quarn::keychain
