// The autofill socket as the browser host relay sees it: the real shell on the headless backend with
// its socket in a temporary HOME, clients on real sockets, and the vault page played by the test
// (its channel messages read from the backend, its answers sent as autofill_reply).
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quarn/autofill/server.h"
#include "quarn/base/build_settings.h"
#include "quarn/base/home.h"
#include "quarn/base/json.h"
#include "quarn/fw/events.h"
#include "quarn/shell/windows.h"
#include "quarn/vault/device_keys.h"
#include "quarn/testing/files.h"
#include "quarn/testing/scoped_env.h"
#include "quarn/testing/matchers.h"
#include "shell_harness.h"
#include "test_process.h"

namespace quarn::shell::testing {
namespace {

using quarn::testing::IsOk;

using autofill::testing::HostProcess;
using quarn::testing::ScopedEnv;
using quarn::testing::TempDir;

constexpr std::size_t kMiB = 1'048'576;

// A client of the socket, as the host relay is one.
class Client {
 public:
  explicit Client(const std::filesystem::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    connected_ = ::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  }
  bool connected() const { return connected_; }

  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void shutdown_write() { ::shutdown(fd_.get(), SHUT_WR); }
  void close() { fd_.reset(); }

  // One line with its line feed; none on timeout or at the end of the stream.
  std::optional<std::string> read_line(std::chrono::milliseconds wait = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl + 1);
        buffer_.erase(0, nl + 1);
        return line;
      }
      if (!fill(deadline)) return std::nullopt;
    }
  }
  // True when the server ended the stream (after any lines still unread) before the deadline.
  bool wait_closed(std::chrono::milliseconds wait = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (fill(deadline)) {
    }
    return eof_;
  }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_.get(), POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      char buf[65536];
      ssize_t n = ::read(fd_.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        eof_ = true;
        return false;
      }
      buffer_.append(buf, static_cast<std::size_t>(n));
      return true;
    }
  }

  UniqueFd fd_;
  bool connected_ = false;
  bool eof_ = false;
  std::string buffer_;
};

// The reply line parsed; a test failure when none came.
Json reply_of(Client& client, std::chrono::milliseconds wait = 5s) {
  auto line = client.read_line(wait);
  if (!line) {
    ADD_FAILURE() << "no reply";
    return nullptr;
  }
  EXPECT_EQ(line->back(), '\n');
  auto parsed = parse_json(*line);
  EXPECT_THAT(parsed, IsOk()) << *line;
  return parsed ? *parsed : Json(nullptr);
}

// A request that is neither "unlock" nor JSON padded to exactly `size` bytes.
std::string request_of_size(std::size_t size, const std::string& id) {
  std::string head = R"({"id":")" + id + R"(","type":"get","pad":")";
  std::string tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

class AutofillSocket : public ::testing::Test {
 protected:
  void start(std::chrono::milliseconds reply_timeout = 60s) {
    ShellEnvironment env = shell_.environment();
    env.autofill_socket = [] { return autofill_socket_path(); };
    env.autofill_reply_timeout = reply_timeout;
    shell_.start(std::move(env));
    ASSERT_TRUE(shell_.wait_started());
    // Answering, not merely there: a test may leave an earlier run's socket file in the place.
    ASSERT_TRUE(wait_until([this] { return Client(socket_path()).connected(); }));
  }

  std::filesystem::path socket_path() const {
    return home_.path() / "Library/Application Support/com.quarnhaven.app/vault-autofill.sock";
  }

  // The vault window, with its page subscribed on channel 7.
  void open_subscribed_vault() {
    ASSERT_EQ(shell_.call("main", "open_vault"), fw::InvokeResponse::json("true"));
    ASSERT_EQ(shell_.call("vault", "autofill_subscribe", {{"onMessage", {{"__channel__", 7}}}}),
              fw::InvokeResponse::json("null"));
  }

  // The messages the vault page got, parsed, once there are at least `count`.
  std::vector<Json> page_messages(std::size_t count) {
    std::vector<Json> out;
    wait_until([&] { return shell_.headless().channel_messages("vault").size() >= count; });
    for (const auto& m : shell_.headless().channel_messages("vault")) {
      EXPECT_EQ(m.channel, 7u);
      out.push_back(parse_json(m.json).value());
    }
    return out;
  }

  fw::InvokeResponse reply(std::uint64_t id, Json response) {
    return shell_.call("vault", "autofill_reply", {{"id", id}, {"response", std::move(response)}});
  }

