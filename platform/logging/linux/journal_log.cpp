/*
 * Sends log records to the systemd journal, or picks the standard error sink when the journal's
 * socket is not there. The choice is made once, when the sink is created.
 */
#include "quarn/logging/journal_log.h"

#include <sys/stat.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

namespace quarn::logging {
namespace {

class JournalLogSink final : public LogSink {
 public:
  void write(const LogRecord& record) override {
    // "%s" keeps a message's own percent signs from being read as a format.
    sd_journal_send("MESSAGE=%s", record.message.c_str(), "PRIORITY=%d", journal_priority(record.level),
                    "QUARN_SUBSYSTEM=%s", record.subsystem.c_str(), "QUARN_CATEGORY=%s", record.category.c_str(),
                    nullptr);
  }
};

}  // namespace

int journal_priority(Level level) {
  switch (level) {
    case Level::kDebug: return 7;
    case Level::kInfo: return 6;
    case Level::kDefault: return 5;
    case Level::kError: return 3;
    case Level::kFault: return 2;
  }
  // Reached only by a value outside the enumeration, which is treated like kDefault.
  return 5;
}

std::shared_ptr<LogSink> journal_or_stderr_log_sink(const std::string& socket_path) {
  struct stat st {};
  // A missing path, or one that is not a socket, falls through to standard error.
  if (::stat(socket_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return std::make_shared<JournalLogSink>();
  return stream_log_sink(STDERR_FILENO);
}

}  // namespace quarn::logging
