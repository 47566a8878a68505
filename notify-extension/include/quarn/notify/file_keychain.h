#pragma once
// A read-only keychain kept in a JSON file, for running quarn-notify where no keychain holds the push
// key (tests, development). QUARN_KEYCHAIN_FILE names the file:
//   {"items": [{"service": text, "account": text, "accessGroup": text,
//               "dataProtectionKeychain": bool (default true),
//               "accessibility": e.g. "after-first-unlock-this-device-only" (optional),
//               "data": unpadded base64url of the value}]}
// The file holds secrets in the clear, so it must be a regular file that only its owner may read or
// write. The extension never writes the keychain: writes answer kNotAvailable.
#include <filesystem>
#include <memory>
#include <vector>

#include "quarn/base/result.h"
#include "quarn/keychain/keychain.h"

namespace quarn::notify {

inline constexpr const char* kKeychainFileVariable = "QUARN_KEYCHAIN_FILE";

class FileKeychain final : public keychain::Keychain {
 public:
  // Errors: "keychain file <path>: <reason>".
  static Result<std::shared_ptr<FileKeychain>> open(const std::filesystem::path& path);
  ~FileKeychain() override;

  keychain::OSStatus add(const keychain::Item& item) override;
  keychain::CopyResult copy_matching(const keychain::Query& query) override;
  keychain::OSStatus update(const keychain::Query& query, const keychain::Changes& changes) override;
  keychain::OSStatus remove(const keychain::Query& query) override;

 private:
  explicit FileKeychain(std::vector<keychain::Item> items) : items_(std::move(items)) {}
  std::vector<keychain::Item> items_;
};

// The keychain quarn-notify uses: the file named by QUARN_KEYCHAIN_FILE when it is set and not empty,
// otherwise the process's system keychain.
Result<std::shared_ptr<keychain::Keychain>> keychain_from_environment();

}  // namespace quarn::notify
