// The real host binary as a browser starts it, talking to a socket server in a temporary HOME.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "quarn/base/build_settings.h"
#include "test_process.h"

namespace quarn::autofill::testing {
namespace {

constexpr std::size_t kMiB = 1'048'576;

std::string chrome_origin() { return std::string("chrome-extension://") + build::kChromeExtensionId + "/"; }

std::string length_bytes(std::uint32_t len) {
  std::string out(4, '\0');
  std::memcpy(out.data(), &len, 4);
  return out;
}

class HostRelayProcess : public ::testing::Test {
 protected:
  void SetUp() override { signal(SIGPIPE, SIG_IGN); }
  HostProcess start() { return HostProcess(home_.path(), {chrome_origin()}); }
  std::filesystem::path socket_path() const { return socket_path_in(home_.path()); }
  TempDir home_;
};

struct EndCase {
  const char* name;
  std::string input;
  int exit_code;
};

TEST_F(HostRelayProcess, InputEndsAndBadLengthsGiveTheExitCodeAndNoOutput) {
  const EndCase cases[] = {
      {"empty input", "", 0},
      {"two bytes of a length", std::string("\x05\x00", 2), 0},
      {"three bytes of a length", std::string("\x05\x00\x00", 3), 0},
      {"length one past the limit", length_bytes(kMiB + 1) + "{}", 1},
      {"largest length", length_bytes(0xFFFFFFFFu), 1},
      {"body cut short", length_bytes(10) + "{\"a\":", 1},
      {"length with no body", length_bytes(2), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = start();
    host.send_raw(c.input);
    host.close_input();
    EXPECT_EQ(host.read_to_end(), std::string());
    EXPECT_EQ(host.wait_exit(), c.exit_code);
  }
}

TEST_F(HostRelayProcess, WithoutTheAppEachJsonMessageGetsAppNotRunningAndOthersNothing) {
  auto host = start();
  const char* bodies[] = {
      R"({"id":7,"type":"fill"})",
      "not json",
      "",
      R"({"id":1} trailing)",
      "{\"id\":\"\xff\"}",  // invalid UTF-8 is not JSON text
      R"({"id":"abc"})",
      R"([1,2])",
      R"({"type":"fill"})",
      R"({"id":{"z":1,"a":[true,null]}})",
      R"({"id":1.5})",
      R"({"id":30.0})",
      R"({"id":null,"type":"launch "})",
      R"("just a string")",
  };
  for (const char* b : bodies) host.send_frame(b);
  host.close_input();
  std::string expected;
  for (const char* id : {"7", "\"abc\"", "null", "null", R"({"a":[true,null],"z":1})", "1.5", "30.0", "null",
                         "null"}) {
    expected += frame(std::string(R"({"error":"app-not-running","id":)") + id + R"(,"type":"error"})");
  }
  EXPECT_EQ(host.read_to_end(), expected);
  EXPECT_EQ(host.wait_exit(), 0);
}

TEST_F(HostRelayProcess, ForwardsCompactSortedLinesAndRelaysAnswerLines) {
  SocketServer server(socket_path());
  auto host = start();
  host.send_frame(R"({ "b" : 1, "a" : [ 1 , 2.5 ], "c": "x\ny", "id": 3 })");
  host.send_frame(R"([ 3, {"y":1,"x":2} ])");
  auto conn = server.accept();
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->read_line(), std::string(R"({"a":[1,2.5],"b":1,"c":"x\ny","id":3})") + "\n");
  EXPECT_EQ(conn->read_line(), std::string(R"([3,{"x":2,"y":1}])") + "\n");

  // CRLF endings, an empty line and a last line with no line feed; the host does not check answers.
  ASSERT_TRUE(conn->write("{\"id\":3,\"ok\":1}\r\n\nnot json\n{\"last\":true}"));
  conn->close();
  EXPECT_EQ(host.read_frame(), R"({"id":3,"ok":1})");
  EXPECT_EQ(host.read_frame(), "");
  EXPECT_EQ(host.read_frame(), "not json");
  EXPECT_EQ(host.read_frame(), R"({"last":true})");
  host.close_input();
  EXPECT_EQ(host.read_to_end(), std::string());
  EXPECT_EQ(host.wait_exit(), 0);
  EXPECT_FALSE(server.has_pending());
}

TEST_F(HostRelayProcess, MessagesAndLinesOfExactlyTheLimitPassAndLongerLinesAreSkipped) {
  SocketServer server(socket_path());
  auto host = start();
  const std::string body = "\"" + repeat('a', kMiB - 2) + "\"";
  ASSERT_EQ(body.size(), kMiB);
  auto conn = connect_through(host, server, body);
  ASSERT_TRUE(conn);

  // Written from a thread: the host blocks on its output until we read the first frame.
  const std::string longest = repeat('b', kMiB);
  bool written = false;
  std::thread app([&] {
    written = conn->write(longest + "\r\n" + repeat('c', kMiB + 1) + "\n" + R"({"after":1})" + "\n");
  });
  EXPECT_EQ(host.read_frame(), longest);
  EXPECT_EQ(host.read_frame(), R"({"after":1})");
  app.join();
  EXPECT_TRUE(written);
  host.close_input();
  EXPECT_EQ(host.read_to_end(), std::string());
  EXPECT_EQ(host.wait_exit(), 0);
}

TEST_F(HostRelayProcess, InvalidUtf8StopsTheReaderAndTheNextMessageConnectsAgain) {
  SocketServer server(socket_path());
  auto host = start();
  auto first = connect_through(host, server, R"({"id":1})");
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->write("\xff\xfe\n{\"late\":1}\n"));
  // The reader closes both of its ends when it stops.
  ASSERT_TRUE(first->wait_closed());

