// Signature files made by the minisign tool, checked before the signed data would be used.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "quarn/base/base64url.h"
#include "quarn/fw/plugins/minisign.h"
#include "quarn/testing/files.h"
#include "quarn/testing/matchers.h"
#include "quarn/testing/subprocess.h"
#include "quarn/testing/temp_dir.h"

namespace quarn::fw::plugins {
namespace {

using quarn::testing::IsOk;

namespace qt = quarn::testing;

// Has the minisign tool make key pairs and signatures in a temporary directory, then runs them
// through the parser and the verifier. SetUp leaves two key pairs, "k" and "other", and the
// release file. From there sign returns the text of a signature, key loads a public key, and
// verify joins the two with the data. The signature is read back from one fixed path, so tests
// work on the returned text, which a later sign does not change.
class MinisignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    make_key("k");
    make_key("other");
    qt::write_file(dir_ / "release.tar.gz", "release bytes\n");
  }

  void make_key(const std::string& name) {
    // -W makes the key without a password, so neither this run nor a later signing waits for one
    // to be typed.
    ASSERT_THAT(qt::Subprocess::run({.argv = {"minisign", "-G", "-W", "-p", (dir_ / (name + ".pub")).string(), "-s",
                                              (dir_ / (name + ".sec")).string()}},
                                     std::chrono::seconds(60)),
                qt::Succeeded());
  }
  // Signs the release with `key`; legacy signs the data itself, otherwise its hash.
  std::string sign(const std::string& key, bool legacy, const std::string& comment = "version 2.0.0") {
    std::vector<std::string> argv = {"minisign", "-S"};
    if (legacy) argv.push_back("-l");
    argv.insert(argv.end(), {"-s", (dir_ / (key + ".sec")).string(), "-m", (dir_ / "release.tar.gz").string(), "-t",
                             comment});
    EXPECT_THAT(qt::Subprocess::run({.argv = std::move(argv)}, std::chrono::seconds(60)), qt::Succeeded());
    return qt::read_file(dir_ / "release.tar.gz.minisig");
  }
  manifest::MinisignPublicKey key(const std::string& name) {
    // The parser takes the whole .pub file wrapped in base64, its comment line included, so the
    // file is encoded first.
    auto parsed = manifest::parse_minisign_public_key(base64_encode(qt::read_file(dir_ / (name + ".pub"))));
    EXPECT_THAT(parsed, IsOk());
    return *parsed;
  }
  Status verify(const manifest::MinisignPublicKey& with, const std::string& signature, const std::string& data) {
    // The span only points into data and copies nothing.
    return verify_minisign(with, signature, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  }

  qt::TempDir dir_{"quarn-minisign"};
};

TEST_F(MinisignTest, GoodSignaturesOfBothKindsVerify) {
  const std::string data = qt::read_file(dir_ / "release.tar.gz");
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    std::string sig = sign("k", legacy);
    auto parsed = parse_minisign_signature(sig);
    ASSERT_THAT(parsed, IsOk());
    // A signature made with -l covers the data itself, so prehashed is the opposite of legacy.
    EXPECT_EQ(parsed->prehashed, !legacy);
    EXPECT_EQ(parsed->trusted_comment, "version 2.0.0");
    EXPECT_THAT(verify(key("k"), sig, data), IsOk());
  }
}

TEST_F(MinisignTest, EveryTamperingIsRefused) {
  const std::string data = qt::read_file(dir_ / "release.tar.gz");
  const std::string sig = sign("k", false);
  std::string tampered_comment = sig;
  auto at = tampered_comment.find("version 2.0.0");
  // Without a match, at would be npos and the replace below would throw.
  ASSERT_NE(at, std::string::npos);
  // Both texts are 13 characters long and hold no line break, so the four-line layout stays whole
  // and the comment check, not the parser, must refuse it.
  tampered_comment.replace(at, 13, "version 9.0.0");
  // The release is 14 bytes, so this keeps 13 and drops only the final newline.
  std::string truncated = data.substr(0, data.size() - 1);

  // The verifications run while the table is built, and the loop only compares. The exact texts
  // show which check refused: a wrong key is reported by its id, not as a mismatch with the data.
  struct Row {
    const char* name;
    Status status;
    const char* error;
  } rows[] = {
      {"tampered data", verify(key("k"), sig, data + "x"), "the signature does not match the data"},
      {"truncated data", verify(key("k"), sig, truncated), "the signature does not match the data"},
      {"tampered trusted comment", verify(key("k"), tampered_comment, data), "the trusted comment does not verify"},
      {"wrong key", verify(key("other"), sig, data), "the signature was made with another key"},
      {"not a signature", verify(key("k"), "hello", data), "invalid signature: expected four lines"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_THAT(row.status, ::testing::Not(IsOk()));
    EXPECT_EQ(row.status.error(), row.error);
  }
}

TEST_F(MinisignTest, AnotherKeyWithTheSameIdStillFails) {
  // A key id is no proof: the other key's bytes under this key's id must not verify.
  const std::string data = qt::read_file(dir_ / "release.tar.gz");
  const std::string sig = sign("k", false);
  auto forged = key("other");
  // With the ids made equal the check for another key passes, so the refusal has to come from the
  // signature itself.
  forged.key_id = key("k").key_id;
  Status status = verify(forged, sig, data);
  ASSERT_THAT(status, ::testing::Not(IsOk()));
  EXPECT_EQ(status.error(), "the signature does not match the data");
}

}  // namespace
}  // namespace quarn::fw::plugins
