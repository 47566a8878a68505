/*
 * Checks how a list of record texts is cut into messages and how those messages reach the peer.
 * The first test feeds plain strings to the batching function and compares record counts per
 * message. The second sends real records over an in-memory transport pair, decrypts each frame on
 * the other side and checks count, order and text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarn/vault/framing.h"
#include "quarn/vault/messages.h"
#include "quarn/testing/matchers.h"
#include "support/vault_fixture.h"

namespace quarn::vault {
namespace {

using quarn::testing::IsOk;

TEST(RecordBatches, CutAt200RecordsAndBeforeTheInboxLimit) {
  const std::size_t overhead = to_compact_json(Json{{"records", Json::array()}, {"t", "records"}}).size();
  auto texts = [](std::size_t n, std::size_t size) { return std::vector<std::string>(n, std::string(size, 'r')); };
  // Records of size s in a full message take overhead + n*s + (n-1) commas.
  const std::size_t fits = (kMaxInbox - overhead + 1) / 100001;  // records of 100,000 bytes per message
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    std::vector<std::size_t> want;
  };
  std::vector<std::string> exact = texts(2, 0);
  // Two records need one comma, so this size plus 1 plus 10 plus the overhead is exactly
  // kMaxInbox; one_over then adds a single byte.
  exact[0] = std::string(kMaxInbox - overhead - 1 - 10, 'r');
  exact[1] = std::string(10, 'r');
  std::vector<std::string> one_over = exact;
  one_over[1] += 'r';
  const Case cases[] = {
      {"none", {}, {}},
      {"450 small", texts(450, 30), {200, 200, 50}},
      {"200 small", texts(200, 30), {200}},
      {"large records", texts(200, 100000), {fits, 200 - fits}},
      {"exactly the limit", exact, {2}},
      {"one byte over", one_over, {1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(records_batches(c.texts), c.want);
  }
}

TEST(RecordBatches, SendRecordsWritesRecordsMessagesAndCounts) {
  auto pair = testing::transport_pair();
  std::vector<Json> records;
  for (std::uint64_t s = 1; s <= 450; ++s) records.push_back(Json{{"s", s}, {"d", "A"}, {"b", "x"}});
  StepOutput out;
  ASSERT_THAT(send_records(pair.a, records, out), IsOk());
  EXPECT_EQ(pair.a.sent, 450u);
  ASSERT_EQ(out.out.size(), 3u);
  std::vector<std::size_t> counts;
  auto& rx = pair.b.state.get<SessionState::Transport>()->transport;
  // Runs on across frames, so a record lost, repeated or reordered at a cut, such as 200 to 201,
  // shows up.
  std::uint64_t next = 1;
  for (const auto& frame : out.out) {
    auto piece = rx.read_message(frame).value();
    ASSERT_EQ(piece[0], 0);
    Json message = Json::parse(piece.begin() + 1, piece.end());
    // The hand-built text is the message's own compact JSON.
    EXPECT_EQ(std::string(piece.begin() + 1, piece.end()), to_compact_json(message));
    EXPECT_EQ(message["t"], "records");
    counts.push_back(message["records"].size());
    for (const auto& r : message["records"]) EXPECT_EQ(r["s"], next++);
  }
  EXPECT_EQ(counts, (std::vector<std::size_t>{200, 200, 50}));

  // An empty list must produce no frame at all, not a message with an empty array.
  StepOutput none;
  ASSERT_THAT(send_records(pair.a, {}, none), IsOk());
  EXPECT_TRUE(none.out.empty());
  EXPECT_EQ(pair.a.sent, 450u);
}

}  // namespace
}  // namespace quarn::vault
