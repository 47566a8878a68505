// ECIES over OpenSSL 3: P-256 ECDH (cofactor mode, which is plain ECDH on a curve of cofactor 1),
// X9.63 KDF with SHA-256 and AES-128-GCM with a 16-byte IV taken from the KDF's output.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <memory>

#include "quarn/enclave/keys.h"

namespace quarn::enclave {
namespace {

constexpr std::size_t kPointSize = 65;
constexpr std::size_t kScalarSize = 32;
constexpr std::size_t kKeySize = 16;
constexpr std::size_t kIvSize = 16;
constexpr std::size_t kTagSize = 16;

// The free function is a template argument, so the deleter holds no state and each alias below
// frees with the OpenSSL call that matches its type. BIGNUMs go through BN_clear_free, which wipes
// them, because they hold private scalars here.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;
using GroupPtr = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>>;
using PointPtr = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>>;
using BldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using KdfPtr = std::unique_ptr<EVP_KDF, Deleter<EVP_KDF, EVP_KDF_free>>;
using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, Deleter<EVP_KDF_CTX, EVP_KDF_CTX_free>>;

// Reports the oldest queued OpenSSL error and then empties the thread's queue, so that a later
// failure does not pick up a stale code. With nothing queued the text is just the step's name.
Error openssl_failure(const char* what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  char buf[256] = {0};
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  return fail(std::string(what) + (code != 0 ? std::string(": ") + buf : std::string()));
}

// Wipes a buffer of secrets when it goes.
struct Wiped {
  Bytes bytes;
  explicit Wiped(std::size_t n) : bytes(n) {}
  // Declaring a destructor suppresses the implicit move, so handing a Wiped on copies the bytes,
  // and each copy wipes its own buffer.
  ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// A P-256 key from its parts: public only (scalar empty) or private with its public point.
Result<PkeyPtr> make_pkey(std::span<const std::uint8_t> scalar, std::span<const std::uint8_t> point) {
  BldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld) return openssl_failure("param builder");
  // Lives outside the block below because the builder keeps only a pointer to the BIGNUM until
  // OSSL_PARAM_BLD_to_param reads it.
  BnPtr priv;
  if (!OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, SN_X9_62_prime256v1, 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size())) {
    return openssl_failure("key parameters");
  }
  if (!scalar.empty()) {
    priv.reset(BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr));
    if (!priv || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get())) {
      return openssl_failure("key parameters");
    }
  }
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!params) return openssl_failure("key parameters");
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  // The selection must match the parameters pushed: public key alone for a peer, key pair when a
  // scalar was given.
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, scalar.empty() ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEYPAIR, params.get()) <= 0) {
    // With a scalar the parts come from this side, so OpenSSL's own text is reported; without one
    // the point came from the caller and gets the fixed error that callers can match.
    if (!scalar.empty()) return openssl_failure("key");
    // A point that does not decode, or lies off the curve.
    ERR_clear_error();
    return fail("invalid public key");
  }
  PkeyPtr key(raw);
  // The point must lie on the curve (a public key from outside is checked before any use).
  PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) <= 0) {
    ERR_clear_error();
    return fail("invalid public key");
  }
  return key;
}

// Raw ECDH between a private key and a peer's public key. The first derive call, with a null
// buffer, only asks for the size; the second writes the secret, and the buffer is then cut to the
// length actually written.
Result<Wiped> shared_secret(EVP_PKEY* own, EVP_PKEY* peer) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0) return openssl_failure("key agreement");
  if (EVP_PKEY_CTX_set_ecdh_cofactor_mode(ctx.get(), 1) <= 0) return openssl_failure("cofactor mode");
  if (EVP_PKEY_derive_set_peer(ctx.get(), peer) <= 0) return openssl_failure("key agreement");
  std::size_t len = 0;
  if (EVP_PKEY_derive(ctx.get(), nullptr, &len) <= 0) return openssl_failure("key agreement");
  Wiped z(len);
  if (EVP_PKEY_derive(ctx.get(), z.bytes.data(), &len) <= 0) return openssl_failure("key agreement");
  z.bytes.resize(len);
  return z;
}

