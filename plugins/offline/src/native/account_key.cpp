// The account key's native operations: the key pair in the keychain, the sealed key file, the owner's
// prompt.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <regex>
#include <system_error>

#include "quarn/base/crypto.h"
#include "quarn/enclave/keys.h"
#include "quarn/local_auth/local_auth.h"
#include "quarn/offline/account_key.h"

namespace quarn::offline {

using local_auth::Policy;

namespace {

// Seals the account key to a key pair, so that the stored file cannot be opened without the
// private half, which the flags below let be used after biometry or the passcode. A seal finds or
// makes the pair, encrypts to its public key and swaps the result in through a temporary. An
// unseal reads the file, prompts, looks the private key up with the prompted context and decrypts.
// Status, seal and drop hold key_lock_ while they touch the pair; unseal leaves it free, as its
// prompt may wait without end. Failures travel back as KeyFailure.
constexpr std::uint32_t kKeyAccessFlags =
    enclave::kPrivateKeyUsage | enclave::kBiometryCurrentSet | enclave::kDevicePasscode | enclave::kOr;
// Ties the pair to this device, so a key file copied to another one has no private key there to
// open it.
constexpr keychain::Accessibility kKeyAccessibility = keychain::Accessibility::kWhenPasscodeSetThisDeviceOnly;

std::string system_error_text(int err) { return std::generic_category().message(err); }

// A view into key.tag, not a copy: it is valid while that OfflineKey lives and its tag stays
// unchanged.
std::span<const std::uint8_t> tag_bytes(const OfflineKey& key) {
  return {reinterpret_cast<const std::uint8_t*>(key.tag.data()), key.tag.size()};
}

// The account folder is <app data>/offline/<account>: it is reached from the app data folder as the
// store reaches it, so that folder and offline/ must be the user's own too. A folder named otherwise
// is checked from itself down.
Result<UniqueFd> open_key_dir(const std::filesystem::path& dir, OwnDir how) {
  const auto parent = dir.parent_path();
  // For /data/offline/acct this opens /data and then offline/acct beneath it; for /tmp/x/acct the
  // parent is x, so the whole path is opened as one folder.
  if (parent.filename() == "offline") {
    return open_own_dir(parent.parent_path(), std::filesystem::path("offline") / dir.filename(), how);
  }
  return open_own_dir(dir, {}, how);
}

// Anything at the key file's name counts, as it would stand in the way of a key.
bool key_file_exists(const OfflineKey& key) {
  auto dir = open_key_dir(key.dir, OwnDir::kIfExists);
  // A folder that was refused and one that does not exist both read as no key file, so a status
  // has no error to report from here.
  if (!dir || !*dir) return false;
  struct stat st {};
  // Not following links makes a dangling link count too: it is the name that matters, not what it
  // leads to.
  return ::fstatat(dir->get(), std::string(kKeyFileName).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The sealed bytes, or none when there is no key file (or no folder).
KeyResult<std::optional<Bytes>> read_key_file(const std::filesystem::path& dir) {
  auto folder = open_key_dir(dir, OwnDir::kIfExists);
  if (!folder) return KeyFailure::failed(folder.error());
  if (!*folder) return std::optional<Bytes>();
  auto file = read_own_file_bytes_at(folder->get(), std::string(kKeyFileName));
  if (!file) return KeyFailure::failed("reading the key file: " + file.error());
  return std::move(file).value();
}

bool in_base64url_alphabet(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

// A key pair found or made: null when there is none.
struct AccountKeys::Found {
  std::shared_ptr<enclave::PrivateKey> key;
};

// Any of the three may be null. Without keys an unavailable store stands in; without auth no pair
// can be made and an unseal ends as invalidated; without bundle there is no access group.
AccountKeys::AccountKeys(std::shared_ptr<enclave::KeyStore> keys, std::shared_ptr<local_auth::LocalAuthentication> auth,
                         std::shared_ptr<const bundle::BundleInfo> bundle)
    : keys_(keys ? std::move(keys) : enclave::unavailable_key_store()),
      auth_(std::move(auth)),
      bundle_(std::move(bundle)) {}

std::shared_ptr<local_auth::AuthContext> AccountKeys::new_context() const {
  return auth_ ? auth_->make_context() : nullptr;
}

// A missing item is a success with a null key, so that find_or_create can tell "make one" from
// "the keychain refused". A null context looks the key up without a prompt behind it; unseal
// passes the one the owner has just answered.
KeyResult<AccountKeys::Found> AccountKeys::find_private_key(const OfflineKey& key,
                                                            std::shared_ptr<local_auth::AuthContext> context) {
  auto lookup = keys_->copy_key(tag_bytes(key), std::move(context));
  if (lookup.status == keychain::kItemNotFound) return Found{};
  if (lookup.status != keychain::kSuccess) return keychain_error(lookup.status);
  if (!lookup.key) return KeyFailure::failed("not a key");
  return Found{std::move(lookup.key)};
}

// An item accessible only while a passcode is set cannot be made where the owner has no passcode;
// the keychain refuses it. Our keychains do not know the owner's state, so ask the prompt's side.
bool AccountKeys::passcode_set() const {
  auto context = new_context();
  if (!context) return false;
  local_auth::AuthError error;
  if (context->can_evaluate(Policy::kDeviceOwnerAuthentication, &error)) return true;
  // Just this domain and code mean that there is no passcode. Any other refusal counts as set and
  // leaves the decision to the keychain.
  return !(error.domain == local_auth::kErrorDomain && error.code == local_auth::kPasscodeNotSet);
}

// Call with key_lock_ held: two callers that both found nothing would otherwise both make a pair
// under one tag. Whatever stops the creation, the answer is unsupported.
KeyResult<AccountKeys::Found> AccountKeys::create_private_key(const OfflineKey& key) {
  auto access = enclave::create_access_control(kKeyAccessibility, kKeyAccessFlags);
  if (!access.access || !passcode_set()) return KeyFailure::unsupported();
  enclave::KeyAttributes attributes;
  attributes.secure_enclave = true;
  attributes.permanent = true;
  attributes.application_tag.assign(key.tag.begin(), key.tag.end());
  attributes.access = *access.access;
  auto made = keys_->create_random_key(attributes);
  if (made.key) return Found{std::move(made.key)};
  // The second try changes this one attribute, so a software key keeps the same tag and the same
  // access control.
  attributes.secure_enclave = false;
  made = keys_->create_random_key(attributes);
  if (made.key) return Found{std::move(made.key)};
  return KeyFailure::unsupported();
}

// An existing pair is reused, which keeps a file sealed earlier readable. A failed lookup returns
// at once and makes no pair.
KeyResult<AccountKeys::Found> AccountKeys::find_or_create(const OfflineKey& key) {
  QUARN_TRY(auto found, find_private_key(key, nullptr));
  if (found.key) return found;
  return create_private_key(key);
}

std::string AccountKeys::biometry_kind() const {
  auto context = new_context();
  if (!context) return "none";
  // The type is asked after the policy was found usable. A usable policy with no type falls
  // through to the passcode question.
  if (context->can_evaluate(Policy::kDeviceOwnerAuthenticationWithBiometrics, nullptr)) {
    switch (context->biometry_type()) {
      case local_auth::BiometryType::kFaceID: return "face";
      case local_auth::BiometryType::kTouchID: return "touch";
      case local_auth::BiometryType::kNone: break;
    }
  }
  if (context->can_evaluate(Policy::kDeviceOwnerAuthentication, nullptr)) return "passcode";
  return "none";
}

// Asks for the owner (biometry or passcode) and waits for the answer, however long it takes.
KeyResult<std::shared_ptr<local_auth::AuthContext>> AccountKeys::authenticate() const {
  auto context = new_context();
  // With nobody to ask, this is treated as a passcode that is not set, which maps to invalidated.
  if (!context) return map_auth_error(local_auth::kErrorDomain, local_auth::kPasscodeNotSet);
  auto result = local_auth::evaluate_and_wait(*context, Policy::kDeviceOwnerAuthentication, std::string(kUnlockReason));
  if (result.success) return context;
  if (result.error) return map_auth_error(result.error->domain, result.error->code);
  // Neither success nor an error: taken as the owner turning the prompt away.
  return KeyFailure::cancelled();
}

std::optional<std::string> AccountKeys::access_group() const {
  if (!bundle_) return std::nullopt;
  auto value = bundle_->info_value(kAccessGroupKey);
  if (!value || !value->is_string()) return std::nullopt;
  // The anchors make regex_search cover the whole text, and the escaped dots match nothing but
  // dots. The pattern is built once, on first use.
  static const std::regex pattern(R"(^[A-Z0-9]{10}\.com\.quarnhaven\.shared$)");
  const auto& text = value->get_ref<const std::string&>();
  if (!std::regex_search(text, pattern)) return std::nullopt;
  return text;
}

// Not a pure query: support is proved by finding or making the pair. A failure there becomes
// supported = false, and the lock is released before the file and biometry are looked at.
NativeKeyStatus AccountKeys::read_status(const OfflineKey& key) {
  NativeKeyStatus status;
  {
    std::lock_guard lock(key_lock_);
    auto found = find_or_create(key);
    status.supported = found.ok() && found->key;
  }
  status.sealed = key_file_exists(key);
  status.biometry = biometry_kind();
  return status;
}

// Needs no prompt, since just the public half is used. The file is written last, so an earlier
// failure leaves the old key file and the folders as they were. The caller keeps plain and must
// wipe it.
KeyResult<void> AccountKeys::seal(const OfflineKey& key, std::span<const std::uint8_t> plain, FileOps& ops) {
  std::lock_guard lock(key_lock_);
  QUARN_TRY(auto found, find_or_create(key));
  if (!found.key) return KeyFailure::unsupported();
  auto public_key = found.key->public_key();
  if (!public_key) return KeyFailure::failed("no public key");
  auto sealed = enclave::ecies_encrypt(*public_key, plain);
  if (!sealed) return KeyFailure::failed("sealing: " + (sealed.error().empty() ? std::string("?") : sealed.error()));
  return write_key_file(key.dir, *sealed, ops);
}

KeyResult<std::string> AccountKeys::unseal(const OfflineKey& key) {
  // Read before the prompt, so that an account without a key file is answered without bothering
  // the owner.
  QUARN_TRY(const auto file, read_key_file(key.dir));
  if (!file) return KeyFailure::none();
  const Bytes& sealed = *file;
  QUARN_TRY(auto context, authenticate());
  QUARN_TRY(auto found, find_private_key(key, std::move(context)));
  // The file was there but its pair is not, for instance because a drop ran while the prompt was
  // up.
  if (!found.key) return KeyFailure::invalidated();
  auto opened = found.key->decrypt(sealed);
  if (!opened.plain) {
    // An error with a code or a description goes through the keychain's table, so a cancel during
    // decryption reads as cancelled.
    if (opened.error.description || opened.error.code != 0) {
      return map_auth_error("NSOSStatusErrorDomain", opened.error.code);
    }
    return KeyFailure::failed("opening the key file");
  }
  Bytes& plain = *opened.plain;
  if (plain.size() != kAccountKeySize) {
    secure_wipe(plain);
    return KeyFailure::invalidated();
  }
  // The encoded copy goes to the caller, who must wipe it; the raw bytes are wiped here.
  std::string text = base64url_encode(plain);
  secure_wipe(plain);
  return text;
}

// The file goes first. If removing it fails, the pair stays and the file can still be opened; the
// other order could leave a file that nothing opens.
KeyResult<void> AccountKeys::drop(const OfflineKey& key, FileOps& ops) {
  std::lock_guard lock(key_lock_);
  auto folder = open_key_dir(key.dir, OwnDir::kIfExists);
  if (!folder) return KeyFailure::failed(folder.error());
  const std::string target = (key.dir / kKeyFileName).string();
  if (*folder && ops.unlink(target.c_str()) != 0 && errno != ENOENT) {
    return KeyFailure::failed("removing the key file: " + system_error_text(errno));
  }
  // Runs even without a folder or file, because a status alone makes a pair. A missing item is a
  // success, so a drop can be repeated.
  auto status = keys_->delete_key(tag_bytes(key));
  if (status == keychain::kSuccess || status == keychain::kItemNotFound) return {};
  if (status == keychain::kMissingEntitlement) return KeyFailure::unsupported();
  return KeyFailure::failed(keychain::status_text(status));
}

std::string KeyFailure::text() const {
  switch (kind) {
    case Kind::kFailed: return text_of_failed;
    case Kind::kCancelled: return "cancelled";
    case Kind::kInvalidated: return "invalidated";
    case Kind::kUnsupported: return "unsupported";
    case Kind::kNone: return "none";
  }
  return text_of_failed;
}

// Item-not-found has no case here and would come out as a plain failure, so find_private_key and
// drop deal with it themselves.
KeyFailure keychain_error(keychain::OSStatus status) {
  switch (status) {
    case keychain::kMissingEntitlement: return KeyFailure::unsupported();
    case keychain::kDecode: return KeyFailure::invalidated();
    case keychain::kInteractionNotAllowed:
    case keychain::kAuthFailed:
    case keychain::kUserCanceled:
      return KeyFailure::cancelled();
    default: return KeyFailure::failed(keychain::status_text(status));
  }
}

// Codes saying that the owner cannot be asked become invalidated; the prompt's other codes become
// cancelled. A keychain status goes on to keychain_error, and a foreign domain is spelled out, as
// in "NSCocoaErrorDomain error 4".
KeyFailure map_auth_error(std::string_view domain, long code) {
  if (domain == local_auth::kErrorDomain) {
    if (code == local_auth::kPasscodeNotSet || code == local_auth::kBiometryNotAvailable ||
        code == local_auth::kBiometryNotEnrolled) {
      return KeyFailure::invalidated();
    }
    return KeyFailure::cancelled();
  }
  if (domain == "NSOSStatusErrorDomain") return keychain_error(static_cast<keychain::OSStatus>(code));
  return KeyFailure::failed(std::string(domain) + " error " + std::to_string(code));
}

// The tag comes from the account alone, so one account given with two folders still names one key
// pair.
OfflineKey offline_key(std::string_view account, std::filesystem::path dir) {
  return OfflineKey{std::string(kKeyTagPrefix) + std::string(account), std::move(dir)};
}

// Takes unpadded base64url: 43 characters get one '=' and decode to 32 bytes. An empty text
// decodes to no bytes and fails on its length, while 41 characters cannot be decoded at all. The
// exits after the copy is made wipe it.
Result<Bytes> decode_account_key(const std::optional<std::string>& ak) {
  if (!ak) return fail("invalid ak");
  std::string standard = *ak;
  for (char& c : standard) {
    // Checked before the swap below, so '+', '/' and '=' from the caller are refused instead of
    // passing as the standard alphabet.
    if (!in_base64url_alphabet(static_cast<unsigned char>(c))) {
      secure_wipe(standard);
      return fail("invalid ak");
    }
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (standard.size() % 4 != 0) standard.push_back('=');
  auto bytes = base64_decode_lenient(standard);
  secure_wipe(standard);
  if (!bytes) return fail("invalid ak");
  if (bytes->size() != kAccountKeySize) {
    secure_wipe(*bytes);
    return fail("the account key must be 32 bytes");
  }
  return bytes;
}

// Write, sync, close, then rename: a reader finds the old file or the whole new one, and a failure
// on the way leaves the old one in place.
KeyResult<void> write_key_file(const std::filesystem::path& dir, std::span<const std::uint8_t> sealed,
                               FileOps& ops) {
  auto folder = open_key_dir(dir, OwnDir::kCreate);
  if (!folder) return KeyFailure::failed(folder.error());
  const std::string temp = (dir / kKeyTempName).string();
  const std::string target = (dir / kKeyFileName).string();
  // A temporary left by an earlier failed write; O_EXCL below refuses anything still in the way.
  ops.unlink(temp.c_str());
  auto opened = open_own_file(temp, O_WRONLY | O_CREAT | O_EXCL, 0600, ops);
  if (!opened) return KeyFailure::failed("writing the key file: " + opened.error());
  // Released so that ops.close below is the one close; nothing between here and there may return.
  const int fd = opened->release();
  // One write without a retry: 100 of 113 bytes counts as a failure and is reported as EIO. The
  // errno is saved at once, because fsync and close may change it.
  ssize_t written = ops.write(fd, sealed.data(), sealed.size());
  int write_errno = errno;
  bool whole = written >= 0 && static_cast<std::size_t>(written) == sealed.size();
  bool synced = whole && ops.fsync(fd) == 0;
  int sync_errno = errno;
  ops.close(fd);
  if (whole && synced && ops.rename(temp.c_str(), target.c_str()) == 0) return {};
  // Picks the errno of the first step that failed, and does so before the unlink below can
  // overwrite the one rename left.
  int err = !whole ? (written < 0 ? write_errno : EIO) : (!synced ? sync_errno : errno);
  ops.unlink(temp.c_str());
  return KeyFailure::failed("writing the key file: " + system_error_text(err));
}

}  // namespace quarn::offline
