#pragma once
// What a reader of records.jsonl keeps of it between two looks, so that a log nobody changed meanwhile
// is not read again.
#include <optional>
#include <string>
#include <unordered_map>

#include "quarn/base/base64url.h"
#include "quarn/vault/records.h"

namespace quarn::vault {

// The latest map and the device signing keys of records.jsonl as it stood at one stamp. Used only under
// the account's AccountLogLock, and trusted only while the file still has that stamp (a writer that
// appended or replaced it meanwhile changed the stamp). The values stay readable after the cache stops
// being trusted: they are what was read last.
class StoredLogCache {
 public:
  // Device id to Ed25519 public key, as the log's key records list them.
  using Keys = std::unordered_map<std::string, Bytes>;

  // Whether the cache describes the log whose stamp is `now`.
  bool describes(const std::optional<LogStamp>& now) const { return valid_ && now && stamp_ == now; }
  // Takes what was read from the log while its stamp was `now`; a log without a stamp is not trusted.
  void refill(const std::optional<LogStamp>& now, LatestMap latest, Keys keys);
  // After a successful append under the lock: takes the log's new state when the append began on the
  // very file the cache describes, otherwise stops trusting the cache.
  void follow_append(const std::optional<AppendStamps>& stamps, LatestMap latest, Keys keys);
  void forget() { valid_ = false; }

  const LatestMap& latest() const { return latest_; }
  const Keys& keys() const { return keys_; }

 private:
  std::optional<LogStamp> stamp_;
  LatestMap latest_;
  Keys keys_;
  bool valid_ = false;
};

}  // namespace quarn::vault
