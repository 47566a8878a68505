/*
 * Carries a page command from its arguments to its answer. An Invoke holds the command, its body
 * and its headers; the argument readers look up a key in the JSON body, decode it to a C++ type
 * and turn a failure into an error text that names the command and the key. A Responder sends the
 * result back through the backend's sink. Its copies share one state, so the first answer wins,
 * and a state destroyed unanswered sends an error itself.
 */
#include "quarn/fw/invoke.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "app_core.h"
#include "quarn/base/ascii.h"
#include "quarn/fw/app.h"

namespace quarn::fw {

// ---------------------------------------------------------------- Responder

struct Responder::State {
  // Kept for the error text that the destructor sends.
  std::string command;
  ResponseSink sink;
  std::atomic<bool> done{false};

  bool deliver(InvokeResponse response) {
    // The exchange picks one winner among copies that answer from different threads. It comes
    // before the sink call, so an answer made from inside the sink is refused as well.
    if (done.exchange(true)) return false;
    if (sink) {
      try {
        sink(std::move(response));
      } catch (...) {
        // The sink belongs to the backend; nothing sensible can be answered twice.
      }
    }
    // True means that this call was the one that answered, even if the sink threw.
    return true;
  }

  // Runs when the last copy of the responder is gone, so a handler that drops it without answering
  // still ends the call with an error.
  ~State() {
    if (!done.load()) deliver(InvokeResponse::error("command " + command + " gave no answer"));
  }
};

Responder::Responder(std::string command, ResponseSink sink) : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->sink = std::move(sink);
}

bool Responder::respond(InvokeResponse response) const {
  // A responder without a state has nobody to answer.
  if (!state_) return false;
  return state_->deliver(std::move(response));
}

bool Responder::resolve(const Json& value) const { return resolve_json(to_response_json(value)); }

// json_on_success must already be JSON text, since it goes to resolve_json as it stands.
bool Responder::respond_status(const Status& status, std::string json_on_success) const {
  if (!status) return reject(status.error());
  return resolve_json(std::move(json_on_success));
}

bool Responder::answer(const Result<Json>& result) const {
  if (!result) return reject(result.error());
  return resolve(result.value());
}

bool Responder::answer(const Result<bool>& result) const {
  if (!result) return reject(result.error());
  return resolve_json(result.value() ? "true" : "false");
}

// The string is JSON text already. Passing it through resolve instead would encode it once more,
// as a quoted JSON string.
bool Responder::answer_json_text(const Result<std::string>& result) const {
  if (!result) return reject(result.error());
  return resolve_json(result.value());
}

bool Responder::answered() const { return state_ && state_->done.load(); }

// ---------------------------------------------------------------- Invoke

Invoke::Invoke(std::shared_ptr<detail::AppCore> core, std::string command, std::string window_label,
               InvokeBody body, Headers headers, bool local, Responder responder)
    : core_(std::move(core)),
      command_(std::move(command)),
      window_label_(std::move(window_label)),
      body_(std::move(body)),
      local_(local),
      responder_(std::move(responder)) {
  // Backends hand names over lower-cased already; the map is then taken as it is.
  auto has_upper = [](const std::string& name) {
    return std::any_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  };
  if (std::none_of(headers.begin(), headers.end(), [&](const auto& entry) { return has_upper(entry.first); })) {
    headers_ = std::move(headers);
    return;
  }
  // Names that differ only in case fall together here, and the value visited last stays.
  for (auto& [name, value] : headers) headers_[ascii_lower(name)] = std::move(value);
}

std::optional<std::string> Invoke::header(std::string_view name) const {
  // Stored names are lower-case, so lowering the wanted name makes the lookup ignore case.
  auto it = headers_.find(ascii_lower(name));
  if (it == headers_.end()) return std::nullopt;
  return it->second;
}

App Invoke::app() const { return App(core_); }

Bytes Invoke::take_bytes() const {
  // Moves the bytes out without a copy and leaves an empty buffer in the body, so a second call
  // returns nothing. A JSON body also gives an empty result and stays untouched.
  auto* bytes = std::get_if<Bytes>(&body_);
  return bytes ? std::exchange(*bytes, Bytes()) : Bytes();
}

// ---------------------------------------------------------------- argument readers

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason) {
  std::string text = "invalid args `";
  text.append(key);
  text.append("` for command `");
  text.append(command);
  text.append("`: ");
  text.append(reason);
  return text;
}

// For listen called without its event, the reason reads "command listen missing required key
// event", and invalid_args_text puts the key and the command in front of it.
std::string missing_key_reason(std::string_view command, std::string_view key) {
  std::string text = "command ";
  text.append(command);
  text.append(" missing required key ");
  text.append(key);
  return text;
}

