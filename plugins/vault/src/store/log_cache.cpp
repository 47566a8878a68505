#include "quarn/vault/log_cache.h"

#include <utility>

namespace quarn::vault {

void StoredLogCache::refill(const std::optional<LogStamp>& now, LatestMap latest, Keys keys) {
  latest_ = std::move(latest);
  keys_ = std::move(keys);
  stamp_ = now;
  valid_ = now.has_value();
}

void StoredLogCache::follow_append(const std::optional<AppendStamps>& stamps, LatestMap latest, Keys keys) {
  // An append whose "before" is not the described state means another writer got in between.
  if (!valid_ || !stamps || stamps->before != *stamp_) {
    valid_ = false;
    return;
  }
  latest_ = std::move(latest);
  keys_ = std::move(keys);
  stamp_ = stamps->after;
}

}  // namespace quarn::vault
