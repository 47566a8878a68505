#pragma once
// Messages after the handshake: each message's compact JSON text travels as pieces, one Noise transport
// message per piece, each piece a flag byte (0: last, anything else: more follows) and up to
// kPieceData bytes of the text.
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "quarn/base/json.h"
#include "quarn/base/result.h"
#include "quarn/vault/session_types.h"

namespace quarn::vault {

// A transport message less its tag and the flag byte.
inline constexpr std::size_t kPieceData = noise::kMaxMessage - noise::kTagLen - 1;  // 65,518
// Largest message text a session takes in.
inline constexpr std::size_t kMaxInbox = 16u * 1024 * 1024;

// Appends the message's frames to out. Errors: "not connected" (no transport yet), the Noise engine's
// text (frames already appended stay).
Status send_message(Session& session, const Json& message, StepOutput& out);
// The same for a text that is already the message's compact JSON.
Status send_message_text(Session& session, std::string_view text, StepOutput& out);

// One received frame in Transport: decrypts it and collects the piece; the message once its last piece
// is in, else nothing. Errors: "bad frame", "empty frame", "message too large", "session closed" (no
// transport), the JSON reader's message.
Result<std::optional<Json>> transport_frame(Session& session, std::span<const std::uint8_t> frame);

}  // namespace quarn::vault
