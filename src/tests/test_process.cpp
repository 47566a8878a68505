#include "test_process.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "quarn/base/home.h"

extern char** environ;

namespace quarn::autofill::testing {
namespace {

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for fd to become readable; false on timeout.
bool wait_readable(int fd, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, remaining_ms(deadline));
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

}  // namespace

std::string frame(std::string_view body) {
  auto len = static_cast<std::uint32_t>(body.size());
  std::string out(sizeof len, '\0');
  std::memcpy(out.data(), &len, sizeof len);
  out.append(body);
  return out;
}

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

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

std::optional<std::string> take_frame(std::string& buffer) {
  if (buffer.size() < 4) return std::nullopt;
  std::uint32_t len = 0;
  std::memcpy(&len, buffer.data(), sizeof len);
  if (buffer.size() < 4 + static_cast<std::size_t>(len)) return std::nullopt;
  std::string body = buffer.substr(4, len);
  buffer.erase(0, 4 + static_cast<std::size_t>(len));
  return body;
}

HostProcess::HostProcess(const std::filesystem::path& home, std::vector<std::string> args) {
  int in_pipe[2];
  int out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], STDOUT_FILENO);

  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "HOME=", 5) != 0) env_text.emplace_back(*e);
  }
  env_text.push_back("HOME=" + home.string());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string program = QUARN_HOST_BINARY;
  std::vector<char*> argv{program.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int rc = posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  in_ = in_pipe[1];
  out_ = out_pipe[0];
  if (rc != 0) throw std::runtime_error("spawn failed");
}

HostProcess::~HostProcess() {
  close_input();
  close_output();
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void HostProcess::send_raw(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(in_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("write to host failed");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void HostProcess::close_input() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void HostProcess::close_output() {
  if (out_ >= 0) ::close(out_);
  out_ = -1;
}

std::optional<std::string> HostProcess::read_frame(std::chrono::milliseconds wait) {
  auto deadline = Clock::now() + wait;
  for (;;) {
    if (auto f = take_frame(pending_)) return f;
    if (!wait_readable(out_, deadline)) return std::nullopt;
    char buf[65536];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> HostProcess::read_to_end(std::chrono::milliseconds wait) {
  std::string all = std::move(pending_);
  pending_.clear();
  if (!read_with_deadline(out_, all, 0, wait)) return std::nullopt;
  return all;
}

std::optional<int> HostProcess::wait_status(std::chrono::milliseconds wait) {
  auto deadline = Clock::now() + wait;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return status;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(2ms);
  }
}

std::optional<int> HostProcess::wait_exit(std::chrono::milliseconds wait) {
  auto status = wait_status(wait);
  if (!status) return std::nullopt;
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

Connection::~Connection() { close(); }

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

bool Connection::read_bytes(std::size_t n, std::chrono::milliseconds wait) {
  if (!read_with_deadline(fd_, buffer_, n, wait)) return false;
  buffer_.erase(0, n);
  return true;
}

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
  fd_ = -1;
}

SocketServer::SocketServer(const std::filesystem::path& socket_path) : path_(socket_path) {
  std::filesystem::create_directories(path_.parent_path());
  std::filesystem::remove(path_);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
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

std::optional<Connection> connect_through(HostProcess& host, SocketServer& app, std::string_view message) {
  host.send_frame(message);
  auto conn = app.accept();
  if (!conn) {
    ADD_FAILURE() << "the host made no connection for " << message;
    return std::nullopt;
  }
  auto line = conn->read_line();
  if (line != std::string(message) + "\n") {
    ADD_FAILURE() << "the app got " << line.value_or("nothing") << " for " << message;
    return std::nullopt;
  }
  return conn;
}

}  // namespace quarn::autofill::testing
