/*
 * Splits the bytes of a descriptor into lines, checks each as UTF-8 and bounds how much of it is
 * kept. A fixed buffer is refilled only when pos_ reaches len_, so bytes after a line feed wait
 * there for the next call. Line text and the UTF-8 check are local to one call, while the unread
 * part of the buffer is the state that calls share.
 */
#include "quarn/base/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "quarn/base/utf8.h"

namespace quarn {

// A buffer size of zero becomes one: read() into no space returns 0, which next() would take for
// the end of input.
LineReader::LineReader(int fd, std::size_t max_line_bytes, std::size_t buffer_bytes)
    : fd_(fd), max_line_bytes_(max_line_bytes), buf_(buffer_bytes == 0 ? 1 : buffer_bytes) {}

// True means the next call of next() finishes from the buffer, without a read() that could block.
bool LineReader::line_buffered() const {
  return pos_ < len_ && std::memchr(buf_.data() + pos_, '\n', len_ - pos_) != nullptr;
}

LineStatus LineReader::next(std::string& line) {
  line.clear();
  bool too_long = false;
  bool any = false;
  Utf8Checker utf8;
  auto finish = [&](bool had_line_feed) {
    if (!utf8.finish()) return LineStatus::kError;
    if (too_long) return LineStatus::kTooLong;
    // The carriage return goes before the length check. With a limit of 5, "abcde\r\n" is a line
    // of 5 bytes, while "abcdef\n" is too long.
    if (had_line_feed && !line.empty() && line.back() == '\r') line.pop_back();
    return line.size() > max_line_bytes_ ? LineStatus::kTooLong : LineStatus::kLine;
  };
  for (;;) {
    if (pos_ == len_) {
      ssize_t r = ::read(fd_, buf_.data(), buf_.size());
      if (r < 0) {
        if (errno == EINTR) continue;
        return LineStatus::kError;
      }
      // A last line without a line feed is still returned; the end is reported by the call after
      // it, which has seen no bytes.
      if (r == 0) return any ? finish(false) : LineStatus::kEnd;
      pos_ = 0;
      len_ = static_cast<std::size_t>(r);
    }
    any = true;
    const char* start = buf_.data() + pos_;
    std::size_t avail = len_ - pos_;
    const void* nl = std::memchr(start, '\n', avail);
    std::size_t seg = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) : avail;
    if (!utf8.feed(std::string_view(start, seg))) return LineStatus::kError;
    if (!too_long) {
      // One byte of room for the carriage return of a CRLF ending; past that the line is only skipped.
      if (line.size() + seg > max_line_bytes_ + 1) {
        too_long = true;
        // Swapping with an empty string gives the memory back, where clear() would keep the
        // capacity. The rest of the line is still fed to the UTF-8 check, so a bad byte there
        // turns the result into kError.
        std::string().swap(line);
      } else {
        line.append(start, seg);
      }
    }
    pos_ += seg;
    if (nl) {
      ++pos_;
      return finish(true);
    }
  }
}

}  // namespace quarn
