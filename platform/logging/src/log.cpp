#include "quarn/logging/log.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace quarn::logging {
namespace {

class StreamLogSink final : public LogSink {
 public:
  explicit StreamLogSink(int fd) : fd_(fd) {}

  void write(const LogRecord& record) override {
    std::string line;
    try {
      line = record.subsystem + " [" + record.category + "] " + std::string(level_name(record.level)) + ": " +
             record.message + "\n";
    } catch (...) {
      return;  // out of memory: the message is lost, nothing else
    }
    // One write per line, so that lines of two threads do not interleave.
    std::lock_guard lock(mu_);
    std::string_view rest = line;
    while (!rest.empty()) {
      ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::mutex mu_;
};

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kDefault: return "default";
    case Level::kError: return "error";
    case Level::kFault: return "fault";
  }
  return "default";
}

void Logger::log(Level level, std::string_view message) const {
  if (!sink_) return;
  try {
    sink_->write(LogRecord{subsystem_, category_, level, std::string(message)});
  } catch (...) {
    // A sink must not throw; if one does, the message is dropped rather than the caller's work.
  }
}

std::shared_ptr<LogSink> stream_log_sink(int fd) { return std::make_shared<StreamLogSink>(fd); }

}  // namespace quarn::logging
