/*
 * Acts on a decrypted message according to the session's mode and the message's "t". In a sync,
 * the peer's "seen" is answered with records and "done", and the session ends once "done" has gone
 * both ways. A joining device takes the identity, then records, until "done"; an accepting device
 * takes "hello". Outgoing records are packed into messages that respect the inbox limit, and the
 * session's flags and counters hold the progress between calls.
 */
#include "quarn/vault/messages.h"

#include "quarn/vault/accept.h"
#include "quarn/vault/files.h"
#include "quarn/vault/framing.h"
#include "quarn/vault/records.h"

namespace quarn::vault {
namespace {

constexpr std::string_view kRecordsHead = "{\"records\":[";
constexpr std::string_view kRecordsTail = "],\"t\":\"records\"}";

// Returns a copy. A message that is no object and a name that is absent look the same to the
// caller, while a member that is present but null comes back as a value.
std::optional<Json> member(const Json& message, const char* name) {
  if (!message.is_object()) return std::nullopt;
  auto it = message.find(name);
  if (it == message.end()) return std::nullopt;
  return *it;
}

Status answer_seen(Session& session, const Json& message, StepOutput& out) {
  QUARN_TRY(auto identity, read_identity(session.account_dir));
  if (json_differs(member(message, "vault"), identity_id(identity))) return fail("another vault");
  // Without "seen" the peer is treated as holding nothing.
  QUARN_TRY(auto seen, sequence_map_from_json(member(message, "seen").value_or(Json::object())));
  QUARN_TRY(auto cuts, read_cuts(session.account_dir));
  QUARN_TRY(auto records, read_records(session.account_dir));
  QUARN_TRY_STATUS(send_records(session, records_to_send(std::move(records), seen, cuts), out));
  // Follows the records, because a peer that has both "done" messages ends its session and ignores
  // later frames.
  QUARN_TRY_STATUS(send_message(session, Json{{"t", "done"}}, out));
  session.sent_done = true;
  return {};
}

Status check_hello(Session& session, const Json& message, StepOutput& out) {
  auto device = member(message, "device");
  if (!device) return fail("no device");
  bool proven = false;
  if (device->is_object() && session.peer_key) {
    auto link = device->find("link");
    if (link != device->end() && link->is_string()) {
      auto key = base64url_decode(link->get_ref<const std::string&>());
      // The sizes are compared first because std::equal reads as many bytes from the second key as
      // the first one has.
      proven = key && key->size() == session.peer_key->size() &&
               std::equal(key->begin(), key->end(), session.peer_key->begin());
    }
  }
  if (!proven) return fail("the device's key isn't the one it proved");
  out.events.push_back(SessionEvent{SessionEvent::Device{std::move(*device)}});
  return {};
}

Status dispatch(Session& session, const std::string& t, const Json& message, StepOutput& out) {
  switch (session.mode) {
    case SessionMode::kSync:
      if (t == "seen") return answer_seen(session, message, out);
      // A missing "records" becomes null, which accept_records treats as an empty batch.
      if (t == "records") return accept_records(session, member(message, "records").value_or(Json()));
      if (t == "done") {
        session.peer_done = true;
        return {};
      }
      break;
    case SessionMode::kPairJoiner:
      if (t == "vault") {
        auto identity = member(message, "identity");
        if (!identity) return fail("no identity");
        return set_identity_core(session.account_dir, *identity, session.files());
      }
      if (t == "records") return accept_records(session, member(message, "records").value_or(Json()));
      if (t == "done") {
        session.ended = true;
        out.events.push_back(SessionEvent{SessionEvent::Paired{session.received}});
        return {};
      }
      break;
    case SessionMode::kPairAcceptor:
      if (t == "hello") return check_hello(session, message, out);
      break;
  }
  return fail("unexpected message " + t);
}

}  // namespace

Status handle_message(Session& session, const Json& message, StepOutput& out) {
  std::string t;
  // A missing or non-string "t" stays empty, and dispatch refuses it as unexpected.
  if (auto kind = member(message, "t"); kind && kind->is_string()) t = kind->get<std::string>();
  QUARN_TRY_STATUS(dispatch(session, t, message, out));
  // Either half may come last, so this is tested after each message. Setting ended keeps the event
  // from being reported twice.
  if (session.mode == SessionMode::kSync && session.sent_done && session.peer_done && !session.ended) {
    session.ended = true;
    out.events.push_back(SessionEvent{SessionEvent::Synced{session.received, session.sent}});
  }
  return {};
}

// Returns how many records go into each message, in order. The head and tail take 28 bytes, so
// three texts of 100 bytes make 28 + 100 + 101 + 101 = 330, the extra bytes being commas.
std::vector<std::size_t> records_batches(const std::vector<std::string>& record_texts) {
  std::vector<std::size_t> batches;
  const std::size_t overhead = kRecordsHead.size() + kRecordsTail.size();
  std::size_t count = 0, size = overhead;
  for (const auto& text : record_texts) {
    std::size_t added = text.size() + (count > 0 ? 1 : 0);
    // A batch always holds at least one record; the cut comes before the one that would not fit.
    if (count == kMaxRecordsPerMessage || (count > 0 && size + added > kMaxInbox)) {
      batches.push_back(count);
      count = 0;
      size = overhead;
      // As the first of a new batch, this record has no comma before it.
      added = text.size();
    }
    ++count;
    size += added;
  }
  if (count > 0) batches.push_back(count);
  return batches;
}

Status send_records(Session& session, const std::vector<Json>& records, StepOutput& out) {
  session.sent += records.size();
  std::vector<std::string> texts;
  texts.reserve(records.size());
  for (const auto& record : records) texts.push_back(to_compact_json(record));
  std::size_t at = 0;
  std::string message;
  for (std::size_t count : records_batches(texts)) {
    // The same text as the records message's compact JSON: its keys are "records" then "t".
    message.assign(kRecordsHead);
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) message += ',';
      message += texts[at + i];
    }
    message += kRecordsTail;
    // Moves the start of the next batch past the records just written.
    at += count;
    QUARN_TRY_STATUS(send_message_text(session, message, out));
  }
  return {};
}

}  // namespace quarn::vault
