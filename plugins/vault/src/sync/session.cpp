/*
 * Drives a session between two devices from the first frame to the end, for syncing and for
 * pairing. start_session loads the link key and prepares the opening frames; feed_session takes
 * each incoming frame and routes it by session.state. A sync first negotiates: an offer, a nonce,
 * then a set of IK attempts, with plain XX as an optional fallback. Pairing goes straight to
 * XXpsk3. A finished handshake becomes the transport, and from then on frames carry messages. The
 * state is taken out of the session while negotiating, and the step that runs stores the one that
 * follows.
 */
#include "quarn/vault/session.h"

#include <algorithm>

#include "quarn/base/crypto.h"
#include "quarn/vault/device_keys.h"
#include "quarn/vault/files.h"
#include "quarn/vault/framing.h"
#include "quarn/vault/messages.h"
#include "quarn/vault/records.h"

namespace quarn::vault {
namespace {

using noise::HandshakeConfig;
using noise::HandshakeState;
using noise::Key32;
using noise::Pattern;

// The record's private keys go no further than the function that loaded them.
void wipe_private_keys(Json& record) {
  if (!record.is_object()) return;
  for (const char* pair : {"sign", "link"}) {
    auto it = record.find(pair);
    if (it == record.end() || !it->is_object()) continue;
    auto key = it->find("privateKey");
    // get_ref reaches the string inside the record, where a plain get would hand over a copy to
    // wipe.
    if (key != it->end() && key->is_string()) secure_wipe(key->get_ref<std::string&>());
  }
}

Result<std::optional<Json>> load_this_device(const Session& session, const std::filesystem::path& account_dir) {
  if (!session.deps.load_device) return fail("no device keys");
  return session.deps.load_device(account_dir);
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A view without ownership: the text must outlive it.
std::span<const std::uint8_t> span_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Result<Key32> link_key(const Session& session) {
  if (session.link_private.size() != noise::kKeyLen) return fail("bad key");
  Key32 key{};
  std::copy(session.link_private.begin(), session.link_private.end(), key.begin());
  return key;
}

// The remote key matters just to an IK initiator and the pre-shared key just to XXpsk3. create
// refuses those cases when the key is missing.
Result<HandshakeState> make_handshake(const Session& session, Pattern pattern, bool initiator, Bytes prologue,
                                      std::optional<Key32> remote = std::nullopt,
                                      std::optional<Key32> psk = std::nullopt) {
  // Bound to the result itself, so the wipe below reaches the only copy of the key.
  QUARN_TRY(auto&& key, link_key(session));
  HandshakeConfig config;
  config.pattern = pattern;
  config.initiator = initiator;
  config.prologue = std::move(prologue);
  config.local_static = key;
  config.remote_static = remote;
  config.psk = psk;
  auto hs = HandshakeState::create(config);
  secure_wipe(key.data(), key.size());
  return hs;
}

// Waiting + the offer: answer with a fresh nonce.
Status answer_offer(Session& session, StepOutput& out) {
  // Used merely as 32 random bytes; the public half is thrown away.
  Key32 nonce = noise::generate_keypair().private_key;
  out.out.emplace_back(nonce.begin(), nonce.end());
  session.state = SessionState::NonceSent{nonce};
  return {};
}

// Offered + the responder's nonce: one IK attempt per known peer, at most kMaxAttempts.
Status write_attempts(Session& session, const Key32& nonce, StepOutput& out) {
  // The nonce in the prologue ties the attempts to this exchange: made for another nonce, they
  // would not decrypt.
  Bytes prologue = sync2_prologue(nonce);
  QUARN_TRY(auto peers, peer_link_keys(session.account_dir));
  if (peers.empty()) return fail("no peers to sync with");
  std::vector<HandshakeState> attempts;
  Bytes frame;
  // Peers past the limit get no attempt, so their place in the list matters.
  std::size_t count = std::min(peers.size(), kMaxAttempts);
  frame.reserve(count * kAttemptSize);
  for (std::size_t i = 0; i < count; ++i) {
    QUARN_TRY(auto hs, make_handshake(session, Pattern::kIK, true, prologue, peers[i]));
    // With no payload, this message has a fixed size: 32 bytes of ephemeral key, 48 of encrypted
    // static key and a 16-byte tag, 96 in all. That is why attempts can be laid end to end without
    // lengths.
    QUARN_TRY(auto msg, hs.write_message({}));
    frame.insert(frame.end(), msg.begin(), msg.end());
    attempts.push_back(std::move(hs));
  }
  out.out.push_back(std::move(frame));
  session.state = SessionState::Attempting{std::move(attempts)};
  return {};
}

// NonceSent + the attempts: the first attempt this device can read decides.
Status search_attempts(Session& session, const Key32& nonce, std::span<const std::uint8_t> frame,
                       StepOutput& out) {
  Bytes prologue = sync2_prologue(nonce);
  for (std::size_t at = 0; at + kAttemptSize <= frame.size(); at += kAttemptSize) {
    // Each attempt needs a fresh handshake, because a failed read breaks the one it was made on.
    QUARN_TRY(auto hs, make_handshake(session, Pattern::kIK, false, prologue));
    if (!hs.read_message(frame.subspan(at, kAttemptSize))) continue;
    auto remote = hs.remote_static();
    if (!remote) return fail("no remote key");
    QUARN_TRY(auto peers, peer_link_keys(session.account_dir));
    // Reading the attempt proves that the sender holds this key, not that it belongs to the vault.
    // A stranger ends the search rather than moving it on.
    if (std::find(peers.begin(), peers.end(), *remote) == peers.end()) {
      return fail("not a device of this vault");
    }
    session.state = SessionState::Handshaking{std::move(hs)};
    // Writes IK's second message, which finishes the handshake on this side.
    return handshake_step(session, out);
  }
  return fail("not a device of this vault");
}

// Attempting + IK message 2: the attempt that reads it is the one the responder took up.
Status finish_attempts(Session& session, std::vector<HandshakeState> attempts,
                       std::span<const std::uint8_t> frame, StepOutput& out) {
  // Each attempt has its own ephemeral key, so the reply decrypts under the one it answers and
  // fails under the others.
  for (auto& hs : attempts) {
    if (hs.read_message(frame) && hs.is_finished()) {
      session.state = SessionState::Handshaking{std::move(hs)};
      return handshake_done(session, out);
    }
  }
  return fail("handshake failed");
}

Status negotiate(Session& session, SessionState state, std::span<const std::uint8_t> frame, StepOutput& out) {
  if (state.is<SessionState::Waiting>()) {
    // The offer is an XX first message whose payload is the tag. No key exists at that point, so
    // the tag stands in clear right after the 32-byte ephemeral key.
    if (frame.size() == kOfferSize &&
        std::equal(kSync2Tag.begin(), kSync2Tag.end(), frame.begin() + 32,
                   [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; })) {
      return answer_offer(session, out);
    }
    // An XX first message without a payload is a bare ephemeral key. The frame is then handed to
    // session_frame, which reads it with the new handshake and answers.
    if (frame.size() == 32 && session.xx_fallback) {
      QUARN_TRY(auto hs, make_handshake(session, Pattern::kXX, false, bytes_of(kSyncPrologue)));
      session.state = SessionState::Handshaking{std::move(hs)};
      return session_frame(session, frame, out);
    }
    return fail("handshake failed");
  }
  if (auto* sent = state.get<SessionState::NonceSent>()) {
    // Accepts from one to kMaxAttempts whole attempts, which also bounds the key exchanges a
    // single frame can cause.
    if (frame.empty() || frame.size() % kAttemptSize != 0 || frame.size() > kMaxAttempts * kAttemptSize) {
      return fail("handshake failed");
    }
    return search_attempts(session, sent->nonce, frame, out);
  }
  if (auto* offered = state.get<SessionState::Offered>()) {
    // A frame of nonce size means that the peer took up the offer. Any other size is tried as XX's
    // second message, provided the handshake was kept for it.
    if (frame.size() == kNonceSize) {
      Key32 nonce{};
      std::copy(frame.begin(), frame.end(), nonce.begin());
      return write_attempts(session, nonce, out);
    }
    if (!offered->xx) return fail("handshake failed");
    session.state = SessionState::Handshaking{std::move(*offered->xx)};
    return session_frame(session, frame, out);
  }
  // Attempting is the state left over: the branches above return for the other negotiating states,
  // and feed_session sends the remaining ones elsewhere.
  auto* attempting = state.get<SessionState::Attempting>();
  return finish_attempts(session, std::move(attempting->attempts), frame, out);
}

Status send_hello(Session& session, StepOutput& out) {
  QUARN_TRY(auto record, load_this_device(session, session.account_dir));
  if (!record) return fail("no device keys");
  Json device = Json::object();
  // Copies the id, the name and the two public keys, so the private ones do not enter the message.
  for (const auto& [name, pointer] : {std::pair{"id", "/id"}, std::pair{"name", "/name"},
                                      std::pair{"sign", "/sign/publicKey"}, std::pair{"link", "/link/publicKey"}}) {
    QUARN_TRY(auto field, device_field(*record, pointer));
    device[name] = std::move(field);
  }
  wipe_private_keys(*record);
  return send_message(session, Json{{"t", "hello"}, {"device", std::move(device)}}, out);
}

Status send_seen(Session& session, StepOutput& out) {
  QUARN_TRY(auto peers, read_peers(session.account_dir));
  // XX accepts any static key, so a sync that fell back to it has its peer checked against the
  // list here. complete_handshake has set peer_key by now.
  bool known = std::any_of(peers.begin(), peers.end(), [&](const std::string& text) {
    auto key = base64url_decode(text);
    return key && key->size() == noise::kKeyLen && std::equal(key->begin(), key->end(), session.peer_key->begin());
  });
  if (!known) return fail("not a device of this vault");
  QUARN_TRY(auto records, read_records(session.account_dir));
  QUARN_TRY(auto identity, read_identity(session.account_dir));
  auto id = identity_id(identity);
  if (!id) return fail("no vault here");
  // Gives the highest number held per device, from which the peer works out what to send. The
  // vault id lets it refuse another vault.
  return send_message(session, Json{{"t", "seen"}, {"vault", *id}, {"seen", latest_json(latest_by_device(records))}},
                      out);
}

Status complete_handshake(Session& session, SessionState state, StepOutput& out) {
  auto* hs = state.get<SessionState::Handshaking>();
  if (!hs) return fail("not in handshake");
  // Read first, because into_transport consumes the handshake.
  auto remote = hs->handshake.remote_static();
  if (!remote) return fail("no remote key");
  session.peer_key = *remote;
  QUARN_TRY(auto transport, std::move(hs->handshake).into_transport());
  session.state = SessionState::Transport{std::move(transport)};
  switch (session.mode) {
    case SessionMode::kSync:
      return send_seen(session, out);
    case SessionMode::kPairAcceptor:
      // The acceptor sends nothing yet. It waits for "hello", and the vault's contents go out when
      // accept_pairing is called.
      return {};
    case SessionMode::kPairJoiner:
      return send_hello(session, out);
  }
  return {};
}

}  // namespace

Session::~Session() { secure_wipe(link_private); }

bool SessionEvent::operator==(const SessionEvent& other) const {
  return session_event_json(*this) == session_event_json(other);
}

// The tag followed by the nonce. Both sides must build the same bytes, or no attempt decrypts.
Bytes sync2_prologue(const Key32& nonce) {
  Bytes prologue(kSync2Tag.size() + nonce.size());
  std::copy(kSync2Tag.begin(), kSync2Tag.end(), prologue.begin());
  std::copy(nonce.begin(), nonce.end(), prologue.begin() + static_cast<std::ptrdiff_t>(kSync2Tag.size()));
  return prologue;
}

Result<std::vector<Key32>> peer_link_keys(const std::filesystem::path& account_dir) {
  QUARN_TRY(auto peers, read_peers(account_dir));
  std::vector<Key32> keys;
  for (const auto& text : peers) {
    auto key = base64url_decode(text);
    // A malformed entry is skipped, so one bad line does not stop the others. The result may be
    // empty.
    if (!key || key->size() != noise::kKeyLen) continue;
    Key32 k{};
    std::copy(key->begin(), key->end(), k.begin());
    keys.push_back(k);
  }
  return keys;
}

// A responder starts without frames and waits for the peer; an initiator also gets its opening
// frame. Any mode other than sync needs the pairing key, which becomes the handshake's pre-shared
// key.
Result<StartedSession> start_session(std::filesystem::path account_dir, SessionMode mode, bool initiator,
                                     std::optional<Key32> pairing_key, bool fallback, SessionDeps deps) {
  StartedSession started;
  Session& session = started.session;
  session.deps = std::move(deps);
  QUARN_TRY(auto record, load_this_device(session, account_dir));
  // Both private keys, as a usable device record holds them.
  std::optional<Secrets> secrets;
  if (record) secrets = parse_secrets(*record);
  if (!secrets) return fail("no device keys");
  wipe_private_keys(*record);
  QUARN_TRY(auto link, base64url_decode(secrets->link));

  session.account_dir = std::move(account_dir);
  // Set before any handshake is made, since make_handshake takes the key from the session.
  session.link_private = std::move(link);
  session.xx_fallback = fallback;
  session.mode = mode;

  if (mode != SessionMode::kSync) {
    if (!pairing_key) return fail("pairing needs the code's key");
    QUARN_TRY(auto hs, make_handshake(session, Pattern::kXXpsk3, initiator, bytes_of(kPairPrologue), std::nullopt,
                                      pairing_key));
    session.state = SessionState::Handshaking{std::move(hs)};
  } else {
    session.state = SessionState::Waiting{};
  }

  if (initiator) {
    if (mode != SessionMode::kSync) {
      StepOutput first;
      QUARN_TRY_STATUS(handshake_step(session, first));
      started.frames = std::move(first.out);
    } else {
      QUARN_TRY(auto hs, make_handshake(session, Pattern::kXX, true, bytes_of(kSyncPrologue)));
      QUARN_TRY(auto offer, hs.write_message(span_of(kSync2Tag)));
      started.frames.push_back(std::move(offer));
      SessionState::Offered offered;
      // Kept just for a peer that answers in plain XX. Without fallback, such an answer is
      // refused.
      if (fallback) offered.xx = std::move(hs);
      session.state = std::move(offered);
    }
  }
  return started;
}

std::optional<std::uint32_t> take_session_id(std::atomic<std::uint32_t>& counter, std::size_t live,
                                             const std::function<bool(std::uint32_t)>& in_use) {
  constexpr std::uint64_t kIds = 0xFFFFFFFFull;  // 1 to 2^32 - 1
  if (live >= kIds) return std::nullopt;
  // The draws are distinct (the counter cannot go round again meanwhile), so live + 1 of them hold at
  // least one id that no live session has. Bounding the loop keeps a confused caller from spinning.
  for (std::uint64_t draws = 0; draws <= live;) {
    std::uint32_t id = counter.fetch_add(1) + 1;
    // Passes over 0 when the 32-bit counter wraps: after 0xFFFFFFFF the sum is 0, which does not
    // count as a draw, and the next id is 1.
    if (id == 0) continue;
    ++draws;
    if (!in_use(id)) return id;
  }
  return std::nullopt;
}

Result<InsertedSession> insert_session(Sessions& sessions, Session session, const std::vector<Bytes>& first_frames) {
  InsertedSession inserted;
  {
    // Covers both choosing the id and inserting under it, so two callers cannot settle on the same
    // free id. Encoding the frames needs no lock.
    std::lock_guard lock(sessions.lock);
    auto id = take_session_id(sessions.next_id, sessions.map.size(),
                              [&](std::uint32_t candidate) { return sessions.map.contains(candidate); });
    if (!id) return fail("no free session id");
    inserted.id = *id;
    sessions.map.emplace(inserted.id, std::move(session));
  }
  for (const auto& frame : first_frames) inserted.frames.push_back(base64url_encode(frame));
  return inserted;
}

// The pointer leads into the map and holds until that entry is erased. No lock is taken here.
Session* session_lookup(std::map<std::uint32_t, Session>& map, std::uint32_t id) {
  auto it = map.find(id);
  return it == map.end() ? nullptr : &it->second;
}

std::optional<Session> session_remove(std::map<std::uint32_t, Session>& map, std::uint32_t id) {
  auto it = map.find(id);
  if (it == map.end()) return std::nullopt;
  // Moved out before the erase, so the caller owns the session and decides when it ends.
  std::optional<Session> taken(std::move(it->second));
  map.erase(it);
  return taken;
}

// Taking the session by value is the whole effect: it is destroyed on return, and its destructor
// wipes the link key.
void drop_session(Session session) { (void)session; }

Result<StepOutput> feed_session(Session& session, std::span<const std::uint8_t> frame) {
  StepOutput out;
  // Frames after the end are ignored without an error and are not counted.
  if (session.ended) return out;
  session.bytes_in += frame.size();
  // A limit on the total over the session's life, tested before the frame is processed.
  if (session.bytes_in > kMaxSessionInput) return fail("too much for one session");

  Status st;
  if (session.state.is<SessionState::Handshaking>() || session.state.is<SessionState::Transport>() ||
      session.state.is<SessionState::Closed>()) {
    st = session_frame(session, frame, out);
  } else {
    // Closed while negotiating: a failure leaves it so.
    st = negotiate(session, session.state.take(), frame, out);
  }
  if (!st) return std::move(st).take_error();
  out.done = session.ended;
  return out;
}

// In XX the initiator reads message 2 here and goes on to write message 3, which finishes its side
// in handshake_step. The responder reads message 3 and finishes right here.
Status session_frame(Session& session, std::span<const std::uint8_t> frame, StepOutput& out) {
  if (auto* hs = session.state.get<SessionState::Handshaking>()) {
    if (!hs->handshake.read_message(frame)) return fail("handshake failed");
    if (hs->handshake.is_finished()) return handshake_done(session, out);
    return handshake_step(session, out);
  }
  if (session.state.is<SessionState::Transport>()) {
    QUARN_TRY(auto message, transport_frame(session, frame));
    // More pieces of the message are still to come.
    if (!message) return {};
    return handle_message(session, *message, out);
  }
  return fail("session closed");
}

Status handshake_step(Session& session, StepOutput& out) {
  auto* hs = session.state.get<SessionState::Handshaking>();
  if (!hs) return fail("not in handshake");
  QUARN_TRY(auto msg, hs->handshake.write_message({}));
  out.out.push_back(std::move(msg));
  if (hs->handshake.is_finished()) return handshake_done(session, out);
  return {};
}

Status handshake_done(Session& session, StepOutput& out) {
  Status st = complete_handshake(session, session.state.take(), out);
  // complete_handshake may already have stored the transport when a later step fails, for example
  // for an unknown peer. Closing keeps that session from being used.
  if (!st) session.state = SessionState::Closed{};
  return st;
}

Json session_event_json(const SessionEvent& event) {
  return std::visit(
      [](const auto& e) -> Json {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, SessionEvent::Device>) {
          return Json{{"device", e.device}, {"t", "device"}};
        } else if constexpr (std::is_same_v<E, SessionEvent::Synced>) {
          return Json{{"received", e.received}, {"sent", e.sent}, {"t", "synced"}};
        } else {
          // Whatever is not matched above ends up here, so a further event type needs its own
          // branch.
          return Json{{"received", e.received}, {"t", "paired"}};
        }
      },
      event.value);
}

Json session_events_json(const std::vector<SessionEvent>& events) {
  Json array = Json::array();
  for (const auto& e : events) array.push_back(session_event_json(e));
  return array;
}

Status accept_pairing(Session& session, StepOutput& out) {
  if (session.mode != SessionMode::kPairAcceptor || session.accepted || !session.peer_key) {
    return fail("nothing to accept");
  }
  // Set before anything can fail, so a second call is refused even when the first one did not get
  // through.
  session.accepted = true;
  QUARN_TRY(auto identity, read_identity(session.account_dir));
  if (!identity) return fail("no vault here");
  // The identity goes first because the joiner cannot accept records without one. "done" goes last
  // because it ends the joiner's session.
  QUARN_TRY_STATUS(send_message(session, Json{{"t", "vault"}, {"identity", *identity}}, out));
  QUARN_TRY(auto records, read_records(session.account_dir));
  QUARN_TRY_STATUS(send_records(session, records, out));
  QUARN_TRY_STATUS(send_message(session, Json{{"t", "done"}}, out));
  session.ended = true;
  out.done = true;
  return {};
}

}  // namespace quarn::vault
