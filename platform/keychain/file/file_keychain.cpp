/*
 * Loads a JSON file of keychain items into memory once and answers lookups from there. open()
 * reads the text with ownership, mode and size checks, parses it and converts the entries one by
 * one; the first bad entry fails the whole load. The helpers report a bare reason or a position
 * such as items[2].data, and open() puts the file's path in front. The raw text is wiped after
 * parsing, and the items on destruction.
 */
#include "quarn/keychain/file_keychain.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "quarn/base/base64url.h"
#include "quarn/base/crypto.h"
#include "quarn/base/files.h"
#include "quarn/base/json.h"

namespace quarn::keychain {
namespace {

constexpr off_t kMaxFileSize = 1 << 20;

Result<std::string> read_private_file(const std::filesystem::path& path) {
  QUARN_TRY(UniqueFd fd, open_regular_file(path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(os_error_text(errno));
  // Judges the descriptor already open, so the answer is about the very file being read. Any group
  // or other bit refuses it: 0644 & 077 leaves 044, while 0600 leaves 0.
  if ((st.st_mode & 077) != 0 || st.st_uid != ::geteuid()) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return fail(std::string("must be owned by this user and private to it (mode ") + mode + ")");
  }
  if (st.st_size > kMaxFileSize) return fail("larger than 1 MiB");
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, as the wipes could change errno.
      int err = errno;
      secure_wipe(text);
      secure_wipe(buffer, sizeof buffer);
      return fail(os_error_text(err));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
    // The file can grow after fstat; stopping here keeps text within the limit plus one 4096-byte
    // buffer.
    if (text.size() > static_cast<size_t>(kMaxFileSize)) break;
  }
  secure_wipe(buffer, sizeof buffer);
  return text;
}

Result<Item> item_from_json(const Json& json, const std::string& where) {
  if (!json.is_object()) return fail(where + ": expected an object");
  Item item;
  for (auto [key, out] : {std::pair{"service", &item.query.service}, std::pair{"account", &item.query.account}}) {
    auto it = json.find(key);
    if (it == json.end() || !it->is_string()) return fail(where + "." + key + ": expected a text");
    *out = it->get<std::string>();
  }
  if (auto it = json.find("accessGroup"); it != json.end()) {
    if (!it->is_string()) return fail(where + ".accessGroup: expected a text");
    item.query.access_group = it->get<std::string>();
  }
  if (auto it = json.find("dataProtectionKeychain"); it != json.end()) {
    if (!it->is_boolean()) return fail(where + ".dataProtectionKeychain: expected true or false");
    item.query.data_protection_keychain = it->get<bool>();
  }
  if (auto it = json.find("accessibility"); it != json.end()) {
    // A value that is not text and an unknown name both end as nullopt and share one error.
    auto a = it->is_string() ? accessibility_from_name(it->get_ref<const std::string&>()) : std::nullopt;
    if (!a) return fail(where + ".accessibility: unknown class");
    item.accessibility = *a;
  }
  auto data = json.find("data");
  if (data == json.end() || !data->is_string()) return fail(where + ".data: expected base64url text");
  auto bytes = base64url_decode(data->get_ref<const std::string&>());
  if (!bytes) return fail(where + ".data: " + bytes.error());
  item.data = std::move(*bytes);
  return item;
}

}  // namespace

Result<std::shared_ptr<FileKeychain>> FileKeychain::open(const std::filesystem::path& path) {
  const std::string prefix = "keychain file " + path.string() + ": ";
  auto text = read_private_file(path);
  if (!text) return fail(prefix + text.error());
  auto parsed = parse_json(*text);
  secure_wipe(*text);
  if (!parsed) return fail(prefix + parsed.error());
  std::vector<Item> items;
  Status status;
  if (!parsed->is_object() || !parsed->contains("items") || !(*parsed)["items"].is_array()) {
    status = fail("expected an object with an \"items\" array");
  } else {
    auto& list = (*parsed)["items"];
    for (size_t i = 0; i < list.size() && status.ok(); ++i) {
      auto item = item_from_json(list[i], "items[" + std::to_string(i) + "]");
      if (item) {
        items.push_back(std::move(*item));
      } else {
        status = fail(item.error());
      }
      // Runs for the entry that just failed as well, so its type is checked again before the text
      // is wiped in place.
      if (list[i].is_object() && list[i].contains("data") && list[i]["data"].is_string()) {
        secure_wipe(list[i]["data"].get_ref<std::string&>());
      }
    }
  }
  if (!status.ok()) {
    // These items never reach a FileKeychain, whose destructor would have wiped them.
    for (auto& item : items) secure_wipe(item.data);
    return fail(prefix + status.error());
  }
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<FileKeychain>(new FileKeychain(std::move(items)));
}

FileKeychain::~FileKeychain() {
  for (auto& item : items_) secure_wipe(item.data);
}

OSStatus FileKeychain::add(const Item&) { return kNotAvailable; }

CopyResult FileKeychain::copy_matching(const Query& query) {
  // Duplicates are not refused on load, so the earliest matching entry in the file wins. The
  // caller gets its own copy of the data, which the destructor does not wipe.
  for (const auto& item : items_) {
    if (query_matches(item.query, query)) return {kSuccess, item.data};
  }
  return {kItemNotFound, std::nullopt};
}

OSStatus FileKeychain::update(const Query&, const Changes&) {
  return kNotAvailable;
}

OSStatus FileKeychain::remove(const Query&) { return kNotAvailable; }

}  // namespace quarn::keychain
