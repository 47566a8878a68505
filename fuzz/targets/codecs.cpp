// The text codecs of keys and tokens: what a strict decoder accepts encodes back to the
// same text; Z85 takes whole groups only.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quarn/base/base64url.h"
#include "quarn/base/z85.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto bytes = quarn::base64url_decode(text); bytes.ok()) {
    if (quarn::base64url_encode(std::span<const std::uint8_t>(*bytes)) != text) std::abort();
  }
  if (auto bytes = quarn::base64_decode(text); bytes.ok()) {
    if (quarn::base64_encode(std::span<const std::uint8_t>(*bytes)) != text) std::abort();
  }
  (void)quarn::base64_decode_lenient(text);
  auto z85 = quarn::z85_encode(std::span<const std::uint8_t>(data, size));
  if (z85.has_value() != (size % 4 == 0)) std::abort();
  if (z85 && z85->size() != size / 4 * 5) std::abort();
  return 0;
}
