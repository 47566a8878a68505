/*
 * Tests how frames are cut into flagged Bluetooth chunks and how a BleBridge runs sync sessions
 * over them. The fixture gives two devices of one vault a bridge each on a shared manual clock;
 * tests open links, feed chunks to receive and compare the JSON step that comes back. Link tables,
 * counters and the account directory are set and read through lock(). Exchange connects two
 * bridges for a full sync, and the last test goes through the flat C entries instead.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <deque>
#include <string>
#include <vector>

#include "quarn/base/base64url.h"
#include "quarn/vault/ble_state.h"
#include "quarn/testing/files.h"
#include "quarn/testing/temp_dir.h"
#include "quarn/testing/matchers.h"
#include "support/vault_fixture.h"

namespace quarn::vault {
namespace {

using quarn::testing::IsOk;

using quarn::testing::TempDir;
using testing::Device;
using testing::KeychainOff;
using testing::make_device;
using namespace std::chrono_literals;

constexpr const char* kVault = "vault-1";

// Time stands still until a test calls advance, so expiry can be checked to the second without
// sleeping.
class ManualClock final : public dispatch::Clock {
 public:
  dispatch::Duration now() const override { return now_.load(); }
  // The load and the store are two separate steps, so only one thread may advance the clock at a
  // time.
  void advance(dispatch::Duration d) { now_.store(now_.load() + d); }

 private:
  std::atomic<dispatch::Duration> now_{std::chrono::hours(1)};
};

Bytes bytes_of(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// A text that does not decode fails the test but still returns empty bytes, so the caller carries
// on.
Bytes decode(const Json& text) {
  auto bytes = base64url_decode(text.get<std::string>());
  EXPECT_THAT(bytes, IsOk());
  return bytes.ok() ? *bytes : Bytes{};
}

TEST(BleChunks, SplitSizesFlagsAndRoundTrip) {
  struct Case {
    std::size_t frame;
    std::size_t chunk_size;
    std::vector<std::size_t> sizes;  // chunk lengths, flag byte included
  };
  // Each chunk spends one byte on its flag: 50 bytes at size 20 go as 19, 19 and 12, giving 20, 20
  // and 13. Sizes 0 and 7 cut like 20. An empty frame still makes one chunk holding just the flag,
  // and 20 bytes at size 20 spill one byte into a second chunk.
  const Case cases[] = {
      {0, 20, {1}},           {1, 20, {2}},          {19, 20, {20}},  {20, 20, {20, 2}},
      {50, 20, {20, 20, 13}}, {50, 0, {20, 20, 13}}, {50, 7, {20, 20, 13}},
      {50, 21, {21, 21, 11}}, {38, 21, {21, 19}},    {184, 185, {185}}, {185, 185, {185, 2}},
  };
  for (const Case& c : cases) {
    Bytes frame(c.frame);
    // Multiplying by 7 gives no repeated byte value within 256 positions, and the longest frame
    // here is 185, so a lost or swapped byte shows up in the comparison.
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 7 + 1);
    auto chunks = split_into_chunks(frame, c.chunk_size);
    std::vector<std::size_t> sizes;
    Bytes joined;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      sizes.push_back(chunks[i].size());
      EXPECT_EQ(chunks[i][0], i + 1 == chunks.size() ? kChunkLast : kChunkMore) << c.frame << "/" << i;
      joined.insert(joined.end(), chunks[i].begin() + 1, chunks[i].end());
    }
    EXPECT_EQ(sizes, c.sizes) << "frame " << c.frame << " chunk size " << c.chunk_size;
    EXPECT_EQ(joined, frame);
  }
  // slice_pieces adds no flag and, unlike split_into_chunks, makes nothing from empty input and
  // accepts a size as small as 2.
  EXPECT_TRUE(slice_pieces({}, 19).empty());
  EXPECT_EQ(slice_pieces(bytes_of({1, 2, 3, 4, 5}), 2), (std::vector<Bytes>{{1, 2}, {3, 4}, {5}}));
  // Frames are never merged: each one starts its own chunk, and the empty frame in the middle
  // keeps its place as a lone flag byte. The 19-byte frame exactly fills a chunk of 20.
  auto all = chunk_frames({bytes_of({9}), {}, Bytes(19, 1)}, 20);
  EXPECT_EQ(all, (std::vector<Bytes>{bytes_of({0, 9}), bytes_of({0}), [] {
                                       Bytes b(20, 1);
                                       b[0] = 0;
                                       return b;
                                     }()}));
}

TEST(BleChunks, StepTextGolden) {
  std::vector<SessionEvent> events{SessionEvent{SessionEvent::Paired{2}}, SessionEvent{SessionEvent::Synced{3, 4}}};
  // The members come out in alphabetical order, and the chunks as base64url without padding: 0x00
  // is "AA", and 0x01 0xff is "Af8".
  EXPECT_EQ(to_compact_json(ble_step_json({bytes_of({0}), bytes_of({1, 0xff})}, events, true, false)),
            R"({"done":true,"events":[{"received":2,"t":"paired"},{"received":3,"sent":4,"t":"synced"}],)"
            R"("out":["AA","Af8"],"poked":false})");
  EXPECT_EQ(to_compact_json(ble_step_json({}, {}, false, true)), R"({"done":false,"events":[],"out":[],"poked":true})");
}

// Two devices of one vault, each with its own bridge on one manual clock.
class BleBridgeTest : public ::testing::Test {
 protected:
  // Both logs share the genesis, and each adds two records that the other lacks, so a complete
  // sync leaves five on both sides. The genesis lists both signing keys, which lets each device
  // verify the other's records.
  void SetUp() override {
    a_ = make_device(tmp_.path(), "dev-a");
    b_ = make_device(tmp_.path(), "dev-b");
    Json genesis = testing::key_record(a_, kVault, 1, {{a_.id, &a_.sign}, {b_.id, &b_.sign}});
    for (const Device* d : {&a_, &b_}) d->write_identity(kVault, "dev-a.1");
    a_.write_peers({&b_});
    b_.write_peers({&a_});
    a_.write_records({genesis, testing::ops_record(a_, kVault, 2, "a2"), testing::ops_record(a_, kVault, 3, "a3")});
    b_.write_records({genesis, testing::ops_record(b_, kVault, 1, "b1"), testing::ops_record(b_, kVault, 2, "b2")});
    bridge_a_.lock()->ble_account_dir = a_.dir;
    bridge_b_.lock()->ble_account_dir = b_.dir;
  }

  static Json feed(BleBridge& bridge, std::uint32_t id, const Bytes& chunk) { return bridge.receive(id, chunk); }

  TempDir tmp_;
  KeychainOff keychain_off_;
  Device a_, b_;
  // Declared ahead of the bridges because members are built in this order: the clock exists before
  // they receive it and is destroyed after them.
  ManualClock clock_;
  BleBridge bridge_a_{clock_};
  BleBridge bridge_b_{clock_};
};

TEST_F(BleBridgeTest, OpenAnswersChunkedOfferAndCountsIds) {
  struct Case {
    std::uint32_t mtu;
    std::vector<std::size_t> sizes;
  };
  // The offer is 50 bytes, so size 21 carries 20, 20 and 10 of them plus flags, and 185 takes the
  // whole offer in one chunk of 51.
  const Case cases[] = {{0, {20, 20, 13}}, {20, {20, 20, 13}}, {21, {21, 21, 11}}, {185, {51}}};
  std::uint32_t expected_id = 0;
  for (const Case& c : cases) {
    // Bit 0 makes this the starting side, the one that sends the offer. 0x100 lies outside the low
    // byte and must not reach the stored flags.
    Json step = bridge_a_.open(1 | 0x100, c.mtu);
    ASSERT_FALSE(step.contains("error")) << step.dump();
    EXPECT_EQ(step["id"], ++expected_id);
    EXPECT_EQ(step["done"], false);
    EXPECT_EQ(step["handshaking"], true);
    EXPECT_EQ(step["poked"], false);
    EXPECT_EQ(step["events"], Json::array());
    std::vector<std::size_t> sizes;
    Bytes offer;
    for (const Json& text : step["out"]) {
      Bytes chunk = decode(text);
      sizes.push_back(chunk.size());
      // The flag byte of each chunk is skipped, so the pieces join back into the bare offer.
      offer.insert(offer.end(), chunk.begin() + 1, chunk.end());
    }
    EXPECT_EQ(sizes, c.sizes) << "mtu " << c.mtu;
    ASSERT_EQ(offer.size(), kOfferSize);
    EXPECT_EQ(std::string(offer.end() - kSync2Tag.size(), offer.end()), kSync2Tag);
  }
  auto state = bridge_a_.lock();
  EXPECT_EQ(state->links.size(), 4u);
  EXPECT_EQ(state->links.at(1).chunk_size, 20u);
  EXPECT_EQ(state->links.at(3).chunk_size, 21u);
  EXPECT_EQ(state->links.at(1).flags, 1u);  // the low byte of the flags only
  state.unlock();

  // The answering side has nothing to send before the offer.
  Json answer = bridge_b_.open(0, 23);
  // The second bridge has its own counter, so its first link is 1 although the other bridge has
  // already given out four ids.
  EXPECT_EQ(to_compact_json(answer), R"({"done":false,"events":[],"handshaking":true,"id":1,"out":[],"poked":false})");
}

TEST_F(BleBridgeTest, OpenFailuresUseNoLinkId) {
  bridge_a_.lock()->ble_account_dir.reset();
  EXPECT_EQ(to_compact_json(bridge_a_.open(1, 20)), R"({"error":"no vault"})");
  bridge_a_.lock()->ble_account_dir = tmp_.path() / "nowhere";
  Json no_keys = bridge_a_.open(1, 20);
  EXPECT_EQ(no_keys, Json({{"error", "no device keys"}}));
  bridge_a_.lock()->ble_account_dir = a_.dir;
  // Both refusals above left the counter alone, so the first link that opens gets id 1.
  EXPECT_EQ(bridge_a_.open(1, 20)["id"], 1);
}

TEST_F(BleBridgeTest, CounterWrapsAndAReusedIdReplacesTheLink) {
  // The counter is 32 bits wide: adding one to 0xffffffff gives 0, which is a usable id, and the
  // next link gets 1.
  bridge_b_.lock()->link_counter = 0xffffffffu;
  EXPECT_EQ(bridge_b_.open(0, 20)["id"], 0);
  Json next = bridge_b_.open(0, 20);
  EXPECT_EQ(next["id"], 1);
  // Winding the counter back makes the next open hand out 1 while that link still exists. The
  // table stays at two links, and the chunk size of 40 shows that the new link took the place of
  // the old.
  bridge_b_.lock()->link_counter = 0;
  EXPECT_EQ(bridge_b_.open(0, 40)["id"], 1);
  auto state = bridge_b_.lock();
  EXPECT_EQ(state->links.size(), 2u);
  EXPECT_EQ(state->links.at(1).chunk_size, 40u);
}

TEST_F(BleBridgeTest, ReceiveErrorsDropTheLink) {
  struct Case {
    const char* name;
    std::vector<Bytes> chunks;  // the last one fails
    const char* error;
  };
  // 0x02 is a poke only as a chunk of one byte; with data behind it, the flag is unknown. A null
  // error accepts any message, since that text comes from the session.
  const Case cases[] = {
      {"empty chunk", {{}}, "empty chunk"},
      {"flag 0x03", {bytes_of({3, 1, 2})}, "unknown chunk flags"},
      {"flag 0x02 with data", {bytes_of({2, 1})}, "unknown chunk flags"},
      {"flag 0x01 then 0xff", {bytes_of({1, 5}), bytes_of({0xff})}, "unknown chunk flags"},
      {"a frame the session refuses", {bytes_of({0, 1, 2, 3})}, nullptr},
  };
  for (const Case& c : cases) {
    std::uint32_t id = bridge_b_.open(0, 20)["id"];
    Json step;
    for (const Bytes& chunk : c.chunks) step = feed(bridge_b_, id, chunk);
    ASSERT_TRUE(step.contains("error")) << c.name << ": " << step.dump();
    if (c.error) {
      EXPECT_EQ(step["error"], c.error) << c.name;
    }
    EXPECT_EQ(step.size(), 1u) << c.name;
    // A chunk that would otherwise be well formed finds no link, which shows that the error
    // removed it.
    EXPECT_EQ(feed(bridge_b_, id, bytes_of({0})), Json({{"error", "no such link"}})) << c.name;
  }
  EXPECT_EQ(feed(bridge_b_, 777, bytes_of({0, 1})), Json({{"error", "no such link"}}));
}

TEST_F(BleBridgeTest, PokeAnswersWithoutALink) {
  const char* poked = R"({"done":false,"events":[],"out":[],"poked":true})";
  // No link was opened under this id, yet the poke is answered. The answer has no "handshaking"
  // member, even for the open link below.
  EXPECT_EQ(to_compact_json(feed(bridge_b_, 12345, bytes_of({2}))), poked);
  std::uint32_t id = bridge_b_.open(0, 20)["id"];
  EXPECT_EQ(to_compact_json(feed(bridge_b_, id, bytes_of({2}))), poked);
  EXPECT_EQ(bridge_b_.lock()->links.count(id), 1u);  // the poke changed nothing
}

TEST_F(BleBridgeTest, MoreChunksAnswerEmptyAndFramesAreCappedAt65535) {
  std::uint32_t id = bridge_b_.open(0, 20)["id"];
  // 65535 / 5 is 13107, so five pieces without their flag bytes add up to exactly 65,535.
  Bytes piece(1 + 65535 / 5, 0x41);
  piece[0] = kChunkMore;
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(to_compact_json(feed(bridge_b_, id, piece)),
              R"({"done":false,"events":[],"handshaking":true,"out":[],"poked":false})");
  }
  // 65,535 bytes make a frame: the session judges it, the bridge does not refuse its size.
  Json whole = feed(bridge_b_, id, bytes_of({0}));
  ASSERT_TRUE(whole.contains("error"));
  EXPECT_NE(whole["error"], "frame too large");

  id = bridge_b_.open(0, 20)["id"];
  for (int i = 0; i < 5; ++i) feed(bridge_b_, id, piece);
  // The one data byte here brings the frame to 65,536, one over the limit, and the link is
  // dropped.
  EXPECT_EQ(feed(bridge_b_, id, bytes_of({0, 1})), Json({{"error", "frame too large"}}));
  // A poke needs no link, so it still gets its answer after the drop.
  EXPECT_EQ(feed(bridge_b_, id, bytes_of({2})).value("poked", false), true);
  EXPECT_EQ(feed(bridge_b_, id, bytes_of({0})), Json({{"error", "no such link"}}));
}

TEST_F(BleBridgeTest, AnsweringHandshakesAreLimitedAndExpire) {
  std::vector<std::uint32_t> ids;
  // Eight answering links may be in their handshake at once; the ninth is refused as busy.
  for (int i = 0; i < 8; ++i) {
    Json step = bridge_b_.open(0, 20);
    ASSERT_TRUE(step.contains("id")) << step.dump();
    ids.push_back(step["id"]);
  }
  EXPECT_EQ(bridge_b_.open(0x10, 20), Json({{"error", "busy"}}));  // bit 0 clear: answering
  // Starting links are not limited, and the refusal used no id.
  EXPECT_EQ(bridge_b_.open(1, 20)["id"], 9);
  clock_.advance(15s);  // exactly 15 s is kept
  EXPECT_EQ(bridge_b_.open(0, 20), Json({{"error", "busy"}}));
  // This chunk does not buy the link more time: the age counts from open, and one second later
  // this link is gone with the others.
  EXPECT_EQ(feed(bridge_b_, ids[0], bytes_of({1, 1})).value("handshaking", false), true);
  clock_.advance(1s);
  EXPECT_EQ(feed(bridge_b_, ids[1], bytes_of({1, 1})), Json({{"error", "no such link"}}));
  Json fresh = bridge_b_.open(0, 20);
  // Ids 1 to 8 went to the answering links and 9 to the starting one; the two busy replies used
  // none.
  EXPECT_EQ(fresh["id"], 10);
  // At 16 seconds the starting link has expired too, although it did not count towards the limit,
  // so the fresh link stands alone.
  EXPECT_EQ(bridge_b_.lock()->links.size(), 1u);
}

TEST_F(BleBridgeTest, WantsNeedsAnAccountWithPeers) {
  struct Case {
    const char* peers;  // null: no peers.json
    bool wants;
  };
  // Any non-empty array counts, even when its entry is not valid base64url, because wants does not
  // depend on decoding it. A missing file, an empty array and broken JSON all mean no.
  const Case cases[] = {{nullptr, false}, {"[]", false}, {R"(["!!not base64"])", true}, {"{", false}};
  for (const Case& c : cases) {
    // Clears the previous case's file, so the null case really runs without one. Removing a file
    // that is not there is no error.
    std::filesystem::remove(a_.dir / "peers.json");
    if (c.peers) quarn::testing::write_file(a_.dir / "peers.json", c.peers);
    EXPECT_EQ(bridge_a_.wants(), c.wants) << (c.peers ? c.peers : "missing");
  }
  bridge_a_.lock()->ble_account_dir.reset();
  EXPECT_FALSE(bridge_a_.wants());
}

TEST_F(BleBridgeTest, StopDropsEveryLinkWithOrWithoutTheAccountFile) {
  for (bool file : {false, true}) {
    auto base = tmp_.path() / (file ? "with" : "without");
    std::filesystem::create_directories(base);
    if (file) quarn::testing::write_file(base / "ble-account", "acct");
    {
      // The inner scope lets go of the state before open and stop_sync are called on the same
      // bridge.
      auto state = bridge_a_.lock();
      state->base_dir = base;
      state->ble_account_dir = a_.dir;
    }
    bridge_a_.open(1, 20);
    bridge_a_.open(1, 20);
    bridge_a_.stop_sync();
    auto state = bridge_a_.lock();
    EXPECT_TRUE(state->links.empty());
    EXPECT_FALSE(state->ble_account_dir);
    // The file is gone in both rounds, so stopping also works when there was none to delete.
    EXPECT_FALSE(std::filesystem::exists(base / "ble-account"));
  }
  // The counter keeps its value.
  bridge_a_.lock()->ble_account_dir = a_.dir;
  // Two opens in each of two rounds used ids 1 to 4, and stopping did not reset the count.
  EXPECT_EQ(bridge_a_.open(1, 20)["id"], 5);
}

// Carries every chunk of one side to the other until both are done.
struct Exchange {
  struct Side {
    BleBridge* bridge = nullptr;
    std::uint32_t id = 0;
    std::deque<Bytes> inbox;
    std::vector<Json> events;
    bool done = false;
    std::string error;
  };
  Side a, b;

  // Handles a step that from's bridge produced: its chunks are queued for the other side, while
  // events, the error and done are noted on from. An error step has no "out" or "events", so it
  // returns before they are read.
  void take(Side& from, Side& to, const Json& step) {
    if (step.contains("error")) {
      from.error = step["error"];
      return;
    }
    for (const Json& text : step["out"]) to.inbox.push_back(decode(text));
    for (const Json& e : step["events"]) from.events.push_back(e);
    // Done is only ever set, so a later step that says false cannot take it back.
    if (step["done"].get<bool>()) from.done = true;
  }

  void run() {
    // The bound ends the test if two bridges keep answering each other without finishing.
    for (int round = 0; round < 100000; ++round) {
      // The side with a waiting chunk is the one that receives it, and its answer goes to the
      // other. The a side is served first when both have chunks. The loop ends when neither has
      // any or either has failed.
      Side* from = !a.inbox.empty() ? &a : !b.inbox.empty() ? &b : nullptr;
      if (!from || !a.error.empty() || !b.error.empty()) return;
      Side& to = from == &a ? b : a;
      Bytes chunk = std::move(from->inbox.front());
      from->inbox.pop_front();
      take(*from, to, from->bridge->receive(from->id, chunk));
    }
  }
};

TEST_F(BleBridgeTest, TwoBridgesSyncThroughChunks) {
  // The second pair gives the sides different chunk sizes, which works because each side cuts only
  // what it sends. By then both logs already match, and the sync must still complete and report
  // once.
  for (auto [mtu_a, mtu_b] : {std::pair<std::uint32_t, std::uint32_t>{23, 23}, {185, 20}}) {
    SCOPED_TRACE(std::to_string(mtu_a) + "/" + std::to_string(mtu_b));
    std::vector<std::pair<std::uint64_t, std::uint64_t>> synced_a, synced_b;
    // The callbacks refer to vectors local to this pass, so they are set anew before each
    // exchange.
    bridge_a_.lock()->on_synced = [&](std::uint64_t r, std::uint64_t s) { synced_a.emplace_back(r, s); };
    bridge_b_.lock()->on_synced = [&](std::uint64_t r, std::uint64_t s) { synced_b.emplace_back(r, s); };
    Exchange ex;
    ex.a.bridge = &bridge_a_;
    ex.b.bridge = &bridge_b_;
    Json answer = bridge_b_.open(0, mtu_b);
    ex.b.id = answer["id"];
    Json offer = bridge_a_.open(1, mtu_a);
    ex.a.id = offer["id"];
    // The offer comes out of open, not receive, so it has to be queued by hand to start the
    // exchange. The answering link must be open, and its id stored, before run delivers the first
    // chunk.
    ex.take(ex.a, ex.b, offer);
    ex.run();
    EXPECT_EQ(ex.a.error, "");
    EXPECT_EQ(ex.b.error, "");
    EXPECT_TRUE(ex.a.done);
    EXPECT_TRUE(ex.b.done);
    EXPECT_EQ(a_.record_lines(), b_.record_lines());
    // The shared genesis and two records from each device make five; a second sync adds no
    // duplicates.
    EXPECT_EQ(a_.record_lines().size(), 5u);
    EXPECT_EQ(synced_a.size(), 1u);
    EXPECT_EQ(synced_b.size(), 1u);
    // Finished links leave the table without a close call, so a late chunk gets "no such link".
    EXPECT_TRUE(bridge_a_.lock()->links.empty());
    EXPECT_TRUE(bridge_b_.lock()->links.empty());
    EXPECT_EQ(bridge_a_.receive(ex.a.id, bytes_of({0})), Json({{"error", "no such link"}}));
  }
}

TEST(BleEntries, FlatEntriesAnswerTextsAndSurviveNull) {
  quarn_vault_free(nullptr);
  // The temporary array lives until the end of this statement, so the entry can read it during the
  // call. The returned text belongs to the caller and goes back through quarn_vault_free, which
  // also accepts null.
  char* poke_text = quarn_vault_ble_receive(4, std::array<std::uint8_t, 1>{2}.data(), 1);
  ASSERT_NE(poke_text, nullptr);
  EXPECT_STREQ(poke_text, R"({"done":false,"events":[],"out":[],"poked":true})");
  quarn_vault_free(poke_text);
  // A null pointer with a length of 7 must not be read; the answer is the ordinary one for an
  // unknown link.
  char* none = quarn_vault_ble_receive(4, nullptr, 7);
  ASSERT_NE(none, nullptr);
  EXPECT_STREQ(none, R"({"error":"no such link"})");
  quarn_vault_free(none);
  // The flat entries take no bridge argument, so stopping first makes sure that no account is set
  // when open is called.
  stop_ble_sync();
  char* open = quarn_vault_ble_open(1, 20);
  EXPECT_STREQ(open, R"({"error":"no vault"})");
  quarn_vault_free(open);
  EXPECT_FALSE(quarn_vault_ble_wants());
  // Closing an id that was never opened must simply return.
  quarn_vault_ble_close(99);
}

}  // namespace
}  // namespace quarn::vault
