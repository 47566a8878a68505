// quarnhaven: the browser host relay when started with an extension's origin, the desktop application
// otherwise. The application's platform services are chosen here and nowhere else.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/autofill/host_relay.h"
#include "quarn/autofill/program_mode.h"

#include <quarn/base/build_settings.h>
#include "quarn/base/paths.h"

#include "quarn/bundle/directory_bundle.h"
#include "quarn/dbus/session_bus.h"
#include "quarn/dispatch/thread_dispatcher.h"
#include "quarn/enclave/keychain_key_store.h"
#include "quarn/fw/gtk/gtk_backend.h"
#include "quarn/fw/gtk/single_instance.h"
#include "quarn/fw/plugins/deep_link.h"
#include "quarn/fw/main_loop_port.h"
#include "quarn/fw/tasks.h"
#include "quarn/keychain/secret_service_keychain.h"
#include "quarn/local_auth/no_owner_auth.h"
#include "quarn/logging/journal_log.h"
#include "quarn/manifest/asset_provider.h"
#include "quarn/notifications/freedesktop_notification_center.h"
#include "quarn/offline/offline_module.h"
#include "quarn/pasteboard/gtk_pasteboard.h"
#include "quarn/push/push_module.h"
#include "quarn/launch_services/gio_launch_services.h"
#include "quarn/platform/services.h"
#include "quarn/radio/unsupported_radio.h"
#include "quarn/push_registration/unavailable_push_registrar.h"
#include "quarn/screenlock/dbus_screen_lock.h"
#include "quarn/shell/process.h"
#include "quarn/shell/run.h"
#include "quarn/vault/ble_transport.h"
#include "quarn/vault/native.h"