  auto second = connect_through(host, server, R"({"id":2})");
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->write("{\"id\":2,\"ok\":true}\n"));
  EXPECT_EQ(host.read_frame(), R"({"id":2,"ok":true})");
}

TEST_F(HostRelayProcess, ARestartedAppIsReachedThroughANewConnection) {
  auto host = start();
  {
    SocketServer server(socket_path());
    ASSERT_TRUE(connect_through(host, server, R"({"id":0})"));
  }
  SocketServer restarted(socket_path());
  // Until the old reader has seen the end, a message may still go to the old connection and come back
  // as app-not-running; the one after it must reach the new instance.
  bool reached = false;
  for (int id = 1; id <= 3 && !reached; ++id) {
    const std::string msg = "{\"id\":" + std::to_string(id) + "}";
    host.send_frame(msg);
    // Whichever comes first: the new instance's accept or the host's reply.
    std::optional<std::string> reply;
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!reached && !reply && std::chrono::steady_clock::now() < deadline) {
      if (restarted.has_pending()) {
        auto conn = restarted.accept();
        ASSERT_TRUE(conn);
        EXPECT_EQ(conn->read_line(), msg + "\n");
        reached = true;
      } else {
        reply = host.read_frame(5ms);
      }
    }
    if (reply) {
      EXPECT_EQ(*reply, "{\"error\":\"app-not-running\",\"id\":" + std::to_string(id) + ",\"type\":\"error\"}");
    }
  }
  EXPECT_TRUE(reached);
}

TEST_F(HostRelayProcess, AppClosingMidWriteGivesAppNotRunningAndTheRelayGoesOn) {
  SocketServer server(socket_path());
  auto host = start();
  auto first = connect_through(host, server, R"({"id":1})");
  ASSERT_TRUE(first);

  // A message far larger than the socket's buffer; the app reads a little of it and goes away.
  const std::string big = R"({"id":2,"pad":")" + repeat('p', kMiB - 64) + "\"}";
  host.send_frame(big);
  ASSERT_TRUE(first->read_bytes(1000));
  first->close();
  EXPECT_EQ(host.read_frame(), R"({"error":"app-not-running","id":2,"type":"error"})");

  auto second = connect_through(host, server, R"({"id":3})");
  ASSERT_TRUE(second);
  host.close_input();
  EXPECT_EQ(host.wait_exit(), 0);
}

