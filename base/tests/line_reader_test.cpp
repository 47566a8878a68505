/*
 * Runs LineReader over socket pairs and checks the status and text of successive calls to next.
 * read_all writes the input from a second thread and collects answers until kEnd or kError, so the
 * same table can be replayed with several buffer sizes. An over-long line is skipped and reading
 * goes on, whereas ill-formed UTF-8 or a failed read ends it.
 */
#include "quarn/base/line_reader.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quarn {
namespace {

// Everything `input` holds, as the reader sees it through a buffer of `buffer_bytes`.
std::vector<std::pair<LineStatus, std::string>> read_all(const std::string& input, std::size_t limit,
                                                         std::size_t buffer_bytes) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // A socket holds a limited number of bytes, so a long input written from the reading thread
  // could block for good. A write may also take only part of the data, hence the loop over off.
  // Closing the descriptor afterwards is what shows the reader the end of input.
  std::thread writer([&] {
    std::size_t off = 0;
    while (off < input.size()) {
      ssize_t n = ::write(fds[1], input.data() + off, input.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
  });
  LineReader reader(fds[0], limit, buffer_bytes);
  std::vector<std::pair<LineStatus, std::string>> out;
  std::string line;
  for (;;) {
    LineStatus status = reader.next(line);
    // Text is kept only for kLine, so the table does not depend on what line holds after another
    // status.
    out.emplace_back(status, status == LineStatus::kLine ? line : std::string());
    if (status == LineStatus::kEnd || status == LineStatus::kError) break;
  }
  writer.join();
  ::close(fds[0]);
  return out;
}

using L = LineStatus;

TEST(LineReader, LinesAtEveryBufferSize) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::pair<LineStatus, std::string>> expected;
  };
  // Exactly the limit of 8 passed to read_all below. Line endings do not count towards it: eight
  // letters plus CRLF are 10 bytes and still fit.
  const std::string eight(8, 'x');
  const Case cases[] = {
      {"plain and CRLF", "one\ntwo\r\n\n", {{L::kLine, "one"}, {L::kLine, "two"}, {L::kLine, ""}, {L::kEnd, ""}}},
      {"last line without a line feed", "a\nb", {{L::kLine, "a"}, {L::kLine, "b"}, {L::kEnd, ""}}},
      // A carriage return is removed only before a line feed.
      {"bare carriage return kept", "a\r", {{L::kLine, "a\r"}, {L::kEnd, ""}}},
      {"nothing", "", {{L::kEnd, ""}}},
      {"at the limit", eight + "\n" + eight + "\r\n", {{L::kLine, eight}, {L::kLine, eight}, {L::kEnd, ""}}},
      {"over the limit skipped, reading goes on",
       eight + "x\nok\n" + eight + "xx\r\n",
       {{L::kTooLong, ""}, {L::kLine, "ok"}, {L::kTooLong, ""}, {L::kEnd, ""}}},
      {"over the limit at the end of input", eight + "x", {{L::kTooLong, ""}, {L::kEnd, ""}}},
      {"UTF-8 split across reads", "\xc3\xa9 \xf0\x9f\x98\x80\n",
       {{L::kLine, "\xc3\xa9 \xf0\x9f\x98\x80"}, {L::kEnd, ""}}},
      {"ill-formed bytes end reading", "ok\nb\xffz\nnever\n", {{L::kLine, "ok"}, {L::kError, ""}}},
      // A sequence cut by the line feed is ill-formed even though each piece alone looks fine.
      {"sequence cut by the line end", "a\xe2\x82\nb\n", {{L::kError, ""}}},
      {"incomplete sequence at the end of input", "a\xe2\x82", {{L::kError, ""}}},
      {"ill-formed bytes past the limit still end reading", eight + "xxxx\xff\nnever\n", {{L::kError, ""}}},
  };
  for (const auto& c : cases) {
    // One byte at a time splits every CRLF pair and multi-byte character across reads; 65536 holds
    // any of these inputs whole.
    for (std::size_t buffer : {std::size_t{1}, std::size_t{3}, std::size_t{65536}}) {
      EXPECT_EQ(read_all(c.input, 8, buffer), c.expected) << c.name << ", buffer " << buffer;
    }
  }
}

TEST(LineReader, ReportsWhetherALineIsWaiting) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  const std::string input = "one\ntwo\nthr";
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  LineReader reader(fds[0], 100);
  std::string line;
  // Two lines already wait in the socket, but only what the reader has taken into its own buffer
  // counts.
  EXPECT_FALSE(reader.line_buffered());
  ASSERT_EQ(reader.next(line), L::kLine);
  EXPECT_TRUE(reader.line_buffered());
  ASSERT_EQ(reader.next(line), L::kLine);
  EXPECT_EQ(line, "two");
  // Only part of a line is left: the next call would read.
  EXPECT_FALSE(reader.line_buffered());
  // Written before the next call, which would otherwise block; the kept "thr" and this "ee" must
  // join into one line.
  ASSERT_EQ(::write(fds[1], "ee\n", 3), 3);
  ::close(fds[1]);
  ASSERT_EQ(reader.next(line), L::kLine);
  EXPECT_EQ(line, "three");
  EXPECT_EQ(reader.next(line), L::kEnd);
  ::close(fds[0]);
}

TEST(LineReader, ReadErrorEndsReading) {
  LineReader reader(-1, 100);
  std::string line = "stale";
  EXPECT_EQ(reader.next(line), L::kError);
  // The caller's old text must not survive a failed read.
  EXPECT_TRUE(line.empty());
}

}  // namespace
}  // namespace quarn
