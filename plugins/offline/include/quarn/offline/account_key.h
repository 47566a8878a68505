#pragma once
// The offline account key: 32 bytes a page keeps on the device between sessions, sealed (ECIES) to a
// P-256 key pair of the account made in the Secure Enclave (or, where it refuses, a key kept by the
// keychain under the same access control) and kept in the file "key" of the account folder. Opening it
// takes the device owner's presence (biometry or passcode).
//
// Native side: AccountKeys holds the facilities the operations use (enclave keys, local
// authentication, bundle) and OfflineModule runs each command as a work item on the dispatcher's
// user-initiated queue; both are built by main (offline_module.h). Plug-in side: key_commands.h.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quarn/base/base64url.h"
#include "quarn/base/files.h"
#include "quarn/base/json.h"
#include "quarn/base/result.h"
#include "quarn/bundle/bundle.h"
#include "quarn/enclave/keys.h"
#include "quarn/keychain/keychain.h"
#include "quarn/local_auth/local_auth.h"

namespace quarn::offline {

inline constexpr std::string_view kKeyTagPrefix = "com.quarnhaven.offline.";
inline constexpr std::string_view kKeyFileName = "key";
inline constexpr std::string_view kKeyTempName = "key.tmp";
inline constexpr std::string_view kAccessGroupKey = "QuarnKeychainGroup";
inline constexpr std::string_view kUnlockReason = "unlock your account";
inline constexpr std::size_t kAccountKeySize = 32;
// Private key usage, current biometry set or device passcode.
inline constexpr std::uint32_t kAccessControlOr = 1u << 14;

// The failures of the key operations; text() is the answer the page sees.
struct KeyFailure {
  enum class Kind { kFailed, kCancelled, kInvalidated, kUnsupported, kNone };
  Kind kind = Kind::kFailed;
  std::string text_of_failed;

  static KeyFailure failed(std::string text) { return {Kind::kFailed, std::move(text)}; }
  static KeyFailure cancelled() { return {Kind::kCancelled, {}}; }
  static KeyFailure invalidated() { return {Kind::kInvalidated, {}}; }
  static KeyFailure unsupported() { return {Kind::kUnsupported, {}}; }
  static KeyFailure none() { return {Kind::kNone, {}}; }

  // The failed text, or the case name: "cancelled", "invalidated", "unsupported", "none".
  std::string text() const;
  bool operator==(const KeyFailure&) const = default;
};

// A keychain status as a key failure (missing entitlement, undecodable data, the user's refusals).
KeyFailure keychain_error(keychain::OSStatus status);
// An authentication or decryption error by domain and code.
KeyFailure map_auth_error(std::string_view domain, long code);

// What the key operations answer: a value, or the failure the page sees as its text().
template <class T>
using KeyResult = Result<T, KeyFailure>;

// The key of one command: tag "com.quarnhaven.offline.<account>" and the account folder.
struct OfflineKey {
  std::string tag;
  std::filesystem::path dir;
};
OfflineKey offline_key(std::string_view account, std::filesystem::path dir);

// The native module's status answer.
struct NativeKeyStatus {
  bool supported = false;
  bool sealed = false;
  std::string biometry;  // "face", "touch", "passcode" or "none"
};

// Checks and decodes the page's unpadded base64url text: "invalid ak" (absent, outside the alphabet,
// undecodable) or "the account key must be 32 bytes".
Result<Bytes> decode_account_key(const std::optional<std::string>& ak);

// The account folder (<app data>/offline/<account>) is reached with base's open_own_dir from the app
// data folder: another user's folder, or a link in a folder's place that open_own_dir does not follow,
// answers that error ("folder <path> not owned by this user", "<path> is not a folder") and nothing in
// it is read or written. The key file
// opens without blocking or following a link ("reading the key file: not a regular file").
//
// Writes the sealed bytes to "key" through an exclusively created, no-follow, 0600 "key.tmp" (flushed,
// then renamed over "key"), making the folder (0700) first. A failure leaves no key.tmp behind.
KeyResult<void> write_key_file(const std::filesystem::path& dir, std::span<const std::uint8_t> sealed,
                         FileOps& ops = system_file_ops());

// The account key's operations on the facilities they are given. A null key store is one that makes
// and finds no key; without local authentication there is no prompt (nothing can be opened); without a
// bundle there is no access group. Status, seal and drop serialise on the object's key lock; the
// unseal takes none, so a seal or drop can run while an unseal waits for the user. Any thread.
class AccountKeys {
 public:
  AccountKeys(std::shared_ptr<enclave::KeyStore> keys, std::shared_ptr<local_auth::LocalAuthentication> auth,
              std::shared_ptr<const bundle::BundleInfo> bundle);
  AccountKeys(const AccountKeys&) = delete;
  AccountKeys& operator=(const AccountKeys&) = delete;

  // The Info.plist QuarnKeychainGroup when it is "<10 upper-case letters or digits>.com.quarnhaven.shared";
  // otherwise none (no fallback). Read anew each time.
  std::optional<std::string> access_group() const;

  // Finds the account's key pair or makes it (under the key lock), then looks for the key file and the
  // biometry kind. Never fails.
  NativeKeyStatus read_status(const OfflineKey& key);

  // Seals the 32 bytes to the account's key pair and writes the key file. Under the key lock.
  KeyResult<void> seal(const OfflineKey& key, std::span<const std::uint8_t> plain, FileOps& ops = system_file_ops());

  // The key as 43 characters of unpadded base64url (wipe it after use), after the owner's
  // authentication. Takes no lock; blocks until the prompt is answered. No key file: "none", and no
  // prompt.
  KeyResult<std::string> unseal(const OfflineKey& key);

  // Removes the key file, then the key pair. Under the key lock; no prompt.
  KeyResult<void> drop(const OfflineKey& key, FileOps& ops = system_file_ops());

 private:
  struct Found;
  KeyResult<Found> find_private_key(const OfflineKey& key, std::shared_ptr<local_auth::AuthContext> context);
  KeyResult<Found> create_private_key(const OfflineKey& key);
  KeyResult<Found> find_or_create(const OfflineKey& key);
  std::shared_ptr<local_auth::AuthContext> new_context() const;
  bool passcode_set() const;
  std::string biometry_kind() const;
  KeyResult<std::shared_ptr<local_auth::AuthContext>> authenticate() const;

  std::shared_ptr<enclave::KeyStore> keys_;
  std::shared_ptr<local_auth::LocalAuthentication> auth_;
  std::shared_ptr<const bundle::BundleInfo> bundle_;
  std::mutex key_lock_;
};

}  // namespace quarn::offline