  TempDir home_;
  ScopedEnv home_env_{"HOME", home_.path().native()};
  RunningShell shell_;
};

TEST_F(AutofillSocket, UnlockAnswersOkAndOpensTheVaultWindowFromTheFirstConnection) {
  start();
  Client client(socket_path());
  ASSERT_TRUE(client.write("{\"type\":\"unlock\",\"id\":7}\n{\"type\":\"unlock\"}\n"));
  EXPECT_EQ(reply_of(client), Json::parse(R"({"id":7,"type":"ok"})"));
  EXPECT_EQ(reply_of(client), Json::parse(R"({"id":null,"type":"ok"})"));
  EXPECT_TRUE(wait_until([this] { return shell_.headless().window("vault").has_value(); }));
  EXPECT_TRUE(shell_.headless().window("vault")->visible);
}

TEST_F(AutofillSocket, RequestsAreClosedWithoutAWindowASubscriberOrALivePage) {
  start();
  Client client(socket_path());
  // No vault window.
  ASSERT_TRUE(client.write("{\"type\":\"get\",\"id\":1}\n"));
  EXPECT_EQ(reply_of(client), Json::parse(R"({"error":"closed","id":1,"type":"error"})"));
  // A vault window whose page never subscribed.
  ASSERT_EQ(shell_.call("main", "open_vault"), fw::InvokeResponse::json("true"));
  ASSERT_TRUE(client.write("{\"type\":\"get\",\"id\":2}\n"));
  EXPECT_EQ(reply_of(client), Json::parse(R"({"error":"closed","id":2,"type":"error"})"));
  // A hidden window still counts; a subscribed page that reloaded no longer takes messages.
  ASSERT_EQ(shell_.call("vault", "autofill_subscribe", {{"onMessage", {{"__channel__", 7}}}}),
            fw::InvokeResponse::json("null"));
  shell_.on_main([this] {
    (void)shell_.app().window_by_label("vault")->hide();
    shell_.backend()->host()->page_loaded("vault", shell_.headless().window("vault")->url);
  });
  ASSERT_TRUE(client.write("{\"type\":\"get\",\"id\":3}\n"));
  EXPECT_EQ(reply_of(client), Json::parse(R"({"error":"closed","id":3,"type":"error"})"));
  EXPECT_TRUE(shell_.headless().channel_messages("vault").empty());
}

TEST_F(AutofillSocket, ThePagesAnswerGoesBackOnceWithTheRequestsId) {
  start();
  open_subscribed_vault();
  Client client(socket_path());
  ASSERT_TRUE(client.write("{\"type\":\"get\",\"id\":5,\"url\":\"https://a.example\"}\n"));
  auto messages = page_messages(1);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], Json::parse(R"({"id":1,"message":{"id":5,"type":"get","url":"https://a.example"}})"));

  EXPECT_EQ(reply(1, {{"id", "replaced"}, {"logins", Json::array()}}), fw::InvokeResponse::json("true"));
  EXPECT_EQ(reply_of(client), Json::parse(R"({"id":5,"logins":[]})"));
  EXPECT_EQ(reply(1, Json::object()), fw::InvokeResponse::json("false"));
  EXPECT_EQ(reply(99, Json::object()), fw::InvokeResponse::json("false"));
  EXPECT_FALSE(client.read_line(200ms).has_value());
}

TEST_F(AutofillSocket, ResponsesThatAreNotObjectsAreBadReplies) {
  start();
  open_subscribed_vault();
  Client client(socket_path());
  const Json responses[] = {42, Json::array({1}), nullptr, "text"};
  std::uint64_t n = 0;
  for (const auto& response : responses) {
    SCOPED_TRACE(response.dump());
    ASSERT_TRUE(client.write("{\"type\":\"get\",\"id\":5}\n"));
    page_messages(++n);
    EXPECT_EQ(reply(n, response), fw::InvokeResponse::json("true"));
    EXPECT_EQ(reply_of(client), Json::parse(R"({"error":"bad-reply","id":5,"type":"error"})"));
  }
}

TEST_F(AutofillSocket, AnUnansweredRequestTimesOutOnce) {
  start(300ms);
  open_subscribed_vault();
  Client client(socket_path());
  ASSERT_TRUE(client.write("{\"type\":\"get\",\"id\":\"t\"}\n"));
  page_messages(1);
  EXPECT_EQ(reply_of(client), Json::parse(R"({"error":"timeout","id":"t","type":"error"})"));
  EXPECT_EQ(reply(1, Json::object()), fw::InvokeResponse::json("false"));
  // An answered request's timer finds nothing: no second line.
  ASSERT_TRUE(client.write("{\"type\":\"get\",\"id\":\"u\"}\n"));
  page_messages(2);
  EXPECT_EQ(reply(2, {{"ok", true}}), fw::InvokeResponse::json("true"));
  EXPECT_EQ(reply_of(client), Json::parse(R"({"id":"u","ok":true})"));
  EXPECT_FALSE(client.read_line(600ms).has_value());
}

