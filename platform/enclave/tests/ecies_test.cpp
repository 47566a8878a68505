/*
 * Exercises the ECIES functions and the access control flags in process, without a key store or an
 * authentication context. Each ECIES test makes its own key pairs, so the inputs differ on every
 * run and the checks rest on properties: what is sealed opens again, the layout is fixed, and
 * altered input is refused. Where the error text is part of the contract, the exact string is
 * compared.
 */
#include <gtest/gtest.h>

#include "quarn/enclave/keys.h"
#include "quarn/testing/matchers.h"

namespace quarn::enclave {
namespace {

using quarn::testing::IsOk;

// Gives 1, 14, 27 and so on, modulo 256: index 20 gives 261 - 256 = 5.
Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 13 + 1);
  return b;
}

P256KeyPair pair() {
  auto p = generate_p256();
  EXPECT_THAT(p, IsOk());
  // A failed generation returns empty vectors, since a helper with a result cannot use ASSERT.
  return p ? *p : P256KeyPair{};
}

TEST(Ecies, RoundTripsAndHasTheSealedLayout) {
  auto key = pair();
  ASSERT_EQ(key.private_scalar.size(), 32u);
  ASSERT_EQ(key.public_key.size(), 65u);
  EXPECT_EQ(key.public_key[0], 0x04);
  // 16 and 64 end on an AES block boundary; 1 and 4097 leave one byte over.
  for (std::size_t n : {0u, 1u, 16u, 64u, 4097u}) {
    Bytes plain = pattern(n);
    auto sealed = ecies_encrypt(key.public_key, plain);
    ASSERT_THAT(sealed, IsOk());
    EXPECT_EQ(sealed->size(), kEciesOverhead + n);
    EXPECT_EQ((*sealed)[0], 0x04);  // the ephemeral point leads
    auto opened = ecies_decrypt(key.private_scalar, *sealed);
    ASSERT_THAT(opened, IsOk());
    EXPECT_EQ(*opened, plain);
  }
}

TEST(Ecies, EverySealUsesAFreshEphemeralKey) {
  auto key = pair();
  auto a = ecies_encrypt(key.public_key, pattern(64));
  auto b = ecies_encrypt(key.public_key, pattern(64));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
}

TEST(Ecies, AlteredDataOrAnotherKeyFailsToOpen) {
  auto key = pair();
  auto other = pair();
  auto sealed = ecies_encrypt(key.public_key, pattern(64));
  ASSERT_THAT(sealed, IsOk());
  // A flipped bit in the ciphertext, in the tag, and in the ephemeral point's coordinate.
  for (std::size_t at : {std::size_t{70}, sealed->size() - 1}) {
    Bytes bad = *sealed;
    bad[at] ^= 0x01;
    auto opened = ecies_decrypt(key.private_scalar, bad);
    ASSERT_THAT(opened, ::testing::Not(IsOk())) << at;
    EXPECT_EQ(opened.error(), "authentication failed") << at;
  }
  Bytes bad_point = *sealed;
  // Byte 10 belongs to X. The changed point may be off the curve or may be another valid point
  // that fails at the tag, so only the failure is checked and not its text.
  bad_point[10] ^= 0x01;
  EXPECT_THAT(ecies_decrypt(key.private_scalar, bad_point), ::testing::Not(IsOk()));
  auto wrong = ecies_decrypt(other.private_scalar, *sealed);
  ASSERT_THAT(wrong, ::testing::Not(IsOk()));
  EXPECT_EQ(wrong.error(), "authentication failed");
}

TEST(Ecies, MalformedInputsAreRefused) {
  auto key = pair();
  auto short_sealed = ecies_decrypt(key.private_scalar, Bytes(kEciesOverhead - 1, 0x04));
  ASSERT_THAT(short_sealed, ::testing::Not(IsOk()));
  EXPECT_EQ(short_sealed.error(), "sealed data too short");

  Bytes off_curve = key.public_key;
  // Changes the lowest bit of Y. An X on the curve has only two matching Y values, so the altered
  // point is refused.
  off_curve[64] ^= 0x01;
  auto sealed_to_junk = ecies_encrypt(off_curve, pattern(8));
  ASSERT_THAT(sealed_to_junk, ::testing::Not(IsOk()));
  EXPECT_EQ(sealed_to_junk.error(), "invalid public key");
  // 33 bytes starting with 0x02 has the shape of a compressed point, which the length check turns
  // away.
  EXPECT_THAT(ecies_encrypt(Bytes(33, 0x02), pattern(8)), ::testing::Not(IsOk()));

  Bytes zero(32, 0);
  EXPECT_EQ(p256_public_key(zero).error(), "invalid private key");
  Bytes too_big(32, 0xff);  // above the group order
  EXPECT_EQ(p256_public_key(too_big).error(), "invalid private key");
  EXPECT_EQ(p256_public_key(Bytes(31, 1)).error(), "invalid private key");
}

TEST(Ecies, PublicKeyOfTheScalarMatchesTheGeneratedOne) {
  auto key = pair();
  auto point = p256_public_key(key.private_scalar);
  ASSERT_THAT(point, IsOk());
  EXPECT_EQ(*point, key.public_key);
}

TEST(AccessControl, KnownFlagsOnly) {
  // 0x40000008 is kPrivateKeyUsage with kBiometryCurrentSet, both known; bit 20, tried below, is
  // outside the mask.
  auto ok = create_access_control(keychain::Accessibility::kWhenPasscodeSetThisDeviceOnly, 0x40000008);
  ASSERT_TRUE(ok.access.has_value());
  EXPECT_TRUE(ok.access->needs_biometry());
  auto bad = create_access_control(keychain::Accessibility::kWhenUnlocked, 1u << 20);
  EXPECT_FALSE(bad.access.has_value());
  EXPECT_EQ(bad.error.code, kParam);
  EXPECT_EQ((KeyError{kParam, std::nullopt}.text()), "?");
}

}  // namespace
}  // namespace quarn::enclave
