#pragma once
// The browser host relay: frames from the browser on one side (4-byte native-endian length, then a JSON
// body), lines on the application's autofill socket on the other. It runs without the desktop
// framework or the task runtime: one input loop and one reader thread per socket connection, each
// joined before the relay returns.
#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "quarn/autofill/launcher.h"
#include "quarn/base/json.h"
#include "quarn/base/result.h"
#include "quarn/base/unique_fd.h"

namespace quarn::autofill {

// Largest body in either direction, and the longest line relayed from the socket.
inline constexpr std::size_t kMaxMessageBytes = 1'048'576;
// Requests sent to the app and not answered yet at which the relay stops sending (and so stops taking
// the browser's messages) until answers come back.
inline constexpr std::size_t kMaxUnansweredForwards = 1024;

// The browser's channel. Each frame is written whole under the lock, so frames of the input loop and of
// reader threads never interleave. Holds its own duplicate of the descriptor so that a reader thread
// still finishing a frame never writes to a descriptor number the owner has since reused.
class HostOutput {
 public:
  explicit HostOutput(int fd);
  ~HostOutput();
  HostOutput(const HostOutput&) = delete;
  HostOutput& operator=(const HostOutput&) = delete;

 private:
  friend Status write_framed(HostOutput& out, std::string_view body);
  friend Status write_frames(HostOutput& out, std::string_view frames);
  std::mutex mu_;
  UniqueFd owned_;  // the duplicate, when one could be made
  int fd_;
};

// Writes bytes that are already whole frames (length, body, length, body...) in one piece.
Status write_frames(HostOutput& out, std::string_view frames);

// Writes length then body; a body over kMaxMessageBytes is refused with "message too long" and nothing
// is written.
Status write_framed(HostOutput& out, std::string_view body);

// Compact JSON with sorted keys, framed. Write errors are ignored: the browser may be gone.
void write_host_message(HostOutput& out, const Json& message);

// The relay's own replies. `request` is the parsed body; its "id" is copied when it is an object that
// has one, else the reply's "id" is null.
Json app_not_running_reply(const Json& request);
Json launched_reply(const Json& request, bool ok);

// At most one connection to the socket is used for writing at a time. Every connection gets an id so
// that a reader thread can tell whether the slot still holds its own connection.
// Every member but the constructor and destructor needs mutex() held.
class ConnectionSlot {
 public:
  ConnectionSlot() = default;
  ~ConnectionSlot();
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

  std::mutex& mutex() { return mu_; }

  bool empty() const { return !current_; }
  int fd() const { return current_ ? current_->fd.get() : -1; }
  std::optional<std::uint64_t> id() const {
    return current_ ? std::optional<std::uint64_t>(current_->id) : std::nullopt;
  }
  // Holds `fd` (closing any connection held before); returns the new connection's id.
  std::uint64_t put(UniqueFd fd);
  // Closes and empties the slot.
  void close();
  // Closes and empties the slot only when it holds connection `id`.
  void close_if(std::uint64_t id);

  // Reader descriptors still open (each owned by its reader), so that the relay's end can stop their
  // threads.
  void add_reader(std::uint64_t id, int fd) { readers_[id] = fd; }
  void remove_reader(std::uint64_t id) { readers_.erase(id); }
  bool has_reader(std::uint64_t id) const { return readers_.contains(id); }
  void shutdown_readers();

  // The answers owed on the newest connection that has a reader. These take a lock of their own, and
  // none of them is called with it held by another: the reader thread counts each line it takes off the
  // socket without waiting for a writer that holds mutex().
  // Connection `id` has a reader from now on and owes nothing.
  void track(std::uint64_t id);
  void add_owed(std::uint64_t id, std::size_t n);
  // One line came back on connection `id`.
  void answered(std::uint64_t id);
  // The reader of `id` has stopped: nothing more comes back on it.
  void untrack(std::uint64_t id);
  // How many more requests `id` may be sent before `limit` are owed; unbounded for a connection
  // without a reader.
  std::size_t room(std::uint64_t id, std::size_t limit);
  // Waits until `id` may be sent another request, or its reader has stopped.
  void wait_for_room(std::uint64_t id, std::size_t limit);
  std::size_t owed(std::uint64_t id);

 private:
  struct Held {
    UniqueFd fd;
    std::uint64_t id;
  };
  std::mutex mu_;
  std::optional<Held> current_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, int> readers_;

  std::mutex owed_mu_;
  std::condition_variable owed_cv_;
  std::optional<std::uint64_t> tracked_;
  std::size_t owed_ = 0;
};

struct ReaderConnection {
  std::uint64_t id;  // the connection's id in the slot
  UniqueFd fd;       // the reader's own duplicate; closed when the reader ends
};

// Body of a connection's reader thread: relays each line of at most kMaxMessageBytes as one frame,
// skips longer lines, and stops at the end of the stream, a read error or a line that is not UTF-8.
// Every line, relayed or skipped, settles one owed answer. Then it empties the slot if the slot still
// holds this connection, and closes its own descriptor.
void relay_socket_to_stdout(std::shared_ptr<HostOutput> out, std::shared_ptr<ConnectionSlot> slot,
                            ReaderConnection conn);

struct RelayOptions {
  // The user the socket's listener must run as; the relay's effective user when none. A socket served
  // by anyone else is treated as no application at all: nothing is sent to it, nothing taken from it.
  std::optional<uid_t> app_uid;
  // Owed answers at which forwarding waits (at least 1).
  std::size_t max_unanswered = kMaxUnansweredForwards;
  // Called on the input loop each time forwarding starts to wait, with the answers owed.
  std::function<void(std::size_t owed)> on_wait;
};

// The input loop over the given descriptors. Returns 0 at the clean end of the input (0 to 3 bytes of a
// length) and 1 on a read error, an over-long length or a truncated body. On return the connection is
// closed and every reader thread has been told to stop and joined.
int run_relay(int input_fd, int output_fd, const std::filesystem::path& socket_path, Launcher& launcher,
              RelayOptions options = {});

// The host mode on standard input and output with the shared socket path; 1 when there is no home
// folder, before anything is read.
int run_native_messaging_host();

}  // namespace quarn::autofill
