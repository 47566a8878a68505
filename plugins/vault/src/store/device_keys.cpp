/*
 * Keeps a device's two private keys either inside device.json or as one item in the keychain, and
 * moves them from the file to the keychain when a keychain is usable. Keychain requests go through
 * device_keys_call, which hands text to a process-wide entry function and waits for its reply. A
 * one-time probe, cached for the process, tells load_this_device which place applies, while the
 * other load, save and delete functions take that choice as an argument. Loading merges keychain
 * keys into the record in memory, and saving strips them again before the file is written.
 */
#include "quarn/vault/device_keys.h"

#include <atomic>
#include <mutex>

#include "quarn/base/base64url.h"
#include "quarn/base/crypto.h"
#include "quarn/base/files.h"
#include "quarn/base/no_destructor.h"
#include "quarn/base/utf8.h"
#include "quarn/vault/files.h"

namespace quarn::vault {
namespace {

// The one device-key entry of the process and what its probe answered. Sessions on any thread reach
// it until the process ends, so it outlives every static destructor.
struct EntryState {
  std::atomic<int> file_only{-1};  // -1: not asked yet; 0: keychain usable; 1: file only
  // Held while the first probe runs, so concurrent sessions ask the keychain once and the rest
  // read the stored answer.
  std::mutex probe_lock;
  std::atomic<DeviceKeysEntry> installed{nullptr};
  std::atomic<DeviceKeysEntry> entry{nullptr};  // a test's, ahead of the installed one
};

EntryState& entry_state() {
  static NoDestructor<EntryState> state;
  return *state;
}

// Lives on the stack of device_keys_call, so the entry has to reply before it returns. With no
// entry or no reply, answered stays false, which is kept apart from a reply that reports failure.
struct AnswerSlot {
  bool answered = false;
  bool ok = false;
  std::string text;
};

// A null text becomes an empty string. If the entry replies twice, the last reply wins and the
// earlier text is wiped first.
void device_keys_reply(void* ctx, bool ok, const char* text) {
  auto* slot = static_cast<AnswerSlot*>(ctx);
  secure_wipe(slot->text);
  slot->answered = true;
  slot->ok = ok;
  slot->text = text ? utf8_lossy(text) : std::string();
}

// The error text is empty because parse_secrets only looks at whether a key was found.
Result<std::string> private_key_text(const Json& record, const char* pair) {
  if (!record.is_object()) return fail("");
  auto it = record.find(pair);
  if (it == record.end() || !it->is_object()) return fail("");
  auto key = it->find("privateKey");
  if (key == it->end() || !key->is_string()) return fail("");
  return key->get<std::string>();
}

}  // namespace

Secrets::~Secrets() {
  secure_wipe(sign);
  secure_wipe(link);
}

std::string secrets_to_text(const Secrets& secrets) {
  OrderedJson j = OrderedJson::object();
  j["sign"] = secrets.sign;
  j["link"] = secrets.link;
  std::string text = to_compact_json(j);
  // Assigning the same length reuses each string's buffer, so the JSON's own copies of the keys
  // are overwritten before they are freed. The returned text is the caller's to wipe.
  j["sign"].get_ref<std::string&>().assign(secrets.sign.size(), '\0');
  j["link"].get_ref<std::string&>().assign(secrets.link.size(), '\0');
  return text;
}

// Takes {"sign":"A","link":"B"} or the positional form ["A","B"], where sign comes first. Unknown
// object keys are ignored.
Result<Secrets> secrets_from_text(std::string_view text) {
  QUARN_TRY(auto parsed, parse_json(text));
  Json& value = parsed;
  auto text_at = [](const Json& v, const char* name) -> Result<std::string> {
    if (!v.is_string()) return fail(std::string("invalid type: expected a string for `") + name + "`");
    return v.get<std::string>();
  };
  Secrets out;
  if (value.is_array()) {
    if (value.size() != 2) return fail("invalid length " + std::to_string(value.size()) + ", expected 2 texts");
    QUARN_TRY(auto s, text_at(value[0], "sign"));
    QUARN_TRY(auto l, text_at(value[1], "link"));
    out = Secrets(std::move(s), std::move(l));
  } else if (value.is_object()) {
    // The parsed object keeps only the last of repeated keys; count the top-level keys in the text.
    int sign_seen = 0, link_seen = 0;
    Json::parser_callback_t count = [&](int depth, Json::parse_event_t event, Json& key) {
      // Depth 1 is a key of the outermost object, so a "sign" nested inside another member is not
      // counted. For {"sign":"a","sign":"b","link":"c"} sign_seen ends at 2 and the text is
      // refused.
      if (event == Json::parse_event_t::key && depth == 1) {
        if (key == "sign") ++sign_seen;
        if (key == "link") ++link_seen;
      }
      return true;
    };
    Json recount = Json::parse(text.begin(), text.end(), count, false);
    recount.clear();
    if (sign_seen > 1) return fail("duplicate field `sign`");
    if (link_seen > 1) return fail("duplicate field `link`");
    // Checked before the lookups below, because operator[] would insert a null for an absent key
    // and the error would then speak of a wrong type.
    for (const char* name : {"sign", "link"}) {
      if (!value.contains(name)) return fail(std::string("missing field `") + name + "`");
    }
    QUARN_TRY(auto s, text_at(value["sign"], "sign"));
    QUARN_TRY(auto l, text_at(value["link"], "link"));
    out = Secrets(std::move(s), std::move(l));
  } else {
    return fail("invalid type: expected an object or an array of two texts");
  }
  return out;
}

// Both keys or nothing: a record holding only one of them counts as having none.
std::optional<Secrets> parse_secrets(const Json& record) {
  auto sign = private_key_text(record, "sign");
  auto link = private_key_text(record, "link");
  if (!sign || !link) return std::nullopt;
  return Secrets(std::move(*sign), std::move(*link));
}

// Works on a copy, so the caller's record keeps its keys. Other members of each pair, such as
// publicKey, stay.
Json strip_private_keys(const Json& record) {
  Json copy = record;
  if (!copy.is_object()) return copy;
  for (const char* pair : {"sign", "link"}) {
    auto it = copy.find(pair);
    if (it != copy.end() && it->is_object()) it->erase("privateKey");
  }
  return copy;
}

Json merge_private_keys(Json record, const Secrets& secrets) {
  if (!record.is_object()) return record;
  for (const auto& [pair, key] : {std::pair{"sign", &secrets.sign}, std::pair{"link", &secrets.link}}) {
    Json& member = record[pair];
    // A missing pair was just inserted as null, and it becomes an object here, as does any value
    // of another type.
    if (!member.is_object()) member = Json::object();
    member["privateKey"] = *key;
  }
  return record;
}

// Tells whether the keys belong to this record: the decoded sign key must be 64 bytes long and its
// last 32 must equal the record's 32-byte sign.publicKey. The link key takes no part in the
// comparison.
bool secrets_match_device(const Json& record, const Secrets& secrets) {
  auto secret = base64url_decode(secrets.sign);
  if (!secret || secret->size() != 64) return false;
  bool match = false;
  if (record.is_object()) {
    auto sign = record.find("sign");
    if (sign != record.end() && sign->is_object()) {
      auto pub = sign->find("publicKey");
      if (pub != sign->end() && pub->is_string()) {
        auto pub_bytes = base64url_decode(pub->get<std::string>());
        match = pub_bytes && pub_bytes->size() == 32 &&
                std::equal(pub_bytes->begin(), pub_bytes->end(), secret->begin() + 32);
      }
    }
  }
  // The result is gathered in match rather than returned early, so the decoded key is wiped
  // whether or not it matches.
  secure_wipe(*secret);
  return match;
}

// The pointer is a JSON pointer such as "/sign/publicKey". A malformed pointer throws, and is
// reported like an absent or non-text value.
Result<std::string> device_field(const Json& record, std::string_view pointer) {
  auto lacks = [&] { return fail("device.json lacks " + std::string(pointer)); };
  try {
    Json::json_pointer ptr{std::string(pointer)};
    if (!record.contains(ptr)) return lacks();
    const Json& v = record.at(ptr);
    if (!v.is_string()) return lacks();
    return v.get<std::string>();
  } catch (const Json::exception&) {
    return lacks();
  }
}

Result<std::string> account_of_dir(const std::filesystem::path& account_dir) {
  // "/v/acct/" names acct, as "/v/acct" does.
  std::string text = account_dir.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  std::filesystem::path trimmed(text);
  std::string name = trimmed.filename().string();
  // The root "/" has an empty file name and ends here too. The name becomes the keychain account,
  // so it must be valid UTF-8 and name a real folder entry.
  if (name.empty() || name == "." || name == ".." || name == "/" || !is_valid_utf8(name)) {
    return fail("invalid account");
  }
  return name;
}

Result<bool> secrets_in_file_only() {
  EntryState& state = entry_state();
  int known = state.file_only.load();
  if (known >= 0) return known == 1;
  std::lock_guard lock(state.probe_lock);
  // Another thread may have finished the probe while this one waited for the lock.
  known = state.file_only.load();
  if (known >= 0) return known == 1;
  // A failed call or an unexpected answer stores nothing, so the next caller asks again. The lock
  // is held during the call, so the entry must not come back into this function.
  QUARN_TRY(auto answer, device_keys_call("available", "", ""));
  if (answer == "true") {
    state.file_only.store(0);
    return false;
  }
  if (answer == "false") {
    state.file_only.store(1);
    return true;
  }
  return fail("the keychain answered " + answer);
}

void reset_keychain_probe() {
  EntryState& state = entry_state();
  std::lock_guard lock(state.probe_lock);
  state.file_only.store(-1);
}

Result<std::optional<Json>> load_this_device(const std::filesystem::path& account_dir) {
  QUARN_TRY(auto file_only, secrets_in_file_only());
  return load_device_secrets(account_dir, file_only);
}

Status store_device_secrets(std::string_view account, const Secrets& secrets) {
  std::string text = secrets_to_text(secrets);
  auto answer = device_keys_call("set", account, text);
  // Wiped before the answer is looked at, so that a failed store does not skip it.
  secure_wipe(text);
  if (!answer) return std::move(answer).take_error();
  return {};
}

Status clear_device_secrets(bool file_only, std::string_view account) {
  if (file_only) return {};
  QUARN_TRY_STATUS(device_keys_call("clear", account, ""));
  return {};
}

Status write_device_file(const std::filesystem::path& account_dir, const Json& record) {
  if (!record.is_object()) return fail("invalid device");
  return write_json_atomic(account_dir / kDeviceFile, record);
}

// Gives nothing when there is no device file. Otherwise the record comes back with its private
// keys if they were found in the file or in a matching keychain item, and as the file has it if
// not.
Result<std::optional<Json>> load_device_secrets(const std::filesystem::path& account_dir, bool file_only) {
  QUARN_TRY(auto read, read_device_file(account_dir));
  if (!read || file_only) return read;
  const Json& record = *read;

  QUARN_TRY(auto account, account_of_dir(account_dir));

  if (auto in_file = parse_secrets(record)) {
    // Store before rewriting: a failed store leaves the keys in the file, a failed rewrite leaves them
    // in both places and the next load moves them again.
    QUARN_TRY_STATUS(store_device_secrets(account, *in_file));
    QUARN_TRY_STATUS(write_device_file(account_dir, strip_private_keys(record)));
    return read;
  }

  QUARN_TRY(auto answer, device_keys_call("get", account, ""));
  // The answer "null" means the keychain has no item for this account.
  if (answer == "null") return read;
  auto secrets = secrets_from_text(answer);
  secure_wipe(answer);
  if (!secrets) return fail("the keychain item: " + secrets.error());
  // An item whose sign key doesn't fit the record's public key is left out, so keys of another
  // device record are not merged into this one.
  if (!secrets_match_device(record, *secrets)) return read;
  return std::optional<Json>(merge_private_keys(record, *secrets));
}

Status save_device_record(const std::filesystem::path& account_dir, const Json& record, bool file_only) {
  if (!record.is_object()) return fail("invalid device");
  if (file_only) return write_device_file(account_dir, record);
  QUARN_TRY(auto account, account_of_dir(account_dir));
  if (auto secrets = parse_secrets(record)) {
    QUARN_TRY_STATUS(store_device_secrets(account, *secrets));
  } else {
    // An item never outlives the record it belongs to.
    QUARN_TRY_STATUS(clear_device_secrets(false, account));
  }
  return write_device_file(account_dir, strip_private_keys(record));
}

Status delete_vault_data(const std::filesystem::path& account_dir, bool file_only) {
  QUARN_TRY(auto account, account_of_dir(account_dir));
  std::filesystem::path named = account_dir;
  if (!named.has_filename()) named = named.parent_path();  // "/v/acct/" is /v/acct
  // The folder goes first: if removing it fails, the keychain item is still there for whatever
  // remains of the record.
  QUARN_TRY_STATUS(remove_account_dir(named.parent_path(), account));
  return clear_device_secrets(file_only, account);
}

Result<std::string> device_keys_call(std::string_view op, std::string_view account, std::string_view value) {
  // The entry receives C strings, which would end at an embedded NUL and silently shorten the
  // text. "ab\0c" is refused with position 2.
  for (std::string_view text : {op, account, value}) {
    if (auto pos = text.find('\0'); pos != std::string_view::npos) {
      return fail("nul byte found in provided data at position: " + std::to_string(pos));
    }
  }
  std::string op_c(op), account_c(account), value_c(value);
  AnswerSlot slot;
  DeviceKeysEntry entry = entry_state().entry.load();
  // An entry set by a test takes precedence, and the installed one serves when none is set.
  if (!entry) entry = entry_state().installed.load();
  if (entry) entry(op_c.c_str(), account_c.c_str(), value_c.c_str(), &slot, &device_keys_reply);
  secure_wipe(value_c);
  if (!slot.answered) return fail("the keychain gave no answer");
  if (!slot.ok) return fail(std::move(slot.text));
  return std::move(slot.text);
}

void install_device_keys_entry(DeviceKeysEntry entry) { entry_state().installed.store(entry); }

// Returns the previous entry so that a test can put it back. A probe answer already cached stays
// until reset_keychain_probe is called.
DeviceKeysEntry set_device_keys_entry(DeviceKeysEntry entry) { return entry_state().entry.exchange(entry); }

}  // namespace quarn::vault
