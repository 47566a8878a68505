// The public key reader against key files and signatures made by the real minisign tool.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "quarn/base/base64url.h"
#include "quarn/manifest/config.h"
#include "quarn/testing/matchers.h"
#include "quarn/testing/subprocess.h"
#include "quarn/testing/temp_dir.h"

namespace quarn::manifest {
namespace {

using quarn::testing::IsOk;

// Binary mode keeps the bytes exact, which matters because the signature covers them. A file that
// can't be opened reads as an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(MinisignTool, ReadsTheToolsKeyAndVerifiesItsSignature) {
  quarn::testing::TempDir temp("quarn-minisign");
  const std::filesystem::path& dir = temp.path();
  // Puts the program name in front of the arguments and gives each run at most 60 seconds.
  const auto minisign = [](std::vector<std::string> argv) {
    argv.insert(argv.begin(), "minisign");
    return quarn::testing::Subprocess::run({.argv = std::move(argv)}, std::chrono::seconds(60));
  };
  // -W creates the key pair without a password, so the tool doesn't stop to prompt for one here or
  // when signing.
  ASSERT_THAT(minisign({"-G", "-W", "-p", (dir / "k.pub").string(), "-s", (dir / "k.sec").string()}),
              quarn::testing::Succeeded());
  { std::ofstream(dir / "m.txt") << "release description\n"; }
  // Legacy (non-prehashed) mode signs the message itself with Ed25519.
  ASSERT_THAT(minisign({"-S", "-l", "-s", (dir / "k.sec").string(), "-m", (dir / "m.txt").string()}),
              quarn::testing::Succeeded());

  // The parser takes the whole key file, comment line included, wrapped in one more layer of
  // base64.
  auto key = parse_minisign_public_key(base64_encode(read_file(dir / "k.pub")));
  ASSERT_THAT(key, IsOk());
  EXPECT_TRUE(key->comment.starts_with("minisign public key "));

  // The first line of a signature file is a comment; the second is the base64 signature checked
  // here.
  std::istringstream sig_file(read_file(dir / "m.txt.minisig"));
  std::string comment_line, sig_line;
  std::getline(sig_file, comment_line);
  std::getline(sig_file, sig_line);
  auto sig = base64_decode(sig_line);
  ASSERT_THAT(sig, IsOk());
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the Ed25519 signature.
  ASSERT_EQ(sig->size(), 74u);
  // "Ed" marks the legacy mode; a prehashed signature would carry "ED" and not verify against the
  // raw message.
  EXPECT_EQ(std::string(sig->begin(), sig->begin() + 2), "Ed");
  EXPECT_TRUE(std::equal(key->key_id.begin(), key->key_id.end(), sig->begin() + 2));

  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure.
  ASSERT_GE(sodium_init(), 0);
  const std::string message = read_file(dir / "m.txt");
  // Offset 10 skips the algorithm and key id, leaving the 64 signature bytes.
  EXPECT_EQ(crypto_sign_verify_detached(sig->data() + 10, reinterpret_cast<const unsigned char*>(message.data()),
                                        message.size(), key->key.data()),
            0);
  // One extra byte must break verification, which shows that the success above depended on the
  // message.
  const std::string tampered = message + "x";
  EXPECT_NE(crypto_sign_verify_detached(sig->data() + 10, reinterpret_cast<const unsigned char*>(tampered.data()),
                                        tampered.size(), key->key.data()),
            0);
}

}  // namespace
}  // namespace quarn::manifest
