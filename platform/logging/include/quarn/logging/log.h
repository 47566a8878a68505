#pragma once
// Unified logging stand-in: messages with a subsystem, a category and a level. A program's main picks
// the sink (the journal, or standard error); tests read the messages from a memory sink.
#include <memory>
#include <string>
#include <string_view>

namespace quarn::logging {

// os_log levels.
enum class Level { kDebug, kInfo, kDefault, kError, kFault };

std::string_view level_name(Level level);

struct LogRecord {
  std::string subsystem;  // e.g. the bundle identifier
  std::string category;   // e.g. "vault-unlock"
  Level level = Level::kDefault;
  std::string message;    // already formatted; public arguments are written in
};

// Where records go. Implementations are thread-safe and never throw.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(const LogRecord& record) = 0;
};

// A subsystem and a category bound to a sink, as os_log_create gives them. Cheap to copy; a logger
// without a sink drops what it is given.
class Logger {
 public:
  Logger() = default;
  Logger(std::shared_ptr<LogSink> sink, std::string subsystem, std::string category)
      : sink_(std::move(sink)), subsystem_(std::move(subsystem)), category_(std::move(category)) {}

  void log(Level level, std::string_view message) const;
  void info(std::string_view message) const { log(Level::kInfo, message); }
  void error(std::string_view message) const { log(Level::kError, message); }

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

 private:
  std::shared_ptr<LogSink> sink_;
  std::string subsystem_;
  std::string category_;
};

// Writes one line per record to a file descriptor: "<subsystem> [<category>] <level>: <message>".
std::shared_ptr<LogSink> stream_log_sink(int fd);

}  // namespace quarn::logging
