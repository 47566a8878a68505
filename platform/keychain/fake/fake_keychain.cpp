/*
 * Answers keychain calls from a vector of items, with scripted answers taking precedence. Each
 * operation runs the hook first, then takes the lock, uses a waiting script or works on the items,
 * and records the call with its answer before returning. A scripted answer leaves the items
 * untouched.
 */
#include "quarn/keychain/fake_keychain.h"

#include <algorithm>
#include <utility>

namespace quarn::keychain {

FakeKeychain::FakeKeychain(std::string default_access_group)
    : default_group_(std::move(default_access_group)) {}

void FakeKeychain::script(Op op, OSStatus status, int times) { scripts_.script(op, Scripted{status, std::nullopt}, times); }

void FakeKeychain::script_copy(CopyResult result, int times) {
  OSStatus status = result.status;
  // Shares one queue with script() for copies, so answers set through either come out in the order
  // given.
  scripts_.script(Op::kCopyMatching, Scripted{status, std::move(result)}, times);
}

void FakeKeychain::clear_scripts() { scripts_.clear(); }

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
    if (query_matches(item.query, query)) return item;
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

void FakeKeychain::before(Op op, const Query& query) {
  std::function<void(Op, const Query&)> hook;
  {
    // The hook is copied out so that it runs unlocked: mu_ is not recursive, and a hook that calls
    // put() would otherwise deadlock. A hook that calls add() or another operation is entered
    // again and must stop itself.
    std::lock_guard lock(mu_);
    hook = before_call_;
  }
  if (hook) hook(op, query);
}

OSStatus FakeKeychain::add(const Item& item) {
  before(Op::kAdd, item.query);
  std::lock_guard lock(mu_);
  OSStatus status;
  if (auto script = scripts_.take(Op::kAdd)) {
    status = script->status;
  } else if (item.query.synchronizable) {
    status = kParam;
  } else {
    Item stored = item;
    // The group is settled before the duplicate check. An item stored in some other group then
    // does not block an add that names no group, which goes to the default one; left empty, the
    // new query would match any group and be refused as a duplicate.
    if (!stored.query.access_group) stored.query.access_group = default_group_;
    bool duplicate = std::any_of(items_.begin(), items_.end(),
                                 [&](const Item& existing) { return query_matches(existing.query, stored.query); });
    if (duplicate) {
      status = kDuplicateItem;
    } else {
      items_.push_back(std::move(stored));
      status = kSuccess;
    }
  }
  // Records the query as the caller gave it, without the default group filled in above.
  calls_.push_back({Op::kAdd, item.query, status});
  return status;
}

CopyResult FakeKeychain::copy_matching(const Query& query) {
  before(Op::kCopyMatching, query);
  std::lock_guard lock(mu_);
  CopyResult result;
  if (auto script = scripts_.take(Op::kCopyMatching)) {
    result = script->copy ? *script->copy : CopyResult{script->status, std::nullopt};
  } else {
    // With several matches the earliest added wins; update and remove act on them all.
    auto it = std::find_if(items_.begin(), items_.end(), [&](const Item& i) { return query_matches(i.query, query); });
    if (it != items_.end()) result = CopyResult{kSuccess, it->data};
  }
  calls_.push_back({Op::kCopyMatching, query, result.status});
  return result;
}

OSStatus FakeKeychain::update(const Query& query, const Changes& changes) {
  before(Op::kUpdate, query);
  std::lock_guard lock(mu_);
  OSStatus status = kItemNotFound;
  if (auto script = scripts_.take(Op::kUpdate)) {
    status = script->status;
  } else {
    for (auto& item : items_) {
      if (!query_matches(item.query, query)) continue;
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
  if (auto script = scripts_.take(Op::kRemove)) {
    status = script->status;
  } else {
    auto before_size = items_.size();
    std::erase_if(items_, [&](const Item& i) { return query_matches(i.query, query); });
    // No change in size means nothing matched.
    status = items_.size() == before_size ? kItemNotFound : kSuccess;
  }
  calls_.push_back({Op::kRemove, query, status});
  return status;
}

}  // namespace quarn::keychain
