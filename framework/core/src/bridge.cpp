#include "quarn/fw/bridge.h"

#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "quarn/base/no_destructor.h"
#include "quarn/base/utf8.h"

namespace quarn::fw {
namespace {

// Live reply contexts. A context is a token (never 0, never reused) so that a stray second completion
// cannot reach freed memory or a later call that happens to sit at the same address.
class ReplyTable {
 public:
  void* add(AnswerSender sender) {
    std::lock_guard lock(mu_);
    std::uint64_t id = ++last_id_;
    senders_.emplace(id, std::move(sender));
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(id));
  }

  std::optional<AnswerSender> take(void* context) {
    auto id = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(context));
    std::lock_guard lock(mu_);
    auto it = senders_.find(id);
    if (it == senders_.end()) return std::nullopt;
    std::optional<AnswerSender> out(std::move(it->second));
    senders_.erase(it);
    return out;
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return senders_.size();
  }

 private:
  mutable std::mutex mu_;
  std::uint64_t last_id_ = 0;
  std::unordered_map<std::uint64_t, AnswerSender> senders_;
};

ReplyTable& reply_table() {
  // A native thread may still answer while static objects are destroyed at exit.
  static NoDestructor<ReplyTable> table;
  return *table;
}

Answer no_answer() { return fail(std::string(kNoAnswer)); }

}  // namespace

std::pair<AnswerSender, AnswerReceiver> answer_channel() { return one_shot<Answer>(); }

Result<std::string> to_c_text(std::string_view text) {
  auto pos = text.find('\0');
  if (pos != std::string_view::npos) {
    return fail("nul byte found in provided data at position: " + std::to_string(pos));
  }
  return std::string(text);
}

Answer answer_from_reply(bool success, const char* text) {
  std::string copy = utf8_lossy(text ? std::string_view(text) : std::string_view());
  if (!success) return fail(std::move(copy));
  return parse_json(copy);
}

void* make_reply_context(AnswerSender sender) { return reply_table().add(std::move(sender)); }

void release_reply_context(void* context) {
  // The sender goes out of scope here, outside the table's lock: dropping it may run a continuation.
  auto sender = reply_table().take(context);
}

std::size_t outstanding_reply_contexts() { return reply_table().size(); }

AnswerReceiver bridge_call_start(NativeEntry entry, std::string_view command, const Json& args) {
  auto [tx, rx] = answer_channel();
  try {
    auto command_text = to_c_text(command);
    if (!command_text) {
      (void)std::move(tx).send(std::move(command_text).take_error());
      return std::move(rx);
    }
    // Control characters come out escaped, so this never finds a NUL; the check stays as the contract.
    auto args_text = to_c_text(to_compact_json(args));
    if (!args_text) {
      (void)std::move(tx).send(std::move(args_text).take_error());
      return std::move(rx);
    }
    if (entry == nullptr) return std::move(rx);  // tx dropped below: "no answer"
    void* context = make_reply_context(std::move(tx));
    try {
      entry(command_text->c_str(), args_text->c_str(), context, &quarn_bridge_reply);
    } catch (const std::exception& e) {
      report_task_failure(std::string("native entry threw: ") + e.what());
      release_reply_context(context);
    } catch (...) {
      report_task_failure("native entry threw");
      release_reply_context(context);
    }
  } catch (const std::exception& e) {
    // Out of memory building the texts: tx (if still here) completes empty.
    report_task_failure(std::string("bridge call failed: ") + e.what());
  }
  return std::move(rx);
}

Answer bridge_call(NativeEntry entry, std::string_view command, const Json& args) {
  auto outcome = bridge_call_start(entry, command, args).wait();
  if (!outcome) return no_answer();
  return std::move(*outcome);
}

void bridge_call_then(NativeEntry entry, std::string_view command, const Json& args,
                      UniqueFunction<void(Answer)> on_answer) {
  bridge_call_start(entry, command, args)
      .then([on_answer = std::move(on_answer)](std::optional<Answer> outcome) mutable {
        on_answer(outcome ? std::move(*outcome) : no_answer());
      });
}

}  // namespace quarn::fw

extern "C" void quarn_bridge_reply(void* context, bool success, const char* text) {
  using namespace quarn::fw;
  try {
    auto sender = reply_table().take(context);
    if (!sender) {
      // Second completion of a call, or a context we never handed out: nothing to answer.
      report_task_failure("bridge reply for an unknown or already answered call");
      return;
    }
    // When the waiting call is gone the answer comes back here and is dropped.
    auto returned = std::move(*sender).send(answer_from_reply(success, text));
  } catch (const std::exception& e) {
    report_task_failure(std::string("bridge reply failed: ") + e.what());
  } catch (...) {
    report_task_failure("bridge reply failed");
  }
}