TEST_F(AutofillSocket, RepliesGoOutInTheOrderTheyAreGiven) {
  start();
  open_subscribed_vault();
  Client client(socket_path());
  ASSERT_TRUE(client.write("{\"type\":\"get\",\"id\":\"a\"}\n{\"type\":\"get\",\"id\":\"b\"}\n"));
  ASSERT_EQ(page_messages(2).size(), 2u);
  EXPECT_EQ(reply(2, {{"n", 2}}), fw::InvokeResponse::json("true"));
  EXPECT_EQ(reply(1, {{"n", 1}}), fw::InvokeResponse::json("true"));
  EXPECT_EQ(reply_of(client), Json::parse(R"({"id":"b","n":2})"));
  EXPECT_EQ(reply_of(client), Json::parse(R"({"id":"a","n":1})"));
}

TEST_F(AutofillSocket, RepliesFromSeveralConnectionsNeverCross) {
  start();
  open_subscribed_vault();
  Client first(socket_path());
  Client second(socket_path());
  ASSERT_TRUE(first.write("{\"type\":\"get\",\"id\":1}\n"));
  page_messages(1);
  ASSERT_TRUE(second.write("{\"type\":\"get\",\"id\":1}\n"));
  page_messages(2);
  EXPECT_EQ(reply(2, {{"to", "second"}}), fw::InvokeResponse::json("true"));
  EXPECT_EQ(reply(1, {{"to", "first"}}), fw::InvokeResponse::json("true"));
  EXPECT_EQ(reply_of(first), Json::parse(R"({"id":1,"to":"first"})"));
  EXPECT_EQ(reply_of(second), Json::parse(R"({"id":1,"to":"second"})"));
}

TEST_F(AutofillSocket, AClientThatStoppedSendingStillGetsItsReplyThenTheEnd) {
  start();
  open_subscribed_vault();
  Client client(socket_path());
  ASSERT_TRUE(client.write("{\"type\":\"get\",\"id\":9}\n"));
  page_messages(1);
  client.shutdown_write();
  EXPECT_FALSE(client.wait_closed(200ms));
  EXPECT_EQ(reply(1, {{"late", true}}), fw::InvokeResponse::json("true"));
  EXPECT_EQ(reply_of(client), Json::parse(R"({"id":9,"late":true})"));
  EXPECT_TRUE(client.wait_closed());
}

TEST_F(AutofillSocket, LinesAreReadWithEitherLineEndAndUpToOneMebibyte) {
  start();
  Client client(socket_path());
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<Json> reply;
  };
  const std::string at_limit = request_of_size(kMiB, "limit");
  const Case cases[] = {
      {"CRLF", "{\"type\":\"get\",\"id\":\"crlf\"}\r\n", Json::parse(R"({"error":"closed","id":"crlf","type":"error"})")},
      {"exactly 1 MiB", at_limit + "\n", Json::parse(R"({"error":"closed","id":"limit","type":"error"})")},
      {"exactly 1 MiB with CRLF", at_limit + "\r\n", Json::parse(R"({"error":"closed","id":"limit","type":"error"})")},
      {"one byte over", request_of_size(kMiB + 1, "over") + "\n", std::nullopt},
      {"far over, sent in pieces", std::string(8 * kMiB, ' ') + "{\"type\":\"get\",\"id\":\"far\"}\n", std::nullopt},
      {"not JSON", "{\"type\":\n", std::nullopt},
      {"empty", "\n", std::nullopt},
      {"not an object", "[1,2]\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(client.write(c.bytes));
    // A marker after each case: the connection goes on, and nothing came before the marker's reply.
    ASSERT_TRUE(client.write("{\"type\":\"unlock\",\"id\":\"marker\"}\n"));
    if (c.reply) {
      EXPECT_EQ(reply_of(client), *c.reply);
    }
    EXPECT_EQ(reply_of(client), Json::parse(R"({"id":"marker","type":"ok"})"));
  }
}

