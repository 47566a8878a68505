/*
 * Checks what the host writes to the browser and what it relays from the app, with a temporary
 * file in place of standard output. write_framed and the reply builders are compared with exact
 * bytes or JSON text. For the reader, a socket pair plays the app: one end is fed and closed,
 * relay_socket_to_stdout runs until it returns, and only then is the file split into frames. The
 * slot test plays the sending side by hand, holding the slot's mutex for every access.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quarn/autofill/host_relay.h"

namespace quarn::autofill {
namespace {

constexpr std::size_t kMiB = 1'048'576;

// A file standing in for standard output, read back whole.
class OutputFile {
 public:
  // The file has no name to clean up and goes when it is closed, so a number taken from fd() is
  // good only while this object lives.
  OutputFile() : file_(std::tmpfile()) {}
  ~OutputFile() { std::fclose(file_); }
  int fd() const { return fileno(file_); }
  std::string contents() const {
    std::string out;
    char buf[65536];
    off_t off = 0;
    for (;;) {
      // pread leaves the file offset alone, so reading back does not move the place where the next
      // write lands.
      ssize_t n = ::pread(fd(), buf, sizeof buf, off);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      off += n;
    }
    return out;
  }
  std::vector<std::string> frames() const {
    std::vector<std::string> out;
    std::string all = contents();
    std::size_t pos = 0;
    // Each round needs a whole 4-byte length in native byte order. For the single frame "{}" the
    // length is 2 and pos goes from 0 to 6, the size of the file.
    while (all.size() - pos >= 4) {
      std::uint32_t len = 0;
      std::memcpy(&len, all.data() + pos, 4);
      // At least 4 bytes are left here, so the subtraction cannot wrap. A body cut short leaves
      // pos at its header, and the check after the loop reports it.
      if (all.size() - pos - 4 < len) break;
      out.push_back(all.substr(pos + 4, len));
      pos += 4 + len;
    }
    EXPECT_EQ(pos, all.size()) << "trailing bytes that are not a whole frame";
    return out;
  }

 private:
  FILE* file_;
};

TEST(WriteFramed, WritesANativeLengthThenTheBodyUpToTheLimit) {
  OutputFile file;
  HostOutput out(file.fd());
  const std::string largest(kMiB, 'x');
  ASSERT_TRUE(write_framed(out, "{}"));
  ASSERT_TRUE(write_framed(out, largest));
  // One byte past the limit is refused before anything is written: the comparison below finds only
  // the two earlier frames, with no stray length.
  auto too_long = write_framed(out, largest + "x");
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "message too long");

  std::uint32_t two = 2;
  std::uint32_t mib = kMiB;
  std::string expected(reinterpret_cast<const char*>(&two), 4);
  expected += "{}";
  expected.append(reinterpret_cast<const char*>(&mib), 4);
  expected += largest;
  EXPECT_EQ(file.contents(), expected);
}

TEST(HostReplies, CopyTheRequestIdOrNull) {
  // The id comes back as whatever JSON value it was, with object keys sorted. A request that is no
  // object, or has no key spelled exactly "id", gets null.
  struct Case {
    const char* request;
    const char* id;
  } cases[] = {
      {R"({"id":7})", "7"},
      {R"({"id":"x","type":"fill"})", "\"x\""},
      {R"({"id":null})", "null"},
      {R"({"id":false})", "false"},
      {R"({"id":-3})", "-3"},
      {R"({"id":2.25})", "2.25"},
      {R"({"id":{"b":[1],"a":{}}})", R"({"a":{},"b":[1]})"},
      {R"({"type":"launch"})", "null"},
      {R"({"ID":7})", "null"},
      {R"([{"id":7}])", "null"},
      {R"("id")", "null"},
      {"12", "null"},
  };
  for (const auto& c : cases) {
    auto request = parse_json(c.request);
    ASSERT_TRUE(request) << c.request;
    EXPECT_EQ(to_compact_json(app_not_running_reply(*request)),
              std::string(R"({"error":"app-not-running","id":)") + c.id + R"(,"type":"error"})")
        << c.request;
    EXPECT_EQ(to_compact_json(launched_reply(*request, true)),
              std::string(R"({"id":)") + c.id + R"(,"ok":true,"type":"launched"})")
        << c.request;
  }
  EXPECT_EQ(to_compact_json(launched_reply(Json::object(), false)), R"({"id":null,"ok":false,"type":"launched"})");
}

// Runs a reader over one end of a socket pair while a thread writes `stream` into the other end and
// closes it; returns the frames relayed.
std::vector<std::string> relay_stream(const std::string& stream) {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // The longest streams exceed a megabyte, more than a socket buffer usually holds, so sending
  // them before the reader runs would block for good.
  std::thread writer([fd = sv[1], &stream] {
    std::string_view rest = stream;
    while (!rest.empty()) {
      // On invalid text the reader closes its end early; without MSG_NOSIGNAL the next send would
      // end the whole test program with SIGPIPE.
      ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;  // the reader stopped early
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
  });
  OutputFile file;
  auto out = std::make_shared<HostOutput>(file.fd());
  auto slot = std::make_shared<ConnectionSlot>();
  // The reader takes over sv[0] and closes it, so only sv[1] is closed by hand.
  relay_socket_to_stdout(out, slot, ReaderConnection{1, UniqueFd(sv[0])});
  writer.join();
  return file.frames();
}

TEST(SocketReader, RelaysEachLineAsOneFrame) {
  const std::string longest(kMiB, 'L');
  const std::string too_long(kMiB + 1, 'T');
  // A two-byte character split across the reader's 8 KiB buffer.
  const std::string straddle = std::string(8191, 'a') + "\xc3\xa9";
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> frames;
  } cases[] = {
      {"lf, crlf and a last line without lf", "{\"a\":1}\n{\"b\":2}\r\n{\"c\":3}", {"{\"a\":1}", "{\"b\":2}", "{\"c\":3}"}},
      {"empty lines and text that is not json", "\n\r\nplain\n", {"", "", "plain"}},
      {"only the final crlf is removed", "a\r\r\nb\rc\n", {"a\r", "b\rc"}},
      {"exactly the limit, with crlf", longest + "\r\nnext\n", {longest, "next"}},
      {"one past the limit is skipped", too_long + "\nnext\n", {"next"}},
      {"one past the limit with crlf", too_long + "\r\nnext", {"next"}},
      {"over the limit without a final lf", "first\n" + too_long, {"first"}},
      {"character across two reads", straddle + "\n", {straddle}},
      {"invalid utf-8 stops", "ok\n\xff\xfe\nafter\n", {"ok"}},
      {"truncated character stops", "ok\nab\xc3\nafter\n", {"ok"}},
      {"truncated character at the end stops", "ok\nab\xe2\x82", {"ok"}},
      {"invalid utf-8 inside a skipped line stops", std::string(kMiB, 'x') + "\xff" + "x\nafter\n", {}},
      {"non-ascii text passes", "{\"n\":\"\xe2\x82\xac\xf0\x9f\x94\x91\"}\n", {"{\"n\":\"\xe2\x82\xac\xf0\x9f\x94\x91\"}"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto frames = relay_stream(c.stream);
    ASSERT_EQ(frames.size(), c.frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i], c.frames[i]) << "frame " << i;
  }
}

// Holds only while no other open has been given the same number in between.
bool fd_is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(SocketReader, EmptiesTheSlotOnlyWhenItStillHoldsItsOwnConnection) {
  OutputFile file;
  auto out = std::make_shared<HostOutput>(file.fd());
  auto slot = std::make_shared<ConnectionSlot>();

  int a[2];
  int b[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, a), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, b), 0);
  // The slot and the reader each own a descriptor of the same socket. With separate numbers the
  // test can tell which of the two was closed.
  int a_reader = ::fcntl(a[0], F_DUPFD_CLOEXEC, 0);
  int b_reader = ::fcntl(b[0], F_DUPFD_CLOEXEC, 0);
  std::uint64_t a_id;
  std::uint64_t b_id;
  {
    std::lock_guard lock(slot->mutex());
    a_id = slot->put(UniqueFd(a[0]));
    slot->add_reader(a_id, a_reader);
    // A failed write empties the slot and the next message connects again.
    slot->close();
    b_id = slot->put(UniqueFd(b[0]));
    slot->add_reader(b_id, b_reader);
  }
  ASSERT_NE(a_id, b_id);

  // The first connection's stream ends late: its reader must leave the newer connection alone.
  ::close(a[1]);
  // The slot now holds b_id, so the reader of a_id may close its own descriptor but must leave the
  // slot as it is.
  relay_socket_to_stdout(out, slot, ReaderConnection{a_id, UniqueFd(a_reader)});
  {
    std::lock_guard lock(slot->mutex());
    EXPECT_EQ(slot->id(), b_id);
    EXPECT_EQ(slot->fd(), b[0]);
  }
  EXPECT_TRUE(fd_is_open(b[0]));
  EXPECT_FALSE(fd_is_open(a_reader));

  // Its own connection it does close.
  ::close(b[1]);
  relay_socket_to_stdout(out, slot, ReaderConnection{b_id, UniqueFd(b_reader)});
  {
    std::lock_guard lock(slot->mutex());
    EXPECT_TRUE(slot->empty());
  }
  EXPECT_FALSE(fd_is_open(b[0]));
  // Neither stream carried a byte, so an end of stream alone must not produce a frame.
  EXPECT_TRUE(file.contents().empty());
}

}  // namespace
}  // namespace quarn::autofill
