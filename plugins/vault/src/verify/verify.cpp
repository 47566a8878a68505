#include "quarn/vault/verify.h"

#include <sodium.h>

#include <algorithm>
#include <list>

#include "quarn/vault/files.h"
#include "quarn/vault/records.h"
#include "quarn/vault/session.h"

namespace quarn::vault {
namespace {

const std::string* text_member(const Json& record, const char* name) {
  if (!record.is_object()) return nullptr;
  auto it = record.find(name);
  if (it == record.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

struct Candidate {
  RecordId id;
  const Json* record;
  std::string text;  // compact JSON, written once for both the size check and the log
};

}  // namespace

std::string signed_text(std::string_view domain, const std::vector<std::string_view>& fields) {
  std::string text = "quarn-sig:";
  text += domain;
  text += '\0';
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) text += '|';
    text += fields[i];
  }
  return text;
}

std::string key_signed_text(std::string_view vault_id, std::string_view d, std::uint64_t s, std::string_view b) {
  std::string seq = std::to_string(s);
  return signed_text(kKeyDomain, {vault_id, d, seq, b});
}

std::string ops_signed_text(std::string_view vault_id, std::string_view d, std::uint64_t s, std::string_view k,
                            std::string_view b) {
  std::string seq = std::to_string(s);
  return signed_text(kOpsDomain, {vault_id, d, seq, k, b});
}

std::vector<DeviceEntry> key_record_devices(const Json& record) {
  std::vector<DeviceEntry> devices;
  const std::string* b = text_member(record, "b");
  if (!b) return devices;
  auto body_bytes = base64url_decode(*b);
  if (!body_bytes) return devices;
  auto body = parse_json(std::string_view(reinterpret_cast<const char*>(body_bytes->data()), body_bytes->size()));
  if (!body || !body->is_object()) return devices;
  auto list = body->find("devices");
  if (list == body->end() || !list->is_array()) return devices;
  for (const auto& entry : *list) {
    const std::string* id = text_member(entry, "id");
    const std::string* sign = text_member(entry, "sign");
    if (!id || !sign) continue;
    auto key = base64url_decode(*sign);
    if (!key) continue;
    devices.push_back({*id, std::move(*key)});
  }
  return devices;
}

std::optional<Bytes> find_device_key(const std::vector<DeviceEntry>& devices, std::string_view id) {
  for (const auto& d : devices) {
    if (d.id == id) return d.sign;
  }
  return std::nullopt;
}

void add_device_keys(DeviceKeys& keys, const Json& record) {
  for (auto& device : key_record_devices(record)) keys.try_emplace(device.id, std::move(device.sign));
}

bool verify_record(const Json& record, std::string_view vault_id, std::span<const std::uint8_t> key) {
  auto id = record_id(record);
  const std::string* b = text_member(record, "b");
  const std::string* t = text_member(record, "t");
  const std::string* sig = text_member(record, "sig");
  if (!id || !b || !t || !sig) return false;
  std::string text;
  if (*t == "key") {
    text = key_signed_text(vault_id, id->d, id->s, *b);
  } else if (*t == "ops") {
    const std::string* k = text_member(record, "k");
    if (!k) return false;
    text = ops_signed_text(vault_id, id->d, id->s, *k, *b);
  } else {
    return false;
  }
  if (key.size() != crypto_sign_PUBLICKEYBYTES) return false;
  auto signature = base64url_decode(*sig);
  if (!signature || signature->size() != crypto_sign_BYTES) return false;
  if (sodium_init() < 0) return false;
  // libsodium refuses small-order and non-canonical public keys as part of the check.
  return crypto_sign_verify_detached(signature->data(), reinterpret_cast<const unsigned char*>(text.data()),
                                     text.size(), key.data()) == 0;
}

Status accept_records(Session& session, const Json& records) {
  const auto& dir = session.account_dir;
  // Held from reading the log to appending to it, so that a sync over another transport cannot append
  // the same records in between.
  AccountLogLock lock(dir);

  QUARN_TRY(auto identity, read_identity(dir));
  if (!identity) return fail("no vault here");
  const std::string* vault_id = text_member(*identity, "id");
  const std::string* genesis = text_member(*identity, "genesis");
  if (!vault_id || !genesis) return fail("invalid identity");
  QUARN_TRY(auto device, read_device_file(dir));
  std::optional<std::string> own_id;
  if (device) {
    if (const std::string* id = text_member(*device, "id")) own_id = *id;
  }
  QUARN_TRY(auto cuts, read_cuts(dir));
  StoredLogCache& cache = session.stored_log;
  const std::optional<LogStamp> stamp = log_stamp(dir);
  if (!cache.valid || !stamp || cache.stamp != stamp) {
    cache.valid = false;
    QUARN_TRY(auto stored, read_records(dir));
    cache.latest = latest_by_device(stored);
    cache.keys.clear();
    for (const auto& record : stored) {
      const std::string* t = text_member(record, "t");
      if (t && *t == "key") add_device_keys(cache.keys, record);
    }
    cache.stamp = stamp;
    cache.valid = stamp.has_value();
  }
  const LatestMap& stored_latest = cache.latest;
  LatestMap latest = stored_latest;
  DeviceKeys keys = cache.keys;

  std::list<Candidate> candidates;
  if (records.is_array()) {
    for (const auto& record : records) {
      auto id = record_id(record);
      if (!id || beyond_cut(cuts, record)) continue;
      std::string text = to_compact_json(record);
      if (text.size() > kMaxRecordBytes) continue;
      candidates.push_back({std::move(*id), &record, std::move(text)});
    }
  }
  candidates.sort([](const Candidate& a, const Candidate& b) {
    if (a.id.d != b.id.d) return a.id.d < b.id.d;
    return a.id.s < b.id.s;
  });

  std::vector<RecordText> accepted;
  for (;;) {
    std::size_t accepted_before = accepted.size();
    for (auto it = candidates.begin(); it != candidates.end();) {
      const RecordId& id = it->id;
      auto have = latest.find(id.d);
      std::uint64_t next = (have == latest.end() ? 0 : have->second) + 1;
      if ((own_id && id.d == *own_id) || id.s < next) {
        it = candidates.erase(it);
        continue;
      }
      if (id.s > next) {
        ++it;
        continue;
      }
      const Json& record = *it->record;
      const std::string* t = text_member(record, "t");
      bool is_key = t && *t == "key";
      std::optional<Bytes> key;
      if (is_key && id.d + "." + std::to_string(id.s) == *genesis) {
        key = find_device_key(key_record_devices(record), id.d);
        if (!key) {
          it = candidates.erase(it);
          continue;
        }
      } else {
        auto known = keys.find(id.d);
        if (known == keys.end()) {
          // A key record later in this batch may introduce the device: try again next pass.
          ++it;
          continue;
        }
        key = known->second;
      }
      if (!verify_record(record, *vault_id, *key)) {
        it = candidates.erase(it);
        continue;
      }
      if (is_key) add_device_keys(keys, record);
      latest[id.d] = id.s;
      accepted.push_back({std::move(it->id), std::move(it->text)});
      it = candidates.erase(it);
    }
    if (accepted.size() == accepted_before || candidates.empty()) break;
  }

  if (accepted.empty()) return {};
  std::optional<AppendStamps> stamps;
  Status appended = append_record_texts_locked(dir, accepted, system_file_ops(), &stored_latest, &stamps);
  // The cache follows the append only when the file was still the one it describes.
  if (appended && cache.valid && stamps && stamps->before == *cache.stamp) {
    cache.latest = std::move(latest);
    cache.keys = std::move(keys);
    cache.stamp = stamps->after;
  } else {
    cache.valid = false;
  }
  QUARN_TRY_STATUS(std::move(appended));
  session.received += accepted.size();
  return {};
}

}  // namespace quarn::vault
