#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "quarn/autofill/host_relay.h"
#include "quarn/autofill/program_mode.h"

#ifdef QUARN_HAVE_GTK
#include <quarn/base/build_settings.h>

#include "quarn/fw/gtk/gtk_backend.h"
#include "quarn/fw/gtk/single_instance.h"
#include "quarn/screenlock/dbus_screen_lock.h"
#include "quarn/shell/run.h"
#endif

namespace {

#ifdef QUARN_HAVE_GTK
int run_application() {
  using quarn::fw::gtk::SingleInstance;
  // A later start asks the running instance to show its main window, and ends.
  std::shared_ptr<SingleInstance> claim;
  if (auto instance = SingleInstance::acquire(quarn::build::kBundleId)) {
    if (!(*instance)->primary()) return 0;
    claim = *instance;
  }
  auto env = quarn::shell::default_environment();
  env.screen_lock = quarn::screenlock::system_screen_lock_center();
  env.build_app = [claim](quarn::fw::Builder& builder, std::shared_ptr<const quarn::manifest::AppContext> context)
      -> quarn::Result<quarn::shell::BuiltApp> {
    auto built = quarn::fw::gtk::build(builder, {std::move(context), false, claim});
    if (!built) return std::move(built).take_error();
    return quarn::shell::BuiltApp{built->app, built->backend};
  };
  quarn::shell::run(std::move(env));
}
#else
int run_application() {
  std::fputs("quarnhaven: built without GTK and WebKitGTK; the application mode is not available\n", stderr);
  return 1;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  // A write to a peer that has gone (browser or application) must fail, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string_view> args(argv, argv + argc);
  if (quarn::autofill::choose_program_mode(args) == quarn::autofill::ProgramMode::kHostRelay) {
    int code = quarn::autofill::run_native_messaging_host();
    // Reader threads may still be finishing a frame: end without running static destructors under them.
    std::fflush(nullptr);
    std::_Exit(code);
  }
  std::exit(run_application());
}
