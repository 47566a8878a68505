/*
 * Checks how a message is cut into encrypted frames and put together again. Sending splits the
 * compact JSON into pieces, each led by a flag byte that is zero on the last one; feeding a
 * session decrypts a frame, adds its data to the inbox and handles the message once the last piece
 * is in. Both ends of a transport pair count frames, so frames must be fed in the order they were
 * made.
 */
#include <gtest/gtest.h>

#include "quarn/vault/framing.h"
#include "quarn/vault/messages.h"
#include "quarn/testing/matchers.h"
#include "support/vault_fixture.h"

namespace quarn::vault {
namespace {

using quarn::testing::IsOk;

// A JSON string value whose compact text is exactly n bytes.
Json text_of_size(std::size_t n) { return Json(std::string(n - 2, 'q')); }

// The session must already be in the Transport state; nothing here checks for it.
noise::TransportState& transport(Session& s) { return s.state.get<SessionState::Transport>()->transport; }

TEST(Framing, PiecesAreAtMost65518Bytes) {
  struct Case {
    std::size_t text;
    std::vector<std::size_t> frames;
    std::vector<std::uint8_t> flags;
    std::vector<std::size_t> data;
  };
  // A frame is the data plus 1 flag byte and a 16-byte tag: 65518 + 17 = 65535, the largest Noise
  // message. One byte more spills into an 18-byte frame, while an exact multiple adds no empty
  // frame.
  const Case cases[] = {
      {2, {19}, {0}, {2}},
      {65518, {65535}, {0}, {65518}},
      {65519, {65535, 18}, {1, 0}, {65518, 1}},
      {2 * 65518, {65535, 65535}, {1, 0}, {65518, 65518}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto pair = testing::transport_pair();
    StepOutput out;
    ASSERT_THAT(send_message(pair.a, text_of_size(c.text), out), IsOk());
    ASSERT_EQ(out.out.size(), c.frames.size());
    std::string joined;
    for (std::size_t i = 0; i < out.out.size(); ++i) {
      EXPECT_EQ(out.out[i].size(), c.frames[i]);
      auto piece = transport(pair.b).read_message(out.out[i]);
      ASSERT_THAT(piece, IsOk());
      EXPECT_EQ((*piece)[0], c.flags[i]);
      EXPECT_EQ(piece->size() - 1, c.data[i]);
      joined.append(piece->begin() + 1, piece->end());
    }
    EXPECT_EQ(joined, to_compact_json(text_of_size(c.text)));
  }
}

TEST(Framing, SendNeedsATransport) {
  Session s;
  StepOutput out;
  EXPECT_EQ(send_message(s, Json{{"t", "done"}}, out).error(), "not connected");
  EXPECT_TRUE(out.out.empty());
}

// Frames written by hand with the sender's transport, so any flag and size can be tried.
class Receiving : public ::testing::Test {
 protected:
  Bytes piece(std::uint8_t flag, std::string_view data) {
    // The buffer is filled with the flag and then overwritten from index 1, which leaves the flag
    // in byte 0.
    Bytes plain(1 + data.size(), flag);
    std::copy(data.begin(), data.end(), plain.begin() + 1);
    return transport(pair_.a).write_message(plain).value();
  }
  Result<StepOutput> feed(const Bytes& frame) { return feed_session(pair_.b, frame); }

  testing::TransportPair pair_ = testing::transport_pair(SessionMode::kSync);
};

TEST_F(Receiving, AnyNonZeroFlagMeansMore) {
  ASSERT_THAT(feed(piece(2, "{\"t\":")), IsOk());
  EXPECT_EQ(pair_.b.inbox, "{\"t\":");
  ASSERT_THAT(feed(piece(255, "\"do")), IsOk());
  auto last = feed(piece(0, "ne\"}"));
  ASSERT_THAT(last, IsOk());
  EXPECT_TRUE(pair_.b.peer_done);
  EXPECT_EQ(pair_.b.inbox, "");
}

TEST_F(Receiving, BadFrames) {
  Bytes good = piece(0, "{\"t\":\"done\"}");
  ASSERT_THAT(feed(good), IsOk());
  EXPECT_EQ(feed(good).error(), "bad frame");  // repeated
  Bytes next = piece(0, "{\"t\":\"done\"}");
  Bytes damaged = next;
  damaged[3] ^= 0x40;
  EXPECT_EQ(feed(damaged).error(), "bad frame");
  EXPECT_EQ(feed(Bytes(noise::kMaxMessage + 1)).error(), "bad frame");
  // A failed decrypt does not move the counter: the undamaged frame still reads.
  EXPECT_THAT(feed(next), IsOk());
  // An empty plaintext decrypts properly but lacks even the flag byte, hence its own error. None
  // of these failures ends the session.
  EXPECT_EQ(feed(transport(pair_.a).write_message({}).value()).error(), "empty frame");
  EXPECT_TRUE(pair_.b.state.is<SessionState::Transport>());
}

// With an empty inbox, a last piece without data leaves empty text to parse, which fails. That
// failure does not spoil the next message.
TEST_F(Receiving, FlagOnlyPieceCompletesWhatTheInboxHolds) {
  auto empty = feed(piece(0, ""));
  ASSERT_THAT(empty, ::testing::Not(IsOk()));
  EXPECT_NE(empty.error().find("parse error"), std::string::npos) << empty.error();
  ASSERT_THAT(feed(piece(1, "{\"t\":\"done\"}")), IsOk());
  ASSERT_THAT(feed(piece(0, "")), IsOk());
  EXPECT_TRUE(pair_.b.peer_done);
}

TEST_F(Receiving, InboxHoldsAtMost16MiB) {
  // Exactly 16 MiB is taken in and parsed; the message is a string, which a sync does not expect.
  std::string text = to_compact_json(text_of_size(kMaxInbox));
  StepOutput out;
  ASSERT_THAT(send_message_text(pair_.a, text, out), IsOk());
  for (std::size_t i = 0; i + 1 < out.out.size(); ++i) ASSERT_THAT(feed(out.out[i]), IsOk());
  EXPECT_EQ(feed(out.out.back()).error(), "unexpected message ");

  // One byte more fails at the piece that crosses the bound, before the last one.
  auto pair = testing::transport_pair(SessionMode::kSync);
  StepOutput over;
  ASSERT_TRUE(send_message_text(pair.a, to_compact_json(text_of_size(kMaxInbox + 1)), over).ok());
  // 256 full pieces hold 16,772,608 bytes, so the remaining 4,609 go into piece 257, the last,
  // which is where the bound is crossed.
  ASSERT_EQ(over.out.size(), kMaxInbox / kPieceData + 1);
  std::size_t failed_at = 0;
  std::string error;
  for (std::size_t i = 0; i < over.out.size(); ++i) {
    auto step = feed_session(pair.b, over.out[i]);
    if (!step) {
      failed_at = i;
      error = step.error();
      break;
    }
  }
  EXPECT_EQ(error, "message too large");
  EXPECT_EQ(failed_at, over.out.size() - 1);
  // The piece is added before the size is checked, so the inbox ends one byte past the limit.
  EXPECT_EQ(pair.b.inbox.size(), kMaxInbox + 1);
}

}  // namespace
}  // namespace quarn::vault
