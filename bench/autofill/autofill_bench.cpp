// Requests per second and latency through the application's autofill socket: many clients at once,
// each request forwarded to the vault page, answered by a scripted page with autofill_reply and written
// back. Beside it, the same clients against an echo-style server on a raw Unix socket (one reader and
// one writer thread per connection, answering in-process) as a careful hand-written server would.
// Every request carries an id unique in the run that the answer echoes; each client checks that it
// got exactly its own answers. Each client has connected and had one untimed answer before the clock
// starts. Every side prints requests/s, p50, p99 and its slowest request (max); with rounds, the median
// and range of each over the rounds too.
// With --program also the real thing: the program's own binary (with a front end whose main page opens
// the vault window and whose vault page answers every request through its channel) under a display
// (Xvfb when there is none), with a home, a session bus and a network namespace of its own. The program
// is started once; with --rounds=N the sides take turns N times, each round starting with the next side.
// Usage: autofill_bench [--program] [--rounds=N] [clients] [requests per client] [requests in flight per
// client] (defaults: 1 round, 100 1000 1).
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <latch>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "quarn/bench/stats.h"
#include "quarn/base/json.h"
#include "quarn/base/unique_fd.h"
#include "quarn/fw/headless/backend.h"
#include "quarn/shell/run.h"
#include "quarn/shell/setup.h"
#include "quarn/shell/windows.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "autofill_bench: %s\n", what.c_str());
  std::exit(2);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Buffered line reads with a deadline per line.
