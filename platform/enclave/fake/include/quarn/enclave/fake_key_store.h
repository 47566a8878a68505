#pragma once
// Keys for tests: an in-memory store with a Secure Enclave that can be present or refuse, and
// scripted failures of key creation, lookup, deletion and decryption. Keys are real P-256 keys
// (software keys underneath), so what they seal and open is real ECIES; the access control is
// enforced as the real store does.
#include <map>
#include <mutex>
#include <vector>

#include "quarn/enclave/keys.h"
#include "quarn/testing/failure_script.h"

namespace quarn::enclave {

enum class KeyOp { kCreateSecureEnclave, kCreateSoftware, kCopy, kDelete, kDecrypt };

class FakeKeyStore final : public KeyStore, public std::enable_shared_from_this<FakeKeyStore> {
 public:
  struct Stored {
    Bytes private_scalar;
    AccessControl access;
    bool in_secure_enclave = false;
  };

  CreatedKey create_random_key(const KeyAttributes& attributes) override;
  KeyLookup copy_key(std::span<const std::uint8_t> tag, std::shared_ptr<local_auth::AuthContext> context) override;
  OSStatus delete_key(std::span<const std::uint8_t> tag) override;

  // Without a Secure Enclave every request for one fails with kUnimplemented and this description
  // (absent: the error carries none).
  void set_secure_enclave(bool present, std::optional<std::string> refusal = "no Secure Enclave");

  // Scripted outcomes: creation failures carry a KeyError; copy and delete a status; a decryption a
  // KeyError (e.g. kUserCanceled).
  void fail_create(KeyOp op, KeyError error, int times = 1) { create_script_.script(op, std::move(error), times); }
  void script_status(KeyOp op, OSStatus status, int times = 1) { status_script_.script(op, status, times); }
  void fail_decrypt(KeyError error, int times = 1) { create_script_.script(KeyOp::kDecrypt, std::move(error), times); }

  // Drops every key, as if someone had deleted them behind the caller's back.
  void forget_all();
  std::map<Bytes, Stored> keys() const;
  // The attributes of every create call, in order.
  std::vector<KeyAttributes> creates() const;

  // Used by the keys this store hands out.
  std::optional<KeyError> take_decrypt_failure() { return create_script_.take(KeyOp::kDecrypt); }

 private:
  mutable std::mutex mu_;
  bool secure_enclave_ = true;
  std::optional<std::string> refusal_ = "no Secure Enclave";
  std::map<Bytes, Stored> keys_;
  std::vector<KeyAttributes> creates_;
  testing::FailureScript<KeyOp, KeyError> create_script_;
  testing::FailureScript<KeyOp, OSStatus> status_script_;
};

}  // namespace quarn::enclave
