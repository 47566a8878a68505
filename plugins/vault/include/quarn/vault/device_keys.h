#pragma once
// Device keys: the device record in device.json and its two private keys, kept in the account's
// keychain item when the keychain is usable and in device.json when it is not (file_only).
//
// Record shape: {"id", "name", "sign": {"publicKey", "privateKey"?}, "link": {"publicKey",
// "privateKey"?}, ...}; other members are kept as given. Key texts are unpadded base64url.
// Everything runs on the caller's thread; only secrets_in_file_only takes a lock (the probe lock).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quarn/base/json.h"
#include "quarn/base/result.h"

namespace quarn::vault {

// The two private keys as the record holds them. Wiped when destroyed.
struct Secrets {
  std::string sign;  // "sign"."privateKey": 32-byte seed then 32-byte public key
  std::string link;  // "link"."privateKey": the X25519 private key

  Secrets() = default;
  Secrets(std::string s, std::string l) : sign(std::move(s)), link(std::move(l)) {}
  Secrets(const Secrets&) = default;
  Secrets(Secrets&&) = default;
  Secrets& operator=(const Secrets&) = default;
  Secrets& operator=(Secrets&&) = default;
  ~Secrets();
  bool operator==(const Secrets& other) const { return sign == other.sign && link == other.link; }
};

// {"sign":"…","link":"…"}: compact, members in that order.
std::string secrets_to_text(const Secrets& secrets);
// Accepts that object (other members ignored; a missing or repeated member is an error) or the two
// texts as a two-element array. Errors are the reader's messages.
Result<Secrets> secrets_from_text(std::string_view text);

// Both "privateKey" texts of the record, or absent.
std::optional<Secrets> parse_secrets(const Json& record);
// The record without "privateKey" in "sign" and "link".
Json strip_private_keys(const Json& record);
// The record with both "privateKey" members set (objects only; other records are returned as given).
Json merge_private_keys(Json record, const Secrets& secrets);
// The secret's sign key belongs to the record: 64 bytes whose last 32 are "sign"."publicKey".
bool secrets_match_device(const Json& record, const Secrets& secrets);

// The text at a JSON pointer, or "device.json lacks <pointer>".
Result<std::string> device_field(const Json& record, std::string_view pointer);
// The folder's last component as the account, or "invalid account".
Result<std::string> account_of_dir(const std::filesystem::path& account_dir);

// file_only: true when the keychain cannot hold device secrets, which then live in device.json. Asked
// once per process (under the probe lock) and remembered once the keychain answered "true" or
// "false"; errors are not remembered.
Result<bool> secrets_in_file_only();

// The device record with its private keys wherever they are known; absent without device.json.
// With the keychain usable, keys still in the file are moved to the keychain first (store, then
// rewrite the file without them); a keychain item whose sign key does not match is ignored.
Result<std::optional<Json>> load_device_secrets(const std::filesystem::path& account_dir, bool file_only);
// load_device_secrets where the probe says the keys are: what a session loads this device with.
Result<std::optional<Json>> load_this_device(const std::filesystem::path& account_dir);

Status store_device_secrets(std::string_view account, const Secrets& secrets);
Status clear_device_secrets(bool file_only, std::string_view account);
// "invalid device" for a record that is not an object; otherwise device.json is replaced.
Status write_device_file(const std::filesystem::path& account_dir, const Json& record);

// The body of set_device: with file_only the record is written as given; otherwise its private keys
// go to the keychain (or the item is deleted when the record lacks one of them) before the file is
// written without them.
Status save_device_record(const std::filesystem::path& account_dir, const Json& record, bool file_only);

// Removes the account folder with remove_account_dir (a link in its place is removed, not followed;
// another user's folder is refused and left; a missing folder is no error), then the keychain item.
Status delete_vault_data(const std::filesystem::path& account_dir, bool file_only);

// How the store reaches the keychain item of device secrets: an entry of the shape of the native
// module's quarn_vault_device_keys, which runs op ("available", "get", "set" or "clear") on the
// caller's thread and calls done exactly once. The store owns the shape so that it needs nothing above.
using DeviceKeysReply = void (*)(void* context, bool success, const char* text);
using DeviceKeysEntry = void (*)(const char* op, const char* account, const char* value, void* ctx,
                                 DeviceKeysReply done);

// One synchronous call of the device-key entry. "nul byte found in provided data at position: N" for a
// text with a NUL; "the keychain gave no answer" when the entry never called back (or none is
// installed); otherwise the entry's failure text or answer.
Result<std::string> device_keys_call(std::string_view op, std::string_view account, std::string_view value);

// The program's entry; the native module installs its own when it is set as the program's module.
void install_device_keys_entry(DeviceKeysEntry entry);
// Tests: an entry used instead of the installed one (nullptr: the installed one again), and
// forgetting the remembered probe answer.
DeviceKeysEntry set_device_keys_entry(DeviceKeysEntry entry);
void reset_keychain_probe();

}  // namespace quarn::vault