class Lines {
 public:
  explicit Lines(int fd) : fd_(fd) {}
  std::optional<std::string> next(std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    for (;;) {
      if (auto nl = buffer_.find('\n', pos_); nl != std::string::npos) {
        std::string line = buffer_.substr(pos_, nl - pos_);
        pos_ = nl + 1;
        if (pos_ > 65536) {
          buffer_.erase(0, pos_);
          pos_ = 0;
        }
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return std::nullopt;
      char buf[65536];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
  std::size_t pos_ = 0;
};

quarn::UniqueFd connect_to(const fs::path& path) {
  quarn::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return {};
  return fd;
}

// ---- the clients

struct Load {
  int clients = 100;
  int requests = 1000;
  int in_flight = 1;
};

struct ClientResult {
  std::vector<double> latencies_us;
  std::uint64_t lost = 0;     // sent, never answered
  std::uint64_t crossed = 0;  // an answer that was not for one of this client's waiting requests
  std::uint64_t extra = 0;    // lines after every request was answered
  bool failed = false;        // could not connect or send
};

// The answer line to `id`, checked: the server's id and the page's echo both name it.
bool answers(const std::optional<std::string>& line, const std::string& id) {
  if (!line) return false;
  auto reply = quarn::parse_json(*line);
  return reply && reply->is_object() && reply->contains("id") && reply->contains("echo") &&
         (*reply)["id"] == quarn::Json(id) && (*reply)["echo"] == quarn::Json(id);
}

std::string request_line(const std::string& id) {
  return R"({"id":")" + id + R"(","type":"get","url":"https://a.example/login"})" "\n";
}

ClientResult run_client(const fs::path& socket, int client, const Load& load, std::latch& connected,
                        std::shared_future<void> go) {
  ClientResult out;
  out.latencies_us.reserve(static_cast<std::size_t>(load.requests));
  quarn::UniqueFd fd = connect_to(socket);
  std::optional<Lines> lines;
  if (fd) lines.emplace(fd.get());
  // connect() returns once the connection is queued, before the server has accepted it and started
  // its threads: one untimed round trip first, so that a request's latency is never the connection's
  // set-up (the host relay keeps one connection open).
  const std::string hello = "c" + std::to_string(client) + "-hello";
  const bool ready = fd && write_all(fd.get(), request_line(hello)) && answers(lines->next(30s), hello);
  connected.count_down();
  go.wait();
  if (!ready) {
    out.failed = true;
    out.lost = static_cast<std::uint64_t>(load.requests);
    return out;
  }
  std::map<std::string, Clock::time_point> waiting;
  int sent = 0;
  while (sent < load.requests || !waiting.empty()) {
    while (sent < load.requests && static_cast<int>(waiting.size()) < load.in_flight) {
      std::string id = "c" + std::to_string(client) + "-" + std::to_string(sent++);
      std::string line = request_line(id);
      waiting.emplace(id, Clock::now());
      if (!write_all(fd.get(), line)) {
        out.failed = true;
        out.lost += waiting.size() + static_cast<std::uint64_t>(load.requests - sent);
        return out;
      }
    }
    auto line = lines->next(10s);
    if (!line) {
      out.lost += waiting.size() + static_cast<std::uint64_t>(load.requests - sent);
      return out;
    }
    auto reply = quarn::parse_json(*line);
    const quarn::Json* id = reply && reply->is_object() && reply->contains("id") ? &(*reply)["id"] : nullptr;
    const quarn::Json* echo = reply && reply->is_object() && reply->contains("echo") ? &(*reply)["echo"] : nullptr;
    auto it = id && id->is_string() ? waiting.find(id->get<std::string>()) : waiting.end();
    // The server puts the request's id on the page's answer; the page echoes the id it was given, so
    // an answer meant for another request shows as a mismatch of the two.
    if (it == waiting.end() || !echo || *echo != *id) {
      ++out.crossed;
      continue;
    }
    out.latencies_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - it->second).count());
    waiting.erase(it);
  }
  while (lines->next(100ms)) ++out.extra;
  return out;
}

struct Figures {
  double seconds = 0;
  std::uint64_t answered = 0;
  std::uint64_t lost = 0;
  std::uint64_t crossed = 0;
  std::uint64_t extra = 0;
  int failed_clients = 0;
  double p50 = 0;
  double p99 = 0;
  double max = 0;
};

Figures drive(const fs::path& socket, const Load& load) {
  std::promise<void> start;
  std::shared_future<void> go = start.get_future().share();
  std::latch connected(load.clients);
  std::vector<std::future<ClientResult>> clients;
  for (int c = 0; c < load.clients; ++c) {
    clients.push_back(std::async(std::launch::async, run_client, socket, c, load, std::ref(connected), go));
  }
  // Every client has connected and had its first answer (or given up) before the clock starts.
  connected.wait();
  const auto begin = Clock::now();
  start.set_value();
  Figures f;
  std::vector<double> all;
  all.reserve(static_cast<std::size_t>(load.clients) * static_cast<std::size_t>(load.requests));
  for (auto& c : clients) {
    ClientResult r = c.get();
    all.insert(all.end(), r.latencies_us.begin(), r.latencies_us.end());
    f.lost += r.lost;
    f.crossed += r.crossed;
    f.extra += r.extra;
    f.failed_clients += r.failed ? 1 : 0;
  }
  // Each client waits 100 ms for stray lines after its last answer; that wait is not the server's.
  f.seconds = std::chrono::duration<double>(Clock::now() - begin).count() - 0.1;
  f.answered = all.size();
  if (!all.empty()) {
    std::sort(all.begin(), all.end());
    auto at = [&](double q) { return all[std::min(all.size() - 1, static_cast<std::size_t>(q * all.size()))]; };
    f.p50 = at(0.50);
    f.p99 = at(0.99);
    f.max = all.back();
  }
  return f;
}

// ---- the baseline: an echo-style server on a raw socket

class EchoServer {
 public:
  explicit EchoServer(const fs::path& path) {
    listen_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (!listen_ || ::bind(listen_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_.get(), 512) != 0) {
      die("baseline server: cannot listen on " + path.string());
    }
    accept_ = std::thread([this] { accept_loop(); });
  }
  ~EchoServer() {
    ::shutdown(listen_.get(), SHUT_RDWR);
    accept_.join();
    for (auto& c : connections_) {
      ::shutdown(c->fd.get(), SHUT_RDWR);
      c->reader.join();
      c->writer.join();
    }
  }

 private:
  struct Connection {
    quarn::UniqueFd fd;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> out;
    bool reading = true;
    std::thread reader;
    std::thread writer;
  };

  void accept_loop() {
    for (;;) {
      int fd = ::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      auto c = std::make_unique<Connection>();
      c->fd.reset(fd);
      Connection* raw = c.get();
      c->reader = std::thread([raw] { read_loop(*raw); });
      c->writer = std::thread([raw] { write_loop(*raw); });
      connections_.push_back(std::move(c));
    }
  }

