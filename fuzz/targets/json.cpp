// The JSON parser on outside text: any input either fails with a message or gives a value whose
// compact text parses back to the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quarn/base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto sorted = quarn::parse_json(text);
  auto ordered = quarn::parse_ordered_json(text);
  if (sorted.ok() != ordered.ok()) std::abort();
  if (!sorted.ok()) {
    if (sorted.error().empty()) std::abort();
    return 0;
  }
  const std::string compact = quarn::to_compact_json(*sorted);
  auto again = quarn::parse_json(compact);
  if (!again.ok()) std::abort();
  if (quarn::to_compact_json(*again) != compact) std::abort();
  const std::string ordered_compact = quarn::to_compact_json(*ordered);
  if (!quarn::parse_ordered_json(ordered_compact).ok()) std::abort();
  return 0;
}
