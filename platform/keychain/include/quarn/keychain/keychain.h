#pragma once
// Generic-password keychain items, with the system keychain's status codes.
//
// Callers build a query the way they would for the system keychain (service, account, access group,
// data-protection keychain) and get an OSStatus back; they map statuses to their own error texts.
// Every call runs on the caller's thread and blocks until the store answers. Implementations are
// thread-safe: the store serialises items itself, so two processes' or threads' adds of one item
// resolve as one success and one kDuplicateItem.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::keychain {

using OSStatus = std::int32_t;
using Bytes = std::vector<std::uint8_t>;

inline constexpr OSStatus kSuccess = 0;                   // errSecSuccess
inline constexpr OSStatus kUserCanceled = -128;           // errSecUserCanceled
inline constexpr OSStatus kParam = -50;                   // errSecParam
inline constexpr OSStatus kNotAvailable = -25291;         // errSecNotAvailable
inline constexpr OSStatus kAuthFailed = -25293;           // errSecAuthFailed
inline constexpr OSStatus kDuplicateItem = -25299;        // errSecDuplicateItem
inline constexpr OSStatus kItemNotFound = -25300;         // errSecItemNotFound
inline constexpr OSStatus kInteractionNotAllowed = -25308;  // errSecInteractionNotAllowed
inline constexpr OSStatus kDecode = -26275;               // errSecDecode
inline constexpr OSStatus kMissingEntitlement = -34018;   // errSecMissingEntitlement

// "keychain error -25300": the text every caller shows for a status it does not handle.
std::string status_text(OSStatus status);

// kSecAttrAccessible classes.
enum class Accessibility {
  kWhenUnlocked,
  kAfterFirstUnlock,
  kWhenUnlockedThisDeviceOnly,
  kAfterFirstUnlockThisDeviceOnly,
  kWhenPasscodeSetThisDeviceOnly,
};

std::string_view accessibility_name(Accessibility a);
std::optional<Accessibility> accessibility_from_name(std::string_view name);

// Which generic-password items a call is about (kSecClassGenericPassword is implied).
struct Query {
  std::string service;  // kSecAttrService
  std::string account;  // kSecAttrAccount
  // kSecAttrAccessGroup. Absent: a query matches the item in any group; an add files the item under
  // the store's default group.
  std::optional<std::string> access_group;
  // kSecUseDataProtectionKeychain: the data-protection keychain and the file keychain hold separate
  // items.
  bool data_protection_keychain = true;
  // kSecAttrSynchronizable. Only non-synchronizable items exist here; asking for a synchronizable one
  // finds nothing and adding one fails with kParam.
  bool synchronizable = false;

  bool operator==(const Query&) const = default;
};

// A stored item, as SecItemAdd receives it.
struct Item {
  Query query;
  Bytes data;  // kSecValueData
  Accessibility accessibility = Accessibility::kWhenUnlocked;
};

// True when a stored item's identity answers the query: same service, account and keychain, and the
// query names no group or the item's group. A synchronizable query matches nothing.
bool query_matches(const Query& stored, const Query& query);

// SecItemCopyMatching with kSecReturnData and kSecMatchLimitOne.
struct CopyResult {
  OSStatus status = kItemNotFound;
  // With kSuccess: the item's data. A store may answer success without data (a result of another
  // type); callers must treat that as their own error.
  std::optional<Bytes> data;
};

// SecItemUpdate's attributes to change; absent members stay as they are.
struct Changes {
  std::optional<Bytes> data;
  std::optional<Accessibility> accessibility;
};

class Keychain {
 public:
  virtual ~Keychain() = default;

  // SecItemAdd: kSuccess, kDuplicateItem when an item with the same service, account, group and
  // keychain exists, or the store's failure (kMissingEntitlement when the caller may not use the
  // keychain or the group).
  virtual OSStatus add(const Item& item) = 0;
  // SecItemCopyMatching of the first matching item's data: kSuccess with data, kItemNotFound, or a
  // failure.
  virtual CopyResult copy_matching(const Query& query) = 0;
  // SecItemUpdate of every matching item: kSuccess, kItemNotFound, or a failure.
  virtual OSStatus update(const Query& query, const Changes& changes) = 0;
  // SecItemDelete of every matching item: kSuccess, kItemNotFound, or a failure.
  virtual OSStatus remove(const Query& query) = 0;
};

// A keychain this process may not use: every call answers kMissingEntitlement, as the system does for
// an application without keychain entitlement.
std::shared_ptr<Keychain> unavailable_keychain();

}  // namespace quarn::keychain
