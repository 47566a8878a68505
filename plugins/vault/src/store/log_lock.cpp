#include "quarn/vault/log_lock.h"

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "quarn/base/no_destructor.h"

namespace quarn::vault {

// One mutex per account folder, alive while anyone holds or waits for it.
struct AccountLogLock::Entry {
  std::mutex mutex;
  std::size_t users = 0;
  std::string key;
};

namespace {

struct Registry {
  std::mutex lock;
  std::map<std::string, std::unique_ptr<AccountLogLock::Entry>> entries;
};

// Process-wide because two sessions on different transports must share an account's lock; never
// destroyed because a session on a worker thread may still append while the process exits.
Registry& registry() {
  static NoDestructor<Registry> registry;
  return *registry;
}

std::string lock_key(const std::filesystem::path& dir) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(dir, ec);
  auto normal = (ec ? dir : absolute).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

}  // namespace

AccountLogLock::AccountLogLock(const std::filesystem::path& account_dir) {
  std::string key = lock_key(account_dir);
  Registry& reg = registry();
  {
    std::lock_guard guard(reg.lock);
    auto& slot = reg.entries[key];
    if (!slot) {
      slot = std::make_unique<Entry>();
      slot->key = key;
    }
    ++slot->users;
    entry_ = slot.get();
  }
  entry_->mutex.lock();
}

AccountLogLock::~AccountLogLock() {
  entry_->mutex.unlock();
  Registry& reg = registry();
  std::lock_guard guard(reg.lock);
  if (--entry_->users == 0) reg.entries.erase(entry_->key);
}

}  // namespace quarn::vault