TEST_F(AutofillSocket, InvalidUtf8EndsReadingButPendingRepliesStillArrive) {
  start();
  open_subscribed_vault();
  Client client(socket_path());
  ASSERT_TRUE(client.write("{\"type\":\"get\",\"id\":1}\n"));
  page_messages(1);
  ASSERT_TRUE(client.write("{\"type\":\"unlock\",\"id\":\"\xff\"}\n{\"type\":\"unlock\",\"id\":2}\n"));
  EXPECT_EQ(reply(1, {{"done", true}}), fw::InvokeResponse::json("true"));
  EXPECT_EQ(reply_of(client), Json::parse(R"({"done":true,"id":1})"));
  EXPECT_TRUE(client.wait_closed());
}

// With SIGPIPE at its default, a write to a client that has gone would end the process.
TEST_F(AutofillSocket, AClientGoneBeforeItsReplyCostsNothing) {
  struct sigaction old {};
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, &old);
  start();
  open_subscribed_vault();
  {
    Client client(socket_path());
    ASSERT_TRUE(client.write("{\"type\":\"get\",\"id\":1}\n"));
    page_messages(1);
    client.close();
  }
  EXPECT_EQ(reply(1, {{"big", std::string(4 * kMiB, 'x')}}), fw::InvokeResponse::json("true"));
  EXPECT_EQ(reply(1, Json::object()), fw::InvokeResponse::json("false"));
  Client next(socket_path());
  ASSERT_TRUE(next.write("{\"type\":\"unlock\",\"id\":2}\n"));
  EXPECT_EQ(reply_of(next), Json::parse(R"({"id":2,"type":"ok"})"));
  ::sigaction(SIGPIPE, &old, nullptr);
}

