#include "quarn/shell/autofill.h"

#include <atomic>

#include "quarn/fw/events.h"
#include "quarn/shell/run.h"
#include "quarn/shell/windows.h"

namespace quarn::shell {

autofill::AutofillRoutes autofill_routes(const fw::App& app) {
  fw::WeakApp weak(app);
  autofill::AutofillRoutes routes;
  // Set from the first "unlock" until the main thread has done the work it raised: the later ones in
  // between would only queue the same opening of the same window again, so they share that one.
  auto opening = std::make_shared<std::atomic<bool>>(false);
  routes.open_vault = [weak, opening]() -> Status {
    auto live = weak.lock();
    if (!live) return fail("the application has ended");
    if (opening->exchange(true)) return {};
    const fw::App& app = *live;
    Status emitted = fw::emit_json_event(app, kAutofillOpenEvent, Json(nullptr));
    // Queued after the listener's job and the delivery to the pages, so it runs once they have run.
    if (!app.run_on_main_thread([opening] { *opening = false; }).ok()) *opening = false;
    return emitted;
  };
  routes.vault_window_exists = [weak] {
    auto live = weak.lock();
    return live && live->window_by_label(kVaultWindowLabel).has_value();
  };
  return routes;
}

Status start_autofill_server(const fw::App& app, const ShellEnvironment& env) {
  if (!env.autofill_socket) return {};
  auto path = env.autofill_socket();
  if (!path) return fail("no home folder for the autofill socket");
  autofill::AutofillServerOptions options;
  options.socket_path = *path;
  options.reply_timeout = env.autofill_reply_timeout;
  auto state = app.try_state<autofill::Autofill>();
  QUARN_TRY(auto server, autofill::AutofillServer::start(std::move(options), std::move(state), autofill_routes(app)));
  if (!app.manage(AutofillServerHandle{std::move(server)})) return fail("the autofill server is already running");
  return {};
}

autofill::Autofill& autofill_state(const fw::App& app) { return app.state<autofill::Autofill>(); }

Result<std::string> autofill_subscribe_body(const fw::Invoke& call) {
  QUARN_TRY(auto channel, fw::channel_arg(call, "onMessage"));
  autofill::subscribe_page(autofill_state(call.app()), std::move(channel));
  return std::string("null");
}

Result<std::string> autofill_reply_body(const fw::Invoke& call) {
  QUARN_TRY(auto id, fw::u64_arg(call, "id"));
  QUARN_TRY(auto response, fw::json_value_arg(call, "response"));
  return std::string(autofill::answer_pending(autofill_state(call.app()), id, std::move(response)) ? "true" : "false");
}

}  // namespace quarn::shell
