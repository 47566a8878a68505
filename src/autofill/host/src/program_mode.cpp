#include "quarn/autofill/program_mode.h"

#include "quarn/base/build_settings.h"

namespace quarn::autofill {

bool selects_host_relay(std::string_view arg) {
  // Prefix tests alone give the length rules: "chrome-extension://" is 19 bytes, "moz-extension://" 16.
  return arg.starts_with("chrome-extension://") || arg.starts_with("moz-extension://") ||
         arg == build::kFirefoxExtensionId;
}

ProgramMode choose_program_mode(std::span<const std::string_view> args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (selects_host_relay(args[i])) return ProgramMode::kHostRelay;
  }
  return ProgramMode::kApplication;
}

}  // namespace quarn::autofill
