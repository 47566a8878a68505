#pragma once
// Starting the application on request of the browser extension. Behind an interface so that the relay
// can be driven with a launcher that records or refuses.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "quarn/base/build_settings.h"

namespace quarn::autofill {

class Launcher {
 public:
  virtual ~Launcher() = default;
  // Called on the relay's main thread; true when the application was started. Never throws.
  virtual bool launch() = 0;
};

#if defined(__APPLE__)
inline constexpr bool kHasOpenCommand = true;
#else
inline constexpr bool kHasOpenCommand = false;
#endif

struct SystemLauncherOptions {
  // Only macOS has an "open" command that starts an application by bundle identifier; elsewhere we go
  // straight to starting our own executable.
  bool try_open_command = kHasOpenCommand;
  // Looked up through PATH unless it holds a slash.
  std::string open_command = "open";
  std::string bundle_id = build::kBundleId;
  // The program started when "open" is not used or fails; empty means the running executable.
  std::optional<std::filesystem::path> executable;
};

// First "open -b <bundle>" (waited for, success only on exit status 0), then our own executable with no
// arguments. Neither child ever sees the relay's standard input or output: those carry the browser's
// frames. "open" writes to our standard error; the executable gets the null device on all three streams.
//
// The executable is started through a double fork: a short-lived middle process starts it in a session
// of its own and exits at once, and the relay waits only for that middle process. The application is
// therefore never the relay's child, so it never lingers as the relay's zombie and outlives the relay
// (and a signal to the relay's process group) as an application should. A pipe closed on exec tells the
// relay whether the exec succeeded.
class SystemLauncher final : public Launcher {
 public:
  explicit SystemLauncher(SystemLauncherOptions options = {});
  bool launch() override;

 private:
  bool run_open_command();
  bool start_executable();

  SystemLauncherOptions options_;
};

// Absolute path of the running executable; none when the system cannot tell.
std::optional<std::filesystem::path> current_executable_path();

}  // namespace quarn::autofill
