#pragma once
// A sink that keeps every record, for tests that read what was logged.
#include <mutex>
#include <vector>

#include "quarn/logging/log.h"

namespace quarn::logging {

class MemoryLogSink final : public LogSink {
 public:
  void write(const LogRecord& record) override;
  std::vector<LogRecord> records() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<LogRecord> records_;
};

}  // namespace quarn::logging
