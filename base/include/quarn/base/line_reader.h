#pragma once
// Newline-ended lines of UTF-8 text read through a buffer from a descriptor (a socket or a pipe).
#include <cstddef>
#include <string>
#include <vector>

namespace quarn {

enum class LineStatus {
  kLine,     // a line of at most the reader's limit, its line end ("\n" or "\r\n") removed
  kTooLong,  // a longer line, skipped up to its line feed (never stored past the limit)
  kEnd,      // the end of input with nothing read
  kError,    // a read error or bytes that are not UTF-8: reading ends
};

class LineReader {
 public:
  LineReader(int fd, std::size_t max_line_bytes, std::size_t buffer_bytes = 65536);

  // The last line may end at the end of input instead of a line feed. An over-long line is still
  // checked as UTF-8 to its end, so that it ends reading exactly as a short ill-formed one would.
  LineStatus next(std::string& line);

  // True when a line feed is already in the buffer: the next call returns without reading, so a
  // caller may hold its output back until then.
  bool line_buffered() const;

 private:
  int fd_;
  std::size_t max_line_bytes_;
  std::vector<char> buf_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

}  // namespace quarn
