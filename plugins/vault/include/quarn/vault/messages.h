#pragma once
// The messages of an established session: hello, vault, records, seen and done, each a JSON object
// whose "t" names it.
#include <vector>

#include "quarn/base/json.h"
#include "quarn/base/result.h"
#include "quarn/vault/session_types.h"

namespace quarn::vault {

// One complete message, by the session's mode. Error: "unexpected message <t>" and the texts of the
// step it leads to. Ends a sync once both sides' done messages are through.
Status handle_message(Session& session, const Json& message, StepOutput& out);

// Sends the records in records messages of at most 200 records whose text stays within what the
// receiver takes in one message; counts them in session.sent first.
Status send_records(Session& session, const std::vector<Json>& records, StepOutput& out);

// How the records are cut into messages: the sizes of consecutive batches.
std::vector<std::size_t> records_batches(const std::vector<std::string>& record_texts);

}  // namespace quarn::vault
