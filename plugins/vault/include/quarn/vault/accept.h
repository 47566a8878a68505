#pragma once
// The acceptance of records another device sent: what follows the stored log and is signed is appended.
#include "quarn/base/json.h"
#include "quarn/base/result.h"
#include "quarn/vault/session_types.h"

namespace quarn::vault {

// Takes in one records message's "records": orders the candidates, accepts in passes those that follow
// the stored log and carry a valid signature, appends them through the session's file operations and
// counts them in session.received. Holds the account's AccountLogLock from reading the log to the
// append. The stored log is read only when session.stored_log does not describe the file.
// Errors: "no vault here", "invalid identity", file errors (nothing is counted then).
Status accept_records(Session& session, const Json& records);

}  // namespace quarn::vault