std::string bytes_payload_reason(std::string_view command, std::string_view key) {
  std::string text = "command ";
  text.append(command);
  text.append(" expected a value for key ");
  text.append(key);
  text.append(" but the IPC call used a bytes payload");
  return text;
}

// An absent text becomes JSON null, while an empty string is still encoded as a string, so the
// page can tell the two apart.
std::string optional_string_body(const std::optional<std::string>& text) {
  if (!text) return "null";
  return to_response_json(Json(*text));
}

namespace {

// How the decoder names a value it did not expect.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + format_json_double(v.get<double>()) + "`";
    case Json::value_t::string:
      // The JSON form brings its own quotes, so none are added here.
      return "string " + to_compact_json(v);
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    // Left for the kinds that JSON text does not produce, such as binary.
    default:
      return "value";
  }
}

// For a value of the wrong JSON kind, while invalid_value is for an integer outside the wanted
// range. Read as u64, the string "5" is an invalid type and the integer -5 an invalid value.
std::string invalid_type(const Json& v, std::string_view expected) {
  return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}
std::string invalid_value(const Json& v, std::string_view expected) {
  return "invalid value: " + describe(v) + ", expected " + std::string(expected);
}

// The member, or the reader's error; `optional` turns absence into nullptr.
Result<const Json*> member(const Invoke& call, std::string_view key, bool optional) {
  // A bytes body has no keys, so even an optional argument fails here. The check also guards the
  // std::get below, which throws if the variant holds the other alternative.
  if (call.has_bytes_body()) {
    return fail(invalid_args_text(call.command(), key, bytes_payload_reason(call.command(), key)));
  }
  const Json& body = std::get<Json>(call.body());
  if (body.is_object()) {
    auto it = body.find(std::string(key));
    // The pointer leads into the call's own body, so it must not outlive the call.
    if (it != body.end()) return &*it;
  }
  // A null pointer stands for an absent key. A body that is not an object counts as having no
  // keys.
  if (optional) return static_cast<const Json*>(nullptr);
  return fail(invalid_args_text(call.command(), key, missing_key_reason(call.command(), key)));
}

// A plain function pointer, so lambdas passed as decoders cannot capture. Callers spell out T
// because a lambda's conversion to a pointer takes no part in template deduction.
template <class T>
using Decoder = Result<T> (*)(const Json&);

Result<std::string> decode_string(const Json& v) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return v.get<std::string>();
}
Result<bool> decode_bool(const Json& v) {
  if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
  return v.get<bool>();
}
Result<double> decode_f64(const Json& v) {
  // Integers are accepted too; beyond 2^53 the conversion to double may round them.
  if (!v.is_number()) return fail(invalid_type(v, "f64"));
  return v.get<double>();
}
// Parsed text gives non-negative integers as unsigned, but values built in C++ may hold them signed.
std::optional<std::uint64_t> non_negative(const Json& v) {
  // A floating point number gives no value even when it is whole, so 1.0 is refused where an
  // unsigned integer is wanted.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

Result<std::uint64_t> decode_u64(const Json& v) {
  if (auto n = non_negative(v)) return *n;
  if (v.is_number_integer()) return fail(invalid_value(v, "u64"));  // negative
  return fail(invalid_type(v, "u64"));
}
Result<std::uint32_t> decode_u32(const Json& v) {
  if (auto n = non_negative(v)) {
    // 4294967295 still fits, while 4294967296 is refused here instead of being cut down to 0 by
    // the cast.
    if (*n > std::numeric_limits<std::uint32_t>::max()) return fail(invalid_value(v, "u32"));
    return static_cast<std::uint32_t>(*n);
  }
  if (v.is_number_integer()) return fail(invalid_value(v, "u32"));
  return fail(invalid_type(v, "u32"));
}
Result<std::int64_t> decode_i64(const Json& v) {
  // Unsigned values go first because is_number_integer is true for them as well. Above
  // 9223372036854775807 they have no int64 counterpart, so they are refused before the cast.
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail(invalid_value(v, "i64"));
    }
    return static_cast<std::int64_t>(n);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return fail(invalid_type(v, "i64"));
}

template <class T>
Result<std::vector<T>> decode_list(const Json& v, Decoder<T> element) {
  if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    // The first element that fails ends the read, and its error becomes the error of the list: [1,
    // "a"] read as i64 fails with the invalid type of "a".
    QUARN_TRY(T decoded, element(item));
    out.push_back(std::move(decoded));
  }
  return out;
}

