#pragma once
// The account-key commands on the plug-in's side: they read the page's arguments, resolve the account
// folder, call the native module (quarn_offline_call) and shape its answer.
#include <filesystem>
#include <string>
#include <string_view>

#include "quarn/base/json.h"
#include "quarn/base/result.h"
#include "quarn/fw/invoke.h"

namespace quarn::offline {

// The bridge arguments {"account", "dir"} (and "ak" for key_seal).
Json key_args(const std::filesystem::path& dir, std::string_view account);

// The key_status answer: the three fields the module sends (each required) and expires_at (absent or
// null: none; else a non-negative integer), written in that order. Errors: the JSON reader's message.
Result<std::string> key_status_answer(const Json& native);

// The key commands as the plug-in's command table runs them (on a task; the answer comes on the
// module's queue).
void key_status_command(const fw::Invoke& call);
void key_seal_command(const fw::Invoke& call);
void key_unseal_command(const fw::Invoke& call);
void key_drop_command(const fw::Invoke& call);

}  // namespace quarn::offline
