// The offline module: copies the call, runs it as a work item on the user-initiated queue and answers
// exactly once. The arguments of key_seal hold the account key, so every copy of them is wiped once
// the command has answered.
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "quarn/base/crypto.h"
#include "quarn/base/json.h"
#include "quarn/base/module_slot.h"
#include "quarn/base/no_destructor.h"
#include "quarn/base/utf8.h"
#include "quarn/offline/offline_module.h"

namespace quarn::offline {
namespace {

// The copies one work item owns; the JSON copy (it may hold the account key) is wiped when the item
// is done, answered or not.
struct Work {
  Work(std::string op_text, std::string json_text, dispatch::NativeReply answer)
      : op(std::move(op_text)), json(std::move(json_text)), reply(std::move(answer)) {}
  ~Work() { secure_wipe(json); }
  std::string op;
  std::string json;
  dispatch::NativeReply reply;
};

struct Args {
  std::string account;
  std::string dir;
  std::optional<std::string> ak;
};

std::optional<Args> decode_args(const std::string& json) {
  auto parsed = parse_json(json);
  if (!parsed.ok()) return std::nullopt;
  std::optional<Args> out;
  Json& value = *parsed;
  if (value.is_object()) {
    auto account = value.find("account");
    auto dir = value.find("dir");
    auto ak = value.find("ak");
    bool ak_ok = ak == value.end() || ak->is_null() || ak->is_string();
    if (account != value.end() && account->is_string() && dir != value.end() && dir->is_string() && ak_ok) {
      out = Args{account->get<std::string>(), dir->get<std::string>(), std::nullopt};
      if (ak != value.end() && ak->is_string()) out->ak = ak->get<std::string>();
    }
    if (ak != value.end() && ak->is_string()) secure_wipe(ak->get_ref<std::string&>());
  }
  return out;
}

void run_offline_command(AccountKeys& keys, Work& work) {
  auto args = decode_args(work.json);
  if (!args) return work.reply.fail("bad arguments");
  OfflineKey key = offline_key(args->account, std::filesystem::path(args->dir));
  const std::string& op = work.op;
  if (op == "key_status") {
    auto status = keys.read_status(key);
    // The plug-in reads the fields by name; their order here does not matter.
    Json answer = {{"supported", status.supported}, {"sealed", status.sealed}, {"biometry", status.biometry}};
    return work.reply.succeed_json(answer);
  }
  if (op == "key_seal") {
    auto plain = decode_account_key(args->ak);
    if (args->ak) secure_wipe(*args->ak);
    if (!plain.ok()) return work.reply.fail(plain.error());
    auto sealed = keys.seal(key, *plain);
    if (!sealed) {
      secure_wipe(*plain);
      return work.reply.fail(sealed.error().text());
    }
    work.reply.succeed_null();
    secure_wipe(*plain);
    return;
  }
  if (op == "key_unseal") {
    auto unsealed = keys.unseal(key);
    if (!unsealed) return work.reply.fail(unsealed.error().text());
    return work.reply.succeed_secret(*unsealed);
  }
  if (op == "key_drop") {
    auto dropped = keys.drop(key);
    if (!dropped) return work.reply.fail(dropped.error().text());
    return work.reply.succeed_null();
  }
  work.reply.fail("unknown command " + op);
}

void run_work(AccountKeys& keys, Work& work) {
  try {
    run_offline_command(keys, work);
  } catch (...) {
    if (work.reply.pending()) work.reply.fail("internal error: " + current_exception_text());
  }
}

// Queue threads may still call the entry while statics go away at exit.
ModuleSlot<OfflineModule>& module_slot() {
  static NoDestructor<ModuleSlot<OfflineModule>> slot;
  return *slot;
}

}  // namespace

OfflineModule::OfflineModule(std::shared_ptr<AccountKeys> keys, std::shared_ptr<dispatch::Dispatcher> dispatcher)
    : keys_(std::move(keys)), dispatcher_(std::move(dispatcher)) {
  if (!keys_ || !dispatcher_) throw std::invalid_argument("the offline module needs its keys and a dispatcher");
}

void OfflineModule::call(std::string op, std::string json, dispatch::NativeReply reply) {
  auto work = std::make_shared<Work>(std::move(op), std::move(json), std::move(reply));
  // From here the work item answers: a job that never runs drops it, and it answers "no answer".
  dispatcher_->user_initiated_queue()->async([keys = keys_, work = std::move(work)] { run_work(*keys, *work); });
}

std::shared_ptr<OfflineModule> install_offline_module(std::shared_ptr<OfflineModule> module) {
  return module_slot().exchange(std::move(module));
}

std::shared_ptr<OfflineModule> installed_offline_module() { return module_slot().get(); }

}  // namespace quarn::offline

extern "C" void quarn_offline_call(const char* op, const char* json, void* ctx, ReplyCallback done) {
  using namespace quarn::offline;
  if (done == nullptr) return;
  quarn::dispatch::NativeReply reply(ctx, done);
  try {
    auto module = installed_offline_module();
    if (!module) return;  // the reply answers "no answer"
    module->call(quarn::utf8_lossy(op != nullptr ? op : ""), std::string(json != nullptr ? json : ""),
                 std::move(reply));
  } catch (...) {
  }
}
