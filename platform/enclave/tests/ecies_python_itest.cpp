// ECIES against an independent implementation: Python's cryptography package seals to our keys and
// opens what we seal, in both directions.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "quarn/base/json.h"
#include "quarn/enclave/keys.h"
#include "quarn/testing/matchers.h"
#include "quarn/testing/python_peer.h"
#include "quarn/testing/subprocess.h"

namespace quarn::enclave {
namespace {

using quarn::testing::IsOk;

std::string hex(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

Bytes unhex(const std::string& text) {
  Bytes out;
  // Each pair of digits becomes one byte; the bound i + 1 keeps substr from reading half a pair,
  // so a lone last digit is ignored.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

class PythonPeer : public ::testing::Test {
 protected:
  // Starts the script once per request, with the request as JSON on its standard input and the
  // answer parsed from its output. Failures use EXPECT because ASSERT cannot return from a
  // function with a result; the empty object returned instead makes the caller's check for a field
  // stop the test.
  Json ask(const Json& request) {
    auto options = quarn::testing::PythonPeer::file(QUARN_SOURCE_DIR "/platform/enclave/tests/data/ecies_peer.py");
    options.stdin_text = request.dump();
    auto outcome = quarn::testing::Subprocess::run(std::move(options), std::chrono::seconds(60));
    EXPECT_THAT(outcome, quarn::testing::IsOk());
    if (!outcome.ok()) return Json::object();
    EXPECT_TRUE(outcome->succeeded()) << outcome->describe();
    if (!outcome->succeeded()) return Json::object();
    return Json::parse(outcome->out);
  }
};

// Repeatable bytes that differ from their neighbours: 3, 10, 17 and so on, wrapping at 256, so
// index 37 gives 262 - 256 = 6.
Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return b;
}

TEST_F(PythonPeer, OpensWhatPythonSealsToOurKey) {
  auto pair = generate_p256();
  ASSERT_THAT(pair, IsOk());
  // Covers no ciphertext at all, a single byte, four whole AES blocks, and 1000 bytes, which end
  // in half a block.
  for (std::size_t n : {0u, 1u, 64u, 1000u}) {
    Bytes plain = pattern(n);
    Json sealed = ask({{"op", "seal"}, {"public", hex(pair->public_key)}, {"plain", hex(plain)}});
    ASSERT_TRUE(sealed.contains("sealed"));
    auto opened = ecies_decrypt(pair->private_scalar, unhex(sealed["sealed"].get<std::string>()));
    ASSERT_THAT(opened, IsOk()) << n << ": " << opened.error();
    EXPECT_EQ(*opened, plain) << n;
  }
}

TEST_F(PythonPeer, PythonOpensWhatWeSealToItsKey) {
  Json pair = ask({{"op", "keypair"}});
  ASSERT_TRUE(pair.contains("public"));
  for (std::size_t n : {0u, 1u, 64u, 1000u}) {
    Bytes plain = pattern(n);
    auto sealed = ecies_encrypt(unhex(pair["public"].get<std::string>()), plain);
    ASSERT_THAT(sealed, IsOk());
    // The peer keeps nothing between runs, so its private key is handed back with the request to
    // open.
    Json opened = ask({{"op", "open"}, {"private", pair["private"]}, {"sealed", hex(*sealed)}});
    ASSERT_TRUE(opened.contains("plain"));
    EXPECT_EQ(opened["plain"].get<std::string>(), hex(plain)) << n;
  }
}

TEST_F(PythonPeer, PublicKeysAgree) {
  Json pair = ask({{"op", "keypair"}});
  ASSERT_TRUE(pair.contains("private"));
  // Derives the point from a scalar made elsewhere, which tests the derivation without relying on
  // this side's key generation.
  auto point = p256_public_key(unhex(pair["private"].get<std::string>()));
  ASSERT_THAT(point, IsOk());
  EXPECT_EQ(hex(*point), pair["public"].get<std::string>());
}

}  // namespace
}  // namespace quarn::enclave