// X9.63 KDF (SHA-256) of the shared secret with the ephemeral public key as shared info: AES key, then IV.
Result<Wiped> derive_key_and_iv(const Bytes& z, std::span<const std::uint8_t> ephemeral) {
  KdfPtr kdf(EVP_KDF_fetch(nullptr, "X963KDF", nullptr));
  if (!kdf) return openssl_failure("X9.63 KDF");
  KdfCtxPtr ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return openssl_failure("X9.63 KDF");
  // A mutable array because the OSSL_PARAM constructor takes a non-const char pointer; the length
  // 0 passed with it makes OpenSSL measure the string.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(z.data()), z.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(ephemeral.data()),
                                        ephemeral.size()),
      OSSL_PARAM_construct_end(),
  };
  // One derivation yields 32 bytes: 0 to 15 are the AES key and 16 to 31 the IV. Both directions
  // split it at kKeySize, so the order is part of the sealed format.
  Wiped out(kKeySize + kIvSize);
  if (EVP_KDF_derive(ctx.get(), out.bytes.data(), out.bytes.size(), params) <= 0) return openssl_failure("X9.63 KDF");
  return out;
}

Result<Bytes> uncompressed_point(EVP_PKEY* key) {
  Bytes point(kPointSize);
  std::size_t len = 0;
  // The length check rejects any other encoding, such as the 33-byte compressed form, which would
  // shift every offset in the sealed layout.
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), point.size(), &len) <= 0 ||
      len != kPointSize) {
    return openssl_failure("public key");
  }
  return point;
}

}  // namespace

Result<P256KeyPair> generate_p256() {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", SN_X9_62_prime256v1));
  if (!key) return openssl_failure("key generation");
  // Must start as null: OpenSSL then allocates the BIGNUM itself, and the caller owns it, hence
  // the BnPtr right after.
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw) <= 0) return openssl_failure("key generation");
  BnPtr priv(raw);
  P256KeyPair pair;
  pair.private_scalar.resize(kScalarSize);
  // Pads on the left with zeros. A scalar whose top byte is zero would otherwise come out as 31
  // bytes, and p256_public_key accepts exactly 32.
  if (BN_bn2binpad(priv.get(), pair.private_scalar.data(), kScalarSize) != static_cast<int>(kScalarSize)) {
    return openssl_failure("key generation");
  }
  QUARN_TRY(pair.public_key, uncompressed_point(key.get()));
  return pair;
}

Result<Bytes> p256_public_key(std::span<const std::uint8_t> private_scalar) {
  if (private_scalar.size() != kScalarSize) return fail("invalid private key");
  GroupPtr group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  BnPtr priv(BN_bin2bn(private_scalar.data(), static_cast<int>(private_scalar.size()), nullptr));
  if (!group || !priv) return openssl_failure("public key");
  // A private scalar must lie between 1 and the group order minus 1. Zero would give the point at
  // infinity, and a value at or above the order would repeat a smaller scalar's point.
  if (BN_is_zero(priv.get()) || BN_cmp(priv.get(), EC_GROUP_get0_order(group.get())) >= 0) {
    return fail("invalid private key");
  }
  // Multiplies the curve's generator by the scalar; the null point arguments mean that no second
  // term is added.
  PointPtr point(EC_POINT_new(group.get()));
  if (!point || EC_POINT_mul(group.get(), point.get(), priv.get(), nullptr, nullptr, nullptr) != 1) {
    return openssl_failure("public key");
  }
  Bytes out(kPointSize);
  if (EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), nullptr) !=
      kPointSize) {
    return openssl_failure("public key");
  }
  return out;
}

