// The public key reader against key files and signatures made by the real minisign tool.
#include <gtest/gtest.h>
#include <sodium.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "quarn/base/base64url.h"
#include "quarn/manifest/config.h"

namespace quarn::manifest {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(MinisignTool, ReadsTheToolsKeyAndVerifiesItsSignature) {
  char dir_template[] = "/tmp/quarn-minisign-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::filesystem::path dir = dir_template;
  const std::string d = dir.string();
  ASSERT_EQ(std::system(("minisign -G -W -p " + d + "/k.pub -s " + d + "/k.sec >/dev/null 2>&1").c_str()), 0);
  { std::ofstream(dir / "m.txt") << "release description\n"; }
  // Legacy (non-prehashed) mode signs the message itself with Ed25519.
  ASSERT_EQ(std::system(("minisign -S -l -s " + d + "/k.sec -m " + d + "/m.txt >/dev/null 2>&1").c_str()), 0);

  auto key = parse_minisign_public_key(base64_encode(read_file(dir / "k.pub")));
  ASSERT_TRUE(key.ok()) << key.error();
  EXPECT_TRUE(key->comment.starts_with("minisign public key "));

  std::istringstream sig_file(read_file(dir / "m.txt.minisig"));
  std::string comment_line, sig_line;
  std::getline(sig_file, comment_line);
  std::getline(sig_file, sig_line);
  auto sig = base64_decode(sig_line);
  ASSERT_TRUE(sig.ok());
  ASSERT_EQ(sig->size(), 74u);
  EXPECT_EQ(std::string(sig->begin(), sig->begin() + 2), "Ed");
  EXPECT_TRUE(std::equal(key->key_id.begin(), key->key_id.end(), sig->begin() + 2));

  ASSERT_GE(sodium_init(), 0);
  const std::string message = read_file(dir / "m.txt");
  EXPECT_EQ(crypto_sign_verify_detached(sig->data() + 10, reinterpret_cast<const unsigned char*>(message.data()),
                                        message.size(), key->key.data()),
            0);
  const std::string tampered = message + "x";
  EXPECT_NE(crypto_sign_verify_detached(sig->data() + 10, reinterpret_cast<const unsigned char*>(tampered.data()),
                                        tampered.size(), key->key.data()),
            0);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quarn::manifest
