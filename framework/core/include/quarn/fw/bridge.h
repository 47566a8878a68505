#pragma once
// The bridge to the native modules (vault, offline store, push).
//
// A native module offers a flat C entry
//     void entry(const char* command, const char* args_json, void* context, ReplyCallback done);
// and answers exactly once through `done`: on the calling thread before the entry returns, or later
// from another thread. bridge_call() turns that into an Answer: it readies a one-shot answer channel,
// hands the native side an opaque context that owns the sending half, calls the entry and waits for
// (or continues on) the receiving half.
//
// Contexts are tokens looked up in a table, not pointers: a completion called twice, or with a
// context that was never handed out, finds nothing and is ignored (and reported through the task
// failure hook) instead of touching freed memory or answering a later call.
//
// A native side that gives up a call without answering should answer it anyway: NativeReply does
// that for C++ modules (its destructor answers "no answer"). A completion that is simply never called
// leaves the call waiting for as long as the process runs; there is no time-out by design.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quarn/base/json.h"
#include "quarn/base/result.h"
#include "quarn/dispatch/native_reply.h"
#include "quarn/fw/tasks.h"

extern "C" {
// The ReplyCallback of every bridge call. Safe on any thread; never throws.
void quarn_bridge_reply(void* context, bool success, const char* text);
}

namespace quarn::fw {

// The flat C entry of a native module (quarn_vault_call, quarn_offline_call, quarn_push_call).
using NativeEntry = void (*)(const char* command, const char* args_json, void* context, ReplyCallback done);

// What a bridge call yields: the parsed JSON value, or an error text.
using Answer = Result<Json>;
using AnswerSender = OneShotSender<Answer>;
using AnswerReceiver = OneShotReceiver<Answer>;

using dispatch::kNoAnswer;

// A new answer channel: nothing stored, neither half gone. Dropping a half without using it is the
// channel's "drop": a sender gone empty makes the receiver see "no answer"; a receiver gone makes a
// later send hand its answer back.
std::pair<AnswerSender, AnswerReceiver> answer_channel();

// Stores the answer for the receiver; when the receiver is gone the answer comes back to the caller,
// who drops it.
inline std::optional<Answer> send_answer(AnswerSender sender, Answer answer) {
  return std::move(sender).send(std::move(answer));
}

// The text as it goes to C: refused with "nul byte found in provided data at position: N" (N the
// zero-based index of the first NUL byte) when it holds one.
Result<std::string> to_c_text(std::string_view text);

// Turns a completion into an Answer: the text up to its NUL as lossy UTF-8; on success parsed as one
// JSON value (a text that is not JSON, empty included, gives the parser's message as the error); on
// failure the text unchanged as the error. A null text counts as empty.
Answer answer_from_reply(bool success, const char* text);

// Hands the sender over as a native context; exactly one quarn_bridge_reply with it answers the
// channel. release_reply_context() drops a context that will never reach the native side (the
// receiver then sees "no answer").
void* make_reply_context(AnswerSender sender);
void release_reply_context(void* context);

// Contexts handed out and not yet answered or released.
std::size_t outstanding_reply_contexts();

// Starts one bridge call and returns the receiving half. The command name and the arguments (as
// compact JSON, members in ascending key order) are checked for NUL bytes first; on a NUL byte the
// entry is not called and the receiver already holds the error. Never throws; an entry that throws
// (it must not) is reported and the call answers "no answer".
AnswerReceiver bridge_call_start(NativeEntry entry, std::string_view command, const Json& args);

// Blocks the calling thread until the answer. A channel that closes empty answers "no answer".
// For tasks on the blocking pool; a worker that blocks here is lost to other tasks meanwhile.
Answer bridge_call(NativeEntry entry, std::string_view command, const Json& args);

// Calls on_answer exactly once with the answer: before returning when the native side answers inside
// the entry (or on a NUL byte), otherwise on the thread that completes. Blocks nothing.
void bridge_call_then(NativeEntry entry, std::string_view command, const Json& args,
                      UniqueFunction<void(Answer)> on_answer);

// Module side: the {context, done} pair of one call, answering exactly once (see its header).
using NativeReply = dispatch::NativeReply;

}  // namespace quarn::fw
