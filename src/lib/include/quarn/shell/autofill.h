#pragma once
// The shell's side of the autofill bridge: starting the socket server at setup, and the bodies of the
// commands through which the vault page takes requests and answers them.
#include <memory>

#include "quarn/autofill/server.h"
#include "quarn/base/result.h"
#include "quarn/fw/app.h"
#include "quarn/fw/invoke.h"

namespace quarn::shell {

struct ShellEnvironment;

// Keeps the running server for the life of the application; dropping it stops the server.
struct AutofillServerHandle {
  std::unique_ptr<autofill::AutofillServer> server;
};

// The routes of the server into the application: "vault-autofill-open" to everyone, and whether a
// window labelled "vault" exists. They hold the application weakly, so the server never keeps it alive.
autofill::AutofillRoutes autofill_routes(const fw::App& app);

// Starts the server on the environment's socket path and keeps it in the application's states. The
// listener of "vault-autofill-open" must already be registered. Failures are returned; the shell then
// runs without the server.
Status start_autofill_server(const fw::App& app, const ShellEnvironment& env);

// The Autofill state (its absence is a programming error).
autofill::Autofill& autofill_state(const fw::App& app);

// autofill_subscribe (onMessage) and autofill_reply (id, response): JSON answers.
Result<std::string> autofill_subscribe_body(const fw::Invoke& call);
Result<std::string> autofill_reply_body(const fw::Invoke& call);

}  // namespace quarn::shell
