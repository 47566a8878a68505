#pragma once
// The application's own commands, which the pages call by plain name ("open_vault"). The framework has
// checked the invoke key and the window's grant before the table sees a call.
#include <cstdint>
#include <string>
#include <string_view>

#include "quarn/base/base64url.h"
#include "quarn/base/result.h"
#include "quarn/fw/command_table.h"
#include "quarn/fw/invoke.h"

namespace quarn::shell {

inline constexpr const char* kAppLockedEvent = "quarn-app-locked";
inline constexpr const char* kMailtoScheme = "mailto";

// The shell's table, in match order (names are case-sensitive). Bodies that may wait (a dialog, a
// file) run on the blocking pool; the rest inline on the main thread.
const fw::CommandTable<>& app_commands();

// The invoke handler `run` installs: takes a call whose name is in the table and answers it (now or
// from its task); leaves any other name to the framework. A task that cannot start is answered with
// "the task runtime is shut down: {command} was not run".
fw::InvokeHandler app_command_table();

// The "mailto" handler is this application when its bundle identifier equals `identifier`, ignoring
// ASCII case (and is not empty).
bool is_same_application(std::string_view handler, std::string_view identifier);

// Reads a dropped file for `dropped_file`: again a regular file (opened without blocking and without
// following a final link) of at most kMaxDroppedFileSize bytes, also while it is read. Errors:
// open_regular_file's, "dropped file is larger than 1 GiB", or the failing read's os_error_text.
Result<Bytes> read_dropped_file(const std::string& path, std::uint64_t limit);

}  // namespace quarn::shell
