#pragma once
// Record signatures: Ed25519 over a domain-separated text, and the device keys that key records list.
// Needs nothing of the vault but the record's shape.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quarn/base/base64url.h"
#include "quarn/base/json.h"
#include "quarn/base/result.h"

namespace quarn::vault {

inline constexpr std::string_view kKeyDomain = "vault-key";
inline constexpr std::string_view kOpsDomain = "vault-ops";

// Device id to Ed25519 public key; the first key listed for an id stays.
using DeviceKeys = std::unordered_map<std::string, Bytes>;

struct DeviceEntry {
  std::string id;
  Bytes sign;
};

// "quarn-sig:" + domain + NUL + the fields joined by "|".
std::string signed_text(std::string_view domain, const std::vector<std::string_view>& fields);
// Fields: vault id, d, s, b.
std::string key_signed_text(std::string_view vault_id, std::string_view d, std::uint64_t s, std::string_view b);
// Fields: vault id, d, s, k, b.
std::string ops_signed_text(std::string_view vault_id, std::string_view d, std::uint64_t s, std::string_view k,
                            std::string_view b);

// The devices a key record's body lists: "b" is base64url of {"devices": [{"id", "sign"}...]}.
// Entries without a text id or a decodable sign key are skipped; anything else gives an empty list.
std::vector<DeviceEntry> key_record_devices(const Json& record);
std::optional<Bytes> find_device_key(const std::vector<DeviceEntry>& devices, std::string_view id);
// Adds the devices of a key record; ids already known keep their key.
void add_device_keys(DeviceKeys& keys, const Json& record);

// The record's signature checks out under key for the vault: well-formed "t", "b", "k" and "sig", a
// valid 32-byte public key and a 64-byte signature over the signed text.
bool verify_record(const Json& record, std::string_view vault_id, std::span<const std::uint8_t> key);

}  // namespace quarn::vault
