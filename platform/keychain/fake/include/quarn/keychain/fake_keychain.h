#pragma once
// In-memory keychain for tests. Behaves like the system store (duplicates, not-found, group and
// keychain separation) and can be told to answer any status for any operation, to answer a copy with
// success but no data, and to run a hook before each call (to stage another caller's race).
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quarn/keychain/keychain.h"
#include "quarn/testing/failure_script.h"

namespace quarn::keychain {

enum class Op { kAdd, kCopyMatching, kUpdate, kRemove };

struct Call {
  Op op;
  Query query;
  OSStatus status;  // what the call answered
};

class FakeKeychain final : public Keychain {
 public:
  // Items added without an access group are filed under default_access_group.
  explicit FakeKeychain(std::string default_access_group = "DEFAULTGRP.com.quarnhaven.app");

  OSStatus add(const Item& item) override;
  CopyResult copy_matching(const Query& query) override;
  OSStatus update(const Query& query, const Changes& changes) override;
  OSStatus remove(const Query& query) override;

  // The next `times` calls of op answer `status` and leave the items alone (times < 0: every call
  // from now on). Scripts of one op are used in the order given.
  void script(Op op, OSStatus status, int times = 1);
  // The next `times` copies answer `result` as given (e.g. kSuccess without data).
  void script_copy(CopyResult result, int times = 1);
  void clear_scripts();

  // Runs before each call, outside the fake's lock, with the op and query of the call.
  void set_before_call(std::function<void(Op, const Query&)> hook);

  // Puts an item in place as if another program had added it (no duplicate check).
  void put(Item item);
  std::vector<Item> items() const;
  std::optional<Item> find(const Query& query) const;
  std::vector<Call> calls() const;
  void clear_calls();

 private:
  // A scripted answer: the status, or for a copy the whole result.
  struct Scripted {
    OSStatus status;
    std::optional<CopyResult> copy;
  };
  void before(Op op, const Query& query);

  std::string default_group_;
  mutable std::mutex mu_;
  std::vector<Item> items_;
  std::vector<Call> calls_;
  testing::FailureScript<Op, Scripted> scripts_;
  std::function<void(Op, const Query&)> before_call_;
};

}  // namespace quarn::keychain
