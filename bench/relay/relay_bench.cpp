// Prints throughput and round-trip latency of the host relay (browser frames -> socket lines -> back)
// against a client talking to the same echo server directly.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "quarn/base/build_settings.h"
#include "quarn/base/home.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(2);
}

void write_all(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die("write");
    off += static_cast<std::size_t>(n);
  }
}

class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}
  void fill() {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) die("read: stream ended");
      data_.append(buf, static_cast<std::size_t>(n));
      return;
    }
  }
  std::string line() {
    for (;;) {
      auto nl = data_.find('\n', pos_);
      if (nl != std::string::npos) {
        std::string out = data_.substr(pos_, nl - pos_);
        pos_ = nl + 1;
        compact();
        return out;
      }
      fill();
    }
  }
  std::string frame() {
    for (;;) {
      if (data_.size() - pos_ >= 4) {
        std::uint32_t len;
        std::memcpy(&len, data_.data() + pos_, 4);
        if (data_.size() - pos_ - 4 >= len) {
          std::string out = data_.substr(pos_ + 4, len);
          pos_ += 4 + len;
          compact();
          return out;
        }
      }
      fill();
    }
  }

 private:
  void compact() {
    if (pos_ > 1 << 20) {
      data_.erase(0, pos_);
      pos_ = 0;
    }
  }
  int fd_;
  std::string data_;
  std::size_t pos_ = 0;
};

// Echo server: every line that comes in goes back out.
class EchoServer {
 public:
  explicit EchoServer(const fs::path& path) {
    fs::create_directories(path.parent_path());
    fs::remove(path);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0) {
      die("echo server");
    }
    std::thread([fd = fd_] {
      for (;;) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::thread([c] {
          char buf[65536];
          for (;;) {
            ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) break;
            if (::send(c, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
          }
          ::close(c);
        }).detach();
      }
    }).detach();
  }

 private:
  int fd_ = -1;
};

int connect_to(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("connect");
  return fd;
}

struct Relay {
  pid_t pid;
  int in;
  int out;
};

Relay start_relay(const fs::path& home) {
  int in_pipe[2];
  int out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) die("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "HOME=", 5) != 0) env.emplace_back(*e);
  }
  env.push_back("HOME=" + home.string());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = QUARN_HOST_BINARY;
  std::string origin = std::string("chrome-extension://") + quarn::build::kChromeExtensionId + "/";
  char* argv[] = {program.data(), origin.data(), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, program.c_str(), &fa, nullptr, argv, envp.data()) != 0) die("spawn");
  posix_spawn_file_actions_destroy(&fa);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  return {pid, in_pipe[1], out_pipe[0]};
}

std::string message(int i, std::size_t pad) {
  return "{\"id\":" + std::to_string(i) + ",\"pad\":\"" + std::string(pad, 'p') + "\",\"type\":\"fill\"}";
}

std::string framed(const std::string& body) {
  auto len = static_cast<std::uint32_t>(body.size());
  std::string out(4, '\0');
  std::memcpy(out.data(), &len, 4);
  return out + body;
}

struct Figures {
  double per_second;
  double median_us;
  double p99_us;
};

// send(i) writes message i; receive() blocks for one answer.
template <class Send, class Receive>
Figures measure(int count, int round_trips, Send send, Receive receive) {
  std::vector<double> lat;
  lat.reserve(static_cast<std::size_t>(round_trips));
  for (int i = 0; i < round_trips; ++i) {
    auto t0 = Clock::now();
    send(i);
    receive();
    lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(lat.begin(), lat.end());
  auto t0 = Clock::now();
  std::thread writer([&] {
    for (int i = 0; i < count; ++i) send(i);
  });
  for (int i = 0; i < count; ++i) receive();
  writer.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return {count / secs, lat[lat.size() / 2], lat[lat.size() * 99 / 100]};
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  int count = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int round_trips = 2000;
  char tmpl[] = "/tmp/quarn-relay-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) die("mkdtemp");
  const fs::path home = tmpl;
  const fs::path socket_path = quarn::app_data_dir_in(home) / "vault-autofill.sock";
  EchoServer server(socket_path);

  std::printf("relay benchmark: %d pipelined messages, %d round trips each\n", count, round_trips);
  std::printf("%-8s %-7s %14s %12s %12s\n", "payload", "path", "messages/s", "median us", "p99 us");
  for (std::size_t pad : {64, 16384}) {
    Relay relay = start_relay(home);
    Reader relay_out(relay.out);
    auto via_relay = measure(
        count, round_trips, [&](int i) { write_all(relay.in, framed(message(i, pad))); },
        [&] { relay_out.frame(); });
    ::close(relay.in);
    ::waitpid(relay.pid, nullptr, 0);
    ::close(relay.out);

    int direct_fd = connect_to(socket_path);
    Reader direct_in(direct_fd);
    auto direct = measure(
        count, round_trips, [&](int i) { write_all(direct_fd, message(i, pad) + "\n"); },
        [&] { direct_in.line(); });
    ::close(direct_fd);

    std::printf("%-8zu %-7s %14.0f %12.1f %12.1f\n", pad, "relay", via_relay.per_second, via_relay.median_us,
                via_relay.p99_us);
    std::printf("%-8zu %-7s %14.0f %12.1f %12.1f\n", pad, "direct", direct.per_second, direct.median_us,
                direct.p99_us);
    std::printf("%-8zu ratio   relay/direct throughput %.2f, latency %.2fx\n", pad,
                via_relay.per_second / direct.per_second, via_relay.median_us / direct.median_us);
  }
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