  static void read_loop(Connection& c) {
    Lines lines(c.fd.get());
    while (auto line = lines.next(std::chrono::hours(1))) {
      auto request = quarn::parse_json(*line);
      if (!request || !request->is_object()) continue;
      quarn::Json id = request->contains("id") ? (*request)["id"] : quarn::Json(nullptr);
      std::string reply = quarn::Json{{"echo", id}, {"id", id}}.dump() + "\n";
      {
        std::lock_guard lock(c.mu);
        c.out.push_back(std::move(reply));
      }
      c.cv.notify_one();
    }
    std::lock_guard lock(c.mu);
    c.reading = false;
    c.cv.notify_one();
  }

  static void write_loop(Connection& c) {
    for (;;) {
      std::string line;
      {
        std::unique_lock lock(c.mu);
        c.cv.wait(lock, [&] { return !c.out.empty() || !c.reading; });
        if (c.out.empty()) return;
        line = std::move(c.out.front());
        c.out.pop_front();
      }
      if (!write_all(c.fd.get(), line)) return;
    }
  }

  quarn::UniqueFd listen_;
  std::thread accept_;
  std::list<std::unique_ptr<Connection>> connections_;  // touched by the accept thread until it ends
};

// ---- the application: the shell on the headless backend, its vault page scripted

class Application {
 public:
  explicit Application(const fs::path& socket) {
    quarn::shell::ShellEnvironment env = quarn::shell::default_environment(quarn::Paths::from_environment());
    env.arguments = [] { return std::vector<std::string>{"quarnhaven"}; };
    env.restart = nullptr;
    // A benchmark writes no browser manifests into the user's folders.
    env.start_manifest_writer = [] { return true; };
    env.autofill_socket = [socket] { return std::optional<fs::path>(socket); };
    env.build_app = [this](quarn::fw::Builder& builder, std::shared_ptr<const quarn::manifest::AppContext>)
        -> quarn::Result<quarn::shell::BuiltApp> {
      auto backend = std::make_shared<quarn::fw::headless::HeadlessBackend>();
      auto app = builder.build(backend);
      if (!app) return std::move(app).take_error();
      std::lock_guard lock(mu_);
      backend_ = backend;
      app_ = *app;
      return quarn::shell::BuiltApp{*app, backend};
    };
    thread_ = std::thread([env = std::move(env)]() mutable { (void)quarn::shell::run_application(std::move(env)); });
    const auto deadline = Clock::now() + 20s;
    while (!ready() || !connect_to(socket)) {
      if (Clock::now() > deadline) die("the application did not start");
      std::this_thread::sleep_for(5ms);
    }
  }

  ~Application() {
    (void)app().exit(0);
    thread_.join();
  }

  // The vault window, its page subscribed, and the page's script: every forwarded request is answered
  // with its own id echoed.
  void open_scripted_vault() {
    if (call("main", "open_vault", quarn::Json::object()) != "true") die("open_vault failed");
    if (call("vault", "autofill_subscribe", {{"onMessage", {{"__channel__", 7}}}}) != "null") {
      die("autofill_subscribe failed");
    }
    quarn::fw::App app = this->app();
    backend()->set_channel_script(
        [app](const std::string& label, const quarn::fw::headless::ChannelMessage& message) {
          auto forwarded = quarn::parse_json(message.json);
          if (!forwarded || !forwarded->is_object()) return;
          const quarn::Json& request = (*forwarded)["message"];
          quarn::Json echo = request.is_object() && request.contains("id") ? request["id"] : quarn::Json(nullptr);
          quarn::fw::IpcRequest reply;
          reply.command = "autofill_reply";
          reply.window_label = label;
          reply.invoke_key = app.invoke_key();
          reply.body = quarn::Json{{"id", (*forwarded)["id"]}, {"response", {{"echo", echo}}}};
          app.dispatch(std::move(reply), [](quarn::fw::InvokeResponse) {});
        },
        /*record=*/false);
  }

 private:
  bool ready() {
    auto b = backend();
    return b && b->window(quarn::shell::kMainWindowLabel).has_value();
  }
  quarn::fw::App app() {
    std::lock_guard lock(mu_);
    return *app_;
  }
  std::shared_ptr<quarn::fw::headless::HeadlessBackend> backend() {
    std::lock_guard lock(mu_);
    return backend_;
  }

