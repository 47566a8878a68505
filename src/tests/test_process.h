#pragma once
// Helpers for driving the real host binary: the child (a Subprocess whose standard input and output
// we stream) and a Unix socket server standing in for the application. Every wait has a deadline.
// Temporary folders come from quarn::testing.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/base/unique_fd.h"
#include "quarn/testing/subprocess.h"
#include "quarn/testing/temp_dir.h"

namespace quarn::autofill::testing {

using namespace std::chrono_literals;
// How long a test waits for something that must happen: generous, since a sanitized host relay on a
// loaded machine can take seconds to start and to end (its exit runs the leak check).
inline constexpr std::chrono::milliseconds kWait = 20000ms;

using quarn::testing::TempDir;

std::string frame(std::string_view body);
std::string repeat(char c, std::size_t n);

// Reads until the deadline or until `want` bytes are there (0: until EOF). False on timeout.
bool read_with_deadline(int fd, std::string& into, std::size_t want, std::chrono::milliseconds wait);

// Pulls one frame off the front of `buffer`; none when it holds no whole frame yet.
std::optional<std::string> take_frame(std::string& buffer);

class HostProcess {
 public:
  HostProcess(const std::filesystem::path& home, std::vector<std::string> args);
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  void send_raw(std::string_view bytes);
  void send_frame(std::string_view body) { send_raw(frame(body)); }
  void close_input();
  void close_output();

  // The next frame on the child's standard output; none on timeout or end of output.
  std::optional<std::string> read_frame(std::chrono::milliseconds wait = kWait);
  // Everything up to the end of output; none on timeout.
  std::optional<std::string> read_to_end(std::chrono::milliseconds wait = kWait);
  // How the child ended; none on timeout, when it is killed.
  std::optional<quarn::testing::Subprocess::Outcome> wait_outcome(std::chrono::milliseconds wait = kWait);
  // Exit code of a normal exit; -1 for death by a signal; none on timeout.
  std::optional<int> wait_exit(std::chrono::milliseconds wait = kWait);

 private:
  quarn::testing::Subprocess child_;
  UniqueFd in_;
  UniqueFd out_;
  std::string pending_;
};

class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  ~Connection();
  Connection(Connection&& other) noexcept : fd_(other.fd_), buffer_(std::move(other.buffer_)) { other.fd_ = -1; }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // One line with its line feed; none on timeout or end of stream.
  std::optional<std::string> read_line(std::chrono::milliseconds wait = kWait);
  // Reads (and drops) n bytes; false on timeout or end of stream.
  bool read_bytes(std::size_t n, std::chrono::milliseconds wait = kWait);
  // True when the peer closed the stream (end of stream or reset) before the deadline.
  bool wait_closed(std::chrono::milliseconds wait = kWait);
  bool write(std::string_view bytes);
  void shutdown_read();
  void close();

 private:
  int fd_;
  std::string buffer_;
};

class SocketServer {
 public:
  explicit SocketServer(const std::filesystem::path& socket_path);
  ~SocketServer();
  SocketServer(const SocketServer&) = delete;
  SocketServer& operator=(const SocketServer&) = delete;

  std::optional<Connection> accept(std::chrono::milliseconds wait = kWait);
  // True when a connection is waiting to be accepted right now.
  bool has_pending();

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

std::filesystem::path socket_path_in(const std::filesystem::path& home);

// Sends `message` (compact JSON with sorted keys, so it goes out unchanged) through the host, accepts
// the connection the host makes to the app and checks that the message arrived as its first line.
// None, and a test failure, when any of that does not happen.
std::optional<Connection> connect_through(HostProcess& host, SocketServer& app, std::string_view message);

}  // namespace quarn::autofill::testing
