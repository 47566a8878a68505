#pragma once
// QuarnOffline, the offline plug-in's native module: the account key's commands, each a work item on
// the dispatcher's user-initiated queue. main builds it on the program's facilities and installs it
// behind the flat C entry; the plug-in reaches it only through that entry.
#include <memory>
#include <string>
#include <string_view>

#include "quarn/dispatch/dispatcher.h"
#include "quarn/dispatch/native_reply.h"
#include "quarn/offline/account_key.h"

extern "C" {
// The offline module's command entry: "key_status", "key_seal", "key_unseal", "key_drop" with the JSON
// arguments {"account", "dir"[, "ak"]}. Copies both texts, then answers through done exactly once, from
// a thread of the user-initiated queue (never on the calling thread). Without an installed module it
// answers "no answer" at once. Any thread.
void quarn_offline_call(const char* op, const char* json, void* ctx, ReplyCallback done);
}

namespace quarn::offline {

class OfflineModule {
 public:
  // Both are required (a null one throws std::invalid_argument).
  OfflineModule(std::shared_ptr<AccountKeys> keys, std::shared_ptr<dispatch::Dispatcher> dispatcher);

  // Takes the call's texts and answers through reply exactly once, from the user-initiated queue; a
  // work item the queue drops answers "no answer". The arguments of key_seal hold the account key:
  // every copy of them is wiped once the command has answered. Any thread.
  void call(std::string op, std::string json, dispatch::NativeReply reply);

  AccountKeys& keys() { return *keys_; }

 private:
  std::shared_ptr<AccountKeys> keys_;
  std::shared_ptr<dispatch::Dispatcher> dispatcher_;
};

// The adapter behind quarn_offline_call, which takes no context: the module main installed, set once
// before any call (tests: for a scope). Answers the module that was installed before.
std::shared_ptr<OfflineModule> install_offline_module(std::shared_ptr<OfflineModule> module);
std::shared_ptr<OfflineModule> installed_offline_module();

}  // namespace quarn::offline
