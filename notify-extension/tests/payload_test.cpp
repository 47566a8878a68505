/*
 * Checks the way from a sealed push to its text in layers: open_sealed_box on raw bytes, unseal on
 * the text form with a key reader, decode_message and decode_from on plaintext JSON, then open and
 * sender, which join these steps on a whole user-info object. Boxes come from published hex or are
 * sealed afresh to fixed test keys. CountingReader supplies the key, and its shared counter shows
 * whether a call got as far as asking for it. A failure is expected as an empty optional, so
 * causes are told apart by the input and the counter.
 */
#include <gtest/gtest.h>

#include "quarn/base/crypto.h"
#include "quarn/notify/payload.h"
#include "test_keys.h"

namespace quarn::notify {
namespace {

using testing::CountingReader;
using testing::device_key;
using testing::other_key;
using testing::sealed_text;
using testing::seal_to;

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Published sealed boxes made by libsodium (also used by Go's nacl/box tests): the recipient's private
// key is 32 bytes of 0x01 and the message 64 bytes of 0x03. The first was sealed with an ephemeral
// key drawn from a random source answering 0x05 bytes.
TEST(SealedBox, OpensPublishedVectors) {
  // Every element is spelled out because an array initialised with a single 1 would fill the other
  // 31 bytes with zero.
  const std::array<std::uint8_t, 32> ones{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                          1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  const push::SecretKey key(ones);
  for (const char* box_hex :
       {"50a61409b1ddd0325e9b16b700e719e9772c07000b1bd7786e907c653d20495d2af1697137a53b1b1dfc9befc49b6eeb38f86be7"
        "20e155eb2be61976d2efb34d67ecd44a6ad634625eb9c288bfc883431a84ab0f5557dfe673aa6f74c19f033e648a947358cfcc60"
        "6397fa1747d5219a",
        "3462e0640728247a6f581e3812850d6edc3dcad1ea5d8184c072f62fb65cb357e27ffa8b76f41656bc66a0882c4d359568410665"
        "746d27462a700f01e314f382edd7aae9064879b0f8ba7b88866f88f5e4fbd7649c850541877f9f33ebd25d46d9cbcce09b69a9ba"
        "07f0eb1d105d4264"}) {
    // The 224 hex digits give 112 bytes: 32 of ephemeral public key, 16 of authentication tag and
    // 64 of message.
    auto box = hex_decode(box_hex).value();
    auto opened = open_sealed_box(box, key);
    ASSERT_TRUE(opened.has_value()) << box_hex;
    EXPECT_EQ(*opened, Bytes(64, 3));
    // Through the text form a push carries.
    CountingReader reader;
    EXPECT_EQ(unseal(Json(base64url_encode(box)), reader.reader(key)), std::optional<Bytes>(Bytes(64, 3)));
  }
}

TEST(SealedBox, EveryFlippedByteFailsTheOpen) {
  auto box = seal_to(device_key(), "a message of some length");
  // Without this check the loop would also pass for a box that never opened, or for an empty one.
  ASSERT_TRUE(open_sealed_box(box, device_key()).has_value());
  for (size_t i = 0; i < box.size(); ++i) {
    // The same XOR after the check restores the byte, so exactly one byte is damaged at a time.
    // The 24-byte message makes a 72-byte box: indexes 0 to 31 hit the ephemeral key, 32 to 47 the
    // tag and 48 to 71 the ciphertext.
    box[i] ^= 0x40;
    EXPECT_FALSE(open_sealed_box(box, device_key()).has_value()) << "byte " << i;
    box[i] ^= 0x40;
  }
}

TEST(SealedBox, ShortBoxesAndWrongKeysFail) {
  EXPECT_FALSE(open_sealed_box(seal_to(device_key(), "hello"), other_key()).has_value());
  auto box = seal_to(device_key(), "");
  ASSERT_EQ(box.size(), 48u);
  // An empty message is a success that holds no bytes, which differs from the empty optional of a
  // failure.
  EXPECT_EQ(open_sealed_box(box, device_key()), std::optional<Bytes>(Bytes{}));
  // The smallest possible box is 48 bytes, so these prefixes include nothing at all, the ephemeral
  // key alone (32) and one byte too few (47).
  for (size_t len : {0u, 1u, 16u, 32u, 47u}) {
    EXPECT_FALSE(open_sealed_box(std::span(box).first(len), device_key()).has_value()) << len;
  }
}

TEST(Unseal, AcceptsEveryBase64Spelling) {
  // A box whose base64 uses both url characters and needs padding.
  Bytes box;
  std::string url;
  // Each sealing draws a new ephemeral key, so the text differs from run to run and a fitting one
  // has to be searched for. One-digit numbers give 58 bytes and 78 characters, two-digit ones 59
  // bytes and 79 characters. From 100 on, 60 bytes fill 80 characters without padding, so a match
  // comes from the first hundred tries.
  for (int i = 0; i < 200; ++i) {
    box = seal_to(device_key(), "spelling " + std::to_string(i));
    url = base64url_encode(box);
    if (url.find('-') != std::string::npos && url.find('_') != std::string::npos && url.size() % 4 != 0) break;
  }
  // Tells a found box from a search that ran out, which would leave the last attempt in place and
  // test fewer spellings.
  ASSERT_TRUE(url.find('-') != std::string::npos && url.find('_') != std::string::npos && url.size() % 4 != 0);
  // The outer remainder keeps a length that is already a multiple of four from gaining four signs;
  // 78 characters give (4 - 2) % 4 = 2.
  std::string padded = url + std::string((4 - url.size() % 4) % 4, '=');
  std::string standard = base64_encode(box);
  std::string standard_unpadded = standard.substr(0, standard.find('='));
  CountingReader reader;
  for (const auto& text : {url, padded, standard, standard_unpadded}) {
    auto opened = unseal(Json(text), reader.reader(device_key()));
    ASSERT_TRUE(opened.has_value()) << text;
    // Only the start is compared, since the number at the end depends on which attempt was kept.
    EXPECT_EQ(text_of(*opened).rfind("spelling ", 0), 0u);
  }
}

TEST(Unseal, MalformedValuesFailBeforeTheKeyIsRead) {
  // One byte of message makes a 49-byte box and 66 characters. Correct padding would be two signs,
  // so the case with three is malformed.
  const std::string good = sealed_text(device_key(), "x");
  const Json cases[] = {
      Json(42),
      Json(nullptr),
      Json::object({{"j", good}}),
      Json::array({good}),
      Json(good + "!"),
      Json(good.substr(0, 1)),             // a single character cannot be base64
      Json(good.substr(0, 4) + " " + good.substr(4)),  // no characters are skipped
      Json(good + "==="),
  };
  for (const auto& value : cases) {
    // A new reader for each case keeps the count from carrying over, so zero means this very value
    // was refused before the key was asked for.
    CountingReader reader;
    EXPECT_FALSE(unseal(value, reader.reader(device_key())).has_value()) << value.dump();
    EXPECT_EQ(reader.calls->load(), 0) << value.dump();
  }
}

TEST(Unseal, KeyProblemsGiveNone) {
  const Json value(sealed_text(device_key(), "secret text"));
  CountingReader reader;
  EXPECT_FALSE(unseal(value, reader.reader(std::nullopt)).has_value());        // item deleted
  EXPECT_FALSE(unseal(value, reader.failing(-25308)).has_value());             // keychain locked
  EXPECT_FALSE(unseal(value, reader.reader(other_key())).has_value());         // another device's key
  EXPECT_FALSE(unseal(value, KeyReader()).has_value());
  // The three readers above were called once each; the default-built KeyReader adds nothing to the
  // count.
  EXPECT_EQ(reader.calls->load(), 3);
  // The same value opens with the right key, so the failures above come from the key and not from
  // the box.
  EXPECT_EQ(unseal(value, reader.reader(device_key())), std::optional<Bytes>(Bytes{'s', 'e', 'c', 'r', 'e', 't', ' ', 't', 'e', 'x', 't'}));
}

TEST(DecodeMessage, Table) {
  struct Case {
    const char* json;
    std::optional<Message> expected;
  };
  // The version must be a whole number, so 1.0 passes and 1.5 does not. Title and body are
  // required texts but may be empty. Path and thread may be absent or null, yet a wrong type there
  // rejects the whole message. Unknown members are ignored. Version 2 still decodes here, because
  // refusing it is left to open.
  const Case cases[] = {
      {R"({"v":1,"title":"T","body":"B"})", Message{1, "T", "B", std::nullopt, std::nullopt}},
      {R"({"v":1,"title":"T","body":"B","path":"/mail/x","thread":"t1"})", Message{1, "T", "B", "/mail/x", "t1"}},
      {R"({"v":1,"title":"T","body":"B","path":null,"thread":null})", Message{1, "T", "B", std::nullopt, std::nullopt}},
      {R"({"v":1,"title":"T","body":"B","extra":[1,{"x":2}],"aps":{}})", Message{1, "T", "B", std::nullopt, std::nullopt}},
      {R"({"v":2,"title":"T","body":"B"})", Message{2, "T", "B", std::nullopt, std::nullopt}},
      {R"({"v":1.0,"title":"T","body":"B"})", Message{1, "T", "B", std::nullopt, std::nullopt}},
      {R"({"v":1,"title":"","body":"","thread":""})", Message{1, "", "", std::nullopt, ""}},
      {R"({"v":1,"title":"Zoë 🎉","body":"line\nbreak"})", Message{1, "Zoë 🎉", "line\nbreak", std::nullopt, std::nullopt}},
      {R"({"v":1.5,"title":"T","body":"B"})", std::nullopt},
      {R"({"v":"1","title":"T","body":"B"})", std::nullopt},
      {R"({"title":"T","body":"B"})", std::nullopt},
      {R"({"v":1,"body":"B"})", std::nullopt},
      {R"({"v":1,"title":"T"})", std::nullopt},
      {R"({"v":1,"title":5,"body":"B"})", std::nullopt},
      {R"({"v":1,"title":"T","body":"B","path":7})", std::nullopt},
      {R"({"v":1,"title":"T","body":"B","thread":false})", std::nullopt},
      {R"([{"v":1,"title":"T","body":"B"}])", std::nullopt},
      {R"({"v":1,"title":"T","body":"B")", std::nullopt},
      {"{\"v\":1,\"title\":\"\xff\",\"body\":\"B\"}", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_message(c.json), c.expected) << c.json;
}

TEST(DecodeFrom, Table) {
  struct Case {
    const char* json;
    std::optional<From> expected;
  };
  // Unlike the optional members of a message, a null name is refused. An empty name and a later
  // version still decode; sender is the one that turns them away.
  const Case cases[] = {
      {R"({"v":1,"from":"Anna"})", From{1, "Anna"}},
      {R"({"v":1,"from":"Anna","avatar":"x"})", From{1, "Anna"}},
      {R"({"v":1,"from":""})", From{1, ""}},
      {R"({"v":3,"from":"Anna"})", From{3, "Anna"}},
      {R"({"v":1})", std::nullopt},
      {R"({"v":1,"from":null})", std::nullopt},
      {R"({"from":"Anna"})", std::nullopt},
      {R"({"v":1,"from":["Anna"]})", std::nullopt},
      {R"("Anna")", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_from(c.json), c.expected) << c.json;
}

TEST(OpenAndSender, ReadTheirFieldsAndCheckTheVersion) {
  CountingReader reader;
  const auto key = reader.reader(device_key());
  // Builds the user info of a push, leaving out j or f when given none, so that each check below
  // varies one member.
  auto info = [](std::optional<std::string> j, std::optional<std::string> f) {
    Json user_info = {{"aps", {{"mutable-content", 1}}}};
    if (j) user_info["j"] = *j;
    if (f) user_info["f"] = *f;
    return user_info;
  };
  const std::string msg = sealed_text(device_key(), R"({"v":1,"title":"Hi","body":"There","thread":"t"})");
  const std::string msg_v2 = sealed_text(device_key(), R"({"v":2,"title":"Hi","body":"There"})");
  const std::string from = sealed_text(device_key(), R"({"v":1,"from":"Anna"})");
  const std::string from_empty = sealed_text(device_key(), R"({"v":1,"from":""})");
  const std::string from_v2 = sealed_text(device_key(), R"({"v":2,"from":"Anna"})");

  // The parentheses around the expected message are needed: the preprocessor would otherwise split
  // the macro's arguments at the commas inside the braces.
  EXPECT_EQ(open(info(msg, from), key), (Message{1, "Hi", "There", std::nullopt, "t"}));
  EXPECT_EQ(open(info(msg_v2, from), key), std::nullopt);
  EXPECT_EQ(open(info(std::nullopt, from), key), std::nullopt);
  EXPECT_EQ(open(info(from, from), key), std::nullopt);  // a From is not a Message
  EXPECT_EQ(open(info(sealed_text(other_key(), R"({"v":1,"title":"Hi","body":"There"})"), from), key),
            std::nullopt);
  EXPECT_EQ(open(Json::array(), key), std::nullopt);

  EXPECT_EQ(sender(info(msg, from), key), std::optional<std::string>("Anna"));
  // An empty name decodes, but sender treats it like a missing one.
  EXPECT_EQ(sender(info(msg, from_empty), key), std::nullopt);
  EXPECT_EQ(sender(info(msg, from_v2), key), std::nullopt);
  EXPECT_EQ(sender(info(msg, std::nullopt), key), std::nullopt);
  EXPECT_EQ(sender(info(msg, msg), key), std::nullopt);

  // The helper takes only texts, so a number under j has to be set by hand.
  Json numeric = info(std::nullopt, std::nullopt);
  numeric["j"] = 12;
  EXPECT_EQ(open(numeric, key), std::nullopt);
}

}  // namespace
}  // namespace quarn::notify