  // A page's call; the answer's JSON text, or the error text.
  std::string call(const std::string& label, const std::string& command, quarn::Json args) {
    auto answer = std::make_shared<std::promise<quarn::fw::InvokeResponse>>();
    auto future = answer->get_future();
    quarn::fw::App app = this->app();
    quarn::fw::IpcRequest request;
    request.command = command;
    request.window_label = label;
    request.invoke_key = app.invoke_key();
    request.body = std::move(args);
    backend()->post_impl([app, request = std::move(request), answer]() mutable {
      app.dispatch(std::move(request), [answer](quarn::fw::InvokeResponse r) { answer->set_value(std::move(r)); });
    });
    if (future.wait_for(10s) != std::future_status::ready) die(command + ": no answer");
    auto r = future.get();
    return r.kind == quarn::fw::InvokeResponse::Kind::kJson ? r.text : "error: " + r.text;
  }

  std::mutex mu_;
  std::shared_ptr<quarn::fw::headless::HeadlessBackend> backend_;
  std::optional<quarn::fw::App> app_;
  std::thread thread_;
};

// ---- the real program

class Program {
 public:
  Program(const fs::path& home, const std::string& bus) {
    fs::create_directories(home);
    socket_ = home / "Library/Application Support/com.quarnhaven.app/vault-autofill.sock";
    pid_ = ::fork();
    if (pid_ < 0) die("fork");
    if (pid_ == 0) {
      ::setpgid(0, 0);
      // The single-instance claim is an abstract socket: in a namespace of its own no other running
      // instance answers it. Without one (not root) the run still works when no instance is running.
      (void)::unshare(CLONE_NEWNET);
      quarn::bench::enter_private_home(home, bus);
      ::execl(QUARN_AUTOFILL_BENCH_PROGRAM, QUARN_AUTOFILL_BENCH_PROGRAM, static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    ::setpgid(pid_, pid_);
    // Ready once a request comes back answered by the vault page.
    const auto deadline = Clock::now() + 120s;
    for (int attempt = 0;; ++attempt) {
      if (Clock::now() > deadline) die("the program's vault page answered nothing within 120 s; see " +
                                       (home / "program.log").string());
      if (int status = 0; ::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        die("the program ended before its vault page answered; see " + (home / "program.log").string());
      }
      if (quarn::UniqueFd fd = connect_to(socket_)) {
        const std::string id = "warm-" + std::to_string(attempt);
        Lines lines(fd.get());
        if (write_all(fd.get(), request_line(id)) && answers(lines.next(2s), id)) return;
      }
      std::this_thread::sleep_for(250ms);
    }
  }
  ~Program() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    const auto deadline = Clock::now() + 5s;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0 && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, &status, WNOHANG);
  }
  const fs::path& socket() const { return socket_; }

 private:
  pid_t pid_ = -1;
  fs::path socket_;
};

int positive_arg(int argc, char** argv, int i, int fallback) {
  if (argc <= i) return fallback;
  char* end = nullptr;
  long v = std::strtol(argv[i], &end, 10);
  if (*end != '\0' || v <= 0 || v > 1'000'000) die(std::string("not a positive count: ") + argv[i]);
  return static_cast<int>(v);
}

void print_row(const char* name, const Figures& f) {
  std::printf("%-32s %12.0f %10.1f %10.1f %10.1f %9llu %7llu %7llu %6llu\n", name,
              f.seconds > 0 ? static_cast<double>(f.answered) / f.seconds : 0.0, f.p50, f.p99, f.max,
              static_cast<unsigned long long>(f.answered), static_cast<unsigned long long>(f.lost),
              static_cast<unsigned long long>(f.crossed), static_cast<unsigned long long>(f.extra));
}

}  // namespace

