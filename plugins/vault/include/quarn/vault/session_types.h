#pragma once
// What a session is made of: its mode, its handshake or transport state, what it reaches outside itself
// and what one call on it produces. The layers of a session (framing, messages, acceptance) work on
// these; session.h drives them.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "quarn/base/base64url.h"
#include "quarn/base/files.h"
#include "quarn/base/json.h"
#include "quarn/base/result.h"
#include "quarn/vault/log_cache.h"
#include "quarn/vault/noise.h"

namespace quarn::vault {

inline constexpr std::string_view kPairPrologue = "quarn-vault-pair-1";
inline constexpr std::string_view kSyncPrologue = "quarn-vault-sync-1";
// Offer payload, and the start of the IK prologue.
inline constexpr std::string_view kSync2Tag = "quarn-vault-sync-2";

inline constexpr std::size_t kOfferSize = 32 + 18;
inline constexpr std::size_t kNonceSize = 32;
inline constexpr std::size_t kAttemptSize = 96;
inline constexpr std::size_t kMaxAttempts = 32;
// Everything one session may be fed.
inline constexpr std::uint64_t kMaxSessionInput = 64ull * 1024 * 1024;

enum class SessionMode : std::uint8_t {
  kSync = 0,
  kPairAcceptor = 1,  // holds the vault; always the Noise responder
  kPairJoiner = 2,    // joins; always the Noise initiator
};

// Exactly one of these at a time.
struct SessionState {
  // Sync initiator after its offer; the XX state only when the session may fall back to plain XX.
  struct Offered {
    std::optional<noise::HandshakeState> xx;
  };
  // Sync responder that has received nothing yet.
  struct Waiting {};
  // Sync responder that answered the offer with this nonce.
  struct NonceSent {
    noise::Key32 nonce{};
  };
  // Sync initiator with one IK state per attempt, in the order they were written.
  struct Attempting {
    std::vector<noise::HandshakeState> attempts;
  };
  struct Handshaking {
    noise::HandshakeState handshake;
  };
  struct Transport {
    noise::TransportState transport;
  };
  struct Closed {};

  using Value = std::variant<Offered, Waiting, NonceSent, Attempting, Handshaking, Transport, Closed>;
  Value value = Closed{};

  SessionState() = default;
  template <class S>
    requires(!std::is_same_v<std::remove_cvref_t<S>, SessionState>)
  SessionState(S s) : value(std::move(s)) {}  // NOLINT: a state converts to the union

  // 0 Offered, 1 Waiting, 2 NonceSent, 3 Attempting, 4 Handshaking, 5 Transport, 6 Closed.
  std::size_t tag() const { return value.index(); }
  template <class S>
  bool is() const {
    return std::holds_alternative<S>(value);
  }
  template <class S>
  S* get() {
    return std::get_if<S>(&value);
  }
  // Takes the state out, leaving Closed.
  SessionState take() { return std::exchange(*this, SessionState{}); }
};

// What a session reaches outside itself. The owner keeps what they refer to alive for the session.
struct SessionDeps {
  // This device's record from device.json with both private keys merged in, wherever the keys are kept;
  // absent without device.json. Asked at the start and again for a joiner's hello.
  std::function<Result<std::optional<Json>>(const std::filesystem::path& account_dir)> load_device;
  // Every write of the session (accepted records, a joiner's identity) goes through these.
  FileOps* files = &system_file_ops();
};

struct Session {
  std::filesystem::path account_dir;
  SessionDeps deps;
  Bytes link_private;     // this device's X25519 static private key
  std::string inbox;      // the part of a message received so far
  SessionState state;
  std::uint64_t bytes_in = 0;
  std::uint64_t received = 0;  // records accepted from the other device
  std::uint64_t sent = 0;      // records given to records messages
  bool xx_fallback = true;
  StoredLogCache stored_log;  // the log as this session last read or appended it
  std::optional<noise::Key32> peer_key;  // as proven by the handshake
  bool sent_done = false;
  bool peer_done = false;
  bool accepted = false;
  bool ended = false;
  SessionMode mode = SessionMode::kSync;

  FileOps& files() const { return *deps.files; }

  Session() = default;
  Session(Session&&) = default;
  Session& operator=(Session&&) = default;
  ~Session();
};

struct SessionEvent {
  struct Device {
    Json device;  // the joiner's record from its hello
  };
  struct Synced {
    std::uint64_t received = 0;
    std::uint64_t sent = 0;
  };
  struct Paired {
    std::uint64_t received = 0;
  };
  std::variant<Device, Synced, Paired> value;

  bool operator==(const SessionEvent& other) const;
};

// What one call produced, in the order it happened.
struct StepOutput {
  std::vector<Bytes> out;  // frames to send
  std::vector<SessionEvent> events;
  bool done = false;  // the session's `ended` when the call returned
};

}  // namespace quarn::vault
