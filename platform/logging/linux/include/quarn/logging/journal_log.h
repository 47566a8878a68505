#pragma once
// The system journal as the log: each record is one journal entry with MESSAGE, PRIORITY (debug 7,
// info 6, default 5, error 3, fault 2) and the fields QUARN_SUBSYSTEM and QUARN_CATEGORY.
#include <memory>
#include <string>

#include "quarn/logging/log.h"

namespace quarn::logging {

// The journal's syslog priority of a level.
int journal_priority(Level level);

// The journal when its socket answers at `socket_path`; otherwise a stream sink on standard error.
std::shared_ptr<LogSink> journal_or_stderr_log_sink(const std::string& socket_path = "/run/systemd/journal/socket");

}  // namespace quarn::logging
