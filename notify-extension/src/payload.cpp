/*
 * Turns the sealed fields of a notification's user info into a message and a sender name. Both
 * open and sender look up their field and pass it to unseal, which decodes the base64, fetches the
 * key through the reader and opens the box; they then parse the plaintext as a JSON object and
 * accept only version 1. A failure at one of these steps comes back as nullopt without saying
 * which, so the caller simply keeps the content it has.
 */
#include "quarn/notify/payload.h"

#include <sodium.h>

#include <cmath>

#include "quarn/base/crypto.h"

namespace quarn::notify {
namespace {

bool sodium_ready() {
  // sodium_init returns 1 when the library is already initialised, so only a negative value is a
  // failure.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// "v" is an integer; a whole number written with a fraction ("1.0") reads as that integer.
std::optional<std::int64_t> read_version(const Json& object) {
  auto it = object.find("v");
  if (it == object.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (it->is_number_float()) {
    double d = it->get<double>();
    // The bound lies just under 2^53 (about 9.007e15), up to which a double holds whole numbers
    // exactly, and it keeps the cast within range. 1.0 passes; 1.5 fails because trunc gives 1.
    if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > 9.0e15) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

// A required text member.
std::optional<std::string> read_text(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// An optional text member: absent or null is absent; any other non-text fails the whole decode.
bool read_optional_text(const Json& object, const char* key, std::optional<std::string>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

std::optional<Json> parse_object(std::string_view bytes) {
  auto parsed = parse_json(bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

const Json* member(const Json& user_info, std::string_view key) {
  if (!user_info.is_object()) return nullptr;
  auto it = user_info.find(key);
  return it == user_info.end() ? nullptr : &*it;
}

}  // namespace

std::optional<Bytes> open_sealed_box(std::span<const std::uint8_t> box, const push::SecretKey& secret) {
  // The size check also keeps the subtraction below from wrapping. A box of exactly
  // crypto_box_SEALBYTES bytes passes and stands for an empty message.
  if (!sodium_ready() || box.size() < crypto_box_SEALBYTES) return std::nullopt;
  // Opening a sealed box takes the recipient's public key too, so it is derived from the secret
  // one.
  auto public_key = push::x25519_public_key(secret);
  if (!public_key) return std::nullopt;
  Bytes message(box.size() - crypto_box_SEALBYTES);
  if (crypto_box_seal_open(message.data(), box.data(), box.size(), public_key->data(), secret.bytes().data()) != 0) {
    return std::nullopt;
  }
  return message;
}

std::optional<Bytes> unseal(const Json& value, const KeyReader& read_key) {
  if (!value.is_string()) return std::nullopt;
  auto box = base64_decode_lenient(value.get_ref<const std::string&>());
  if (!box) return std::nullopt;
  if (!read_key) return std::nullopt;
  // Read only once the value has decoded, so a malformed field costs no key read.
  auto key = read_key();
  // A read that succeeds but finds no key ends the same way as a failed one.
  if (!key.ok() || !key.value()) return std::nullopt;
  return open_sealed_box(*box, *key.value());
}

std::optional<Message> decode_message(std::string_view bytes) {
  auto object = parse_object(bytes);
  if (!object) return std::nullopt;
  Message message;
  auto v = read_version(*object);
  auto title = read_text(*object, "title");
  auto body = read_text(*object, "body");
  if (!v || !title || !body) return std::nullopt;
  message.v = *v;
  message.title = std::move(*title);
  message.body = std::move(*body);
  if (!read_optional_text(*object, "path", message.path)) return std::nullopt;
  if (!read_optional_text(*object, "thread", message.thread)) return std::nullopt;
  return message;
}

std::optional<From> decode_from(std::string_view bytes) {
  auto object = parse_object(bytes);
  if (!object) return std::nullopt;
  auto v = read_version(*object);
  auto from = read_text(*object, "from");
  if (!v || !from) return std::nullopt;
  return From{*v, std::move(*from)};
}

std::optional<Message> open(const Json& user_info, const KeyReader& read_key) {
  const Json* field = member(user_info, kMessageKey);
  if (field == nullptr) return std::nullopt;
  auto bytes = unseal(*field, read_key);
  if (!bytes) return std::nullopt;
  std::string text(bytes->begin(), bytes->end());
  // The plaintext now exists twice, so both buffers are wiped; text has to wait until
  // decode_message, which reads it through a view, has returned.
  secure_wipe(*bytes);
  auto message = decode_message(text);
  secure_wipe(text);
  if (!message || message->v != 1) return std::nullopt;
  return message;
}

std::optional<std::string> sender(const Json& user_info, const KeyReader& read_key) {
  const Json* field = member(user_info, kSenderKey);
  if (field == nullptr) return std::nullopt;
  auto bytes = unseal(*field, read_key);
  if (!bytes) return std::nullopt;
  auto from = decode_from(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  // An empty name counts as no sender; title_for_sender would otherwise replace a title such as
  // "Invoice" with an empty one.
  if (!from || from->v != 1 || from->from.empty()) return std::nullopt;
  return std::move(from->from);
}

}  // namespace quarn::notify