namespace {

constexpr const char* kBundlePathVariable = "QUARN_BUNDLE_PATH";

// The variable's value, when it is set and not empty.
std::optional<std::string> setting(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// The keychain is the Secret Service, opened when first used; when none answers then, it is one the
// application may not use (the vault then keeps device keys in its own file). The bundle is the folder
// QUARN_BUNDLE_PATH names, or the executable's. Screen locks come from the session's screensaver when
// there is a session bus, and so do notifications (the desktop's notification service; without a bus
// there is no notification centre). There is no push service: registrations fail. The pasteboard is
// GTK's clipboard. The dispatcher's main queue waits for the application's loop, which the shell
// attaches once the application is built.
quarn::Result<quarn::platform::Services> choose_services(std::shared_ptr<quarn::fw::MainLoopPort> port) {
  quarn::platform::Services services;
  services.keychain = quarn::keychain::secret_service_keychain_on_first_use();
  QUARN_TRY(services.bundle, quarn::bundle::load_main_bundle(setting(kBundlePathVariable)));
  if (auto address = quarn::dbus::session_bus_address()) {
    services.screen_lock = std::make_shared<quarn::screenlock::DbusScreenLockCenter>(*address);
    services.notifications = std::make_shared<quarn::notifications::FreedesktopNotificationCenter>(*address);
  } else {
    services.screen_lock = quarn::screenlock::silent_screen_lock_center();
  }
  services.dispatcher = std::make_shared<quarn::dispatch::ThreadDispatcher>(std::move(port));
  // No biometry here, and no Secure Enclave: software keys live in the keychain.
  services.local_auth = quarn::local_auth::linux_local_authentication();
  services.enclave_keys = std::make_shared<quarn::enclave::KeychainKeyStore>(services.keychain);
  services.logging = quarn::logging::journal_or_stderr_log_sink();
  services.push_registrar =
      std::make_shared<quarn::push_registration::UnavailablePushRegistrar>(services.dispatcher->main_queue());
  services.pasteboard = std::make_shared<quarn::pasteboard::GtkPasteboard>();
  services.launch_services = quarn::launch_services::gio_launch_services();
  // No Bluetooth LE backend on Linux yet: the vault's transport sees an unsupported radio.
  services.radio = std::make_shared<quarn::radio::UnsupportedRadio>();
  return services;
}

// The arguments after the program path that may be links (a "mailto:" the desktop hands over); the
// running instance keeps those of the schemes it handles.
std::vector<std::string> link_arguments(const std::vector<std::string_view>& argv) {
  std::vector<std::string> links;
  for (size_t i = 1; i < argv.size(); ++i) {
    if (!argv[i].starts_with('-') && argv[i].find(':') != std::string_view::npos) links.emplace_back(argv[i]);
  }
  return links;
}

int run_application(const std::vector<std::string_view>& argv) {
  using quarn::fw::gtk::SingleInstance;
  // A later start asks the running instance to show its main window, and ends.
  std::shared_ptr<SingleInstance> claim;
  if (auto instance = SingleInstance::acquire(quarn::build::kBundleId, link_arguments(argv))) {
    if (!(*instance)->primary()) return 0;
    claim = *instance;
  }
  auto port = std::make_shared<quarn::fw::MainLoopPort>();
  auto services = choose_services(port);
  if (!services) {
    std::fprintf(stderr, "quarnhaven: %s\n", services.error().c_str());
    return 1;
  }
  // The vault's flat C entries take no context: they reach the module set here.
  quarn::vault::VaultFacilities vault{.keychain = services->keychain, .enclave_keys = services->enclave_keys,
                                      .local_auth = services->local_auth, .dispatcher = services->dispatcher,
                                      .logging = services->logging, .radio = services->radio};
  if (auto id = services->bundle ? services->bundle->bundle_identifier() : std::nullopt) vault.log_subsystem = *id;
  quarn::vault::set_module(std::make_shared<quarn::vault::VaultModule>(std::move(vault)));
  quarn::offline::install_offline_module(std::make_shared<quarn::offline::OfflineModule>(
      std::make_shared<quarn::offline::AccountKeys>(services->enclave_keys, services->local_auth, services->bundle),
      services->dispatcher));
  // The push plug-in is handed its module; the flat push entries reach the same one through the slot.
  auto push_module = quarn::push::PushModule::create(
      {.keychain = services->keychain, .bundle = services->bundle, .notifications = services->notifications,
       .dispatcher = services->dispatcher, .push_registrar = services->push_registrar,
       .pasteboard = services->pasteboard});
  quarn::push::set_shared_push_module(push_module);

  // The program's folders, found here once and handed down; the host relay alone finds its own.
  auto env = quarn::shell::default_environment(quarn::Paths::from_environment());
  env.push_module = std::move(push_module);
  env.services = std::move(services).value();
  env.main_loop_port = std::move(port);
  env.exit_on_termination_signals = true;
  env.build_app = [claim](quarn::fw::Builder& builder, std::shared_ptr<const quarn::manifest::AppContext> context)
      -> quarn::Result<quarn::shell::BuiltApp> {
    QUARN_TRY(auto built, quarn::fw::gtk::build(
        builder, {std::make_shared<quarn::manifest::ContextAssets>(std::move(context)), false, claim}));
    if (claim) {
      // A later start's links arrive as deep links; the claim does not keep the application alive.
      quarn::fw::WeakApp weak(built.app);
      claim->watch_urls([weak](std::vector<std::string> urls) {
        if (auto live = weak.lock()) (void)quarn::fw::plugins::deliver_deep_links(*live, urls);
      });
    }
    return quarn::shell::BuiltApp{built.app, built.backend};
  };
  // The process-wide parts, each added after the parts it uses; they stop in the reverse order once
  // the loop has ended. Tasks and the Bluetooth transport post to the dispatcher's queues, so both
  // stop before main lets go of the dispatcher. The dispatcher and the D-Bus threads (the screen lock's
  // and the notifications') offer no stop of their own: main drops its hold and they end with their
  // last holder. Threads handed to the dispatch reaper are never joined: a worker may still sit in a
  // wait that never ends (a prompt nobody answers), and quitting must not hang on it.
  quarn::shell::Process process;
  process.add({"dispatcher queues", nullptr, [dispatcher = env.services.dispatcher]() mutable { dispatcher.reset(); }, {}});
  process.add({"d-bus threads", nullptr,
               [lock = env.services.screen_lock, notifications = env.services.notifications]() mutable {
                 lock.reset();
                 notifications.reset();
               },
               {}});
  // Dropping the vault module stops and releases its Bluetooth transport.
  process.add({"bluetooth transport", nullptr, [] { (void)quarn::vault::set_module(nullptr); }, {"dispatcher queues"}});
  process.add({"task runtime", [] { quarn::fw::TaskRuntime::start_global(); },
               [] { quarn::fw::TaskRuntime::stop_global(); }, {"dispatcher queues"}});
  env.start_manifest_writer = [&process, home = env.paths.home] { return process.start_manifest_writer(home); };
  process.start();
  const int code = quarn::shell::run_application(std::move(env));
  process.stop();
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a peer that has gone (browser or application) must fail, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string_view> args(argv, argv + argc);
  if (quarn::autofill::choose_program_mode(args) == quarn::autofill::ProgramMode::kHostRelay) {
    int code = quarn::autofill::run_native_messaging_host();
    // The relay has joined its threads and started nothing else: the short path out is enough.
    std::fflush(nullptr);
    std::_Exit(code);
  }
  std::exit(run_application(args));
}