TEST_F(HostRelayProcess, AnOldReaderKeepsRelayingAndNeverClosesTheNewerConnection) {
  SocketServer server(socket_path());
  auto host = start();
  auto first = connect_through(host, server, R"({"id":1})");
  ASSERT_TRUE(first);
  // The app stops reading: the next write fails while the first reader still runs.
  first->shutdown_read();
  host.send_frame(R"({"id":2})");
  EXPECT_EQ(host.read_frame(), R"({"error":"app-not-running","id":2,"type":"error"})");

  auto second = connect_through(host, server, R"({"id":3})");
  ASSERT_TRUE(second);

  ASSERT_TRUE(first->write("{\"from\":\"first\"}\n"));
  EXPECT_EQ(host.read_frame(), R"({"from":"first"})");
  first->close();

  host.send_frame(R"({"id":4})");
  EXPECT_EQ(second->read_line(), std::string(R"({"id":4})") + "\n");
  ASSERT_TRUE(second->write("{\"from\":\"second\"}\n"));
  EXPECT_EQ(host.read_frame(), R"({"from":"second"})");
  EXPECT_FALSE(server.has_pending());
}

// Messages that arrive together go out together; when that write fails, the first of them is answered
// and the rest reach the app through a new connection, as when each was sent alone.
TEST_F(HostRelayProcess, MessagesArrivingTogetherAfterTheAppStoppedReading) {
  SocketServer server(socket_path());
  auto host = start();
  auto first = connect_through(host, server, R"({"id":1})");
  ASSERT_TRUE(first);
  first->shutdown_read();
  host.send_raw(frame(R"({"id":2})") + frame(R"({"id":3})") + frame(R"({"type":"x","id":4})"));
  EXPECT_EQ(host.read_frame(), R"({"error":"app-not-running","id":2,"type":"error"})");
  auto second = server.accept();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->read_line(), std::string(R"({"id":3})") + "\n");
  EXPECT_EQ(second->read_line(), std::string(R"({"id":4,"type":"x"})") + "\n");
  host.close_input();
  EXPECT_EQ(host.wait_exit(), 0);
  EXPECT_EQ(host.read_to_end(), std::string());
}

// Answers that came in together are relayed at once, never held back for a line still arriving.
TEST_F(HostRelayProcess, AnswersAreNotHeldForALineStillArriving) {
  SocketServer server(socket_path());
  auto host = start();
  auto conn = connect_through(host, server, R"({"id":1})");
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->write("{\"a\":1}\n{\"b\":2}\n{\"c\":"));
  EXPECT_EQ(host.read_frame(), R"({"a":1})");
  EXPECT_EQ(host.read_frame(), R"({"b":2})");
  // The same after a skipped line whose end has not come yet.
  ASSERT_TRUE(conn->write("3}\n{\"d\":4}\n" + repeat('x', kMiB + 1)));
  EXPECT_EQ(host.read_frame(), R"({"c":3})");
  EXPECT_EQ(host.read_frame(), R"({"d":4})");
  ASSERT_TRUE(conn->write("\n{\"e\":5}\n"));
  EXPECT_EQ(host.read_frame(), R"({"e":5})");
}

TEST_F(HostRelayProcess, ABrowserThatStoppedReadingDoesNotKillTheRelay) {
  auto host = start();
  host.close_output();
  host.send_frame(R"({"id":1})");  // the reply hits a closed pipe
  host.send_frame(R"({"id":2})");
  host.close_input();
  auto outcome = host.wait_outcome();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->signal, 0) << "ended by signal " << outcome->signal;
  EXPECT_EQ(outcome->exit_code, 0);
}

TEST_F(HostRelayProcess, TheFirefoxIdentifierSelectsTheRelayToo) {
  HostProcess host(home_.path(), {"--some-flag", build::kFirefoxExtensionId});
  host.send_frame(R"({"id":5})");
  EXPECT_EQ(host.read_frame(), R"({"error":"app-not-running","id":5,"type":"error"})");
  host.close_input();
  EXPECT_EQ(host.wait_exit(), 0);
}

}  // namespace
}  // namespace quarn::autofill::testing
