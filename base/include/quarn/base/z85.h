#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace quarn {

inline constexpr const char* kZ85Alphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";

// Z85 (ZeroMQ base-85): each big-endian 32-bit group becomes five characters, most significant first.
// The length must be a multiple of four; std::nullopt otherwise.
std::optional<std::string> z85_encode(std::span<const std::uint8_t> bytes);

}  // namespace quarn
