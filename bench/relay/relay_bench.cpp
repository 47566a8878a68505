// Prints throughput and round-trip latency of the host relay (browser frames -> socket lines -> back)
// against a client talking to the same echo server directly, one row per message size.
// Usage: relay_bench [--rounds=N] [messages] [body bytes...] (defaults: 3 rounds; 20000; 64 16384 1048576).
// Large bodies get fewer messages, so that each row moves at most about 256 MiB.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quarn/base/build_settings.h"
#include "quarn/base/files.h"
#include "quarn/base/home.h"
#include "quarn/base/unique_fd.h"
#include "quarn/bench/stats.h"
#include "quarn/testing/subprocess.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using quarn::bench::median;

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(2);
}

void write_all(int fd, const std::string& data) {
  if (!quarn::write_all_fd(fd, data)) die("write");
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
    // Only bytes not yet looked at are scanned, so a long line costs one pass, not one per read.
    std::size_t scanned = pos_;
    for (;;) {
      auto nl = data_.find('\n', scanned);
      if (nl != std::string::npos) {
        std::string out = data_.substr(pos_, nl - pos_);
        pos_ = nl + 1;
        compact();
        return out;
      }
      scanned = data_.size();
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

// Echo server: every line that comes in goes back out. Its threads end and are joined when it goes.
class EchoServer {
 public:
  explicit EchoServer(const fs::path& path) {
    fs::create_directories(path.parent_path());
    fs::remove(path);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    listen_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listen_ || ::bind(listen_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_.get(), 8) != 0) {
      die("echo server");
    }
    accept_ = std::thread([this] { accept_loop(); });
  }

  ~EchoServer() {
    // Wakes the accept and every echo with an end of stream.
    ::shutdown(listen_.get(), SHUT_RDWR);
    accept_.join();
    std::lock_guard lock(mu_);
    for (auto& c : connections_) ::shutdown(c.fd.get(), SHUT_RDWR);
    for (auto& c : connections_) c.thread.join();
  }

 private:
  struct Connection {
    quarn::UniqueFd fd;
    std::thread thread;
  };

  void accept_loop() {
    for (;;) {
      quarn::UniqueFd c(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c) return;
      const int fd = c.get();
      std::lock_guard lock(mu_);
      connections_.push_back({std::move(c), std::thread([fd] {
                                char buf[65536];
                                for (;;) {
                                  ssize_t n = ::read(fd, buf, sizeof buf);
                                  if (n <= 0) break;
                                  const auto got = static_cast<std::size_t>(n);
                                  if (quarn::send_all(fd, std::string_view(buf, got)) != got) break;
                                }
                              })});
    }
  }

  quarn::UniqueFd listen_;
  std::thread accept_;
  std::mutex mu_;
  std::list<Connection> connections_;
};

int connect_to(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("connect");
  return fd;
}

// The host relay with both of its pipes ours, as a browser runs it. Started and ended outside the
// timed part, as the direct clients' connections are.
struct Relay {
  quarn::testing::Subprocess child;
  quarn::UniqueFd in;
  quarn::UniqueFd out;
};

Relay start_relay(const fs::path& home) {
  const std::string origin = std::string("chrome-extension://") + quarn::build::kChromeExtensionId + "/";
  auto child = quarn::testing::Subprocess::start({.argv = {QUARN_HOST_BINARY, origin},
                                                  .env = {{"HOME", home.string()}},
                                                  .pipe_stdin = true,
                                                  .out = quarn::testing::Subprocess::Output::kPipe,
                                                  .err = quarn::testing::Subprocess::Output::kInherit});
  if (!child) {
    std::fprintf(stderr, "%s\n", child.error().c_str());
    std::exit(2);
  }
  quarn::UniqueFd in = child->take_stdin();
  quarn::UniqueFd out = child->take_stdout();
  return {std::move(*child), std::move(in), std::move(out)};
}

// A message whose compact JSON body is `size` bytes long (at least its fixed members).
std::string message(int i, std::size_t size) {
  std::string head = "{\"id\":" + std::to_string(i) + ",\"pad\":\"";
  const std::string tail = "\",\"type\":\"fill\"}";
  const std::size_t fixed = head.size() + tail.size();
  head.append(size > fixed ? size - fixed : 0, 'p');
  return head + tail;
}

std::string framed(const std::string& body) {
  auto len = static_cast<std::uint32_t>(body.size());
  std::string out(4, '\0');
  std::memcpy(out.data(), &len, 4);
  return out + body;
}

constexpr int kRounds = 3;

struct Figures {
  double per_second;
  double median_us;
  double p99_us;
};

// Hands one message at a time to a sending thread, so that a round trip of a message larger than the
// socket buffers is read while it is still being written (one thread doing both would deadlock).
class Sender {
 public:
  template <class Send>
  explicit Sender(Send send)
      : thread_([this, send] {
          for (;;) {
            int i;
            {
              std::unique_lock lock(mu_);
              cv_.wait(lock, [&] { return next_ >= 0 || stop_; });
              if (stop_) return;
              i = std::exchange(next_, -1);
            }
            send(i, false);
          }
        }) {}
  ~Sender() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  void post(int i) {
    {
      std::lock_guard lock(mu_);
      next_ = i;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int next_ = -1;
  bool stop_ = false;
  std::thread thread_;
};

// send(i, more) writes message i; `more` says further messages follow at once, which a client may use
// to join writes. receive() blocks for one answer. Both directions run on their own thread.
template <class Send, class Receive>
Figures measure(int count, int round_trips, Send send, Receive receive) {
  std::vector<double> lat;
  lat.reserve(static_cast<std::size_t>(round_trips));
  {
    Sender sender(send);
    for (int i = 0; i < round_trips; ++i) {
      auto t0 = Clock::now();
      sender.post(i);
      receive();
      lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
  }
  std::sort(lat.begin(), lat.end());
  auto t0 = Clock::now();
  std::thread writer([&] {
    for (int i = 0; i < count; ++i) send(i, i + 1 < count);
  });
  for (int i = 0; i < count; ++i) receive();
  writer.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return {count / secs, lat[lat.size() / 2], lat[lat.size() * 99 / 100]};
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  int rounds = kRounds;
  std::vector<char*> args;
  for (int a = 1; a < argc; ++a) {
    if (std::strncmp(argv[a], "--rounds=", 9) == 0) {
      rounds = std::atoi(argv[a] + 9);
    } else {
      args.push_back(argv[a]);
    }
  }
  const int requested = !args.empty() ? std::atoi(args[0]) : 20000;
  if (requested <= 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: relay_bench [--rounds=N] [messages] [body bytes...]\n");
    return 2;
  }
  std::vector<std::size_t> sizes;
  for (std::size_t a = 1; a < args.size(); ++a) sizes.push_back(std::strtoull(args[a], nullptr, 10));
  if (sizes.empty()) sizes = {64, 16384, 1048576};
  char tmpl[] = "/tmp/quarn-relay-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) die("mkdtemp");
  const fs::path home = tmpl;
  const fs::path socket_path = quarn::app_data_dir_in(home) / "vault-autofill.sock";
  EchoServer server(socket_path);

  std::printf("relay benchmark: up to %d pipelined messages and 2000 round trips per size, %d rounds (medians)\n",
              requested, rounds);
  std::printf("%-8s %-7s %8s %12s %10s %12s %12s\n", "body", "path", "messages", "messages/s", "MB/s", "median us",
              "p99 us");
  std::vector<std::string> ratios;
  for (std::size_t size : sizes) {
    const int count = static_cast<int>(std::min<std::size_t>(
        static_cast<std::size_t>(requested), std::max<std::size_t>(100, (std::size_t{256} << 20) / std::max<std::size_t>(size, 1))));
    const int round_trips = std::min(count, 2000);

    auto run_relay = [&] {
      Relay relay = start_relay(home);
      Reader relay_out(relay.out.get());
      auto f = measure(
          count, round_trips, [&](int i, bool) { write_all(relay.in.get(), framed(message(i, size))); },
          [&] { relay_out.frame(); });
      relay.in.reset();
      auto ended = relay.child.wait(std::chrono::minutes(1));
      if (!ended || !ended->succeeded()) {
        std::fprintf(stderr, "the relay: %s\n", ended ? ended->describe().c_str() : ended.error().c_str());
        std::exit(2);
      }
      return f;
    };
    // Two direct clients: one writing each message as it comes (as the browser writes to the relay),
    // and one streaming them joined into 64 KiB writes, as a careful client that knows more follow would.
    auto run_direct = [&](bool join) {
      int direct_fd = connect_to(socket_path);
      Reader direct_in(direct_fd);
      std::string pending;
      auto f = measure(
          count, round_trips,
          [&](int i, bool more) {
            pending += message(i, size);
            pending += '\n';
            if (!join || !more || pending.size() >= 65536) {
              write_all(direct_fd, pending);
              pending.clear();
            }
          },
          [&] { direct_in.line(); });
      ::close(direct_fd);
      return f;
    };

    // The three paths take turns, each round starting one further along, so that no path always runs
    // first (cold allocator and caches) or just after another; the figures are medians over the rounds.
    std::vector<Figures> runs[3];
    std::vector<double> to_direct, to_joined;
    for (int round = 0; round < rounds; ++round) {
      Figures got[3];
      for (int k = 0; k < 3; ++k) {
        const int path = (round + k) % 3;
        got[path] = path == 0 ? run_relay() : run_direct(path == 2);
        runs[path].push_back(got[path]);
      }
      to_direct.push_back(got[0].per_second / got[1].per_second);
      to_joined.push_back(got[0].per_second / got[2].per_second);
    }
    const char* names[3] = {"relay", "direct", "joined"};
    for (int path = 0; path < 3; ++path) {
      auto pick = [&](double Figures::*field) {
        std::vector<double> v;
        for (const auto& f : runs[path]) v.push_back(f.*field);
        return median(v);
      };
      const double per_second = pick(&Figures::per_second);
      std::printf("%-8zu %-7s %8d %12.0f %10.1f %12.1f %12.1f\n", size, names[path], count, per_second,
                  per_second * static_cast<double>(size) / 1e6, pick(&Figures::median_us), pick(&Figures::p99_us));
    }
    auto [direct_low, direct_high] = std::minmax_element(to_direct.begin(), to_direct.end());
    auto [joined_low, joined_high] = std::minmax_element(to_joined.begin(), to_joined.end());
    char line[240];
    std::snprintf(line, sizeof line,
                  "%-8zu relay/direct: throughput %.2fx (%.2f to %.2f); relay/joined: throughput %.2fx (%.2f to %.2f)",
                  size, median(to_direct), *direct_low, *direct_high, median(to_joined), *joined_low, *joined_high);
    ratios.emplace_back(line);
  }
  std::printf("scaling\n");
  for (const auto& line : ratios) std::printf("%s\n", line.c_str());
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
