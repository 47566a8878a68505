/*
 * Runs sync sessions over Bluetooth links: frames a session produces are cut into flagged chunks,
 * and received chunks are joined back into frames and fed to it. The bridge keeps its links in a
 * map by id; an open adds one, receives advance it, and it goes on a close, an error, the
 * session's end or a handshake that takes too long. Apart from a poke, which is answered at once,
 * each bridge operation holds the state lock throughout, which serialises the calls on a session.
 * The C entries at the end forward to one process-wide bridge and turn exceptions into error texts
 * or defaults.
 */
#include "quarn/vault/ble_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "quarn/base/no_destructor.h"
#include "quarn/base/result.h"
#include "quarn/vault/device_keys.h"
#include "quarn/vault/files.h"

namespace quarn::vault {
namespace {

Json error_json(std::string text) { return Json{{"error", std::move(text)}}; }

bool has_bit0(std::uint8_t flags) { return (flags & 1u) != 0; }

}  // namespace

// True for every state before Transport, including a responder that has received nothing yet, so a
// silent peer also falls under the handshake time limit and the limit on answering links.
bool link_handshaking(const BleLink& link) {
  const SessionState& s = link.session.state;
  return s.is<SessionState::Offered>() || s.is<SessionState::Waiting>() || s.is<SessionState::NonceSent>() ||
         s.is<SessionState::Attempting>() || s.is<SessionState::Handshaking>();
}

// Cuts the bytes in order, with the remainder in the last piece: 10 bytes at size 4 give pieces of
// 4, 4 and 2, and the reserve computes (10 + 3) / 4 = 3. Empty input gives no pieces.
std::vector<Bytes> slice_pieces(std::span<const std::uint8_t> bytes, std::size_t size) {
  std::vector<Bytes> pieces;
  // A size of 0 would divide by zero below and never advance the loop.
  if (size == 0) size = 1;
  pieces.reserve((bytes.size() + size - 1) / size);
  for (std::size_t at = 0; at < bytes.size(); at += size) {
    std::size_t n = std::min(size, bytes.size() - at);
    pieces.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                        bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
  }
  return pieces;
}

// Each chunk is one flag byte followed by payload, and only the final chunk of a frame carries
// kChunkLast. With a chunk size of 100, if that is not below the minimum, a 250-byte frame becomes
// payloads of 99, 99 and 52 bytes, so chunks of 100, 100 and 53.
std::vector<Bytes> split_into_chunks(std::span<const std::uint8_t> frame, std::size_t chunk_size) {
  std::size_t piece = std::max(chunk_size, kMinChunkSize) - 1;
  std::vector<Bytes> pieces = slice_pieces(frame, piece);
  // An empty frame still needs a chunk, a lone flag byte, or the receiver would never see that
  // frame end.
  if (pieces.empty()) return {Bytes{kChunkLast}};
  std::vector<Bytes> chunks;
  chunks.reserve(pieces.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    Bytes chunk;
    chunk.reserve(pieces[i].size() + 1);
    chunk.push_back(i + 1 == pieces.size() ? kChunkLast : kChunkMore);
    chunk.insert(chunk.end(), pieces[i].begin(), pieces[i].end());
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

// Frames are split separately, so no chunk holds bytes of two frames and each frame ends with its
// own last chunk.
std::vector<Bytes> chunk_frames(const std::vector<Bytes>& frames, std::size_t chunk_size) {
  std::vector<Bytes> chunks;
  for (const Bytes& frame : frames) {
    auto part = split_into_chunks(frame, chunk_size);
    chunks.insert(chunks.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  }
  return chunks;
}

Json ble_step_json(const std::vector<Bytes>& chunks, const std::vector<SessionEvent>& events, bool done,
                   bool poked) {
  Json out = Json::array();
  for (const Bytes& chunk : chunks) out.push_back(base64url_encode(chunk));
  return Json{{"done", done}, {"events", session_events_json(events)}, {"out", std::move(out)}, {"poked", poked}};
}

// Runs at the start of open and receive instead of on a timer, so a stale link stays in the map
// until the next such call. Links past the handshake are kept whatever their age.
void drop_stale_links(std::map<std::uint32_t, BleLink>& links, dispatch::Duration now) {
  for (auto it = links.begin(); it != links.end();) {
    if (link_handshaking(it->second) && now - it->second.opened_at > kBleHandshakeLimit) {
      // The iterator moves on before the node is extracted, because extraction invalidates
      // iterators to that element.
      auto node = links.extract(it++);
      drop_link_opt(std::move(node.mapped()));
    } else {
      ++it;
    }
  }
}

std::optional<BleLink> ble_link_remove(std::map<std::uint32_t, BleLink>& links, std::uint32_t id) {
  auto node = links.extract(id);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

void drop_link_opt(std::optional<BleLink> link) {
  if (link) drop_session(std::move(link->session));
}

// The caller owns the result and must release it through quarn_vault_free, which matches the
// malloc here. Null means that the text contains a NUL, which would cut a C string short, or that
// memory ran out.
char* json_to_c_string(const Json& value) {
  std::string text = to_compact_json(value);
  if (text.find('\0') != std::string::npos) return nullptr;
  auto* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (!out) return nullptr;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

Json BleBridge::open(std::uint64_t flags, std::uint32_t mtu) {
  auto state = lock();
  if (!state->ble_account_dir) return error_json("no vault");
  dispatch::Duration now = clock_->now();
  drop_stale_links(state->links, now);
  auto low = static_cast<std::uint8_t>(flags & 0xffu);
  bool initiator = has_bit0(low);
  // Only links this device answers are limited, and only while they are handshaking; finished
  // handshakes and links it started do not count. Stale links were dropped above, so they cannot
  // keep the answer at busy.
  if (!initiator) {
    std::size_t answering = 0;
    for (const auto& [id, link] : state->links) {
      if (!has_bit0(link.flags) && link_handshaking(link)) ++answering;
    }
    if (answering >= kMaxAnsweringHandshakes) return error_json("busy");
  }
  std::size_t chunk_size = std::max<std::size_t>(mtu, kMinChunkSize);
  // The session starts before an id is drawn, so a failed start leaves the counter and the map
  // unchanged.
  auto started = start_session(*state->ble_account_dir, SessionMode::kSync, initiator, std::nullopt, false,
                               SessionDeps{&load_this_device});
  if (!started) return error_json(started.error());
  std::uint32_t id = ++state->link_counter;  // unsigned: wraps
  BleLink link;
  link.session = std::move(started->session);
  link.chunk_size = chunk_size;
  link.opened_at = now;
  link.flags = low;
  Json step = ble_step_json(chunk_frames(started->frames, chunk_size), {}, link.session.ended, false);
  step["id"] = id;
  step["handshaking"] = link_handshaking(link);
  // After the counter wraps, an old link may still hold this id. It has to go first, since emplace
  // would keep the old entry and discard the new link.
  drop_link_opt(ble_link_remove(state->links, id));
  state->links.emplace(id, std::move(link));
  return step;
}

Json BleBridge::receive(std::uint32_t id, std::span<const std::uint8_t> bytes) {
  // A poke is a whole chunk of this single byte. It is answered before the lock and the lookup, so
  // it neither needs an existing link nor disturbs a partly received frame.
  if (bytes.size() == 1 && bytes[0] == kBlePoke) {
    return Json{{"done", false}, {"events", Json::array()}, {"out", Json::array()}, {"poked", true}};
  }
  auto state = lock();
  drop_stale_links(state->links, clock_->now());
  auto it = state->links.find(id);
  if (it == state->links.end()) return error_json("no such link");
  BleLink& link = it->second;
  // Every failure from here on ends the link, so a later chunk for the same id gets "no such
  // link". The link reference must not be used after this call.
  auto fail_link = [&](std::string text) {
    drop_link_opt(ble_link_remove(state->links, id));
    return error_json(std::move(text));
  };
  if (bytes.empty()) return fail_link("empty chunk");
  std::uint8_t flag = bytes[0];
  if (flag > kChunkMore) return fail_link("unknown chunk flags");
  // Checked before appending, so the buffer never exceeds kMaxBleFrame. The subtraction cannot
  // wrap, because empty input was turned away above.
  if (link.chunk_buffer.size() + (bytes.size() - 1) > kMaxBleFrame) return fail_link("frame too large");
  link.chunk_buffer.insert(link.chunk_buffer.end(), bytes.begin() + 1, bytes.end());
  if (flag == kChunkMore) {
    return Json{{"done", false},
                {"events", Json::array()},
                {"handshaking", link_handshaking(link)},
                {"out", Json::array()},
                {"poked", false}};
  }
  // Leaves an empty buffer for the next frame while this one is processed.
  Bytes frame = std::exchange(link.chunk_buffer, Bytes{});
  auto fed = feed_session(link.session, frame);
  if (!fed) return fail_link(fed.error());
  // The chunks, the handshake flag and done are all taken before the removal below, which destroys
  // the link they come from.
  std::vector<Bytes> chunks = chunk_frames(fed->out, link.chunk_size);
  bool handshaking = link_handshaking(link);
  bool done = fed->done;
  const SessionEvent::Synced* synced = nullptr;
  for (const SessionEvent& event : fed->events) {
    if ((synced = std::get_if<SessionEvent::Synced>(&event.value))) break;
  }
  if (done) drop_link_opt(ble_link_remove(state->links, id));
  // The pointer refers into the events of fed, not into the link, so it outlives the removal. The
  // callback runs with the state lock still held.
  if (synced && state->on_synced) state->on_synced(synced->received, synced->sent);
  Json step = ble_step_json(chunks, fed->events, done, false);
  step["handshaking"] = handshaking;
  return step;
}

void BleBridge::close(std::uint32_t id) {
  auto state = lock();
  drop_link_opt(ble_link_remove(state->links, id));
}

// Sync is wanted only with an account folder set and at least one known peer; a peer list that
// cannot be read counts as none.
bool BleBridge::wants() {
  auto state = lock();
  if (!state->ble_account_dir) return false;
  auto peers = read_peers(*state->ble_account_dir);
  return peers.ok() && !peers->empty();
}

void BleBridge::stop_sync() {
  auto state = lock();
  if (state->base_dir) {
    // Only from a vault folder of the user's own; a missing file or any other failure leaves nothing
    // to do.
    if (auto dir = open_vault_base(*state->base_dir, OwnDir::kIfExists); dir.ok() && *dir) {
      (void)::unlinkat(dir->get(), std::string(kBleAccountFile).c_str(), 0);
    }
  }
  // With the folder gone, open answers "no vault" and wants answers false. Clearing it and taking
  // the links under the same lock means no new link can slip in between.
  state->ble_account_dir.reset();
  auto links = std::exchange(state->links, {});
  for (auto& [id, link] : links) drop_session(std::move(link.session));
}

BleBridge& default_ble_bridge() {
  // The transport's queue may still reach it through the flat entries while the process exits.
  static NoDestructor<BleBridge> bridge;
  return *bridge;
}

LockedBleState ble_state_lock() { return default_ble_bridge().lock(); }
bool ble_wants() { return default_ble_bridge().wants(); }
void stop_ble_sync() { default_ble_bridge().stop_sync(); }

}  // namespace quarn::vault

namespace {

// No exception leaves a C entry: a failure to answer becomes an error step.
template <class F>
char* answer_text(F&& body) {
  try {
    return quarn::vault::json_to_c_string(body());
  } catch (...) {
    // Building the error text can itself throw, for instance when memory is short, so a second
    // guard falls back to null.
    try {
      return quarn::vault::json_to_c_string(quarn::Json{{"error", quarn::current_exception_text()}});
    } catch (...) {
      return nullptr;
    }
  }
}

}  // namespace

extern "C" {

char* quarn_vault_ble_open(std::uint64_t flags, std::uint32_t mtu) {
  return answer_text([&] { return quarn::vault::default_ble_bridge().open(flags, mtu); });
}

char* quarn_vault_ble_receive(std::uint32_t link, const std::uint8_t* bytes, std::size_t length) {
  // A null pointer leaves the view empty whatever the length says; on an existing link that ends
  // it with "empty chunk".
  std::span<const std::uint8_t> view;
  if (bytes) view = std::span<const std::uint8_t>(bytes, length);
  return answer_text([&] { return quarn::vault::default_ble_bridge().receive(link, view); });
}

void quarn_vault_ble_close(std::uint32_t link) {
  try {
    quarn::vault::default_ble_bridge().close(link);
  } catch (...) {
  }
}

bool quarn_vault_ble_wants(void) {
  try {
    return quarn::vault::ble_wants();
  } catch (...) {
    return false;
  }
}

void quarn_vault_free(char* text) { std::free(text); }

}  // extern "C"
