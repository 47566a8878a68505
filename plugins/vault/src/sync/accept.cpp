/*
 * Takes a batch of records from a peer, keeps those that continue a device's numbering and verify
 * under a known device key, and appends them to the account's log. The session's log cache
 * supplies the highest stored number per device and the known keys. Working copies of both move
 * forward as records are accepted, and go into the cache once the append has succeeded. Passes
 * over the batch repeat until one accepts nothing, so a record may come before the key record that
 * introduces its device.
 */
#include "quarn/vault/accept.h"

#include <list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quarn/vault/files.h"
#include "quarn/vault/log_cache.h"
#include "quarn/vault/log_lock.h"
#include "quarn/vault/records.h"
#include "quarn/vault/verify.h"

namespace quarn::vault {
namespace {

struct Candidate {
  RecordId id;
  const Json* record;
  std::string text;  // compact JSON, written once for both the size check and the log
};

// Reads the log again unless the cache still describes it.
Status refresh(StoredLogCache& cache, const std::filesystem::path& dir) {
  const std::optional<LogStamp> stamp = log_stamp(dir);
  if (cache.describes(stamp)) return {};
  // Emptied before the read, so that a failed read leaves no stale contents behind.
  cache.forget();
  QUARN_TRY(auto stored, read_records(dir));
  DeviceKeys keys;
  for (const auto& record : stored) {
    const std::string* t = text_member(record, "t");
    if (t && *t == "key") add_device_keys(keys, record);
  }
  cache.refill(stamp, latest_by_device(stored), std::move(keys));
  return {};
}

}  // namespace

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
  QUARN_TRY_STATUS(refresh(cache, dir));
  const LatestMap& stored_latest = cache.latest();
  // The batch advances these copies, while the append below is still given the stored state.
  LatestMap latest = stored_latest;
  DeviceKeys keys = cache.keys();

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
  // In number order, one pass can take 5, 6 and 7 of a device in a row instead of one per pass.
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
      // With 4 as the highest number held, next is 5: a 3 is dropped as already held, a 7 waits
      // for 5 and 6, and a second 5 is dropped once the first is in. A device without records
      // starts at 1.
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
      // The genesis record carries the key that verifies it, so nothing has to be known
      // beforehand. The identity names it as device id, dot, number.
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
        // The number stays open, so another candidate with the same id can still fill it.
        it = candidates.erase(it);
        continue;
      }
      if (is_key) add_device_keys(keys, record);
      latest[id.d] = id.s;
      accepted.push_back({std::move(it->id), std::move(it->text)});
      it = candidates.erase(it);
    }
    // Candidates still waiting for a gap to close or for a key are discarded without an error.
    if (accepted.size() == accepted_before || candidates.empty()) break;
  }

  if (accepted.empty()) return {};
  std::optional<AppendStamps> stamps;
  Status appended = append_record_texts_locked(dir, accepted, session.files(), &stored_latest, &stamps);
  if (!appended) {
    cache.forget();
    return appended;
  }
  cache.follow_append(stamps, std::move(latest), std::move(keys));
  session.received += accepted.size();
  return {};
}

}  // namespace quarn::vault
