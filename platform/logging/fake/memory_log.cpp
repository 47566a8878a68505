/*
 * Keeps log records under a mutex and returns copies, so tests can read them while other threads
 * log.
 */
#include "quarn/logging/memory_log.h"

namespace quarn::logging {

void MemoryLogSink::write(const LogRecord& record) {
  std::lock_guard lock(mu_);
  records_.push_back(record);
}

std::vector<LogRecord> MemoryLogSink::records() const {
  std::lock_guard lock(mu_);
  return records_;
}

void MemoryLogSink::clear() {
  std::lock_guard lock(mu_);
  records_.clear();
}

}  // namespace quarn::logging