TEST_F(AutofillSocket, TheSocketIsTheUsersAloneInAPrivateFolder) {
  auto folder = socket_path().parent_path();
  std::filesystem::create_directories(folder);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  // A socket file of an earlier run that nobody serves any more is replaced.
  {
    auto stale = autofill::listen_autofill_socket(socket_path());
    ASSERT_THAT(stale, IsOk());
  }
  start();
  EXPECT_EQ(quarn::testing::mode_of(folder), 0700u);
  struct stat st {};
  ASSERT_EQ(::lstat(socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  Client client(socket_path());
  ASSERT_TRUE(client.write("{\"type\":\"unlock\",\"id\":1}\n"));
  EXPECT_EQ(reply_of(client), Json::parse(R"({"id":1,"type":"ok"})"));
}

// The socket's folder (the app data folder) may be the user's own link to a folder of the user's own,
// but never another user's folder nor a link another user made.
TEST_F(AutofillSocket, TheSocketsFolderIsTheUsersOwnOnly) {
  auto folder = socket_path().parent_path();
  std::filesystem::create_directories(folder.parent_path());
  TempDir elsewhere("quarn-elsewhere");
  ASSERT_EQ(::chmod(elsewhere.path().c_str(), 0755), 0);
  std::filesystem::create_directory_symlink(elsewhere.path(), folder);
  {
    auto linked = autofill::listen_autofill_socket(socket_path());
    ASSERT_THAT(linked, IsOk());
    struct stat st {};
    ASSERT_EQ(::lstat((elsewhere.path() / socket_path().filename()).c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(quarn::testing::mode_of(elsewhere.path()), 0700u);
  }
  std::filesystem::remove(elsewhere.path() / socket_path().filename());
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the folder to another user (uid 65534)";
  ASSERT_EQ(::lchown(folder.c_str(), 65534, 65534), 0);
  auto their_link = autofill::listen_autofill_socket(socket_path());
  ASSERT_THAT(their_link, ::testing::Not(IsOk()));
  EXPECT_EQ(their_link.error(), "folder " + folder.string() + " not owned by this user");
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
  std::filesystem::remove(folder);
  std::filesystem::create_directory(folder);
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  auto theirs = autofill::listen_autofill_socket(socket_path());
  ASSERT_THAT(theirs, ::testing::Not(IsOk()));
  EXPECT_EQ(theirs.error(), "folder " + folder.string() + " not owned by this user");
  EXPECT_FALSE(std::filesystem::exists(socket_path()));
  EXPECT_EQ(quarn::testing::mode_of(folder), 0777u);
}

TEST_F(AutofillSocket, ARunningInstancesSocketIsNeverTaken) {
  start();
  auto second = autofill::listen_autofill_socket(socket_path());
  ASSERT_THAT(second, ::testing::Not(IsOk()));
  EXPECT_EQ(second.error(), "the autofill socket is in use by another process");
  Client client(socket_path());
  ASSERT_TRUE(client.write("{\"type\":\"unlock\",\"id\":1}\n"));
  EXPECT_EQ(reply_of(client), Json::parse(R"({"id":1,"type":"ok"})"));
}

// Served by the program itself: the browser host relay, started as a browser starts it, reaches the
// running shell's socket and the vault page behind it.
TEST_F(AutofillSocket, TheHostRelayProgramReachesTheVaultPage) {
  start();
  open_subscribed_vault();
  std::string origin = std::string("chrome-extension://") + build::kChromeExtensionId + "/";
  HostProcess host(home_.path(), {origin});
  host.send_frame(R"({"id":1,"type":"unlock"})");
  EXPECT_EQ(host.read_frame(), std::optional<std::string>(R"({"id":1,"type":"ok"})"));
  host.send_frame(R"({"id":"q","type":"get","url":"https://a.example"})");
  auto messages = page_messages(1);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["message"], Json::parse(R"({"id":"q","type":"get","url":"https://a.example"})"));
  EXPECT_EQ(reply(messages[0]["id"].get<std::uint64_t>(), {{"user", "u"}}), fw::InvokeResponse::json("true"));
  EXPECT_EQ(host.read_frame(), std::optional<std::string>(R"({"id":"q","user":"u"})"));
  host.close_input();
  EXPECT_EQ(host.wait_exit(), 0);
}

// "unlock" requests that come while the vault window's opening still waits for the main thread share
// that one opening: a client repeating them cannot pile up work there.
TEST_F(AutofillSocket, UnlocksWaitingForTheMainThreadShareOneOpening) {
  start();
  fw::App app = shell_.app();
  std::atomic<int> raised{0};
  const auto listener = app.listen(kAutofillOpenEvent, [&raised](const fw::Event&) { ++raised; });
  // Opened at the latest when the test ends, so that a failure never leaves the main thread stuck.
  struct Gate {
    std::promise<void> promise;
    bool open = false;
    void release() {
      if (!open) promise.set_value();
      open = true;
    }
    ~Gate() { release(); }
  } gate;
  std::shared_future<void> released = gate.promise.get_future().share();
  // The main thread is kept busy until every request below has its answer.
  ASSERT_THAT(app.run_on_main_thread([released] { released.wait(); }), IsOk());
  constexpr int kUnlocks = 300;
  std::string lines;
  for (int i = 0; i < kUnlocks; ++i) lines += R"({"type":"unlock","id":)" + std::to_string(i) + "}\n";
  Client client(socket_path());
  EXPECT_TRUE(client.write(lines));
  for (int i = 0; i < kUnlocks; ++i) {
    if (reply_of(client) != Json{{"id", i}, {"type", "ok"}}) {
      ADD_FAILURE() << "reply " << i;
      break;
    }
  }
  EXPECT_EQ(raised.load(), 1);
  gate.release();
  EXPECT_TRUE(wait_until([this] { return shell_.headless().window("vault").has_value(); }));
  // Once the main thread has been through that work, the next "unlock" raises the event again.
  ASSERT_THAT(app.run_on_main_thread_sync([] {}), IsOk());
  ASSERT_TRUE(client.write("{\"type\":\"unlock\",\"id\":\"again\"}\n"));
  EXPECT_EQ(reply_of(client), Json::parse(R"({"id":"again","type":"ok"})"));
  EXPECT_EQ(raised.load(), 2);
  app.unlisten(listener);
}

// ---- the vault commands of the main window

class VaultCommands : public AutofillSocket {
 protected:
  std::filesystem::path vault_dir() const { return home_.path() / "Library/Application Support/com.quarnhaven.app/vault"; }
};

TEST_F(VaultCommands, VaultPresentOnlyForAnIdentityThatHoldsJson) {
  start();
  std::filesystem::create_directories(vault_dir() / "whole");
  quarn::testing::write_file(vault_dir() / "whole" / "identity.json", R"({"id":"x"})");
  std::filesystem::create_directories(vault_dir() / "empty");
  std::filesystem::create_directories(vault_dir() / "broken");
  quarn::testing::write_file(vault_dir() / "broken" / "identity.json", "{\"id\":");
  struct Case {
    const char* account;
    const char* answer;
  };
  const Case cases[] = {{"whole", "true"}, {"empty", "false"}, {"broken", "false"}, {"missing", "false"},
                        {"with space", "false"}, {"", "false"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account);
    EXPECT_EQ(shell_.call("main", "vault_present", {{"account", c.account}}), fw::InvokeResponse::json(c.answer));
  }
  // The vault window may not ask.
  ASSERT_EQ(shell_.call("main", "open_vault"), fw::InvokeResponse::json("true"));
  EXPECT_EQ(shell_.call("vault", "vault_present", {{"account", "whole"}}).kind, fw::InvokeResponse::Kind::kError);
}

TEST_F(VaultCommands, DeleteVaultStopsTheWindowAndSyncEvenForARefusedAccount) {
  start();
  ASSERT_EQ(shell_.call("main", "open_vault"), fw::InvokeResponse::json("true"));
  std::filesystem::create_directories(vault_dir());
  quarn::testing::write_file(vault_dir() / "ble-account", "someone");
  EXPECT_EQ(shell_.call("main", "delete_vault", {{"account", std::string(65, 'a')}}),
            fw::InvokeResponse::error("invalid account"));
  EXPECT_TRUE(wait_until([this] { return !shell_.headless().window("vault")->visible; }));
  EXPECT_FALSE(std::filesystem::exists(vault_dir() / "ble-account"));
}

TEST_F(VaultCommands, DeleteVaultRemovesTheAccountsFolder) {
  start();
  std::filesystem::create_directories(vault_dir() / "gone");
  quarn::testing::write_file(vault_dir() / "gone" / "identity.json", R"({"id":"x"})");
  std::filesystem::create_directories(vault_dir() / "kept");
  auto answer = shell_.call("main", "delete_vault", {{"account", "gone"}});
  EXPECT_EQ(answer, fw::InvokeResponse::json("null"));
  EXPECT_FALSE(std::filesystem::exists(vault_dir() / "gone"));
  EXPECT_TRUE(std::filesystem::exists(vault_dir() / "kept"));
  EXPECT_EQ(shell_.call("main", "delete_vault", {{"account", "never"}}), fw::InvokeResponse::json("null"));
}

// An account folder another user made first is no vault here, and deleting it removes nothing of
// theirs; our own accounts are still found and deleted.
TEST_F(VaultCommands, AnotherUsersAccountFolderIsNeitherPresentNorDeleted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user (uid 65534)";
  start();
  const auto planted = vault_dir() / "theirs";
  quarn::testing::write_file(planted / "identity.json", R"({"id":"x"})");
  ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown((planted / "identity.json").c_str(), 65534, 65534), 0);
  quarn::testing::write_file(vault_dir() / "mine" / "identity.json", R"({"id":"y"})");

  EXPECT_EQ(shell_.call("main", "vault_present", {{"account", "theirs"}}), fw::InvokeResponse::json("false"));
  EXPECT_EQ(shell_.call("main", "delete_vault", {{"account", "theirs"}}),
            fw::InvokeResponse::error("folder " + planted.string() + " not owned by this user"));
  EXPECT_EQ(quarn::testing::read_file(planted / "identity.json"), R"({"id":"x"})");

  EXPECT_EQ(shell_.call("main", "vault_present", {{"account", "mine"}}), fw::InvokeResponse::json("true"));
  EXPECT_EQ(shell_.call("main", "delete_vault", {{"account", "mine"}}), fw::InvokeResponse::json("null"));
  EXPECT_FALSE(std::filesystem::exists(vault_dir() / "mine"));
}

// The keychain the shell's vault commands reach while a test holds this: it may keep items, and it
// writes down every call.
class RecordingKeychain {
 public:
  RecordingKeychain() {
    calls().clear();
    vault::reset_keychain_probe();
    vault::set_device_keys_entry(&entry);
  }
  ~RecordingKeychain() {
    vault::set_device_keys_entry(nullptr);
    vault::reset_keychain_probe();
  }
  RecordingKeychain(const RecordingKeychain&) = delete;
  RecordingKeychain& operator=(const RecordingKeychain&) = delete;
  static std::vector<std::string> taken() {
    std::lock_guard lock(mutex());
    return calls();
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& calls() {
    static std::vector<std::string> c;
    return c;
  }
  static void entry(const char* op, const char* account, const char*, void* ctx, vault::DeviceKeysReply done) {
    {
      std::lock_guard lock(mutex());
      calls().push_back(std::string(op) + " " + account);
    }
    done(ctx, true, std::string_view(op) == "available" ? "true" : "null");
  }
};

// The user's own link at an account's place, to a folder of the user's own, is that account's vault;
// deleting the vault removes the link itself (never what it reaches) and clears the account's keychain
// item.
TEST_F(VaultCommands, TheUsersOwnLinkAtAnAccountsPlaceIsItsVault) {
  RecordingKeychain keychain;
  start();
  const auto elsewhere = home_.path() / "elsewhere";
  quarn::testing::write_file(elsewhere / "identity.json", R"({"id":"x"})");
  quarn::testing::write_file(elsewhere / "old" / "records.jsonl", "{}\n");
  std::filesystem::create_directories(vault_dir());
  std::filesystem::create_directory_symlink(elsewhere, vault_dir() / "linked");
  EXPECT_EQ(shell_.call("main", "vault_present", {{"account", "linked"}}), fw::InvokeResponse::json("true"));
  EXPECT_EQ(shell_.call("main", "delete_vault", {{"account", "linked"}}), fw::InvokeResponse::json("null"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(vault_dir() / "linked")));
  EXPECT_EQ(quarn::testing::read_file(elsewhere / "identity.json"), R"({"id":"x"})");
  EXPECT_EQ(quarn::testing::read_file(elsewhere / "old" / "records.jsonl"), "{}\n");
  const auto calls = RecordingKeychain::taken();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "clear linked"), calls.end());
}

// ---- the server alone: who may connect

class AutofillPeers : public ::testing::Test {
 protected:
  std::unique_ptr<autofill::AutofillServer> serve(std::optional<uid_t> peer_uid) {
    autofill::AutofillServerOptions options;
    options.socket_path = path_;
    options.peer_uid = peer_uid;
    auto server = autofill::AutofillServer::start(options, std::make_shared<autofill::Autofill>(), {});
    EXPECT_THAT(server, IsOk());
    return server ? std::move(server).value() : nullptr;
  }
  TempDir dir_;
  std::filesystem::path path_ = dir_.path() / "app" / "vault-autofill.sock";
};

TEST_F(AutofillPeers, APeerOfAnotherUserIsClosedUnanswered) {
  {
    auto server = serve(::geteuid() + 1);
    Client client(path_);
    ASSERT_TRUE(client.connected());
    (void)client.write("{\"type\":\"unlock\",\"id\":1}\n");
    EXPECT_FALSE(client.read_line(300ms).has_value());
    EXPECT_TRUE(client.wait_closed());
  }
  auto server = serve(std::nullopt);
  Client client(path_);
  ASSERT_TRUE(client.write("{\"type\":\"unlock\",\"id\":1}\n"));
  EXPECT_EQ(reply_of(client), Json::parse(R"({"id":1,"type":"ok"})"));
}

// A real second user: as root, a child that runs as "nobody" past file modes opened up on purpose,
// so that only the credential check stands in its way.
TEST_F(AutofillPeers, AProcessOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  auto server = serve(std::nullopt);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path_.parent_path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path_.c_str(), 0666), 0);
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(3);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) ::_exit(2);
    const char request[] = "{\"type\":\"unlock\",\"id\":1}\n";
    (void)::send(fd, request, sizeof request - 1, MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) ::_exit(4);
    char c;
    // Closed without a byte of reply: the end of the stream, or a reset when our request was unread.
    ssize_t n = ::read(fd, &c, 1);
    ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: answered, 2: could not connect, 3: could not drop to nobody, 4: no end";
}

// A socket that another user left in our folder (which it could reach while the folder's modes were
// loose) is replaced by ours, whether its process still listens or not; that process hears nothing.
TEST_F(AutofillPeers, AnotherUsersSocketInOurFolderIsReplaced) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to bind a socket as another user";
  passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  struct Case {
    const char* name;
    bool listening;
  };
  const Case cases[] = {{"still listening", true}, {"left behind", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(path_.parent_path());
    std::filesystem::remove(path_);
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(path_.parent_path().c_str(), 0777), 0);
    int ready[2];
    int done[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      ::close(done[1]);
      if (::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(3);
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) ::_exit(2);
      if (!c.listening) ::close(fd);
      (void)::write(ready[1], "r", 1);
      char x;
      (void)::read(done[0], &x, 1);
      // Every connection that reached this process is still waiting to be accepted.
      if (c.listening && ::accept(fd, nullptr, nullptr) >= 0) ::_exit(1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    char r = 0;
    EXPECT_EQ(::read(ready[0], &r, 1), 1) << "the child could not bind as nobody";
    ::close(ready[0]);
    {
      auto server = serve(std::nullopt);
      if (server) {
        struct stat st {};
        ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(quarn::testing::mode_of(path_.parent_path()), 0700u);
        Client client(path_);
        EXPECT_TRUE(client.write("{\"type\":\"unlock\",\"id\":1}\n"));
        EXPECT_EQ(reply_of(client), Json::parse(R"({"id":1,"type":"ok"})"));
      }
    }
    ::close(done[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a client reached the other user's socket, 2: no bind, 3: no switch";
  }
}

// A client that writes without ever reading: once its replies fill the socket, its connection is read
// no further than the bound; when it reads again every request is answered, in order.
TEST_F(AutofillPeers, AClientThatNeverReadsIsReadNoFurtherThanTheBound) {
  constexpr std::size_t kBound = 16;
  constexpr int kRequests = 20000;
  std::atomic<int> handled{0};
  autofill::AutofillServerOptions options;
  options.socket_path = path_;
  options.max_unanswered = kBound;
  autofill::AutofillRoutes routes;
  routes.open_vault = [&handled]() -> Status {
    ++handled;
    return {};
  };
  auto started = autofill::AutofillServer::start(options, std::make_shared<autofill::Autofill>(), routes);
  ASSERT_THAT(started, IsOk());
  auto& server = *started;
  Client client(path_);
  ASSERT_TRUE(client.connected());
  std::string lines;
  for (int i = 0; i < kRequests; ++i) lines += R"({"type":"unlock","id":)" + std::to_string(i) + "}\n";
  std::thread writer([&] { (void)client.write(lines); });
  EXPECT_TRUE(wait_until([&] { return server->readers_waiting() == 1; })) << "the reader never stopped";
  EXPECT_LE(server->peak_unanswered(), kBound);
  EXPECT_LT(handled.load(), kRequests);
  for (int i = 0; i < kRequests; ++i) {
    auto line = client.read_line();
    if (!line || *line != R"({"id":)" + std::to_string(i) + R"(,"type":"ok"})" "\n") {
      ADD_FAILURE() << "reply " << i << ": " << line.value_or("none");
      break;
    }
  }
  EXPECT_EQ(handled.load(), kRequests);
  EXPECT_LE(server->peak_unanswered(), kBound);
  // Frees a writer still blocked after a failure above.
  server->stop();
  writer.join();
}

// The timer thread waits for the first deadline while stop() drops every task; it must not read
// the dropped task's deadline again on waking (the sanitizer build reports the read).
TEST(AutofillTimers, StopWhileWaitingForADeadlineDropsTheTaskUnrun) {
  for (int round = 0; round < 20; ++round) {
    autofill::TimerService timers;
    std::atomic<bool> ran{false};
    timers.schedule(std::chrono::hours(1), [&ran] { ran = true; });
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    timers.stop();
    EXPECT_FALSE(ran);
  }
}

// A client that never ends its line cannot make the reader hold more than the limit.
TEST(AutofillLines, AnOverlongLineIsSkippedWithoutBeingStored) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  UniqueFd ours(fds[0]);
  UniqueFd theirs(fds[1]);
  std::thread sender([fd = theirs.get()] {
    std::string chunk(kMiB, 'x');
    for (int i = 0; i < 16; ++i) (void)::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    (void)::send(fd, "\n{}\n", 4, MSG_NOSIGNAL);
  });
  autofill::LineReader reader(ours.get());
  std::string line;
  EXPECT_EQ(reader.read_json_line(line), autofill::LineStatus::kTooLong);
  EXPECT_LE(line.capacity(), kMiB + 1);
  EXPECT_EQ(reader.read_json_line(line), autofill::LineStatus::kLine);
  EXPECT_EQ(line, "{}");
  sender.join();
  theirs.reset();
  EXPECT_EQ(reader.read_json_line(line), autofill::LineStatus::kEnd);
}

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Waiting requests share one timer thread: many of them add no threads.
TEST_F(AutofillSocket, ManyWaitingRequestsShareOneTimerThread) {
  start(2s);
  open_subscribed_vault();
  Client client(socket_path());
  ASSERT_TRUE(client.write("{\"type\":\"unlock\",\"id\":0}\n"));
  ASSERT_TRUE(client.read_line().has_value());
  const std::size_t before = thread_count();
  for (int i = 1; i <= 64; ++i) ASSERT_TRUE(client.write("{\"type\":\"get\",\"id\":" + std::to_string(i) + "}\n"));
  ASSERT_EQ(page_messages(64).size(), 64u);
  EXPECT_LT(thread_count(), before + 8);
  for (int i = 1; i <= 64; ++i) {
    auto reply = reply_of(client);
    EXPECT_EQ(reply["error"], "timeout");
  }
}

}  // namespace
}  // namespace quarn::shell::testing
