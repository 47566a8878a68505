/*
 * Carries messages over transport frames of limited size. Sending cuts the text into pieces, puts
 * a flag byte before each and encrypts it as one frame; receiving decrypts a frame and gathers the
 * pieces in the session's inbox until the flag says the message is complete. Frames must be read
 * in the order they were written, because the cipher at each end counts its own nonces.
 */
#include "quarn/vault/framing.h"

#include <algorithm>
#include <utility>

namespace quarn::vault {

Status send_message(Session& session, const Json& message, StepOutput& out) {
  if (!session.state.is<SessionState::Transport>()) return fail("not connected");
  return send_message_text(session, to_compact_json(message), out);
}

Status send_message_text(Session& session, std::string_view text, StepOutput& out) {
  auto* transport = session.state.get<SessionState::Transport>();
  if (!transport) return fail("not connected");
  Bytes piece;
  piece.reserve(std::min(text.size(), kPieceData) + 1);
  std::size_t at = 0;
  // Runs at least once, so an empty text still sends a frame holding just the flag.
  do {
    std::size_t n = std::min(text.size() - at, kPieceData);
    bool more = at + n < text.size();
    // A text of 2 * kPieceData + 1 bytes goes out as three pieces flagged 1, 1 and 0.
    piece.assign(1, more ? 1 : 0);
    piece.insert(piece.end(), text.begin() + at, text.begin() + at + n);
    QUARN_TRY(auto frame, transport->transport.write_message(piece));
    out.out.push_back(std::move(frame));
    at += n;
  } while (at < text.size());
  return {};
}

Result<std::optional<Json>> transport_frame(Session& session, std::span<const std::uint8_t> frame) {
  auto* transport = session.state.get<SessionState::Transport>();
  if (!transport) return fail("session closed");
  if (frame.size() > noise::kMaxMessage) return fail("bad frame");
  auto piece = transport->transport.read_message(frame);
  if (!piece) return fail("bad frame");
  if (piece->empty()) return fail("empty frame");
  session.inbox.append(reinterpret_cast<const char*>(piece->data()) + 1, piece->size() - 1);
  // Checked at every piece, so a message that never ends is stopped too.
  if (session.inbox.size() > kMaxInbox) return fail("message too large");
  if ((*piece)[0] != 0) return std::optional<Json>();
  // Emptied before parsing, so text that fails to parse cannot run into the next message.
  std::string text = std::exchange(session.inbox, std::string());
  QUARN_TRY(auto message, parse_json(text));
  return std::optional<Json>(std::move(message));
}

}  // namespace quarn::vault
