#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "quarn/autofill/host_relay.h"
#include "quarn/autofill/program_mode.h"

namespace {

// Replaced by the application's start-up once it exists.
int run_application(int /*argc*/, char** /*argv*/) {
  std::fputs("quarnhaven: the application mode is not built yet\n", stderr);
  return 1;
}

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
  std::exit(run_application(argc, argv));
}
