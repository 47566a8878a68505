// The vault module's command dispatcher: the unlock key behind one flat entry with a text protocol.
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include "quarn/base/base64url.h"
#include "quarn/base/crypto.h"
#include "quarn/base/json.h"
#include "quarn/base/utf8.h"
#include "quarn/platform/services.h"
#include "quarn/vault/native.h"
#include "quarn/vault/unlock_key.h"

namespace quarn::vault {
namespace {

constexpr std::size_t kUnlockKeySize = 64;

// One call's completion. Answers exactly once; one that goes away unanswered (a job dropped by a
// queue torn down) answers "no answer" so that the caller never waits forever.
class Reply {
 public:
  Reply(void* ctx, QuarnVaultReply done) : ctx_(ctx), done_(done) {}
  Reply(Reply&& other) noexcept : ctx_(other.ctx_), done_(std::exchange(other.done_, nullptr)) {}
  Reply& operator=(Reply&&) = delete;
  Reply(const Reply&) = delete;
  ~Reply() {
    if (done_ != nullptr) fail("no answer");
  }

  void succeed_null() { send(true, "null"); }
  void succeed_json(const Json& record) {
    std::string text;
    try {
      text = to_compact_json(record);
    } catch (...) {
      text.clear();
    }
    if (text.empty() || !is_valid_utf8(text)) {
      fail("could not encode the answer");
      return;
    }
    send(true, text);
  }
  void fail(const std::string& text) { send(false, text); }

 private:
  void send(bool ok, const std::string& text) {
    auto done = std::exchange(done_, nullptr);
    if (done != nullptr) done(ctx_, ok, text.c_str());
  }
  void* ctx_;
  QuarnVaultReply done_;
};

// The argument record's one text member. Errors are the decoder's descriptions.
Result<std::string> decode_text_member(const std::string& json, const char* member) {
  auto parsed = parse_json(json);
  if (!parsed) return fail("the arguments are not JSON: " + parsed.error());
  if (!parsed->is_object()) return fail("the arguments are not a JSON object");
  auto it = parsed->find(member);
  if (it == parsed->end()) return fail(std::string("missing member `") + member + "`");
  if (!it->is_string()) return fail(std::string("member `") + member + "` is not a string");
  return it->get<std::string>();
}

void unlock_key_status(Reply reply) {
  auto flags = unlock_key::status();
  reply.succeed_json(Json{{"available", flags.available}, {"on", flags.on}});
}

void unlock_key_set(const std::string& json, Reply reply) {
  auto secret = decode_text_member(json, "secret");
  if (!secret) return reply.fail(secret.error());
  // Unpadded base64url as written; padded and standard base64 are taken too.
  auto bytes = base64_decode_lenient(*secret);
  if (!bytes || bytes->size() != kUnlockKeySize) {
    if (bytes) secure_wipe(*bytes);
    return reply.fail("the unlock key is 64 bytes");
  }
  auto failure = unlock_key::set(*bytes);
  secure_wipe(*bytes);
  if (failure) return reply.fail(failure->text());
  reply.succeed_null();
}

void unlock_key_get(const std::string& json, Reply reply) {
  auto reason = decode_text_member(json, "reason");
  if (!reason) return reply.fail(reason.error());
  auto job = [reason = std::move(*reason), reply = std::make_shared<Reply>(std::move(reply))]() mutable {
    auto opened = unlock_key::get(reason);
    if (opened.failure) return reply->fail(opened.failure->text());
    std::string secret = base64url_encode(*opened.plain);
    secure_wipe(*opened.plain);
    reply->succeed_json(Json{{"secret", secret}});
    secure_wipe(secret);
  };
  auto dispatcher = platform::installed_services().dispatcher;
  if (dispatcher) {
    dispatcher->user_initiated_queue()->async(std::move(job));
    return;
  }
  // A program without a dispatcher still answers: the prompt waits on a thread of its own.
  try {
    std::thread(std::move(job)).detach();
  } catch (...) {
    // The job and its reply are gone with the failed start; the reply has answered "no answer".
  }
}

void dispatch_vault_command(const std::string& command, const std::string& json, Reply reply) {
  if (command == "unlock_key_status") return unlock_key_status(std::move(reply));
  if (command == "unlock_key_set") return unlock_key_set(json, std::move(reply));
  if (command == "unlock_key_get") return unlock_key_get(json, std::move(reply));
  if (command == "unlock_key_clear") {
    unlock_key::clear();
    return reply.succeed_null();
  }
  reply.fail("unknown command " + command);
}

}  // namespace
}  // namespace quarn::vault

extern "C" void quarn_vault_call(const char* command, const char* json, void* ctx, QuarnVaultReply done) {
  if (done == nullptr) return;
  quarn::vault::Reply reply(ctx, done);
  try {
    std::string name = quarn::utf8_lossy(command != nullptr ? command : "");
    std::string args = quarn::utf8_lossy(json != nullptr ? json : "");
    quarn::vault::dispatch_vault_command(name, args, std::move(reply));
  } catch (...) {
    // Nothing may cross the C boundary; a reply not yet moved answers the failure here.
    reply.fail("internal error: " + quarn::current_exception_text());
  }
}
