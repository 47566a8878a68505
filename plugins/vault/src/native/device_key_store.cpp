/*
 * Keeps small secrets in the keychain, one item per account, and offers that as text operations
 * and a C entry that replies through a callback. The functions share query(), so an item is added,
 * found and removed under the same attributes. run() maps an operation name to a call and its
 * result to text, wiping its own copies of the secret.
 */
#include <exception>
#include <string>

#include "quarn/base/crypto.h"
#include "quarn/base/utf8.h"
#include "quarn/vault/native.h"

namespace quarn::vault::device_key_store {
namespace {

using keychain::OSStatus;

Error failure(OSStatus status) { return fail(keychain::status_text(status)); }

// The item can be read once the device has been unlocked after a restart, and it doesn't move to
// another device.
keychain::Item item_of(std::string_view account, Bytes data) {
  return keychain::Item{query(account), std::move(data), keychain::Accessibility::kAfterFirstUnlockThisDeviceOnly};
}

}  // namespace

keychain::Query query(std::string_view account) {
  keychain::Query q;
  q.service = std::string(kService);
  q.account = std::string(account);
  q.synchronizable = false;
  q.data_protection_keychain = true;
  return q;
}

// Finds out by adding a probe item. The first removal clears a leftover probe, the second cleans
// up, and neither result matters. A missing entitlement is a plain false; other failures are
// errors.
Result<bool> available(keychain::Keychain& kc) {
  kc.remove(query(kProbeAccount));
  OSStatus added = kc.add(item_of(kProbeAccount, Bytes{0x01}));
  kc.remove(query(kProbeAccount));
  switch (added) {
    case keychain::kSuccess:
    case keychain::kDuplicateItem:
      return true;
    case keychain::kMissingEntitlement:
      return false;
    default:
      return failure(added);
  }
}

// A missing item is an empty optional, not an error; success without data is an error.
Result<std::optional<Bytes>> get(keychain::Keychain& kc, std::string_view account) {
  auto result = kc.copy_matching(query(account));
  if (result.status == keychain::kItemNotFound) return std::optional<Bytes>();
  if (result.status != keychain::kSuccess) return failure(result.status);
  if (!result.data) return failure(0);
  return std::optional<Bytes>(std::move(*result.data));
}

Status set(keychain::Keychain& kc, std::string_view account, const Bytes& data) {
  // Removed first because adding over an existing item is answered as a duplicate. Finding nothing
  // to remove is fine.
  OSStatus removed = kc.remove(query(account));
  if (removed != keychain::kSuccess && removed != keychain::kItemNotFound) return failure(removed);
  OSStatus added = kc.add(item_of(account, data));
  if (added != keychain::kSuccess) return failure(added);
  return {};
}

// Clearing an account that has no item succeeds.
Status clear(keychain::Keychain& kc, std::string_view account) {
  OSStatus removed = kc.remove(query(account));
  if (removed != keychain::kSuccess && removed != keychain::kItemNotFound) return failure(removed);
  return {};
}

Result<std::string> run(keychain::Keychain& kc, std::string_view op, std::string_view account,
                        std::string_view value) {
  if (op == "available") {
    QUARN_TRY(auto ok, available(kc));
    return std::string(ok ? "true" : "false");
  }
  if (op == "get") {
    QUARN_TRY(auto data, get(kc, account));
    if (!data) return std::string("null");
    auto& bytes = *data;
    std::string text = utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    secure_wipe(bytes);
    return text;
  }
  if (op == "set") {
    Bytes data(value.begin(), value.end());
    auto st = set(kc, account, data);
    // Wiped before the status is looked at, so the copy is gone on failure too.
    secure_wipe(data);
    if (!st) return std::move(st).take_error();
    return std::string("null");
  }
  if (op == "clear") {
    QUARN_TRY_STATUS(clear(kc, account));
    return std::string("null");
  }
  return fail("unknown op " + std::string(op));
}

}  // namespace quarn::vault::device_key_store

// Null strings count as empty, and without a callback nothing is run. The reply text is valid only
// during the callback, so the receiver must copy it.
extern "C" void quarn_vault_device_keys(const char* op, const char* account, const char* value, void* ctx,
                                        ReplyCallback done) {
  if (!done) return;
  // Nothing may unwind into the caller: an allocation failure still answers.
  try {
    auto answer = quarn::vault::current_module()->device_keys(op ? op : "", account ? account : "", value ? value : "");
    if (answer) {
      done(ctx, true, answer->c_str());
      quarn::secure_wipe(*answer);  // the item's text is a secret
    } else {
      done(ctx, false, answer.error().c_str());
    }
  } catch (const std::exception&) {
    done(ctx, false, "out of memory");
  } catch (...) {
    done(ctx, false, "out of memory");
  }
}
