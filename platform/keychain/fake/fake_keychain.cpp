#include "quarn/keychain/fake_keychain.h"

#include <algorithm>
#include <utility>

namespace quarn::keychain {

FakeKeychain::FakeKeychain(std::string default_access_group)
    : default_group_(std::move(default_access_group)) {}

void FakeKeychain::script(Op op, OSStatus status, int times) {
  std::lock_guard lock(mu_);
  scripts_.push_back({op, Script{status, std::nullopt, times}});
}

void FakeKeychain::script_copy(CopyResult result, int times) {
  std::lock_guard lock(mu_);
  OSStatus status = result.status;
  scripts_.push_back({Op::kCopyMatching, Script{status, std::move(result), times}});
}

void FakeKeychain::clear_scripts() {
  std::lock_guard lock(mu_);
  scripts_.clear();
}

void FakeKeychain::set_before_call(std::function<void(Op, const Query&)> hook) {
  std::lock_guard lock(mu_);
  before_call_ = std::move(hook);
}

void FakeKeychain::put(Item item) {
  std::lock_guard lock(mu_);
  if (!item.query.access_group) item.query.access_group = default_group_;
  items_.push_back(std::move(item));
}

std::vector<Item> FakeKeychain::items() const {
  std::lock_guard lock(mu_);
  return items_;
}

std::optional<Item> FakeKeychain::find(const Query& query) const {
  std::lock_guard lock(mu_);
  for (const auto& item : items_) {
    if (matches(item, query)) return item;
  }
  return std::nullopt;
}

std::vector<Call> FakeKeychain::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

void FakeKeychain::clear_calls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

// Caller holds mu_.
std::optional<FakeKeychain::Script> FakeKeychain::take_script(Op op) {
  auto it = std::find_if(scripts_.begin(), scripts_.end(), [&](const auto& s) { return s.first == op; });
  if (it == scripts_.end()) return std::nullopt;
  Script script = it->second;
  if (it->second.times > 0 && --it->second.times == 0) scripts_.erase(it);
  return script;
}

bool FakeKeychain::matches(const Item& item, const Query& query) const {
  if (query.synchronizable) return false;
  if (item.query.service != query.service || item.query.account != query.account) return false;
  if (item.query.data_protection_keychain != query.data_protection_keychain) return false;
  return !query.access_group || item.query.access_group == query.access_group;
}

void FakeKeychain::before(Op op, const Query& query) {
  std::function<void(Op, const Query&)> hook;
  {
    std::lock_guard lock(mu_);
    hook = before_call_;
  }
  if (hook) hook(op, query);
}

OSStatus FakeKeychain::add(const Item& item) {
  before(Op::kAdd, item.query);
  std::lock_guard lock(mu_);
  OSStatus status;
  if (auto script = take_script(Op::kAdd)) {
    status = script->status;
  } else if (item.query.synchronizable) {
    status = kParam;
  } else {
    Item stored = item;
    if (!stored.query.access_group) stored.query.access_group = default_group_;
    bool duplicate = std::any_of(items_.begin(), items_.end(),
                                 [&](const Item& existing) { return matches(existing, stored.query); });
    if (duplicate) {
      status = kDuplicateItem;
    } else {
      items_.push_back(std::move(stored));
      status = kSuccess;
    }
  }
  calls_.push_back({Op::kAdd, item.query, status});
  return status;
}

CopyResult FakeKeychain::copy_matching(const Query& query) {
  before(Op::kCopyMatching, query);
  std::lock_guard lock(mu_);
  CopyResult result;
  if (auto script = take_script(Op::kCopyMatching)) {
    result = script->copy ? *script->copy : CopyResult{script->status, std::nullopt};
  } else {
    auto it = std::find_if(items_.begin(), items_.end(), [&](const Item& i) { return matches(i, query); });
    if (it != items_.end()) result = CopyResult{kSuccess, it->data};
  }
  calls_.push_back({Op::kCopyMatching, query, result.status});
  return result;
}

OSStatus FakeKeychain::update(const Query& query, const Changes& changes) {
  before(Op::kUpdate, query);
  std::lock_guard lock(mu_);
  OSStatus status = kItemNotFound;
  if (auto script = take_script(Op::kUpdate)) {
    status = script->status;
  } else {
    for (auto& item : items_) {
      if (!matches(item, query)) continue;
      if (changes.data) item.data = *changes.data;
      if (changes.accessibility) item.accessibility = *changes.accessibility;
      status = kSuccess;
    }
  }
  calls_.push_back({Op::kUpdate, query, status});
  return status;
}

OSStatus FakeKeychain::remove(const Query& query) {
  before(Op::kRemove, query);
  std::lock_guard lock(mu_);
  OSStatus status;
  if (auto script = take_script(Op::kRemove)) {
    status = script->status;
  } else {
    auto before_size = items_.size();
    std::erase_if(items_, [&](const Item& i) { return matches(i, query); });
    status = items_.size() == before_size ? kItemNotFound : kSuccess;
  }
  calls_.push_back({Op::kRemove, query, status});
  return status;
}

}  // namespace quarn::keychain
