/*
 * Runs choose_program_mode over a table of argument lists, program path first, in which the relay
 * rows carry an extension address or the exact Firefox id somewhere after the path, and many
 * application rows are near misses of those.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarn/autofill/program_mode.h"
#include "quarn/base/build_settings.h"

namespace quarn::autofill {
namespace {

struct ModeCase {
  std::vector<std::string> args;
  ProgramMode mode;
};

TEST(ProgramMode, ChoosesTheRelayOnlyForABrowserArgumentAfterTheProgramPath) {
  const std::string firefox = build::kFirefoxExtensionId;
  const auto relay = ProgramMode::kHostRelay;
  const auto app = ProgramMode::kApplication;
  // A scheme counts as a case-sensitive prefix, so capitals or a leading space give the
  // application, while the Firefox id must match whole: one letter more or less fails. The search
  // also goes on past other arguments, even past bytes that are not valid UTF-8.
  const ModeCase cases[] = {
      {{"/Applications/q/quarnhaven"}, app},
      {{"quarnhaven", "--background"}, app},
      {{"quarnhaven", "chrome-extension://"}, relay},  // 19 bytes, nothing after the scheme
      {{"quarnhaven", "chrome-extension:/"}, app},
      {{"quarnhaven", "chrome-extension://ogmebkdpanfhcjliogmebkdpanfhcjli/"}, relay},
      {{"quarnhaven", "moz-extension://"}, relay},
      {{"quarnhaven", "moz-extension:/x"}, app},  // 16 bytes but one slash
      {{"quarnhaven", "moz-extension://1b2c3d/"}, relay},
      {{"quarnhaven", "CHROME-EXTENSION://abc/"}, app},
      {{"quarnhaven", " chrome-extension://abc/"}, app},
      {{"chrome-extension://abc/"}, app},  // the program path is never looked at
      {{"moz-extension://abc/", "--background"}, app},
      {{"quarnhaven", firefox}, relay},
      {{"quarnhaven", firefox + "x"}, app},
      {{"quarnhaven", "x" + firefox}, app},
      {{"quarnhaven", firefox.substr(0, firefox.size() - 1)}, app},
      {{"quarnhaven", "--background", "\xff\xfe", "moz-extension://abc/"}, relay},
      {{"quarnhaven", ""}, app},
  };
  for (const auto& c : cases) {
    // The views point into c.args, which outlives the call, so no text is copied.
    std::vector<std::string_view> views(c.args.begin(), c.args.end());
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "] ";
    EXPECT_EQ(choose_program_mode(views), c.mode) << shown;
  }
}

}  // namespace
}  // namespace quarn::autofill