template <class T>
Result<T> read_required(const Invoke& call, std::string_view key, Decoder<T> decode) {
  QUARN_TRY(const Json* m, member(call, key, false));
  // A key that is present with null still reaches the decoder, so string_arg then reports a wrong
  // type and not a missing key.
  auto value = decode(*m);
  if (!value) return fail(invalid_args_text(call.command(), key, value.error()));
  return value;
}

template <class T>
Result<std::optional<T>> read_optional(const Invoke& call, std::string_view key, Decoder<T> decode) {
  QUARN_TRY(const Json* m, member(call, key, true));
  // Absent and null both mean no value, but a value of another type is still an error: an optional
  // string given 5 fails.
  if (m == nullptr || m->is_null()) return std::optional<T>();
  auto value = decode(*m);
  if (!value) return fail(invalid_args_text(call.command(), key, value.error()));
  return std::optional<T>(std::move(value).value());
}

}  // namespace

Result<std::string> string_arg(const Invoke& call, std::string_view key) {
  return read_required<std::string>(call, key, decode_string);
}
Result<std::optional<std::string>> optional_string_arg(const Invoke& call, std::string_view key) {
  return read_optional<std::string>(call, key, decode_string);
}
Result<bool> bool_arg(const Invoke& call, std::string_view key) { return read_required<bool>(call, key, decode_bool); }
Result<std::optional<bool>> optional_bool_arg(const Invoke& call, std::string_view key) {
  return read_optional<bool>(call, key, decode_bool);
}
Result<double> f64_arg(const Invoke& call, std::string_view key) { return read_required<double>(call, key, decode_f64); }
Result<std::uint32_t> u32_arg(const Invoke& call, std::string_view key) {
  return read_required<std::uint32_t>(call, key, decode_u32);
}
Result<std::uint64_t> u64_arg(const Invoke& call, std::string_view key) {
  return read_required<std::uint64_t>(call, key, decode_u64);
}
Result<std::vector<std::int64_t>> i64_list_arg(const Invoke& call, std::string_view key) {
  // An empty array is accepted and gives an empty list; null is not an array and fails.
  return read_required<std::vector<std::int64_t>>(
      call, key, [](const Json& v) { return decode_list<std::int64_t>(v, decode_i64); });
}
Result<std::vector<std::string>> string_list_arg(const Invoke& call, std::string_view key) {
  return read_required<std::vector<std::string>>(
      call, key, [](const Json& v) { return decode_list<std::string>(v, decode_string); });
}
Result<Json> json_value_arg(const Invoke& call, std::string_view key) {
  // Any JSON value passes, null included, so this fails only for a missing key or a bytes body.
  return read_required<Json>(call, key, [](const Json& v) -> Result<Json> { return v; });
}
Result<std::map<std::string, std::uint64_t>> u64_map_arg(const Invoke& call, std::string_view key) {
  return read_required<std::map<std::string, std::uint64_t>>(
      call, key, [](const Json& v) -> Result<std::map<std::string, std::uint64_t>> {
        if (!v.is_object()) return fail(invalid_type(v, "a map"));
        std::map<std::string, std::uint64_t> out;
        for (auto it = v.begin(); it != v.end(); ++it) {
          // One bad value refuses the whole map, so the caller never sees a partly filled one.
          QUARN_TRY(std::uint64_t n, decode_u64(it.value()));
          out.emplace(it.key(), n);
        }
        return out;
      });
}

Result<Channel> channel_arg(const Invoke& call, std::string_view key) {
  auto id = read_required<std::uint32_t>(call, key, [](const Json& v) -> Result<std::uint32_t> {
    constexpr std::string_view kExpected = "a page channel {\"__channel__\": id}";
    // The object must hold this one key and nothing else, so a larger object that happens to carry
    // it is not taken for a channel.
    if (!v.is_object() || v.size() != 1 || !v.contains("__channel__")) return fail(invalid_type(v, kExpected));
    const Json& id = v.at("__channel__");
    auto n = non_negative(id);
    // Strings and fractions are refused along with out-of-range numbers, since non_negative yields
    // nothing for them.
    if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return fail(invalid_value(id, kExpected));
    return static_cast<std::uint32_t>(*n);
  });
  QUARN_TRY_STATUS(id);
  auto state = std::make_shared<detail::ChannelState>();
  state->core = call.app().core();
  // The label and the page load tie the channel to the page that made the call, so a later load of
  // the same window can be told apart.
  state->label = call.window_label();
  state->id = *id;
  state->page_load = call.page_load();
  return Channel(std::move(state));
}

}  // namespace quarn::fw
