#pragma once
// The completion of one native-module call, module side: the {context, done} pair handed to a flat C
// entry (quarn_vault_call, quarn_offline_call, quarn_push_call...), answering exactly once. Move-only.
//
// A reply destroyed without having answered (a work item dropped, a queue torn down) answers failure
// "no answer", so that the waiting caller never waits forever. A second answer is not sent; it is
// reported through report_failure(). Safe to answer from any thread; never throws.
#include <string>
#include <string_view>
#include <utility>

#include "quarn/base/json.h"

extern "C" {
// The completion of every native command entry. `text` is NUL-terminated UTF-8, valid only during
// the call: a JSON text when `success` is true ("null" when there is nothing to return), the error
// otherwise.
typedef void (*ReplyCallback)(void* context, bool success, const char* text);
}

namespace quarn::dispatch {

inline constexpr std::string_view kNoAnswer = "no answer";
inline constexpr std::string_view kCouldNotEncode = "could not encode the answer";

class NativeReply {
 public:
  NativeReply() = default;
  NativeReply(void* context, ReplyCallback done) : context_(context), done_(done) {}
  NativeReply(NativeReply&& other) noexcept
      : context_(std::exchange(other.context_, nullptr)), done_(std::exchange(other.done_, nullptr)) {}
  NativeReply& operator=(NativeReply&& other) noexcept;
  NativeReply(const NativeReply&) = delete;
  NativeReply& operator=(const NativeReply&) = delete;
  ~NativeReply();

  bool pending() const { return done_ != nullptr; }

  // Answers success with a JSON text ("null" when there is nothing to return).
  void succeed(std::string_view json_text);
  void succeed_null() { succeed("null"); }
  // Answers success with the value as compact JSON; a value that cannot be written as valid UTF-8
  // JSON answers failure "could not encode the answer".
  void succeed_json(const Json& value);
  // Answers success with the secret as a JSON string, built in a buffer of its own; that buffer and
  // the secret are wiped afterwards, whether or not the reply was still pending.
  void succeed_secret(std::string& secret);
  // Answers failure with the text.
  void fail(std::string_view text);

 private:
  void answer(bool success, const char* text);
  void* context_ = nullptr;
  ReplyCallback done_ = nullptr;
};

}  // namespace quarn::dispatch