int main(int argc, char** argv) {
  bool with_program = false;
  int rounds = 1;
  std::vector<char*> counts = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--program") {
      with_program = true;
    } else if (arg.rfind("--rounds=", 0) == 0) {
      rounds = std::atoi(argv[i] + 9);
      if (rounds <= 0 || rounds > 100) die("--rounds wants 1 to 100");
    } else {
      counts.push_back(argv[i]);
    }
  }
  if (with_program) quarn::bench::ensure_display(argc, argv);
  const int n = static_cast<int>(counts.size());
  Load load;
  load.clients = positive_arg(n, counts.data(), 1, 100);
  load.requests = positive_arg(n, counts.data(), 2, 1000);
  load.in_flight = positive_arg(n, counts.data(), 3, 1);

  char folder_template[] = "/tmp/autofill-bench-XXXXXX";
  if (!::mkdtemp(folder_template)) die("cannot make a temporary folder");
  const fs::path folder = folder_template;
  // The shell keeps its app data under HOME: a run touches only its own folder.
  ::setenv("HOME", (folder / "harness").c_str(), 1);

  std::printf("%d clients x %d requests, %d in flight per client, %d round(s)\n", load.clients, load.requests,
              load.in_flight, rounds);
  std::printf("%-32s %12s %10s %10s %10s %9s %7s %7s %6s\n", "server", "requests/s", "p50 us", "p99 us", "max us",
              "answered", "lost", "crossed", "extra");

  struct Side {
    const char* name;
    fs::path socket;
    std::vector<Figures> runs;
  };
  std::vector<Side> sides;
  EchoServer echo(folder / "echo.sock");
  sides.push_back({"raw socket, echo threads", folder / "echo.sock", {}});
  const fs::path harness_socket = folder / "harness/Library/Application Support/com.quarnhaven.app/vault-autofill.sock";
  Application application(harness_socket);
  application.open_scripted_vault();
  sides.push_back({"harness: scripted page", harness_socket, {}});
  std::optional<quarn::testing::PrivateBus> bus;
  std::optional<Program> program;
  if (with_program) {
    bus.emplace(quarn::bench::start_private_bus());
    program.emplace(folder / "program", bus->address());
    sides.push_back({"program: WebKit vault page", program->socket(), {}});
  }
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t k = 0; k < sides.size(); ++k) {
      Side& side = sides[(static_cast<std::size_t>(r) + k) % sides.size()];
      side.runs.push_back(drive(side.socket, load));
      print_row(side.name, side.runs.back());
      std::fflush(stdout);
    }
  }

  bool whole = true;
  const auto rate = [](const Figures& f) { return f.seconds > 0 ? static_cast<double>(f.answered) / f.seconds : 0.0; };
  if (rounds > 1) {
    // The slowest request of each round beside the middle ones, for every side: one stall of the whole
    // machine shows in the maximum of every side of its round, one of ours only in ours.
    for (const Side& side : sides) {
      std::vector<double> rates, p50, p99, max;
      for (const Figures& f : side.runs) {
        rates.push_back(rate(f));
        p50.push_back(f.p50);
        p99.push_back(f.p99);
        max.push_back(f.max);
      }
      std::printf("%s, median (low to high) of %d rounds: %s requests/s, p50 %s us, p99 %s us, max %s us\n", side.name,
                  rounds, quarn::bench::median_with_range(rates, "%.0f").c_str(),
                  quarn::bench::median_with_range(p50, "%.1f").c_str(),
                  quarn::bench::median_with_range(p99, "%.1f").c_str(),
                  quarn::bench::median_with_range(max, "%.1f").c_str());
    }
  }
  for (std::size_t s = 0; s < sides.size(); ++s) {
    for (const Figures& f : sides[s].runs) {
      whole = whole && f.lost == 0 && f.crossed == 0 && f.extra == 0 && f.failed_clients == 0;
    }
    if (s == 0) continue;
    // Each round's figure against the echo server's of the same round.
    std::printf("%s / raw socket by round:", sides[s].name);
    for (int r = 0; r < rounds; ++r) {
      const Figures& ours = sides[s].runs[static_cast<std::size_t>(r)];
      const Figures& base = sides[0].runs[static_cast<std::size_t>(r)];
      std::printf(" %.2fx requests/s, %.2fx p50, %.2fx p99, %.2fx max;", rate(base) > 0 ? rate(ours) / rate(base) : 0.0,
                  base.p50 > 0 ? ours.p50 / base.p50 : 0.0, base.p99 > 0 ? ours.p99 / base.p99 : 0.0,
                  base.max > 0 ? ours.max / base.max : 0.0);
    }
    std::printf("\n");
  }
  program.reset();
  bus.reset();
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (!whole) std::printf("LOST, CROSSED OR EXTRA ANSWERS: see the columns above\n");
  return whole ? 0 : 1;
}
