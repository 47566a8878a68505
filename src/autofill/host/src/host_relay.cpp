#include "quarn/autofill/host_relay.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "quarn/base/files.h"
#include "quarn/base/home.h"
#include "quarn/base/utf8.h"

namespace quarn::autofill {
namespace {

// Large blocks: a message of up to 1 MiB crosses in a few reads.
constexpr std::size_t kReadBufferBytes = 65536;
constexpr int kPipeBytes = 1 << 20;

// Buffered reads of exact byte counts from the browser's channel.
class InputReader {
 public:
  explicit InputReader(int fd) : fd_(fd), buf_(kReadBufferBytes) {}

  // Bytes read before the end of input (fewer than n only at the end), or -1 on a read error.
  ssize_t read_exact(char* dst, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      if (pos_ < len_) {
        std::size_t take = std::min(n - got, len_ - pos_);
        std::memcpy(dst + got, buf_.data() + pos_, take);
        pos_ += take;
        got += take;
        continue;
      }
      // Large bodies go straight into the destination.
      bool direct = n - got >= buf_.size();
      ssize_t r = ::read(fd_, direct ? dst + got : buf_.data(), direct ? n - got : buf_.size());
      if (r < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      if (r == 0) break;
      if (direct) {
        got += static_cast<std::size_t>(r);
      } else {
        pos_ = 0;
        len_ = static_cast<std::size_t>(r);
      }
    }
    return static_cast<ssize_t>(got);
  }

 private:
  int fd_;
  std::vector<char> buf_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

enum class FrameStatus { kFrame, kEnd, kError };

FrameStatus read_frame(InputReader& in, std::string& body) {
  char len_bytes[4];
  ssize_t r = in.read_exact(len_bytes, sizeof len_bytes);
  if (r < 0) return FrameStatus::kError;
  if (r < 4) return FrameStatus::kEnd;
  std::uint32_t len = 0;
  std::memcpy(&len, len_bytes, sizeof len);  // native byte order
  if (len > kMaxMessageBytes) return FrameStatus::kError;
  body.resize(len);
  r = in.read_exact(body.data(), len);
  if (r < 0 || static_cast<std::size_t>(r) != len) return FrameStatus::kError;
  return FrameStatus::kFrame;
}

enum class LineStatus { kLine, kTooLong, kEnd, kStop };

// Lines from the socket. An over-long line is not stored past the limit; its bytes are still checked as
// UTF-8 so that it stops the reader exactly as a short invalid line does.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd), buf_(kReadBufferBytes) {}

  LineStatus next(std::string& line) {
    line.clear();
    bool too_long = false;
    bool any = false;
    Utf8Checker utf8;
    for (;;) {
      if (pos_ == len_) {
        ssize_t r = ::read(fd_, buf_.data(), buf_.size());
        if (r < 0) {
          if (errno == EINTR) continue;
          return LineStatus::kStop;
        }
        if (r == 0) {
          if (!any) return LineStatus::kEnd;
          if (!utf8.finish()) return LineStatus::kStop;
          return finish(line, too_long, false);
        }
        pos_ = 0;
        len_ = static_cast<std::size_t>(r);
      }
      any = true;
      const char* start = buf_.data() + pos_;
      std::size_t avail = len_ - pos_;
      const void* nl = std::memchr(start, '\n', avail);
      std::size_t seg = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) : avail;
      if (!utf8.feed(std::string_view(start, seg))) return LineStatus::kStop;
      if (!too_long) {
        // One byte of room for the carriage return of a CRLF ending.
        if (line.size() + seg > kMaxMessageBytes + 1) {
          too_long = true;
          std::string().swap(line);
        } else {
          line.append(start, seg);
        }
      }
      pos_ += seg;
      if (nl) {
        ++pos_;
        if (!utf8.finish()) return LineStatus::kStop;
        return finish(line, too_long, true);
      }
    }
  }

 private:
  static LineStatus finish(std::string& line, bool too_long, bool had_line_feed) {
    if (too_long) return LineStatus::kTooLong;
    if (had_line_feed && !line.empty() && line.back() == '\r') line.pop_back();
    return line.size() > kMaxMessageBytes ? LineStatus::kTooLong : LineStatus::kLine;
  }

  int fd_;
  std::vector<char> buf_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

int connect_socket(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// MSG_NOSIGNAL: a peer that has gone must come back as EPIPE even where SIGPIPE is not ignored.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Json request_id(const Json& request) {
  if (request.is_object()) {
    auto it = request.find("id");
    if (it != request.end()) return *it;
  }
  return nullptr;
}

bool is_launch(const Json& message) {
  if (!message.is_object()) return false;
  auto it = message.find("type");
  return it != message.end() && it->is_string() && it->get_ref<const std::string&>() == "launch";
}

class Relay {
 public:
  Relay(int output_fd, std::filesystem::path socket_path, Launcher& launcher)
      : out_(std::make_shared<HostOutput>(output_fd)),
        slot_(std::make_shared<ConnectionSlot>()),
        socket_path_(std::move(socket_path)),
        launcher_(launcher) {}

  ~Relay() {
    std::lock_guard lock(slot_->mutex());
    slot_->close();
    slot_->shutdown_readers();
  }

  void handle(const Json& message) {
    if (is_launch(message)) {
      bool ok = launcher_.launch();
      write_host_message(*out_, launched_reply(message, ok));
      return;
    }
    // One buffer for every line keeps large messages from reallocating it as it grows.
    line_.clear();
    append_compact_json(line_, message);
    line_ += '\n';
    if (!forward(line_)) {
      write_host_message(*out_, app_not_running_reply(message));
    }
  }

