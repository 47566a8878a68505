// One records.jsonl line as a peer sends it: parsed, its key record's device list read, and its
// signature checked against a fixed key. Nothing may crash and a record signed by nobody never passes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quarn/base/json.h"
#include "quarn/vault/verify.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = quarn::parse_json(text);
  if (!record.ok()) return 0;
  auto devices = quarn::vault::key_record_devices(*record);
  for (const auto& device : devices) (void)quarn::vault::find_device_key(devices, device.id);
  // The all-zero key is of small order: libsodium refuses it, so no input can pass against it.
  const std::uint8_t zero_key[32] = {};
  if (quarn::vault::verify_record(*record, "vault", std::span<const std::uint8_t>(zero_key, 32))) std::abort();
  quarn::vault::DeviceKeys keys;
  quarn::vault::add_device_keys(keys, *record);
  return 0;
}
