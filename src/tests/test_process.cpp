/*
 * Gives tests a host running as a real child process on pipes, and a Unix socket server in the
 * place of the app it talks to. Requests go to the child's stdin and length-prefixed frames come
 * back on its stdout, while accepted connections carry lines that end in a newline. Both sides
 * buffer what a read brings beyond the current frame or line, and the next call starts from there.
 * Reads are bounded by a steady-clock deadline fixed on entry.
 */
#include "test_process.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "quarn/base/files.h"
#include "quarn/base/home.h"

namespace quarn::autofill::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as waiting without end.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for fd to become readable; false on timeout.
bool wait_readable(int fd, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The time left is worked out on each pass, so interrupting signals cannot stretch the wait.
    int r = ::poll(&p, 1, remaining_ms(deadline));
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

}  // namespace

// The length goes first as four bytes in the machine's own order: on a little-endian one, "abc"
// becomes 3, 0, 0, 0 and then the letters.
std::string frame(std::string_view body) {
  auto len = static_cast<std::uint32_t>(body.size());
  std::string out(sizeof len, '\0');
  std::memcpy(out.data(), &len, sizeof len);
  out.append(body);
  return out;
}

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// With want above zero, reads until into holds that many bytes, counting those already there; more
// may arrive and is kept. With want zero, reads to end of file.
bool read_with_deadline(int fd, std::string& into, std::size_t want, std::chrono::milliseconds wait) {
  auto deadline = Clock::now() + wait;
  char buf[65536];
  while (want == 0 || into.size() < want) {
    if (!wait_readable(fd, deadline)) return false;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return want == 0;
    into.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// Leaves the buffer untouched until a whole frame is there. With a length of 5 and 12 bytes
// buffered, it returns 5, erases 9 and leaves 3 for the next call.
std::optional<std::string> take_frame(std::string& buffer) {
  if (buffer.size() < 4) return std::nullopt;
  std::uint32_t len = 0;
  std::memcpy(&len, buffer.data(), sizeof len);
  // Widened before the addition, so a length near the 32-bit limit cannot wrap round and pass.
  if (buffer.size() < 4 + static_cast<std::size_t>(len)) return std::nullopt;
  std::string body = buffer.substr(4, len);
  buffer.erase(0, 4 + static_cast<std::size_t>(len));
  return body;
}

namespace {

quarn::testing::Subprocess start_host(const std::filesystem::path& home, std::vector<std::string> args) {
  args.insert(args.begin(), QUARN_HOST_BINARY);
  auto child = quarn::testing::Subprocess::start({.argv = std::move(args),
                                                  .env = {{"HOME", home.string()}},
                                                  .pipe_stdin = true,
                                                  .out = quarn::testing::Subprocess::Output::kPipe,
                                                  .err = quarn::testing::Subprocess::Output::kInherit});
  if (!child) throw std::runtime_error("spawn failed: " + child.error());
  return std::move(*child);
}

}  // namespace

// The pipe ends are taken from child_, so the class must declare child_ before in_ and out_.
HostProcess::HostProcess(const std::filesystem::path& home, std::vector<std::string> args)
    : child_(start_host(home, std::move(args))), in_(child_.take_stdin()), out_(child_.take_stdout()) {}

// Our pipe ends close before the child is killed and reaped, as a browser's would.
HostProcess::~HostProcess() {
  close_input();
  close_output();
}

void HostProcess::send_raw(std::string_view bytes) {
  if (!write_all_fd(in_.get(), bytes)) throw std::runtime_error("write to host failed");
}

void HostProcess::close_input() { in_.reset(); }

void HostProcess::close_output() { out_.reset(); }

// Looks at pending_ before waiting, since one read may have brought several frames. Timeout, end
// of file and error all give nothing.
std::optional<std::string> HostProcess::read_frame(std::chrono::milliseconds wait) {
  auto deadline = Clock::now() + wait;
  for (;;) {
    if (auto f = take_frame(pending_)) return f;
    if (!wait_readable(out_.get(), deadline)) return std::nullopt;
    char buf[65536];
    ssize_t n = ::read(out_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

// Starts with what read_frame left over. On a timeout the bytes gathered so far are lost.
std::optional<std::string> HostProcess::read_to_end(std::chrono::milliseconds wait) {
  std::string all = std::move(pending_);
  pending_.clear();
  if (!read_with_deadline(out_.get(), all, 0, wait)) return std::nullopt;
  return all;
}

std::optional<quarn::testing::Subprocess::Outcome> HostProcess::wait_outcome(std::chrono::milliseconds wait) {
  auto outcome = child_.wait(wait);
  if (!outcome) {
    ADD_FAILURE() << outcome.error();
    return std::nullopt;
  }
  if (outcome->timed_out) return std::nullopt;
  return std::move(*outcome);
}

// Nothing means still running or a failed wait; -1 means ended by a signal, which no normal exit
// code can equal.
std::optional<int> HostProcess::wait_exit(std::chrono::milliseconds wait) {
  auto outcome = wait_outcome(wait);
  if (!outcome) return std::nullopt;
  return outcome->signal == 0 ? outcome->exit_code : -1;
}

Connection::~Connection() { close(); }

// The newline stays on the line: from "ab\ncd" it returns "ab\n" and keeps "cd".
std::optional<std::string> Connection::read_line(std::chrono::milliseconds wait) {
  auto deadline = Clock::now() + wait;
  for (;;) {
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl + 1);
      buffer_.erase(0, nl + 1);
      return line;
    }
    if (!wait_readable(fd_, deadline)) return std::nullopt;
    char buf[65536];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

// Discards n bytes, buffered ones first. n must not be zero, which would mean reading to end of
// file.
bool Connection::read_bytes(std::size_t n, std::chrono::milliseconds wait) {
  if (!read_with_deadline(fd_, buffer_, n, wait)) return false;
  buffer_.erase(0, n);
  return true;
}

// Throws away whatever still arrives; a read error counts as closed too.
bool Connection::wait_closed(std::chrono::milliseconds wait) {
  auto deadline = Clock::now() + wait;
  for (;;) {
    if (!wait_readable(fd_, deadline)) return false;
    char buf[65536];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
  }
}

bool Connection::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // May send only a part, hence the loop. MSG_NOSIGNAL makes a closed peer an error here instead
    // of a SIGPIPE that would end the tests.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void Connection::shutdown_read() { ::shutdown(fd_, SHUT_RD); }

void Connection::close() {
  if (fd_ >= 0) ::close(fd_);
  // Lets the destructor follow an explicit close without closing a reused descriptor.
  fd_ = -1;
}

SocketServer::SocketServer(const std::filesystem::path& socket_path) : path_(socket_path) {
  std::filesystem::create_directories(path_.parent_path());
  // bind fails on a path that already exists, so an old socket file has to go first.
  std::filesystem::remove(path_);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Equal size is refused too, because strcpy also writes the ending zero.
  if (path_.native().size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long");
  std::strcpy(addr.sun_path, path_.c_str());
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
    throw std::runtime_error("socket server failed");
  }
}

SocketServer::~SocketServer() {
  if (fd_ >= 0) ::close(fd_);
  std::error_code ec;
  // The form with an error code does not throw for a failed removal, which in a destructor would
  // end the program.
  std::filesystem::remove(path_, ec);
}

std::optional<Connection> SocketServer::accept(std::chrono::milliseconds wait) {
  if (!wait_readable(fd_, Clock::now() + wait)) return std::nullopt;
  int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return Connection(fd);
}

bool SocketServer::has_pending() {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

std::filesystem::path socket_path_in(const std::filesystem::path& home) {
  return app_data_dir_in(home) / "vault-autofill.sock";
}

// Sending before accept works because the listening socket queues the host's connection.
std::optional<Connection> connect_through(HostProcess& host, SocketServer& app, std::string_view message) {
  host.send_frame(message);
  auto conn = app.accept();
  if (!conn) {
    ADD_FAILURE() << "the host made no connection for " << message;
    return std::nullopt;
  }
  auto line = conn->read_line();
  // A timeout lands here as well, since an empty optional differs from every string.
  if (line != std::string(message) + "\n") {
    ADD_FAILURE() << "the app got " << line.value_or("nothing") << " for " << message;
    return std::nullopt;
  }
  return conn;
}

}  // namespace quarn::autofill::testing