 private:
  // False when the line could not be delivered; the caller replies after the slot's lock is released.
  bool forward(const std::string& line) {
    std::lock_guard lock(slot_->mutex());
    if (slot_->empty() && !connect()) return false;
    if (!send_all(slot_->fd(), line)) {
      slot_->close();
      return false;
    }
    return true;
  }

  // Needs the slot's lock.
  bool connect() {
    int fd = connect_socket(socket_path_);
    if (fd < 0) return false;
    std::uint64_t id = slot_->put(fd);
    int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    // Without a duplicate the connection still carries requests; answers just cannot come back.
    if (dup < 0) return true;
    slot_->add_reader(id, dup);
    try {
      std::thread(relay_socket_to_stdout, out_, slot_, ReaderConnection{id, dup}).detach();
    } catch (const std::system_error&) {
      // No thread for the answers: give the connection up and let the extension ask again.
      slot_->remove_reader(id);
      ::close(dup);
      slot_->close();
      return false;
    }
    return true;
  }

  std::shared_ptr<HostOutput> out_;
  std::shared_ptr<ConnectionSlot> slot_;
  std::filesystem::path socket_path_;
  Launcher& launcher_;
  std::string line_;
};

}  // namespace

HostOutput::HostOutput(int fd) {
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  owned_ = dup >= 0;
  fd_ = owned_ ? dup : fd;
}

HostOutput::~HostOutput() {
  if (owned_) ::close(fd_);
}

Status write_framed(HostOutput& out, std::string_view body) {
  if (body.size() > kMaxMessageBytes) return fail("message too long");
  auto len = static_cast<std::uint32_t>(body.size());
  char head[sizeof len];
  std::memcpy(head, &len, sizeof len);
  // Length and body go out together without copying the body into a frame first.
  iovec parts[2] = {{head, sizeof head}, {const_cast<char*>(body.data()), body.size()}};
  iovec* next = parts;
  int left = 2;
  std::lock_guard lock(out.mu_);
  while (left > 0) {
    ssize_t n = ::writev(out.fd_, next, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) return fail("failed to write whole buffer");
    auto done = static_cast<std::size_t>(n);
    while (left > 0 && done >= next->iov_len) {
      done -= next->iov_len;
      ++next;
      --left;
    }
    if (left > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + done;
      next->iov_len -= done;
    }
  }
  return {};
}

void write_host_message(HostOutput& out, const Json& message) {
  (void)write_framed(out, to_compact_json(message));
}

Json app_not_running_reply(const Json& request) {
  return Json{{"error", "app-not-running"}, {"id", request_id(request)}, {"type", "error"}};
}

Json launched_reply(const Json& request, bool ok) {
  return Json{{"id", request_id(request)}, {"ok", ok}, {"type", "launched"}};
}

ConnectionSlot::~ConnectionSlot() {
  if (current_) ::close(current_->fd);
}

std::uint64_t ConnectionSlot::put(int fd) {
  if (current_) ::close(current_->fd);
  current_ = Held{fd, next_id_++};
  return current_->id;
}

void ConnectionSlot::close() {
  if (!current_) return;
  ::close(current_->fd);
  current_.reset();
}

void ConnectionSlot::close_if(std::uint64_t id) {
  if (current_ && current_->id == id) close();
}

void ConnectionSlot::shutdown_readers() {
  for (const auto& [id, fd] : readers_) ::shutdown(fd, SHUT_RDWR);
}

void relay_socket_to_stdout(std::shared_ptr<HostOutput> out, std::shared_ptr<ConnectionSlot> slot,
                            ReaderConnection conn) {
  LineReader reader(conn.fd);
  std::string line;
  for (;;) {
    LineStatus status = reader.next(line);
    if (status == LineStatus::kTooLong) continue;
    if (status != LineStatus::kLine) break;
    (void)write_framed(*out, line);
  }
  {
    std::lock_guard lock(slot->mutex());
    // A newer connection may already sit in the slot after a failed write; it is not ours to close.
    slot->close_if(conn.id);
    slot->remove_reader(conn.id);
  }
  ::close(conn.fd);
}

int run_relay(int input_fd, int output_fd, const std::filesystem::path& socket_path, Launcher& launcher) {
  Relay relay(output_fd, socket_path, launcher);
  InputReader in(input_fd);
  std::string body;
  for (;;) {
    switch (read_frame(in, body)) {
      case FrameStatus::kEnd:
        return 0;
      case FrameStatus::kError:
        return 1;
      case FrameStatus::kFrame:
        break;
    }
    auto message = parse_json(body);
    if (!message) continue;
    relay.handle(*message);
  }
}

int run_native_messaging_host() {
  auto socket_path = autofill_socket_path();
  if (!socket_path) return 1;
  // Messages of up to 1 MiB come and go all the time in this process: keep such blocks in the heap
  // rather than mapping, faulting in and unmapping them for every message.
  ::mallopt(M_MMAP_THRESHOLD, 8 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 32 << 20);
  // Larger pipes to and from the browser mean fewer wake-ups per message; where the channel is not a
  // pipe, or the size is not allowed, the call fails and nothing changes.
  for (int fd : {STDIN_FILENO, STDOUT_FILENO}) (void)::fcntl(fd, F_SETPIPE_SZ, kPipeBytes);
  SystemLauncher launcher;
  return run_relay(STDIN_FILENO, STDOUT_FILENO, *socket_path, launcher);
}

}  // namespace quarn::autofill
