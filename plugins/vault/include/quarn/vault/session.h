#pragma once
// Sessions: one conversation with another device of the same user under a Noise handshake, for
// pairing (XXpsk3) or for sync (an offer, then IK attempts against the known peers, with plain XX as a
// fallback). A session never touches a network: its owner feeds it each received frame, in order, and
// sends on every frame it produces.
//
// A Session has no lock of its own. Its owner (the Sessions map, or a Bluetooth link) serialises every
// call on it. No call throws; failures are error texts that the owner answers with, after which it
// drops the session.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quarn/base/base64url.h"
#include "quarn/base/json.h"
#include "quarn/base/result.h"
#include "quarn/vault/noise.h"
#include "quarn/vault/session_types.h"

namespace quarn::vault {

// A session just started and the frames it sends first (none for a responder).
struct StartedSession {
  Session session;
  std::vector<Bytes> frames;
};

// The session table of the vault plugin. The id counter only ever moves by fetch-and-add.
struct Sessions {
  std::atomic<std::uint32_t> next_id{0};
  std::mutex lock;
  std::map<std::uint32_t, Session> map;
};

struct InsertedSession {
  std::uint32_t id = 0;
  std::vector<std::string> frames;  // unpadded base64url
};

// Loads this device's keys through deps.load_device and builds the session, which keeps deps. Pairing
// modes need the 32-byte pairing key. Errors: "no device keys", "no sync key", "pairing needs the
// code's key", the loader's, decoder's and Noise engine's texts.
Result<StartedSession> start_session(std::filesystem::path account_dir, SessionMode mode, bool initiator,
                                     std::optional<noise::Key32> pairing_key, bool fallback, SessionDeps deps);

// Stores the session under a fresh id (the first is 1) and encodes its first frames. Once the counter
// has wrapped, ids still held by live sessions are skipped, so a live session is never replaced.
// Error: "no free session id" when every id is taken (the session is dropped).
Result<InsertedSession> insert_session(Sessions& sessions, Session session, const std::vector<Bytes>& first_frames);
// The id insert_session takes: draws from the counter, skipping 0 (never an id) and every id `in_use`
// reports. `live` is how many ids are in use; after live + 1 draws that found none free (only possible
// when `in_use` disagrees with `live`), or when all 2^32 - 1 ids are live, none.
std::optional<std::uint32_t> take_session_id(std::atomic<std::uint32_t>& counter, std::size_t live,
                                             const std::function<bool(std::uint32_t)>& in_use);
// The caller holds sessions.lock for both.
Session* session_lookup(std::map<std::uint32_t, Session>& map, std::uint32_t id);
std::optional<Session> session_remove(std::map<std::uint32_t, Session>& map, std::uint32_t id);
// Releases the session and everything it holds (its keys are wiped).
void drop_session(Session session);

// Feeds one received frame. An ended session ignores it (empty output, done false). Errors are the
// texts of the handshake, framing and message layers; the owner drops the session after one.
Result<StepOutput> feed_session(Session& session, std::span<const std::uint8_t> frame);

// The dispatch behind feed_session for the states that take frames as they come: a handshake message
// in Handshaking, a message piece in Transport, "session closed" otherwise.
Status session_frame(Session& session, std::span<const std::uint8_t> frame, StepOutput& out);
// Writes this side's next handshake message (empty payload); completes the handshake when that was
// the last. Error: "not in handshake", or the Noise engine's text.
Status handshake_step(Session& session, StepOutput& out);
// Turns a finished handshake into the transport and sends what the mode sends first (seen for sync,
// hello for a joiner). The session is Closed after any failure.
Status handshake_done(Session& session, StepOutput& out);

// peers.json's entries that decode to exactly 32 bytes, in file order.
Result<std::vector<noise::Key32>> peer_link_keys(const std::filesystem::path& account_dir);
// "quarn-vault-sync-2" followed by the nonce: 50 bytes.
Bytes sync2_prologue(const noise::Key32& nonce);

Json session_event_json(const SessionEvent& event);
Json session_events_json(const std::vector<SessionEvent>& events);

// The acceptor's answer to a joiner it lets in: vault, every stored record, done; ends the session.
// Errors: "nothing to accept" (not an acceptor, accepted already, or handshake not complete),
// "no vault here", file and sending errors.
Status accept_pairing(Session& session, StepOutput& out);

}  // namespace quarn::vault
