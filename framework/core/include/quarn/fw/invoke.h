#pragma once
// A page's command call as handlers see it, the responder that answers it exactly once, and the
// argument readers with the texts the pages receive.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quarn/base/base64url.h"
#include "quarn/base/json.h"
#include "quarn/base/result.h"
#include "quarn/fw/channel.h"

namespace quarn::fw {

class App;
namespace detail {
struct AppCore;
}

// The request body: named arguments as JSON, or raw bytes (Content-Type application/octet-stream).
using InvokeBody = std::variant<Json, Bytes>;

// Header names are lower-cased by the framework.
using Headers = std::map<std::string, std::string>;

// One answer to the page: JSON text (status 200, application/json), raw bytes (200,
// application/octet-stream) or an error text (400, text/plain), which rejects the page's call.
struct InvokeResponse {
  enum class Kind { kJson, kBytes, kError };
  Kind kind = Kind::kJson;
  std::string text;  // JSON text or error text
  Bytes bytes;       // raw answer

  static InvokeResponse json(std::string json_text) { return {Kind::kJson, std::move(json_text), {}}; }
  static InvokeResponse raw(Bytes data) { return {Kind::kBytes, {}, std::move(data)}; }
  static InvokeResponse error(std::string message) { return {Kind::kError, std::move(message), {}}; }
  bool operator==(const InvokeResponse&) const = default;
};

using ResponseSink = std::function<void(InvokeResponse)>;

// Answers one call exactly once; copies share the once-rule, so a task may hold one copy while the
// dispatcher holds another. The first answer wins and later ones are ignored (they return false).
// Safe from any thread; the sink runs on the answering thread and must not throw.
// A call whose last responder copy goes away unanswered is answered with
// "command {command} gave no answer" so that the page never waits forever.
class Responder {
 public:
  Responder() = default;
  Responder(std::string command, ResponseSink sink);

  bool respond(InvokeResponse response) const;
  bool resolve_json(std::string json_text) const { return respond(InvokeResponse::json(std::move(json_text))); }
  bool resolve(const Json& value) const;  // to_response_json(value)
  bool resolve_bytes(Bytes data) const { return respond(InvokeResponse::raw(std::move(data))); }
  bool reject(std::string message) const { return respond(InvokeResponse::error(std::move(message))); }
  // An error result answers its text; success answers the given JSON text ("null" by default).
  bool respond_status(const Status& status, std::string json_on_success = "null") const;
  // One answer for every command body: an error answers its text; success answers "null" (Status),
  // the value as JSON (Result<Json>, Result<bool>) or the given JSON text (Result<std::string>).
  bool answer(const Status& result) const { return respond_status(result); }
  bool answer(const Result<Json>& result) const;
  bool answer(const Result<bool>& result) const;
  bool answer_json_text(const Result<std::string>& result) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// One call: command key, calling window, body, headers, local flag, responder and the app.
// Copyable; copies share the responder.
class Invoke {
 public:
  Invoke(std::shared_ptr<detail::AppCore> core, std::string command, std::string window_label,
         InvokeBody body, Headers headers, bool local, Responder responder);

  const std::string& command() const { return command_; }
  const std::string& window_label() const { return window_label_; }
  const InvokeBody& body() const { return body_; }
  bool has_bytes_body() const { return std::holds_alternative<Bytes>(body_); }
  // Moves a raw body out, for a handler that keeps the bytes or answers with them: bodies can be
  // megabytes. The body is empty bytes afterwards (only this copy of the call); a JSON body gives none.
  Bytes take_bytes() const;
  const Headers& headers() const { return headers_; }
  // Looks up a header by name, case-insensitively.
  std::optional<std::string> header(std::string_view name) const;
  bool local() const { return local_; }
  const Responder& responder() const { return responder_; }
  App app() const;

  // The page-load generation of the calling window at the time of the call (channels bind to it).
  std::uint64_t page_load() const { return page_load_; }
  void set_page_load(std::uint64_t generation) { page_load_ = generation; }

 private:
  std::shared_ptr<detail::AppCore> core_;
  std::string command_;
  std::string window_label_;
  mutable InvokeBody body_;  // mutable for take_bytes alone
  Headers headers_;
  bool local_ = true;
  Responder responder_;
  std::uint64_t page_load_ = 0;
};

// A call's handler: true when it took the call over (it answers now or later), false to leave it.
using InvokeHandler = std::function<bool(const Invoke&)>;

// Argument readers. Each reads one member of the JSON body. A refusal's text is
//   "invalid args `{key}` for command `{command}`: {reason}"
// with the reason
//   "command {command} missing required key {key}"     member absent, or the body is not an object
//   "command {command} expected a value for key {key} but the IPC call used a bytes payload"
//   the decoder's description for a wrong kind or range, e.g.
//   "invalid type: string \"x\", expected a boolean" or "invalid value: integer `-1`, expected u64".
// Optional readers give none for an absent or null member instead of the missing-key reason.
Result<std::string> string_arg(const Invoke& call, std::string_view key);
Result<std::optional<std::string>> optional_string_arg(const Invoke& call, std::string_view key);
Result<bool> bool_arg(const Invoke& call, std::string_view key);
Result<std::optional<bool>> optional_bool_arg(const Invoke& call, std::string_view key);
Result<double> f64_arg(const Invoke& call, std::string_view key);
Result<std::uint32_t> u32_arg(const Invoke& call, std::string_view key);
Result<std::uint64_t> u64_arg(const Invoke& call, std::string_view key);
Result<std::vector<std::int64_t>> i64_list_arg(const Invoke& call, std::string_view key);
Result<std::vector<std::string>> string_list_arg(const Invoke& call, std::string_view key);
Result<Json> json_value_arg(const Invoke& call, std::string_view key);  // null included
Result<std::map<std::string, std::uint64_t>> u64_map_arg(const Invoke& call, std::string_view key);
// A page channel passed as {"__channel__": <u32 id>}; bound to the calling window's page load.
Result<Channel> channel_arg(const Invoke& call, std::string_view key);

// The reader texts on their own, for handlers that decode by hand.
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason);
std::string missing_key_reason(std::string_view command, std::string_view key);
std::string bytes_payload_reason(std::string_view command, std::string_view key);

// "null" for none, else the text as a JSON string.
std::string optional_string_body(const std::optional<std::string>& text);

}  // namespace quarn::fw
