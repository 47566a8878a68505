// The offline module's command entry: copies the call, runs it as a work item on the user-initiated
// queue and answers exactly once. The arguments of key_seal hold the account key, so every copy of
// them is wiped once the command has answered.
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quarn/base/crypto.h"
#include "quarn/base/json.h"
#include "quarn/base/utf8.h"
#include "quarn/offline/account_key.h"
#include "quarn/platform/services.h"

namespace quarn::offline {
namespace {

// One call's {ctx, done}. Answers exactly once; one that goes away unanswered (a work item dropped
// by a queue torn down) answers "no answer" so that the waiting call ends.
class Reply {
 public:
  Reply(void* ctx, ReplyCallback done) : ctx_(ctx), done_(done) {}
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() {
    if (done_ != nullptr) fail("no answer");
  }
  bool pending() const { return done_ != nullptr; }

  void fail(const std::string& text) { send(false, text.c_str()); }
  void succeed_null() { send(true, "null"); }
  // replyJSON: the value as JSON text, or "could not encode the answer".
  void succeed_json(const Json& value) {
    std::string text;
    try {
      text = to_compact_json(value);
    } catch (...) {
      text.clear();
    }
    if (text.empty() || !is_valid_utf8(text)) return fail("could not encode the answer");
    send(true, text.c_str());
  }
  // replySecret: the secret as a JSON string in a buffer of its own ("<secret>" and a terminator),
  // then that buffer and the secret wiped.
  void succeed_secret(std::string& secret) {
    std::vector<char> buffer(secret.size() + 3, '\0');
    buffer[0] = '"';
    std::memcpy(buffer.data() + 1, secret.data(), secret.size());
    buffer[secret.size() + 1] = '"';
    send(true, buffer.data());
    secure_wipe(buffer.data(), buffer.size());
    secure_wipe(secret);
  }

 private:
  void send(bool ok, const char* text) {
    auto done = std::exchange(done_, nullptr);
    if (done != nullptr) done(ctx_, ok, text);
  }
  void* ctx_;
  ReplyCallback done_;
};

// The copies one work item owns; the JSON copy (it may hold the account key) is wiped when the item
// is done, answered or not.
struct Work {
  Work(std::string op_text, std::string json_text, void* ctx, ReplyCallback done)
      : op(std::move(op_text)), json(std::move(json_text)), reply(ctx, done) {}
  ~Work() { secure_wipe(json); }
  std::string op;
  std::string json;
  Reply reply;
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

void run_offline_command(Work& work) {
  auto args = decode_args(work.json);
  if (!args) return work.reply.fail("bad arguments");
  OfflineKey key = offline_key(args->account, std::filesystem::path(args->dir));
  const std::string& op = work.op;
  if (op == "key_status") {
    auto status = read_status(key);
    // The plug-in reads the fields by name; their order here does not matter.
    Json answer = {{"supported", status.supported}, {"sealed", status.sealed}, {"biometry", status.biometry}};
    return work.reply.succeed_json(answer);
  }
  if (op == "key_seal") {
    auto plain = decode_account_key(args->ak);
    if (args->ak) secure_wipe(*args->ak);
    if (!plain.ok()) return work.reply.fail(plain.error());
    auto failure = seal_account_key(key, *plain);
    if (failure) {
      secure_wipe(*plain);
      return work.reply.fail(failure->text());
    }
    work.reply.succeed_null();
    secure_wipe(*plain);
    return;
  }
  if (op == "key_unseal") {
    auto unsealed = unseal_account_key(key);
    if (unsealed.failure) return work.reply.fail(unsealed.failure->text());
    return work.reply.succeed_secret(unsealed.key);
  }
  if (op == "key_drop") {
    auto failure = drop_key(key);
    if (failure) return work.reply.fail(failure->text());
    return work.reply.succeed_null();
  }
  work.reply.fail("unknown command " + op);
}

void run_work(Work& work) {
  try {
    run_offline_command(work);
  } catch (...) {
    if (work.reply.pending()) work.reply.fail("internal error: " + current_exception_text());
  }
}

}  // namespace
}  // namespace quarn::offline

extern "C" void quarn_offline_call(const char* op, const char* json, void* ctx, ReplyCallback done) {
  using namespace quarn::offline;
  if (done == nullptr) return;
  std::shared_ptr<Work> work;
  try {
    work = std::make_shared<Work>(quarn::utf8_lossy(op != nullptr ? op : ""),
                                  std::string(json != nullptr ? json : ""), ctx, done);
  } catch (...) {
    done(ctx, false, "no answer");
    return;
  }
  // From here the work item answers: a job that never runs drops it, and it answers "no answer".
  try {
    auto job = [work = std::move(work)] { run_work(*work); };
    auto dispatcher = quarn::platform::installed_services().dispatcher;
    if (dispatcher) {
      dispatcher->user_initiated_queue()->async(std::move(job));
      return;
    }
    // A program without a dispatcher still answers, from a thread of its own.
    std::thread(std::move(job)).detach();
  } catch (...) {
  }
}
