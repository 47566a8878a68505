#pragma once
// The offline account key: 32 bytes a page keeps on the device between sessions, sealed (ECIES) to a
// P-256 key pair of the account made in the Secure Enclave (or, where it refuses, a key kept by the
// keychain under the same access control) and kept in the file "key" of the account folder. Opening it
// takes the device owner's presence (biometry or passcode).
//
// Native side: quarn_offline_call runs each command as a work item on the shared user-initiated
// queue; the operations below use the facilities the program installed (platform::installed_services():
// enclave keys, local authentication, bundle). Plug-in side: the four key commands (key_commands.cpp).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "quarn/base/base64url.h"
#include "quarn/base/files.h"
#include "quarn/base/json.h"
#include "quarn/base/result.h"
#include "quarn/fw/bridge.h"
#include "quarn/fw/invoke.h"
#include "quarn/keychain/keychain.h"

extern "C" {
// The offline module's command entry: "key_status", "key_seal", "key_unseal", "key_drop" with the JSON
// arguments {"account", "dir"[, "ak"]}. Copies both texts, then answers through done exactly once, from
// a thread of the user-initiated queue (never on the calling thread). Any thread.
void quarn_offline_call(const char* op, const char* json, void* ctx, ReplyCallback done);
}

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

// The Info.plist QuarnKeychainGroup when it is "<10 upper-case letters or digits>.com.quarnhaven.shared";
// otherwise none (no fallback). Read anew each time.
std::optional<std::string> offline_access_group();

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

// Finds the account's key pair or makes it (under the key lock), then looks for the key file and the
// biometry kind. Never fails.
NativeKeyStatus read_status(const OfflineKey& key);

// Checks and decodes the page's unpadded base64url text: "invalid ak" (absent, outside the alphabet,
// undecodable) or "the account key must be 32 bytes".
Result<Bytes> decode_account_key(const std::optional<std::string>& ak);

// Seals the 32 bytes to the account's key pair and writes the key file. Under the key lock.
std::optional<KeyFailure> seal_account_key(const OfflineKey& key, std::span<const std::uint8_t> plain,
                                           FileOps& ops = system_file_ops());

// Writes the sealed bytes to "key" through an exclusively created, no-follow, 0600 "key.tmp" (flushed,
// then renamed over "key"), making the folder (0700) first. A failure leaves no key.tmp behind.
std::optional<KeyFailure> write_key_file(const std::filesystem::path& dir, std::span<const std::uint8_t> sealed,
                                         FileOps& ops = system_file_ops());

// The key as 43 characters of unpadded base64url, after the owner's authentication. Takes no lock;
// blocks until the prompt is answered. No key file: "none", and no prompt.
struct Unsealed {
  std::string key;  // wipe after use
  std::optional<KeyFailure> failure;
};
Unsealed unseal_account_key(const OfflineKey& key);

// Removes the key file, then the key pair. Under the key lock; no prompt.
std::optional<KeyFailure> drop_key(const OfflineKey& key, FileOps& ops = system_file_ops());

// ---- Plug-in side.

// The bridge arguments {"account", "dir"} (and "ak" for key_seal).
Json key_args(const std::filesystem::path& dir, std::string_view account);

// The key_status answer: the three fields the module sends (each required) and expires_at (absent or
// null: none; else a non-negative integer), written in that order. Errors: the JSON reader's message.
Result<std::string> key_status_answer(const Json& native);

// The four key commands as the plug-in's command table runs them (on a task; the answer comes on the
// module's queue).
void key_status_command(const fw::Invoke& call);
void key_seal_command(const fw::Invoke& call);
void key_unseal_command(const fw::Invoke& call);
void key_drop_command(const fw::Invoke& call);

}  // namespace quarn::offline
