/*
 * Keeps what does not depend on a particular store: one table that turns accessibility classes
 * into names and back, the test of whether a stored item answers a query, and a keychain without
 * state that refuses its four operations with kMissingEntitlement.
 */
#include "quarn/keychain/keychain.h"

#include <array>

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

}  // namespace

std::string status_text(OSStatus status) { return "keychain error " + std::to_string(status); }

std::string_view accessibility_name(Accessibility a) {
  for (const auto& n : kAccessibilityNames) {
    if (n.value == a) return n.name;
  }
  // Reached when the value has no row in the table. Such a value would come back from
  // accessibility_from_name as kWhenUnlocked, so a new class needs its own row.
  return "when-unlocked";
}

std::optional<Accessibility> accessibility_from_name(std::string_view name) {
  for (const auto& n : kAccessibilityNames) {
    if (n.name == name) return n.value;
  }
  return std::nullopt;
}

bool query_matches(const Query& stored, const Query& query) {
  if (query.synchronizable) return false;
  if (stored.service != query.service || stored.account != query.account) return false;
  if (stored.data_protection_keychain != query.data_protection_keychain) return false;
  // A query without a group accepts any stored group. A query with one does not match an item
  // stored without a group, because an empty optional never equals a filled one.
  return !query.access_group || stored.access_group == query.access_group;
}

std::shared_ptr<Keychain> unavailable_keychain() { return std::make_shared<UnavailableKeychain>(); }

}  // namespace quarn::keychain
