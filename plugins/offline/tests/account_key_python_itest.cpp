// The key file against an independent ECIES: Python's cryptography package opens the file a seal
// wrote, and a file it sealed to the account's key pair unseals to its 32 bytes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>

#include "quarn/base/base64url.h"
#include "quarn/base/crypto.h"
#include "quarn/base/json.h"
#include "quarn/enclave/fake_key_store.h"
#include "quarn/fw/bridge.h"
#include "quarn/local_auth/fake_local_auth.h"
#include "quarn/offline/account_key.h"
#include "quarn/dispatch/thread_dispatcher.h"
#include "quarn/offline/offline_module.h"
#include "module_scope.h"
#include "quarn/testing/files.h"
#include "quarn/testing/matchers.h"
#include "quarn/testing/python_peer.h"
#include "quarn/testing/temp_dir.h"

namespace quarn::offline {
namespace {

using quarn::testing::IsOk;

// Checks the sealed format in both directions against an implementation that shares no code with
// this one. Each test drives the C entry through the bridge on a fake key store and fake prompts,
// then takes the account's private scalar out of the fake so that Python can work with the same
// pair. Requests reach the peer script as JSON on its input, with bytes in hex. The module is
// declared last because it is built from the fakes, and it is taken down before them.
class KeyFileWithPython : public ::testing::Test {
 protected:
  KeyFileWithPython()
      : scoped_(std::make_shared<OfflineModule>(std::make_shared<AccountKeys>(keys_, auth_, nullptr),
                                                std::make_shared<dispatch::ThreadDispatcher>())) {}

  // A peer that fails or answers badly is reported here and yields an empty object, so the
  // caller's own comparison fails instead of throwing.
  Json ask(const Json& request) {
    auto options = quarn::testing::PythonPeer::file(QUARN_SOURCE_DIR "/platform/enclave/tests/data/ecies_peer.py");
    options.stdin_text = request.dump();
    auto outcome = quarn::testing::Subprocess::run(std::move(options), std::chrono::seconds(60));
    EXPECT_THAT(outcome, quarn::testing::Succeeded());
    if (!outcome.ok() || !outcome->succeeded()) return Json::object();
    auto parsed = parse_json(outcome->out);
    EXPECT_THAT(parsed, quarn::testing::IsOk());
    return parsed.ok() ? *parsed : Json::object();
  }
  Json args() const { return Json{{"account", "acct"}, {"dir", (tmp_.path() / "acct").string()}}; }
  // at() throws while the account has no pair, so a key_seal or key_status has to come first.
  Bytes private_scalar() const {
    std::string tag = std::string(kKeyTagPrefix) + "acct";
    return keys_->keys().at(Bytes(tag.begin(), tag.end())).private_scalar;
  }

  quarn::testing::TempDir tmp_;
  std::shared_ptr<enclave::FakeKeyStore> keys_ = std::make_shared<enclave::FakeKeyStore>();
  std::shared_ptr<local_auth::FakeLocalAuthentication> auth_ = std::make_shared<local_auth::FakeLocalAuthentication>();
  ScopedOfflineModule scoped_;
};

TEST_F(KeyFileWithPython, PythonOpensTheSealedFile) {
  Bytes key(32);
  // Bytes 0xa0 to 0xbf, each different, so that a shifted or swapped byte shows.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xa0 + i);
  Json a = args();
  a["ak"] = base64url_encode(key);
  auto sealed = fw::bridge_call(&quarn_offline_call, "key_seal", a);
  ASSERT_THAT(sealed, IsOk());
  std::string file = quarn::testing::read_file(tmp_.path() / "acct" / "key");
  // The 32-byte key plus 81 bytes of sealing overhead, 65 of them the uncompressed P-256 point.
  ASSERT_EQ(file.size(), 113u);
  EXPECT_EQ(static_cast<unsigned char>(file[0]), 0x04u);  // the uncompressed ephemeral point first
  Json opened = ask({{"op", "open"},
                     {"private", hex_encode(private_scalar())},
                     {"sealed", hex_encode(Bytes(file.begin(), file.end()))}});
  EXPECT_EQ(opened.value("plain", ""), hex_encode(key));
}

TEST_F(KeyFileWithPython, PythonSealedFileUnseals) {
  // Called for its side effect: a status makes the pair that Python then seals to.
  auto status = fw::bridge_call(&quarn_offline_call, "key_status", args());
  ASSERT_THAT(status, IsOk());
  auto pub = enclave::p256_public_key(private_scalar());
  ASSERT_THAT(pub, IsOk());
  Bytes key(32, 0x3c);
  Json sealed = ask({{"op", "seal"}, {"public", hex_encode(*pub)}, {"plain", hex_encode(key)}});
  auto bytes = hex_decode(sealed.value("sealed", ""));
  ASSERT_THAT(bytes, IsOk());
  ASSERT_EQ(bytes->size(), 113u);
  quarn::testing::write_file(tmp_.path() / "acct" / "key", std::string(bytes->begin(), bytes->end()));
  auto unsealed = fw::bridge_call(&quarn_offline_call, "key_unseal", args());
  ASSERT_THAT(unsealed, IsOk());
  // The file was not written by a seal, so this shows that unseal depends on the format and the
  // pair alone.
  EXPECT_EQ(unsealed.value(), Json(base64url_encode(key)));
}

}  // namespace
}  // namespace quarn::offline
