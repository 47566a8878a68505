/*
 * Sends one result through a C callback. Outcomes, including destruction while still pending, go
 * through answer(), which empties the reply before calling out, so a later attempt to answer finds
 * nothing to send.
 */
#include "quarn/dispatch/native_reply.h"

#include <cstring>
#include <vector>

#include "quarn/base/crypto.h"
#include "quarn/base/utf8.h"
#include "quarn/dispatch/queue.h"

namespace quarn::dispatch {

NativeReply& NativeReply::operator=(NativeReply&& other) noexcept {
  if (this != &other) {
    // The overwritten reply still owes its caller an answer; replacing the pointers first would
    // lose it.
    if (pending()) answer(false, std::string(kNoAnswer).c_str());
    context_ = std::exchange(other.context_, nullptr);
    done_ = std::exchange(other.done_, nullptr);
  }
  return *this;
}

NativeReply::~NativeReply() {
  if (pending()) answer(false, std::string(kNoAnswer).c_str());
}

void NativeReply::succeed(std::string_view json_text) { answer(true, std::string(json_text).c_str()); }

void NativeReply::succeed_json(const Json& value) {
  std::string text;
  try {
    text = to_compact_json(value);
  } catch (...) {
    text.clear();
  }
  // Empty text also stands for an encoder that threw, since the catch clears it.
  if (text.empty() || !is_valid_utf8(text)) {
    fail(kCouldNotEncode);
    return;
  }
  answer(true, text.c_str());
}

void NativeReply::succeed_secret(std::string& secret) {
  // Room for two quotes and the terminating NUL: a 4-byte secret takes 7 bytes.
  std::vector<char> buffer(secret.size() + 3, '\0');
  buffer[0] = '"';
  std::memcpy(buffer.data() + 1, secret.data(), secret.size());
  buffer[secret.size() + 1] = '"';
  answer(true, buffer.data());
  secure_wipe(buffer.data(), buffer.size());
  secure_wipe(secret);
}

void NativeReply::fail(std::string_view text) { answer(false, std::string(text).c_str()); }

void NativeReply::answer(bool success, const char* text) {
  if (!pending()) {
    report_failure("native reply: answered twice");
    return;
  }
  auto done = std::exchange(done_, nullptr);
  auto context = std::exchange(context_, nullptr);
  // The destructor and the noexcept move assignment come through here, where an escaping exception
  // would end the program.
  try {
    done(context, success, text);
  } catch (...) {
    report_failure("native reply: the completion threw");
  }
}

}  // namespace quarn::dispatch
