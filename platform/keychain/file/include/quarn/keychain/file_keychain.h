#pragma once
// A read-only keychain kept in a JSON file, for running where no keychain holds the items (tests,
// development; quarn-notify takes it when QUARN_KEYCHAIN_FILE names one). The file:
//   {"items": [{"service": text, "account": text, "accessGroup": text,
//               "dataProtectionKeychain": bool (default true),
//               "accessibility": e.g. "after-first-unlock-this-device-only" (optional),
//               "data": unpadded base64url of the value}]}
// It holds secrets in the clear, so it must be a regular file owned by the user that nobody else may
// read or write. The keychain never writes it: writes answer kNotAvailable. Immutable once opened,
// so it may be shared between threads.
#include <filesystem>
#include <memory>
#include <vector>

#include "quarn/base/result.h"
#include "quarn/keychain/keychain.h"

namespace quarn::keychain {

class FileKeychain final : public Keychain {
 public:
  // Reads the file once. Never waits on a FIFO or device named in its place: anything but a regular
  // file (a final symbolic link too) is refused. Errors: "keychain file <path>: <reason>".
  static Result<std::shared_ptr<FileKeychain>> open(const std::filesystem::path& path);
  ~FileKeychain() override;

  OSStatus add(const Item& item) override;
  CopyResult copy_matching(const Query& query) override;
  OSStatus update(const Query& query, const Changes& changes) override;
  OSStatus remove(const Query& query) override;

 private:
  explicit FileKeychain(std::vector<Item> items) : items_(std::move(items)) {}
  std::vector<Item> items_;
};

}  // namespace quarn::keychain
