// quarn-notify's outside input: the request JSON, and the opened bytes of a push payload. The sealed
// field is opened with a fixed key, so the fuzzer reaches the box opening and the message decoding.
#include <cstdint>
#include <string_view>

#include "quarn/base/json.h"
#include "quarn/notify/payload.h"
#include "quarn/notify/request_json.h"

namespace {

quarn::Result<std::optional<quarn::push::SecretKey>, quarn::push::Failure> fixed_key() {
  std::array<std::uint8_t, quarn::push::SecretKey::kSize> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return std::optional<quarn::push::SecretKey>(quarn::push::SecretKey(bytes));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)quarn::notify::decode_message(text);
  (void)quarn::notify::decode_from(text);
  auto json = quarn::parse_json(text);
  if (!json.ok()) return 0;
  (void)quarn::notify::request_from_json(*json);
  (void)quarn::notify::content_from_json(*json);
  if (json->is_object()) {
    (void)quarn::notify::open(*json, fixed_key);
    (void)quarn::notify::sender(*json, fixed_key);
  }
  return 0;
}
