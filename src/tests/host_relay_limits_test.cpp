// The relay loop in this process, between pipes standing in for the browser and a socket standing in
// for the app: whom it agrees to talk to, and how far it lets the app fall behind.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quarn/autofill/host_relay.h"
#include "quarn/autofill/launcher.h"
#include "test_process.h"

namespace quarn::autofill::testing {
namespace {

class NoLauncher final : public Launcher {
 public:
  bool launch() override { return false; }
};

// run_relay on its own thread; the browser's side of its input and output held by the test.
class InProcessRelay {
 public:
  InProcessRelay(const std::filesystem::path& socket_path, RelayOptions options) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    to_relay_ = in[1];
    from_relay_ = out[0];
    thread_ = std::thread([this, in_fd = in[0], out_fd = out[1], socket_path, options = std::move(options)] {
      code_ = run_relay(in_fd, out_fd, socket_path, launcher_, options);
      ::close(in_fd);
      ::close(out_fd);
    });
  }
  ~InProcessRelay() {
    finish();
    ::close(from_relay_);
  }

  void send_frame(std::string_view body) {
    std::string bytes = frame(body);
    std::string_view left = bytes;
    while (!left.empty()) {
      ssize_t n = ::write(to_relay_, left.data(), left.size());
      if (n < 0 && errno == EINTR) continue;
      ASSERT_GT(n, 0);
      left.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  std::optional<std::string> read_frame(std::chrono::milliseconds wait = kWait) {
    for (;;) {
      if (auto body = take_frame(pending_)) return body;
      const std::size_t want = pending_.size() < 4 ? 4 : 4 + frame_length();
      if (!read_with_deadline(from_relay_, pending_, want, wait)) return std::nullopt;
    }
  }
  // Ends the browser's input and waits for the loop; its exit code.
  int finish() {
    if (to_relay_ >= 0) {
      ::close(to_relay_);
      to_relay_ = -1;
    }
    if (thread_.joinable()) thread_.join();
    return code_;
  }
  // What the relay wrote after the frames already read, up to the end of its output (the loop has
  // finished and no reader thread holds the output any more).
  std::string rest() {
    std::string all = pending_;
    (void)read_with_deadline(from_relay_, all, 0, kWait);
    return all;
  }

 private:
  std::size_t frame_length() const {
    std::uint32_t len = 0;
    std::memcpy(&len, pending_.data(), sizeof len);
    return len;
  }

  NoLauncher launcher_;
  int to_relay_ = -1;
  int from_relay_ = -1;
  std::string pending_;
  int code_ = -1;
  std::thread thread_;
};

std::string not_running(int id) { return R"({"error":"app-not-running","id":)" + std::to_string(id) + R"(,"type":"error"})"; }

struct ListenerCase {
  const char* name;
  bool expect_other_user;  // the relay is told that the app runs as someone else
};

// The uid check behind a seam: our own listener, with the relay expecting another user, stands for a
// socket that someone else put in place.
TEST(RelayPeer, OnlyAListenerOfTheExpectedUserHearsTheRequest) {
  const ListenerCase cases[] = {{"the expected user", false}, {"anyone else", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir.path() / "vault-autofill.sock";
    SocketServer app(path);
    RelayOptions options;
    if (c.expect_other_user) options.app_uid = ::geteuid() + 1;
    InProcessRelay relay(path, options);
    const std::string request = R"({"id":7,"type":"get","url":"https://bank.example/login"})";
    relay.send_frame(request);
    auto conn = app.accept();
    ASSERT_TRUE(conn.has_value());
    if (!c.expect_other_user) {
      EXPECT_EQ(conn->read_line(), std::optional<std::string>(request + "\n"));
      ASSERT_TRUE(conn->write("{\"id\":7,\"password\":\"p\"}\n"));
      EXPECT_EQ(relay.read_frame(), std::optional<std::string>(R"({"id":7,"password":"p"})"));
      EXPECT_EQ(relay.finish(), 0);
      continue;
    }
    // Its answer, offered at once, never reaches the browser; the request never reaches it.
    (void)conn->write("{\"id\":7,\"password\":\"chosen\"}\n");
    EXPECT_EQ(relay.read_frame(), std::optional<std::string>(not_running(7)));
    EXPECT_FALSE(conn->read_line().has_value());
    EXPECT_EQ(relay.finish(), 0);
    EXPECT_EQ(relay.rest(), std::string());
  }
}

// A real second user: as root, a child running as "nobody" owns the listening socket. Its answer must
// not reach the browser, nor the browser's request reach it.
TEST(RelayPeer, ASocketOfAnotherUserIsNoApp) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const auto path = dir.path() / "vault-autofill.sock";
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    if (::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(3);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) ::_exit(2);
    (void)::write(ready[1], "r", 1);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) ::_exit(4);
    int conn = ::accept(fd, nullptr, nullptr);
    if (conn < 0) ::_exit(4);
    const char answer[] = "{\"id\":7,\"password\":\"chosen\"}\n";
    (void)::send(conn, answer, sizeof answer - 1, MSG_NOSIGNAL);
    // Anything of the request that arrives is a leak.
    char buf[256];
    ssize_t total = 0;
    for (ssize_t n; (n = ::read(conn, buf, sizeof buf)) > 0;) total += n;
    ::_exit(total == 0 ? 0 : 1);
  }
  ::close(ready[1]);
  char r = 0;
  ASSERT_EQ(::read(ready[0], &r, 1), 1) << "the child could not listen as nobody";
  ::close(ready[0]);
  {
    InProcessRelay relay(path, {});
    relay.send_frame(R"({"id":7,"type":"get","url":"https://bank.example/login"})");
    EXPECT_EQ(relay.read_frame(), std::optional<std::string>(not_running(7)));
    EXPECT_EQ(relay.finish(), 0);
    EXPECT_EQ(relay.rest(), std::string());
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the request reached the other user, 2: no socket, 3: no switch, 4: no connect";
}

// The relay's own count of unanswered requests stops it at the bound; answers let the rest through,
// and values the app never answers (not objects) are not counted.
TEST(RelayBackPressure, SendingWaitsForAnswersOnceTheBoundIsOwed) {
  TempDir dir;
  const auto path = dir.path() / "vault-autofill.sock";
  SocketServer app(path);
  constexpr std::size_t kBound = 4;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::size_t> waits;  // what was owed each time sending waited
  RelayOptions options;
  options.max_unanswered = kBound;
  options.on_wait = [&](std::size_t owed) {
    {
      std::lock_guard lock(mu);
      waits.push_back(owed);
    }
    cv.notify_all();
  };
  InProcessRelay relay(path, options);
  // Two arrays among them: the app drops those without an answer, so they must not use up the bound.
  relay.send_frame("[1]");
  for (int i = 1; i <= 10; ++i) {
    relay.send_frame(R"({"id":)" + std::to_string(i) + R"(,"type":"get"})");
    if (i == 2) relay.send_frame("[2]");
  }
  auto conn = app.accept();
  ASSERT_TRUE(conn.has_value());
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return !waits.empty(); })) << "sending never waited";
    EXPECT_EQ(waits.front(), kBound);
  }
  // Sending waits on answers that only this test can give, so everything sent is already here: the
  // bound's worth of objects and the arrays in between, nothing more.
  std::vector<std::string> lines;
  for (int i = 0; i < 6; ++i) {
    auto line = conn->read_line();
    ASSERT_TRUE(line.has_value());
    lines.push_back(*line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"[1]\n", "{\"id\":1,\"type\":\"get\"}\n", "{\"id\":2,\"type\":\"get\"}\n",
                                             "[2]\n", "{\"id\":3,\"type\":\"get\"}\n", "{\"id\":4,\"type\":\"get\"}\n"}));
  // Answering lets the rest through, each answer relayed in turn.
  int answered = 0;
  for (int expect = 5; answered < 10; ++answered) {
    ASSERT_TRUE(conn->write(R"({"id":)" + std::to_string(answered + 1) + R"(,"ok":true})" "\n"));
    EXPECT_EQ(relay.read_frame(), std::optional<std::string>(R"({"id":)" + std::to_string(answered + 1) + R"(,"ok":true})"));
    if (expect <= 10) {
      EXPECT_EQ(conn->read_line(), std::optional<std::string>(R"({"id":)" + std::to_string(expect) + R"(,"type":"get"})" "\n"));
      ++expect;
    }
  }
  EXPECT_EQ(relay.finish(), 0);
  std::lock_guard lock(mu);
  for (std::size_t owed : waits) EXPECT_EQ(owed, kBound);
}

// The app going away while sending waits frees the relay: the held requests go to a new connection.
TEST(RelayBackPressure, AnAppThatClosesWhileOwingAnswersIsReplacedByAFreshConnection) {
  TempDir dir;
  const auto path = dir.path() / "vault-autofill.sock";
  SocketServer app(path);
  std::mutex mu;
  std::condition_variable cv;
  bool waited = false;
  RelayOptions options;
  options.max_unanswered = 1;
  options.on_wait = [&](std::size_t) {
    {
      std::lock_guard lock(mu);
      waited = true;
    }
    cv.notify_all();
  };
  InProcessRelay relay(path, options);
  relay.send_frame(R"({"id":1,"type":"get"})");
  relay.send_frame(R"({"id":2,"type":"get"})");
  auto first = app.accept();
  ASSERT_TRUE(first.has_value());
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return waited; }));
  }
  EXPECT_EQ(first->read_line(), std::optional<std::string>("{\"id\":1,\"type\":\"get\"}\n"));
  first->close();
  auto second = app.accept();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->read_line(), std::optional<std::string>("{\"id\":2,\"type\":\"get\"}\n"));
  EXPECT_EQ(relay.finish(), 0);
}

}  // namespace
}  // namespace quarn::autofill::testing
