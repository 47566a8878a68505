#pragma once
// The Bluetooth bridge between the transport and the vault core. The transport moves opaque chunks
// between nearby devices; the bridge keeps one sync session per Bluetooth link, cuts the sessions'
// frames into chunks that fit one write, puts received chunks back together and answers each step as
// a BleStep text.
//
// BleBridge is an instance with its clock injected, so that tests run two devices (or a clock they
// move by hand) in one process; the program uses one default bridge, behind ble_state_lock() and the
// flat quarn_vault_ble_* entries. Its lock is a plain mutex: a failure while it was held leaves
// nothing half-done that a later holder must refuse.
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
#include "quarn/dispatch/clock.h"
#include "quarn/vault/session.h"

extern "C" {
// Opens a link. Bit 0 of flags: this side starts the handshake (the central side). mtu: the largest
// write or notification the link carries. Returns a BleStep text, released with quarn_vault_free.
char* quarn_vault_ble_open(std::uint64_t flags, std::uint32_t mtu);
// Feeds one received chunk (or the poke) to a link. A null pointer counts as zero bytes.
char* quarn_vault_ble_receive(std::uint32_t link, const std::uint8_t* bytes, std::size_t length);
// Removes a link; an unknown id is no error.
void quarn_vault_ble_close(std::uint32_t link);
// Bluetooth sync is wanted (see ble_wants).
bool quarn_vault_ble_wants(void);
// Releases a text from open or receive; null is ignored.
void quarn_vault_free(char* text);
}

namespace quarn::vault {

using BleSyncedCallback = std::function<void(std::uint64_t received, std::uint64_t sent)>;

// Frames are cut into chunks of at least this size; one chunk is one write of the smallest MTU.
inline constexpr std::size_t kMinChunkSize = 20;
// A frame put together from chunks holds at most this many bytes (one Noise message).
inline constexpr std::size_t kMaxBleFrame = 65535;
// Answering links may handshake at once; one more is refused as busy.
inline constexpr std::size_t kMaxAnsweringHandshakes = 8;
// A link still in the handshake this long after its open is dropped (exactly this long is kept).
inline constexpr dispatch::Duration kBleHandshakeLimit = std::chrono::seconds(15);
inline constexpr std::uint8_t kChunkLast = 0x00;
inline constexpr std::uint8_t kChunkMore = 0x01;
// Not a chunk: the peripheral's request for a session.
inline constexpr std::uint8_t kBlePoke = 0x02;

struct BleLink {
  Session session;           // always a Sync session
  Bytes chunk_buffer;        // the frame being put together; below 65,536 bytes
  std::size_t chunk_size = kMinChunkSize;
  dispatch::Duration opened_at{};  // monotonic
  std::uint8_t flags = 0;    // bit 0: this side started the handshake
};

struct BleState {
  std::optional<std::filesystem::path> base_dir;         // <app data>/vault, set by the plugin's setup
  std::optional<std::filesystem::path> ble_account_dir;  // the account that syncs over Bluetooth
  BleSyncedCallback on_synced;                            // runs with the lock held; must not relock
  std::map<std::uint32_t, BleLink> links;
  std::uint32_t link_counter = 0;  // the last id handed out; wraps to 0
};

// The locked state. Never hold it while calling quarn_vault_ble_nearby or quarn_vault_ble_radio: they
// wait for the transport's queue, whose work takes this lock.
class LockedBleState {
 public:
  LockedBleState(std::unique_lock<std::mutex> lock, BleState& state) : lock_(std::move(lock)), state_(&state) {}
  BleState* operator->() const { return state_; }
  BleState& operator*() const { return *state_; }
  void unlock() { lock_.unlock(); }

 private:
  std::unique_lock<std::mutex> lock_;
  BleState* state_;
};

class BleBridge {
 public:
  // The clock must outlive the bridge.
  explicit BleBridge(const dispatch::Clock& clock = dispatch::steady_clock()) : clock_(&clock) {}
  BleBridge(const BleBridge&) = delete;
  BleBridge& operator=(const BleBridge&) = delete;

  LockedBleState lock() { return LockedBleState(std::unique_lock(mu_), state_); }

  // The BleStep JSON of an open: with "id" and "handshaking", or {"error": text}.
  Json open(std::uint64_t flags, std::uint32_t mtu);
  // The BleStep JSON of a received chunk or poke. Every error after the link was found drops it.
  Json receive(std::uint32_t link, std::span<const std::uint8_t> bytes);
  void close(std::uint32_t link);
  // An account is set and its peers.json lists at least one entry (entries are not decoded). A read
  // error counts as not wanted.
  bool wants();
  // Forgets the Bluetooth account: deletes "ble-account" in the base folder when that folder is the
  // user's own (failures ignored), clears the account folder and drops every link. The link counter
  // keeps its value.
  void stop_sync();

 private:
  const dispatch::Clock* clock_;
  std::mutex mu_;
  BleState state_;
};

// The program's bridge, behind the flat entries; it outlives every static destructor.
BleBridge& default_ble_bridge();

// The default bridge's locked state, wants and stop.
LockedBleState ble_state_lock();
bool ble_wants();
void stop_ble_sync();

// The link's session has not reached Transport yet.
bool link_handshaking(const BleLink& link);

// ceil(length / size) consecutive pieces, the last one shorter; none for empty bytes.
std::vector<Bytes> slice_pieces(std::span<const std::uint8_t> bytes, std::size_t size);
// A frame as chunks of at most chunk_size bytes (at least 20), each a flag byte and chunk_size - 1
// frame bytes: 0x01 before every chunk but the last, 0x00 on the last. An empty frame is one 0x00.
std::vector<Bytes> split_into_chunks(std::span<const std::uint8_t> frame, std::size_t chunk_size);
std::vector<Bytes> chunk_frames(const std::vector<Bytes>& frames, std::size_t chunk_size);
// {"done", "events", "out" (unpadded base64url chunks), "poked"}.
Json ble_step_json(const std::vector<Bytes>& chunks, const std::vector<SessionEvent>& events, bool done,
                   bool poked);

// Drops every link still handshaking whose open lies more than 15 s before now.
void drop_stale_links(std::map<std::uint32_t, BleLink>& links, dispatch::Duration now);
std::optional<BleLink> ble_link_remove(std::map<std::uint32_t, BleLink>& links, std::uint32_t id);
// Releases the link, its session's keys wiped.
void drop_link_opt(std::optional<BleLink> link);

// The text handed to a C caller (malloc'd; quarn_vault_free releases it), or null when it cannot be
// NUL-terminated.
char* json_to_c_string(const Json& value);

}  // namespace quarn::vault
