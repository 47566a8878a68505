#pragma once
// The sealed fields of a push's user info: "j" holds the message and "f" the sender, each a libsodium
// sealed box to the push public key, as unpadded base64url text. Every failure reads as "none": the
// caller then shows the push as it arrived.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quarn/base/base64url.h"
#include "quarn/base/json.h"
#include "quarn/push/push_key.h"

namespace quarn::notify {

inline constexpr std::string_view kMessageKey = "j";
inline constexpr std::string_view kSenderKey = "f";
// User-info key of the page path, shared with local notifications and taps.
inline constexpr std::string_view kPathKey = "path";

struct Message {
  std::int64_t v = 0;
  std::string title;
  std::string body;
  std::optional<std::string> path;
  std::optional<std::string> thread;
  bool operator==(const Message&) const = default;
};

struct From {
  std::int64_t v = 0;
  std::string from;
  bool operator==(const From&) const = default;
};

// Reads the push private key; the production reader is PushKey::secret on the process's keychain.
using KeyReader = std::function<Result<std::optional<push::SecretKey>, push::Failure>()>;

// The opened bytes of one user-info value: it must be a text of base64 (url or standard alphabet,
// padded or not); the text is decoded before the key is read, so a malformed field costs no keychain
// access. None on any failure (not a text, bad base64, no key, keychain error, failed open).
std::optional<Bytes> unseal(const Json& value, const KeyReader& read_key);

// The libsodium sealed-box open of box with the key pair of secret. None when it does not open.
std::optional<Bytes> open_sealed_box(std::span<const std::uint8_t> box, const push::SecretKey& secret);

// JSON decoding of the opened bytes; none when the bytes are not a JSON object of the right shape.
// The version is not checked here.
std::optional<Message> decode_message(std::string_view bytes);
std::optional<From> decode_from(std::string_view bytes);

// The message of user-info "j" when it opens, decodes and has v 1.
std::optional<Message> open(const Json& user_info, const KeyReader& read_key);

// The non-empty sender of user-info "f" when it opens, decodes and has v 1.
std::optional<std::string> sender(const Json& user_info, const KeyReader& read_key);

}  // namespace quarn::notify