Result<Bytes> ecies_encrypt(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> plain) {
  // The size test comes first, so reading byte 0 is valid even for an empty span. The prefix test
  // also turns away the 65-byte hybrid encodings, which start with 0x06 or 0x07.
  if (public_key.size() != kPointSize || public_key[0] != 0x04) return fail("invalid public key");
  QUARN_TRY(PkeyPtr recipient, make_pkey({}, public_key));
  // The AES key and IV both follow from the shared secret, so a new ephemeral pair for each call
  // is what keeps a key and IV from being used for two messages.
  QUARN_TRY(P256KeyPair ephemeral, generate_p256());
  QUARN_TRY(PkeyPtr own, make_pkey(ephemeral.private_scalar, ephemeral.public_key));
  // The key object now holds its own copy of the scalar, so this one goes before any later step
  // can return early.
  OPENSSL_cleanse(ephemeral.private_scalar.data(), ephemeral.private_scalar.size());
  QUARN_TRY(Wiped z, shared_secret(own.get(), recipient.get()));
  QUARN_TRY(Wiped key_iv, derive_key_and_iv(z.bytes, ephemeral.public_key));

  Bytes sealed = ephemeral.public_key;
  // Room for all three parts at once. For 64 bytes of plaintext the result has 145: the point in 0
  // to 64, ciphertext in 65 to 128, tag from 129.
  sealed.resize(kPointSize + plain.size() + kTagSize);
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // Three steps in a fixed order: choose the cipher, set the IV length to 16 in place of GCM's
  // default of 12, and only then load key and IV, since the IV is read at the length set by then.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kIvSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key_iv.bytes.data(), key_iv.bytes.data() + kKeySize) != 1) {
    return openssl_failure("sealing");
  }
  // Empty plaintext skips the update and leaves len at 0; finalizing still produces a tag, so the
  // sealed form is 81 bytes.
  if (!plain.empty() &&
      EVP_EncryptUpdate(ctx.get(), sealed.data() + kPointSize, &len, plain.data(), static_cast<int>(plain.size())) != 1) {
    return openssl_failure("sealing");
  }
  int final_len = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), sealed.data() + kPointSize + len, &final_len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, sealed.data() + kPointSize + plain.size()) != 1) {
    return openssl_failure("sealing");
  }
  return sealed;
}

Result<Bytes> ecies_decrypt(std::span<const std::uint8_t> private_scalar, std::span<const std::uint8_t> sealed) {
  // This check makes the three slices below valid. At exactly 81 bytes the body is empty and only
  // the tag is verified.
  if (sealed.size() < kEciesOverhead) return fail("sealed data too short");
  auto ephemeral = sealed.first(kPointSize);
  auto body = sealed.subspan(kPointSize, sealed.size() - kEciesOverhead);
  auto tag = sealed.last(kTagSize);
  // make_pkey needs the public point next to the scalar, so it is recomputed here; this also
  // refuses a scalar of the wrong size or range before it is used.
  QUARN_TRY(Bytes own_public, p256_public_key(private_scalar));
  QUARN_TRY(PkeyPtr own, make_pkey(private_scalar, own_public));
  auto peer = make_pkey({}, ephemeral);
  if (!peer || ephemeral[0] != 0x04) return fail("invalid ephemeral key");
  QUARN_TRY(Wiped z, shared_secret(own.get(), peer->get()));
  // The shared info is the point as it stands in the sealed data, byte for byte what the sealer
  // fed to its own derivation.
  QUARN_TRY(Wiped key_iv, derive_key_and_iv(z.bytes, ephemeral));

  Bytes plain(body.size());
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kIvSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key_iv.bytes.data(), key_iv.bytes.data() + kKeySize) != 1) {
    return openssl_failure("opening");
  }
  if (!body.empty() &&
      EVP_DecryptUpdate(ctx.get(), plain.data(), &len, body.data(), static_cast<int>(body.size())) != 1) {
    return openssl_failure("opening");
  }
  // The control call takes a non-const pointer, while the tag is a view into read-only input.
  Bytes tag_copy(tag.begin(), tag.end());
  int final_len = 0;
  // GCM compares the tag only when finalizing, so the bytes already in plain are unverified until
  // then. On a mismatch they are wiped and not returned.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag_copy.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &final_len) != 1) {
    ERR_clear_error();
    OPENSSL_cleanse(plain.data(), plain.size());
    return fail("authentication failed");
  }
  return plain;
}

}  // namespace quarn::enclave
